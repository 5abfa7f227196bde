/*
 * Keeps one folder path between runs in a small state file, stored as bare bytes with no line end.
 * RememberFolderOf writes it and LastFolder reads it back, both finding the file through
 * StateFolder. Failures stay silent: the reader returns nothing and the writer gives up.
 */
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

}  // namespace

std::optional<QString> LastFolder() {
    const QByteArray folder = StateFolder();
    if (folder.isEmpty()) return std::nullopt;
    // O_NONBLOCK keeps a FIFO of this name from hanging the open, and O_NOFOLLOW refuses a symlink
    // there. The checks use fstat on the descriptor, so they hold for the very file that is read.
    const xiuling::UniqueFd fd(
        open((folder + '/' + kFileName).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (fd.Get() < 0 || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > kMaxBytes)
        return std::nullopt;
    QByteArray bytes(st.st_size, '\0');
    if (xiuling::ReadFully(fd.Get(), bytes.data(), static_cast<std::uint64_t>(bytes.size()), 0) != xiuling::ReadResult::Whole)
        return std::nullopt;
    const QString last = QFile::decodeName(bytes);
    if (!QFileInfo(last).isDir()) return std::nullopt;
    return last;
}

void RememberFolderOf(const QString& file) {
    const QByteArray folder = StateFolder();
    const QByteArray remembered = QFile::encodeName(QFileInfo(file).absolutePath());
    // The same limit as in LastFolder, so no path is stored that it would refuse for its size.
    if (folder.isEmpty() || remembered.size() > kMaxBytes || !MakeFolders(folder)) return;
    (void)xiuling::WriteFileAtomically((folder + '/' + kFileName).constData(), remembered.constData(),
                                       static_cast<std::uint64_t>(remembered.size()), 0600);
}

}  // namespace DialogMemory
