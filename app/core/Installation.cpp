#include "Installation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "AtomicFile.h"
#include "Errors.h"
#include "FileIo.h"
#include "InstallationTesting.h"
#include "UniqueFd.h"
#include "UserStore.h"

namespace {
const QByteArray kKeyEntry = "DefaultBaseKey";
const QByteArray kPasswordEntry = "AdminPassword";

// A preparation writes the settings, then the user file, under these names,
// and then renames them into place in the same order. A staged user file
// therefore means a complete pair, which a preparation that was killed leaves
// for the next one to finish; a staged settings file alone is thrown away.
constexpr char kStagedSettings[] = ".xiuling.ini.new";
constexpr char kStagedUsers[] = ".User.db.new";

// How long a program waits for another one preparing the same folder.
constexpr auto kLockPatience = std::chrono::seconds(10);

void (*gStepHook)(int) = nullptr;
void Step(int step) {
    if (gStepHook != nullptr) gStepHook(step);
}

// A path as messages show it: quoted where it could steer the terminal (DisplayName).
QString Shown(const QString& path) { return DisplayName(QFile::encodeName(path)); }

// Why `path` may not be trusted with keys; empty when it may.
QString OwnershipProblem(const QString& path, const struct stat& st) {
    switch (xiuling::OwnershipOf(st)) {
        case xiuling::Ownership::Private: return {};
        case xiuling::Ownership::OtherOwner:
            return QStringLiteral("%1 属于另一个用户（uid %2），不能使用：只使用属于当前用户或 root 的设置和用户文件")
                .arg(Shown(path))
                .arg(st.st_uid);
        case xiuling::Ownership::OthersMayWrite:
            return QStringLiteral("%1 可被其他用户写入（权限 %2），不能使用：请去掉组和其他用户的写权限（chmod go-w）")
                .arg(Shown(path))
                .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
    }
    return {};
}

// The installation's folder, open, once it is found to be the caller's.
int OpenTrustedFolder(const QString& folder, QString* error) {
    const int fd = open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *error = QStringLiteral("无法打开安装目录 %1：%2").arg(Shown(folder), SystemErrorText(errno));
        return -1;
    }
    struct stat st {};
    QString problem;
    if (fstat(fd, &st) != 0)
        problem = QStringLiteral("无法读取安装目录 %1：%2").arg(Shown(folder), SystemErrorText(errno));
    else
        problem = OwnershipProblem(folder, st);
    if (problem.isEmpty()) return fd;
    close(fd);
    *error = problem;
    return -1;
}

bool Present(int dirFd, const char* name) {
    struct stat st {};
    return fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// A value as QSettings' INI format reads it: unquoted blanks at either end
// dropped, quoted parts and backslash escapes taken as they stand, ";" outside
// quotes starting a comment. Nothing for what is no plain text: a list (an
// unquoted ","), a typed value (a leading "@" not doubled), a bad escape.
std::optional<QByteArray> IniText(const QByteArray& raw) {
    QByteArray out;
    qsizetype kept = 0;  // bytes of `out` that trailing blanks never cut
    bool quoted = false;
    qsizetype i = 0;
    while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t')) ++i;
    for (; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '"') {
            quoted = !quoted;
            kept = out.size();
            continue;
        }
        if (c == '\\') {
            if (++i == raw.size()) return std::nullopt;
            static constexpr char kFrom[] = "\\\"'?abfnrtv", kTo[] = "\\\"'?\a\b\f\n\r\t\v";
            const char* at = std::strchr(kFrom, raw[i]);
            if (raw[i] == '\0' || at == nullptr) return std::nullopt;
            out += kTo[at - kFrom];
            kept = out.size();
            continue;
        }
        if (!quoted && c == ',') return std::nullopt;
        if (!quoted && c == ';') break;
        out += c;
        if (quoted || (c != ' ' && c != '\t')) kept = out.size();
    }
    if (quoted) return std::nullopt;
    out.truncate(kept);
    if (out.startsWith("@@")) return out.mid(1);
    if (out.startsWith('@')) return std::nullopt;
    return out;
}

