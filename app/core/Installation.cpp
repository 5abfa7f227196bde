/*
 * Finds, creates and loads an installation folder, and words for the user whatever keeps it from
 * being used. Load does the main work: it checks the folder, opens the settings file relative to
 * the folder's descriptor, checks that too, and parses the bytes into the fields the later methods
 * read. UserFileProblem then turns the result of reading the user file into a message, which
 * depends on whether the folder had accounts before. Failures carry a text in *error, except from
 * MakeFolder and InstallationLock::Acquire, which return an errno value and 0 for success.
 */
#include "Installation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>

#include "Errors.h"
#include "FileIo.h"
#include "InstallationFolder.h"
#include "SettingsFile.h"
#include "UserStore.h"

QString ShownPath(const QString& path) { return DisplayName(QFile::encodeName(path)); }

// Gives an empty text where the owner and mode are acceptable, so callers test isEmpty(). The
// caller passes in the stat result, which lets it judge a descriptor it already holds; the path
// serves the message alone.
QString OwnershipProblem(const QString& path, const struct stat& st) {
    switch (xiuling::OwnershipOf(st)) {
        case xiuling::Ownership::Private: return {};
        case xiuling::Ownership::OtherOwner:
            return QStringLiteral("%1 属于另一个用户（uid %2），不能使用：只使用属于当前用户或 root 的设置和用户文件")
                .arg(ShownPath(path))
                .arg(st.st_uid);
        case xiuling::Ownership::OthersMayWrite:
            // The mask drops the file type bits and the number is padded to four octal digits: a
            // mode of 0100664 is shown as 0664.
            return QStringLiteral("%1 可被其他用户写入（权限 %2），不能使用：请去掉组和其他用户的写权限（chmod go-w）")
                .arg(ShownPath(path))
                .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
    }
    return {};
}

// The owner and mode are read from the open descriptor, so the folder judged is the one handed
// back, even if the path is renamed meanwhile. On failure the result is an invalid descriptor and
// *error is set.
xiuling::UniqueFd OpenTrustedFolder(const QString& folder, QString* error) {
    xiuling::UniqueFd fd(open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid()) {
        *error = QStringLiteral("无法打开安装目录 %1：%2").arg(ShownPath(folder), SystemErrorText(errno));
        return fd;
    }
    struct stat st {};
    QString problem;
    if (fstat(fd.Get(), &st) != 0)
        problem = QStringLiteral("无法读取安装目录 %1：%2").arg(ShownPath(folder), SystemErrorText(errno));
    else
        problem = OwnershipProblem(folder, st);
    if (problem.isEmpty()) return fd;
    *error = problem;
    return xiuling::UniqueFd();
}

QString Installation::SettingsPath() const { return QDir(folder).filePath(QString::fromLatin1(kSettingsName)); }
QString Installation::UserFilePath() const { return QDir(folder).filePath(QString::fromLatin1(kUserFileName)); }

