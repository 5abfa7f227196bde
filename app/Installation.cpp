/*
 * Finds, creates and reads the folder that holds the settings and the user file. Locate picks the
 * folder and calls Prepare when neither file is there; Prepare makes or loads the settings, then
 * checks the user file or creates it with its first account. Load is the strict reader and refuses
 * settings without a valid key. Failures come back as an empty result with the text in `error`,
 * which callers must supply because it is written without a null check.
 */
#include "Installation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "AtomicFile.h"
#include "Errors.h"
#include "UserStore.h"

namespace {
const QString kKeyEntry = QStringLiteral("DefaultBaseKey");
const QString kPasswordEntry = QStringLiteral("AdminPassword");
}  // namespace

QString Installation::SettingsPath() const { return QDir(folder).filePath(QString::fromLatin1(kSettingsName)); }
QString Installation::UserFilePath() const { return QDir(folder).filePath(QString::fromLatin1(kUserFileName)); }

// Accepts 1 to kBaseKeyBytes bytes from space to "~". A byte of 0x80 or above fails whether char
// is signed (negative) or unsigned (above 0x7e).
bool Installation::ValidBaseKey(const QByteArray& key) {
    if (key.isEmpty() || static_cast<std::size_t>(key.size()) > kBaseKeyBytes) return false;
    for (const char c : key)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

std::optional<QString> Installation::FolderName(const QByteArray& bytes, QString* error) {
    const QString name = QFile::decodeName(bytes);
    // Bytes that are not UTF-8 decode to replacement characters and encode back differently: 0xFF
    // returns as EF BF BD. Using such a name would reach another folder, so it is refused. An
    // empty name is refused too, since QDir would take it for the working folder.
    if (!bytes.isEmpty() && QFile::encodeName(name) == bytes) return name;
    *error = QStringLiteral("目录名不是有效的 UTF-8 文本，无法使用：%1").arg(name);
    return std::nullopt;
}

std::optional<QString> Installation::ProgramFolder(QString* error) {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
    // readlink cuts a long path silently and adds no terminator, so a completely filled buffer may
    // hold only part of the path and counts as too long.
    if (n <= 0 || n == sizeof path) {
        *error = QStringLiteral("找不到程序所在的目录：%1").arg(SystemErrorText(n < 0 ? errno : ENAMETOOLONG));
        return std::nullopt;
    }
    QByteArray bytes(path, n);
    // Cuts at the last slash: "/opt/x/xiuling" becomes "/opt/x".
    bytes.truncate(std::max<qsizetype>(bytes.lastIndexOf('/'), 1));  // "/xiuling" lives in "/"
    return FolderName(bytes, error);
}

std::optional<Installation> Installation::Load(const QString& folder, QString* error) {
    Installation inst;
    inst.folder = folder;
    const QString path = QDir::toNativeSeparators(inst.SettingsPath());
    // Opened only to learn why a file cannot be read, as QSettings treats a missing file as empty
    // settings without an error. O_NONBLOCK keeps a pipe of that name from stalling the start.
    const int fd = open(QFile::encodeName(inst.SettingsPath()).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *error = errno == ENOENT ? QStringLiteral("找不到设置文件 %1").arg(path)
                                 : QStringLiteral("无法读取设置文件 %1：%2").arg(path, SystemErrorText(errno));
        return std::nullopt;
    }
    close(fd);
    QSettings settings(inst.SettingsPath(), QSettings::IniFormat);
    const QVariant value = settings.value(kKeyEntry);
    // QSettings reads an unquoted value with commas as a string list. Anything but a plain string
    // becomes an empty key, which ValidBaseKey refuses below.
    const QString key = value.typeId() == QMetaType::QString ? value.toString() : QString();
    // Checked before toLatin1, which may turn characters it cannot hold into "?" and so yield a
    // different key that looks valid.
    const bool ascii = std::all_of(key.begin(), key.end(), [](QChar c) { return c.unicode() < 0x80; });
    inst.defaultBaseKey = ascii ? key.toLatin1() : QByteArray();
    if (settings.status() != QSettings::NoError || !ValidBaseKey(inst.defaultBaseKey)) {
        *error = QStringLiteral("设置文件无效，缺少有效的 %1：%2").arg(kKeyEntry, path);
        return std::nullopt;
    }
    // May be empty without failing the load; Prepare supplies a password when it has to create the
    // user file.
    inst.adminPassword = settings.value(kPasswordEntry).toString();
    return inst;
}

namespace {
// A text as a quoted value of QSettings' INI format, so that it reads back exactly.
QByteArray IniValue(const QByteArray& text) {
    QByteArray out = "\"";
    if (text.startsWith('@')) out += '@';  // a leading "@" marks a typed value; doubled, it is plain text
    for (const char c : text) {
        // A bare quote would end the value and a bare backslash would start an escape: a"b is
        // written as "a\"b".
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}
}  // namespace

// Both entries stand under [General], where QSettings looks for names without a group, so Load
// finds them by bare name.
bool Installation::SaveSettings() const {
    // Through the program's one writer, created readable by its owner alone from the start.
    const QByteArray text = "[General]\n" + kKeyEntry.toLatin1() + "=" + IniValue(defaultBaseKey) + "\n" +
                            kPasswordEntry.toLatin1() + "=" + IniValue(adminPassword.toUtf8()) + "\n";
    return xiuling::WriteFileAtomically(QFile::encodeName(SettingsPath()).constData(), text.constData(),
                                        static_cast<std::uint64_t>(text.size()), 0600) == 0;
}

QString Installation::UserFileProblem(const UserFileRead& read) const {
    const QString reason = read.outcome == UserFileRead::Outcome::Malformed
                               ? QStringLiteral("内容不是有效的用户数据")
                               : EngineFaultText(read.fault, read.error);
    return QStringLiteral("无法读取用户文件 %1：%2").arg(QDir::toNativeSeparators(UserFilePath()), reason);
}

namespace {

// Uniform choices from an alphabet, rejecting the bytes that would bias them; empty without randomness.
QByteArray RandomText(const char* alphabet, int length) {
    const int n = static_cast<int>(std::strlen(alphabet));
    // The largest multiple of n within 256. For 62 characters it is 248: bytes 248 to 255 are
    // drawn again, and each character keeps exactly four byte values. For ten digits it is 250,
    // with 25 values each.
    const int limit = 256 - 256 % n;
    QByteArray out;
    while (out.size() < length) {
        unsigned char byte = 0;
        // Drops what was gathered so far, so that a shortened key cannot pass ValidBaseKey in
        // Prepare.
        if (RAND_bytes(&byte, 1) != 1) return {};
        if (byte < limit) out.append(alphabet[byte % n]);
    }
    return out;
}

const char kXiulingHome[] = "XIULING_HOME";

}  // namespace

std::optional<Installation> Installation::Prepare(const QString& folder, QString* error) {
    Installation inst;
    inst.folder = folder;
    // Both answers are taken before anything is written, and they decide whether files are loaded,
    // refused or created.
    const bool haveSettings = QFile::exists(inst.SettingsPath());
    const bool haveUsers = QFile::exists(inst.UserFilePath());
    if (haveSettings) {
        const std::optional<Installation> loaded = Load(folder, error);
        if (!loaded) return std::nullopt;
        inst = *loaded;
    } else if (haveUsers) {
        // A new key could never read this User.db; leave the decision to a person.
        *error = QStringLiteral("%1 已存在，但没有设置文件 %2：请恢复设置文件，或移走 User.db 后重试")
                     .arg(inst.UserFilePath(), inst.SettingsPath());
        return std::nullopt;
    } else {
        inst.defaultBaseKey = RandomText("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 39);
    }

    // BaseKey is shared by the whole program and must hold this installation's key before the
    // store is reset and used.
    CopyText(BaseKey, sizeof BaseKey, inst.defaultBaseKey.constData());
    TUserStore store(QFile::encodeName(inst.UserFilePath()).toStdString());
    store.ResetUsers();
    if (haveUsers) {
        // Success over a user file that the settings cannot open would promise an installation that does not work.
        if (const UserFileRead read = store.LoadUserFile(); !read.Loaded()) {
            *error = inst.UserFileProblem(read);
            return std::nullopt;
        }
        // With a readable user file nothing is written, even if the settings lack a password.
        return inst;
    }
    const bool newPassword = inst.adminPassword.isEmpty();
    if (newPassword) inst.adminPassword = QString::fromLatin1(RandomText("0123456789", 3));
    // No randomness to be had: better no installation than one with an empty key or password.
    if (!ValidBaseKey(inst.defaultBaseKey) || inst.adminPassword.isEmpty()) {
        *error = QStringLiteral("无法生成随机的密钥和口令");
        return std::nullopt;
    }
    // Settings that exist are rewritten only to record a first password they lack.
    if ((!haveSettings || newPassword) && !inst.SaveSettings()) {
        *error = QStringLiteral("无法写入设置文件 %1").arg(inst.SettingsPath());
        return std::nullopt;
    }
    // The settings are already on disk at this point. If this step fails, a later Prepare loads
    // the same key and tries again; the opposite order could leave a User.db whose key was never
    // recorded.
    if (!store.AddUser("Admin", inst.adminPassword.toUtf8().constData(), 3) || !QFile::exists(inst.UserFilePath())) {
        *error = QStringLiteral("无法写入用户文件 %1").arg(inst.UserFilePath());
        return std::nullopt;
    }
    return inst;
}

std::optional<QString> Installation::Locate(QString* error) {
    std::optional<QString> folder;
    // An empty XIULING_HOME counts as unset.
    if (const char* explicitHome = std::getenv(kXiulingHome); explicitHome != nullptr && *explicitHome != '\0') {
        folder = FolderName(QByteArray(explicitHome), error);
    } else {
        const std::optional<QString> program = ProgramFolder(error);
        if (!program) return std::nullopt;
        // Only the settings file makes the program's folder the installation; a User.db alone
        // there does not.
        if (QFile::exists(QDir(*program).filePath(QString::fromLatin1(kSettingsName)))) return program;
        const char* dataHome = std::getenv("XDG_DATA_HOME");
        const char* home = std::getenv("HOME");
        // The base directory spec: a relative XDG_DATA_HOME is invalid and ignored.
        if (dataHome != nullptr && dataHome[0] == '/')
            folder = FolderName(QByteArray(dataHome) + "/xiuling", error);
        else if (home != nullptr && home[0] == '/')
            folder = FolderName(QByteArray(home) + "/.local/share/xiuling", error);
        else
            *error = QStringLiteral("找不到用户的数据目录：HOME 未设置");
    }
    // `error` was already filled by FolderName or by the branch without HOME.
    if (!folder) return std::nullopt;
    *folder = QDir(*folder).absolutePath();  // a relative XIULING_HOME means the working folder's

    // Made owner-only when this creates it; an existing folder is the user's to arrange.
    const QByteArray bytes = QFile::encodeName(*folder);
    // mkpath makes just the parents, with ordinary permissions; the last folder is left to mkdir
    // so that it starts as 0700.
    if (!QDir().mkpath(QFileInfo(*folder).absolutePath()) || (mkdir(bytes.constData(), 0700) != 0 && errno != EEXIST)) {
        *error = QStringLiteral("无法创建数据目录 %1：%2").arg(*folder, SystemErrorText(errno));
        return std::nullopt;
    }
    Installation probe;
    probe.folder = *folder;
    // A folder holding either file is returned untouched, and Load later reports missing settings.
    if (!QFile::exists(probe.SettingsPath()) && !QFile::exists(probe.UserFilePath()) && !Prepare(*folder, error))
        return std::nullopt;
    return folder;
}