// The texts of the keys of the general section (before any section, or under
// [General]); a key given twice keeps its last value.
struct SettingsText {
    std::optional<QByteArray> key, password;
};
SettingsText ParseSettings(QByteArray text) {
    SettingsText out;
    if (text.startsWith("\xEF\xBB\xBF")) text.remove(0, 3);  // a byte-order mark, as some editors save it
    bool general = true;
    for (QByteArray line : text.split('\n')) {
        if (line.endsWith('\r')) line.chop(1);
        const QByteArray trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(';') || trimmed.startsWith('#')) continue;
        if (trimmed.startsWith('[')) {
            const qsizetype end = trimmed.indexOf(']');
            const QByteArray section = trimmed.mid(1, end < 0 ? -1 : end - 1).trimmed();
            general = section.isEmpty() || section.compare("general", Qt::CaseInsensitive) == 0;
            continue;
        }
        const qsizetype equals = line.indexOf('=');
        if (!general || equals < 0) continue;
        const QByteArray name = line.left(equals).trimmed();
        const std::optional<QByteArray> value = IniText(line.mid(equals + 1));
        if (name == kKeyEntry) out.key = value;
        if (name == kPasswordEntry) out.password = value;
    }
    return out;
}

// A text as a quoted value of QSettings' INI format, so that it reads back exactly.
QByteArray IniValue(const QByteArray& text) {
    QByteArray out = "\"";
    if (text.startsWith('@')) out += '@';  // a leading "@" marks a typed value; doubled, it is plain text
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}

// Uniform choices from an alphabet, rejecting the bytes that would bias them; empty without randomness.
QByteArray RandomText(const char* alphabet, int length) {
    const int n = static_cast<int>(std::strlen(alphabet));
    const int limit = 256 - 256 % n;
    QByteArray out;
    while (out.size() < length) {
        unsigned char byte = 0;
        if (RAND_bytes(&byte, 1) != 1) return {};
        if (byte < limit) out.append(alphabet[byte % n]);
    }
    return out;
}

// The settings of `inst` written to `path` through the program's one writer,
// readable by its owner alone from the start: 0 or the errno.
int WriteSettings(const Installation& inst, const QString& path) {
    const QByteArray text = "[General]\n" + kKeyEntry + "=" + IniValue(inst.defaultBaseKey) + "\n" + kPasswordEntry +
                            "=" + IniValue(inst.adminPassword.toUtf8()) + "\n";
    return xiuling::WriteFileAtomically(QFile::encodeName(path).constData(), text.constData(),
                                        static_cast<std::uint64_t>(text.size()), 0600);
}

const char kXiulingHome[] = "XIULING_HOME";

}  // namespace

void SetPreparationStepHookForTesting(void (*hook)(int step)) { gStepHook = hook; }

QString Installation::SettingsPath() const { return QDir(folder).filePath(QString::fromLatin1(kSettingsName)); }
QString Installation::UserFilePath() const { return QDir(folder).filePath(QString::fromLatin1(kUserFileName)); }