bool Installation::ValidBaseKey(const QByteArray& key) {
    // The size is checked against kBaseKeyBytes; an empty key is refused as well.
    if (key.isEmpty() || static_cast<std::size_t>(key.size()) > kBaseKeyBytes) return false;
    // Printable ASCII passes, space to tilde. Bytes from 0x80 up fail whether char is signed
    // (negative, so below 0x20) or unsigned (above 0x7e).
    for (const char c : key)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

std::optional<QString> Installation::FolderName(const QByteArray& bytes, QString* error) {
    const QString name = QFile::decodeName(bytes);
    // Decoding replaces bytes that are not valid text, so encoding again would name another
    // folder. The name is taken only if the round trip gives the same bytes.
    if (!bytes.isEmpty() && QFile::encodeName(name) == bytes) return name;
    *error = QStringLiteral("目录名不是有效的 UTF-8 文本，无法使用：%1").arg(DisplayName(bytes));
    return std::nullopt;
}

std::optional<QString> Installation::ProgramFolder(QString* error) {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
    // readlink cuts a long path without an error and adds no terminating NUL. A completely filled
    // buffer therefore counts as too long, and the length is passed on explicitly below.
    if (n <= 0 || n == sizeof path) {
        *error = QStringLiteral("找不到程序所在的目录：%1").arg(SystemErrorText(n < 0 ? errno : ENAMETOOLONG));
        return std::nullopt;
    }
    QByteArray bytes(path, n);
    bytes.truncate(std::max<qsizetype>(bytes.lastIndexOf('/'), 1));  // "/xiuling" lives in "/"
    return FolderName(bytes, error);
}

// Missing parents are made with the default mode, the folder itself with 0700. One that exists
// already is accepted with its mode unchanged; its owner and mode are checked when it is opened by
// Load.
int Installation::MakeFolder(const QString& folder) {
    const QByteArray bytes = QFile::encodeName(folder);
    // mkpath reports just true or false. Clearing errno first keeps an older error from being
    // taken for its reason; EACCES stands in where it leaves none.
    errno = 0;
    if (!QDir().mkpath(QFileInfo(folder).absolutePath())) return errno != 0 ? errno : EACCES;
    if (mkdir(bytes.constData(), 0700) != 0 && errno != EEXIST) return errno;
    return 0;
}

std::optional<Installation> Installation::Load(const QString& folder, QString* error) {
    Installation inst;
    inst.folder = folder;
    const QString path = ShownPath(inst.SettingsPath());
    const xiuling::UniqueFd dir = OpenTrustedFolder(folder, error);
    if (dir.Get() < 0) return std::nullopt;

    // Opened once, without blocking (a FIFO would hang us), and read from the descriptor that was checked. Never
    // through a link: the folder's owner vouches for what is in it, not for what a link leads to.
    const xiuling::UniqueFd file(openat(dir.Get(), kSettingsName, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    if (file.Get() < 0) {
        // Kept now, because the fstatat below may overwrite errno.
        const int openError = errno;
        struct stat what {};  // a socket cannot be opened at all
        const bool seen = fstatat(dir.Get(), kSettingsName, &what, AT_SYMLINK_NOFOLLOW) == 0;
        if (seen && S_ISLNK(what.st_mode))
            *error = QStringLiteral("设置文件 %1 是符号链接，不能使用：只从普通文件读取设置").arg(path);
        else if (openError == ENXIO && seen && !S_ISREG(what.st_mode))
            *error = QStringLiteral("设置文件 %1 不是普通文件").arg(path);
        else if (openError == ENOENT)
            *error = QStringLiteral("找不到设置文件 %1").arg(path);
        else
            *error = QStringLiteral("无法读取设置文件 %1：%2").arg(path, SystemErrorText(openError));
        return std::nullopt;
    }
    struct stat st {};
    if (fstat(file.Get(), &st) != 0) {
        *error = QStringLiteral("无法读取设置文件 %1：%2").arg(path, SystemErrorText(errno));
        return std::nullopt;
    }
    // A FIFO or a folder can be opened for reading with these flags, so the type has to be checked
    // on the descriptor before anything is read.
    if (!S_ISREG(st.st_mode)) {
        *error = QStringLiteral("设置文件 %1 不是普通文件").arg(path);
        return std::nullopt;
    }
    if (const QString problem = OwnershipProblem(inst.SettingsPath(), st); !problem.isEmpty()) {
        *error = problem;
        return std::nullopt;
    }
    QByteArray text(kSettingsMaxBytes + 1, '\0');  // one byte more tells a file that is too large
    const std::int64_t got = xiuling::ReadUpTo(file.Get(), text.data(), static_cast<std::uint64_t>(text.size()));
    if (got < 0) {
        *error = QStringLiteral("无法读取设置文件 %1：%2").arg(path, SystemErrorText(errno));
        return std::nullopt;
    }
    if (got > kSettingsMaxBytes) {
        *error = QStringLiteral("设置文件 %1 过大（超过 %2 字节），不是本程序的设置文件").arg(path).arg(kSettingsMaxBytes);
        return std::nullopt;
    }
    // Drops the unused NUL bytes of the buffer, which the parser would otherwise see as text.
    text.truncate(got);
    const SettingsText settings = ParseSettings(text);
    // A missing key becomes an empty one, which ValidBaseKey refuses, so a missing and a malformed
    // key end in the same message.
    inst.defaultBaseKey = settings.key.value_or(QByteArray());
    if (!ValidBaseKey(inst.defaultBaseKey)) {
        *error = QStringLiteral("设置文件无效，缺少有效的 %1：%2").arg(QString::fromLatin1(kKeyEntry), path);
        return std::nullopt;
    }
    // Records that the entry is there, not what it says.
    inst.oldAdminPassword = settings.password.has_value();
    // One that is not of the form is as none: the next start writes it again.
    if (settings.check && settings.check->size() == 2 * static_cast<qsizetype>(kK0CheckBytes) &&
        QByteArray::fromHex(*settings.check).toHex() == *settings.check)
        inst.k0Check = *settings.check;
    inst.keyShown = settings.shown.value_or(QByteArray());
    return inst;
}

// Two lower-case hex digits a byte, the form Load accepts for k0Check, so the two can be compared
// as bytes.
QByteArray Installation::CheckText(const std::uint8_t* check) {
    return QByteArray(reinterpret_cast<const char*>(check), kK0CheckBytes).toHex();
}

bool Installation::CheckedBy(const char* baseKey) const {
    std::uint8_t check[kK0CheckBytes];
    // The order matters: the buffer is filled by K0CheckOfBaseKey and may be read only after that
    // has succeeded.
    return HadAccounts() && K0CheckOfBaseKey(baseKey, check) && CheckText(check) == k0Check;
}

bool Installation::SaveSettings() const { return WriteSettings(*this, SettingsPath()) == 0; }

QString Installation::UserFileProblem(const UserFileRead& read) const {
    const QString users = ShownPath(UserFilePath());
    switch (read.outcome) {
        case UserFileRead::Outcome::Loaded: return {};
        case UserFileRead::Outcome::Older:  // upgraded at start; one seen here could not be
            return QStringLiteral("用户文件 %1 是旧格式，尚未升级").arg(users);
        case UserFileRead::Outcome::NotPrivate: return OwnershipProblem(UserFilePath(), read.status);
        case UserFileRead::Outcome::Malformed:
            return QStringLiteral("无法读取用户文件 %1：内容不是有效的用户数据").arg(users) + RebuildHint();
        case UserFileRead::Outcome::Unread: break;
    }
    // Must come before the general missing-file message below, which invites setting a new
    // administrator password: on a folder that had accounts, that would generate a new base key
    // and leave the files encrypted earlier unopenable.
    if (HadAccounts() && read.Missing()) return LostUserFileText();
    const QString reason = QStringLiteral("无法读取用户文件 %1：%2").arg(users, EngineFaultText(read.fault, read.error));
    if (read.fault == xiuling::Fault::KeyOrContent)  // either of the two may be the one at fault
        return reason +
               QStringLiteral("（设置文件 %1 中的 %2 打不开它：可能是设置文件的密钥不对，也可能是用户文件已损坏）")
                   .arg(ShownPath(SettingsPath()), QString::fromLatin1(kKeyEntry)) +
               RebuildHint();
    if (read.Missing())
        return QStringLiteral(
                   "安装目录 %1 还没有账户：请先设定管理员 Admin 的口令（打开窗口 xiuling，或运行 xiuling-setup %1）")
            .arg(ShownPath(folder));
    return reason + RebuildHint();
}

QString Installation::LostUserFileText() const {
    return QStringLiteral("用户文件 %1 不见了：这个安装目录原来有账户（设置文件 %2 记着它的校验值），不是新安装的。"
                          "请用恢复密钥重建用户文件（xiuling-setup --recover %3），以前加密的文件就都能再打开；"
                          "不要当作新安装重新设定口令：那样会生成新的基础数，以前加密的文件都将打不开")
        .arg(ShownPath(UserFilePath()), ShownPath(SettingsPath()), ShownPath(folder));
}

QString Installation::RebuildHint() const {
    // Empty without earlier accounts, so callers append the hint unconditionally. The text starts
    // with a full stop because it continues their sentence.
    if (!HadAccounts()) return {};
    return QStringLiteral("。用户文件损坏了的话，可用恢复密钥重建它：xiuling-setup --recover %1").arg(ShownPath(folder));
}

QString Installation::PreparedNotice() const {
    return QStringLiteral("已准备新的数据目录 %1：还没有账户，请先设定管理员 Admin 的口令（打开窗口 xiuling，或运行 "
                          "xiuling-setup %1）")
        .arg(ShownPath(folder));
}

// Locks the folder itself, so no lock file is needed. The lock lasts as long as the descriptor
// stays open.
int InstallationLock::Acquire(const QString& folder, std::chrono::milliseconds patience) {
    xiuling::UniqueFd fd(open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid()) return errno;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        // A lock held elsewhere or an interrupted call is tried again until the deadline; other
        // errors return at once. With a patience of 50 ms the tries fall at about 0, 20, 40 and 60
        // ms, and the last returns EWOULDBLOCK. Zero patience means a single try.
        if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) return errno;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Stored only once the lock is held, so a failed call leaves fd_ as it was.
    fd_ = std::move(fd);
    return 0;
}
