#include "DialogMemory.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "AtomicFile.h"
#include "FileIo.h"
#include "UniqueFd.h"

namespace DialogMemory {

namespace {

constexpr char kFileName[] = "last-folder";
constexpr char kIdleFileName[] = "idle-minutes";
constexpr qsizetype kMaxBytes = 4096;  // a path the system takes is shorter

// $XDG_STATE_HOME/xiuling, or ~/.local/state/xiuling: empty where neither can be named.
QByteArray StateFolder() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') return QByteArray(state) + "/xiuling";  // a relative one is ignored
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return QByteArray(home) + "/.local/state/xiuling";
    return {};
}

// Makes `folder` and what leads to it, owner-only where this creates it.
bool MakeFolders(const QByteArray& folder) {
    // Starts at index 1 to skip the root slash: for "/home/u/x" it makes "/home", then "/home/u",
    // and the return makes the last part. EEXIST counts as success.
    for (qsizetype slash = folder.indexOf('/', 1); slash != -1; slash = folder.indexOf('/', slash + 1))
        if (mkdir(folder.left(slash).constData(), 0700) != 0 && errno != EEXIST) return false;
    return mkdir(folder.constData(), 0700) == 0 || errno == EEXIST;
}

// What is kept under `name`: nothing where it is missing, not a regular file (a link), empty or too long.
std::optional<QByteArray> ReadKept(const char* name) {
    const QByteArray folder = StateFolder();
    if (folder.isEmpty()) return std::nullopt;
    const xiuling::UniqueFd fd(
        open((folder + '/' + name).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (fd.Get() < 0 || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > kMaxBytes)
        return std::nullopt;
    QByteArray bytes(st.st_size, '\0');
    if (xiuling::ReadFully(fd.Get(), bytes.data(), static_cast<std::uint64_t>(bytes.size()), 0) != xiuling::ReadResult::Whole)
        return std::nullopt;
    return bytes;
}

// Keeps `bytes` under `name`, owner-only: false where it could not.
bool Keep(const char* name, const QByteArray& bytes) {
    const QByteArray folder = StateFolder();
    if (folder.isEmpty() || bytes.size() > kMaxBytes || !MakeFolders(folder)) return false;
    return xiuling::WriteFileAtomically((folder + '/' + name).constData(), bytes.constData(),
                                        static_cast<std::uint64_t>(bytes.size()), 0600) == 0;
}

}  // namespace

std::optional<QString> LastFolder() {
    const std::optional<QByteArray> bytes = ReadKept(kFileName);
    if (!bytes) return std::nullopt;
    const QString last = QFile::decodeName(*bytes);
    if (!QFileInfo(last).isDir()) return std::nullopt;
    return last;
}

void RememberFolderOf(const QString& file) { (void)Keep(kFileName, QFile::encodeName(QFileInfo(file).absolutePath())); }

int IdleMinutes() {
    const std::optional<QByteArray> bytes = ReadKept(kIdleFileName);
    bool ok = false;
    const int minutes = bytes ? bytes->trimmed().toInt(&ok) : 0;
    return ok && minutes >= 0 && minutes <= kMaxIdleMinutes ? minutes : kDefaultIdleMinutes;
}

bool RememberIdleMinutes(int minutes) { return Keep(kIdleFileName, QByteArray::number(minutes) + '\n'); }

}  // namespace DialogMemory