bool Installation::ValidBaseKey(const QByteArray& key) {
    if (key.isEmpty() || static_cast<std::size_t>(key.size()) > kBaseKeyBytes) return false;
    for (const char c : key)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

std::optional<QString> Installation::FolderName(const QByteArray& bytes, QString* error) {
    const QString name = QFile::decodeName(bytes);
    if (!bytes.isEmpty() && QFile::encodeName(name) == bytes) return name;
    *error = QStringLiteral("目录名不是有效的 UTF-8 文本，无法使用：%1").arg(DisplayName(bytes));
    return std::nullopt;
}

std::optional<QString> Installation::ProgramFolder(QString* error) {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
    if (n <= 0 || n == sizeof path) {
        *error = QStringLiteral("找不到程序所在的目录：%1").arg(SystemErrorText(n < 0 ? errno : ENAMETOOLONG));
        return std::nullopt;
    }
    QByteArray bytes(path, n);
    bytes.truncate(std::max<qsizetype>(bytes.lastIndexOf('/'), 1));  // "/xiuling" lives in "/"
    return FolderName(bytes, error);
}

std::optional<Installation> Installation::Load(const QString& folder, QString* error) {
    Installation inst;
    inst.folder = folder;
    const QString path = Shown(inst.SettingsPath());
    const xiuling::UniqueFd dir(OpenTrustedFolder(folder, error));
    if (dir.Get() < 0) return std::nullopt;

    // Opened once, without blocking (a FIFO would hang us), and read from the descriptor that was checked.
    const xiuling::UniqueFd file(openat(dir.Get(), kSettingsName, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.Get() < 0) {
        const int openError = errno;
        struct stat what {};  // a socket cannot be opened at all
        if (openError == ENXIO && fstatat(dir.Get(), kSettingsName, &what, 0) == 0 && !S_ISREG(what.st_mode))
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
    text.truncate(got);
    const SettingsText settings = ParseSettings(text);
    inst.defaultBaseKey = settings.key.value_or(QByteArray());
    if (!ValidBaseKey(inst.defaultBaseKey)) {
        *error = QStringLiteral("设置文件无效，缺少有效的 %1：%2").arg(QString::fromLatin1(kKeyEntry), path);
        return std::nullopt;
    }
    inst.adminPassword = QString::fromUtf8(settings.password.value_or(QByteArray()));
    return inst;
}

bool Installation::SaveSettings() const { return WriteSettings(*this, SettingsPath()) == 0; }

QString Installation::UserFileProblem(const UserFileRead& read) const {
    const QString users = Shown(UserFilePath());
    switch (read.outcome) {
        case UserFileRead::Outcome::Loaded: return {};
        case UserFileRead::Outcome::NotPrivate: return OwnershipProblem(UserFilePath(), read.status);
        case UserFileRead::Outcome::Malformed:
            return QStringLiteral("无法读取用户文件 %1：内容不是有效的用户数据").arg(users);
        case UserFileRead::Outcome::Unread: break;
    }
    const QString reason = QStringLiteral("无法读取用户文件 %1：%2").arg(users, EngineFaultText(read.fault, read.error));
    if (read.fault == TEncode::Fault::KeyOrContent)  // either of the two may be the one at fault
        return reason + QStringLiteral("（设置文件 %1 中的 %2 打不开它：可能是设置文件的密钥不对，也可能是用户文件已损坏）")
                            .arg(Shown(SettingsPath()), QString::fromLatin1(kKeyEntry));
    if (read.fault == TEncode::Fault::System && read.error == ENOENT)
        return reason + QStringLiteral("（设置文件在，用户文件却不在：请从备份恢复 User.db；若这是一次被中断的首次运行，"
                                       "可移走设置文件 %1 后重试，程序会重新准备）")
                            .arg(Shown(SettingsPath()));
    return reason;
}

QString Installation::PreparedNotice() const {
    return QStringLiteral("已准备新的数据目录 %1：管理员 Admin 的初始口令见 %2 中的 AdminPassword（程序的“软件帮助”也会显示）")
        .arg(Shown(folder), Shown(SettingsPath()));
}

namespace {

// Writes a user file holding Admin alone, keyed by the settings' key: 0 or the errno.
int WriteFirstUserFile(const Installation& inst, const QString& path) {
    struct Store : TUserStore {
        using TUserStore::TUserStore;
        void OnSaveFailed(const UserFileSave& save) override { failed = save; }
        std::optional<UserFileSave> failed;
    };
    CopyText(BaseKey, sizeof BaseKey, inst.defaultBaseKey.constData());
    Store store(QFile::encodeName(path).toStdString());
    store.ResetUsers();
    if (!store.AddUser("Admin", inst.adminPassword.toUtf8().constData(), kSystemLevel)) return EINVAL;
    if (!store.failed) return 0;
    return store.failed->fault == TEncode::Fault::System ? store.failed->error : EIO;
}

// Finishes or throws away what a killed preparation left: 0 or the errno, and
// `finished` set when it put a user file in place. Under the lock.
int Recover(int dirFd, bool& finished) {
    finished = false;
    if (Present(dirFd, kStagedUsers)) {
        // A complete pair; the settings go first, and the user file is keyed by them.
        if (Present(dirFd, kStagedSettings) && !Present(dirFd, Installation::kSettingsName) &&
            !Present(dirFd, Installation::kUserFileName))
            if (int err = xiuling::MoveIntoPlaceIfAbsent(dirFd, kStagedSettings, Installation::kSettingsName)) return err;
        if (Present(dirFd, Installation::kSettingsName) && !Present(dirFd, Installation::kUserFileName)) {
            if (int err = xiuling::MoveIntoPlaceIfAbsent(dirFd, kStagedUsers, Installation::kUserFileName)) return err;
            finished = true;
        }
    }
    for (const char* staged : {kStagedSettings, kStagedUsers})
        if (unlinkat(dirFd, staged, 0) != 0 && errno != ENOENT) return errno;
    return 0;
}

// Waits until the folder holds both files (made by another program, or long
// ago) or its lock is ours: true when locked, false when both are there.
std::optional<bool> AwaitPairOrLock(int dirFd, const QString& folder, QString* error) {
    const auto deadline = std::chrono::steady_clock::now() + kLockPatience;
    for (;;) {
        if (Present(dirFd, Installation::kSettingsName) && Present(dirFd, Installation::kUserFileName)) return false;
        if (flock(dirFd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            *error = QStringLiteral("无法锁定安装目录 %1：%2").arg(Shown(folder), SystemErrorText(errno));
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            *error = QStringLiteral("安装目录 %1 一直被另一个程序锁定（可能是一个打开的窗口），无法准备：请稍后重试")
                         .arg(Shown(folder));
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

enum class Purpose { FirstUse, Setup };

// Makes what the folder lacks, under its lock. A first use prepares only a
// folder holding neither file; the setup tool also makes a user file for
// settings that lack one. `prepared` tells whether a new pair was made.
std::optional<Installation> PrepareLocked(int dirFd, const QString& folder, Purpose purpose, bool* prepared,
                                          QString* error) {
    Installation inst;
    inst.folder = folder;
    const auto failed = [&](const QString& what, int err) {
        *error = QStringLiteral("%1：%2").arg(what, SystemErrorText(err));
        return std::nullopt;
    };
    bool finished = false;
    if (int err = Recover(dirFd, finished))
        return failed(QStringLiteral("无法完成安装目录 %1 的准备").arg(Shown(folder)), err);
    // A preparation killed before it could tell of the pair it made: this run tells instead.
    if (finished && prepared != nullptr) *prepared = true;
    const bool haveSettings = Present(dirFd, Installation::kSettingsName);
    const bool haveUsers = Present(dirFd, Installation::kUserFileName);
    if (!haveSettings && haveUsers) {
        // A new key could never read this User.db; leave the decision to a person.
        *error = QStringLiteral("%1 已存在，但没有设置文件 %2：请恢复设置文件，或移走 User.db 后重试")
                     .arg(Shown(inst.UserFilePath()), Shown(inst.SettingsPath()));
        return std::nullopt;
    }
    if (haveSettings) {
        const std::optional<Installation> loaded = Installation::Load(folder, error);
        if (!loaded) return std::nullopt;
        inst = *loaded;
        // The caller reads the user file, or says why it cannot.
        if (haveUsers || purpose == Purpose::FirstUse) return inst;
    } else {
        inst.defaultBaseKey = RandomText("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 39);
    }
    const bool newPassword = inst.adminPassword.isEmpty();
    if (newPassword) inst.adminPassword = QString::fromLatin1(RandomText("0123456789", 3));
    // No randomness to be had: better no installation than one with an empty key or password.
    if (!Installation::ValidBaseKey(inst.defaultBaseKey) || inst.adminPassword.isEmpty()) {
        *error = QStringLiteral("无法生成随机的密钥和口令");
        return std::nullopt;
    }

    const QDir dir(folder);
    const QString stagedSettings = dir.filePath(QString::fromLatin1(kStagedSettings));
    const QString stagedUsers = dir.filePath(QString::fromLatin1(kStagedUsers));
    // Settings that exist are rewritten only to record a first password they lack. A failure names the
    // files the user knows, never the staged names.
    if (!haveSettings || newPassword)
        if (int err = WriteSettings(inst, haveSettings ? inst.SettingsPath() : stagedSettings))
            return failed(QStringLiteral("无法写入设置文件 %1").arg(Shown(inst.SettingsPath())), err);
    Step(1);
    if (int err = WriteFirstUserFile(inst, stagedUsers)) {
        unlinkat(dirFd, kStagedSettings, 0);
        return failed(QStringLiteral("无法写入用户文件 %1").arg(Shown(inst.UserFilePath())), err);
    }
    Step(2);
    if (!haveSettings)
        if (int err = xiuling::MoveIntoPlaceIfAbsent(dirFd, kStagedSettings, Installation::kSettingsName))
            return failed(QStringLiteral("无法写入设置文件 %1").arg(Shown(inst.SettingsPath())), err);
    Step(3);
    if (int err = xiuling::MoveIntoPlaceIfAbsent(dirFd, kStagedUsers, Installation::kUserFileName))
        return failed(QStringLiteral("无法写入用户文件 %1").arg(Shown(inst.UserFilePath())), err);
    Step(4);
    fsync(dirFd);  // the two names are durable before anything is sealed under them
    if (prepared != nullptr) *prepared = !haveSettings;
    return inst;
}

}  // namespace

std::optional<Installation> Installation::Prepare(const QString& folder, QString* error) {
    const xiuling::UniqueFd dir(OpenTrustedFolder(folder, error));
    if (dir.Get() < 0) return std::nullopt;
    const std::optional<bool> locked = AwaitPairOrLock(dir.Get(), folder, error);
    if (!locked) return std::nullopt;
    return *locked ? PrepareLocked(dir.Get(), folder, Purpose::Setup, nullptr, error) : Load(folder, error);
}

std::optional<QString> Installation::FindOrPrepare(QString* error, bool* prepared) {
    if (prepared != nullptr) *prepared = false;
    std::optional<QString> folder;
    if (const char* explicitHome = std::getenv(kXiulingHome); explicitHome != nullptr && *explicitHome != '\0') {
        folder = FolderName(QByteArray(explicitHome), error);
    } else {
        const std::optional<QString> program = ProgramFolder(error);
        if (!program) return std::nullopt;
        const char* dataHome = std::getenv("XDG_DATA_HOME");
        const char* home = std::getenv("HOME");
        if (QFile::exists(QDir(*program).filePath(QString::fromLatin1(kSettingsName))))
            folder = program;
        else if (dataHome != nullptr && dataHome[0] == '/')  // the base directory spec ignores a relative one
            folder = FolderName(QByteArray(dataHome) + "/xiuling", error);
        else if (home != nullptr && home[0] == '/')
            folder = FolderName(QByteArray(home) + "/.local/share/xiuling", error);
        else
            *error = QStringLiteral("找不到用户的数据目录：HOME 未设置");
    }
    if (!folder) return std::nullopt;
    *folder = QDir(*folder).absolutePath();  // a relative XIULING_HOME means the working folder's

    // Made owner-only when this creates it; an existing folder is the user's to arrange.
    const QByteArray bytes = QFile::encodeName(*folder);
    if (!QDir().mkpath(QFileInfo(*folder).absolutePath()) || (mkdir(bytes.constData(), 0700) != 0 && errno != EEXIST)) {
        *error = QStringLiteral("无法创建数据目录 %1：%2").arg(Shown(*folder), SystemErrorText(errno));
        return std::nullopt;
    }
    const xiuling::UniqueFd dir(OpenTrustedFolder(*folder, error));
    if (dir.Get() < 0) return std::nullopt;
    const std::optional<bool> locked = AwaitPairOrLock(dir.Get(), *folder, error);
    if (!locked) return std::nullopt;
    if (*locked && !PrepareLocked(dir.Get(), *folder, Purpose::FirstUse, prepared, error)) return std::nullopt;
    return folder;
}

int InstallationLock::Acquire(const QString& folder) {
    xiuling::UniqueFd fd(open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid() || flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return errno;
    fd_ = std::move(fd);
    return 0;
}
