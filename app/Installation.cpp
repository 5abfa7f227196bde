#include "Installation.h"

#include <QDir>
#include <QFile>
#include <QSettings>


#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "AtomicFile.h"
#include "Errors.h"
#include "UserStore.h"

namespace {
const QString kKeyEntry = QStringLiteral("DefaultBaseKey");
const QString kPasswordEntry = QStringLiteral("AdminPassword");
}  // namespace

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
    *error = QStringLiteral("目录名不是有效的 UTF-8 文本，无法使用：%1").arg(name);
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
    const QString path = QDir::toNativeSeparators(inst.SettingsPath());
    const int fd = open(QFile::encodeName(inst.SettingsPath()).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *error = errno == ENOENT ? QStringLiteral("找不到设置文件 %1").arg(path)
                                 : QStringLiteral("无法读取设置文件 %1：%2").arg(path, SystemErrorText(errno));
        return std::nullopt;
    }
    close(fd);
    QSettings settings(inst.SettingsPath(), QSettings::IniFormat);
    const QVariant value = settings.value(kKeyEntry);
    const QString key = value.typeId() == QMetaType::QString ? value.toString() : QString();
    const bool ascii = std::all_of(key.begin(), key.end(), [](QChar c) { return c.unicode() < 0x80; });
    inst.defaultBaseKey = ascii ? key.toLatin1() : QByteArray();
    if (settings.status() != QSettings::NoError || !ValidBaseKey(inst.defaultBaseKey)) {
        *error = QStringLiteral("设置文件无效，缺少有效的 %1：%2").arg(kKeyEntry, path);
        return std::nullopt;
    }
    inst.adminPassword = settings.value(kPasswordEntry).toString();
    return inst;
}

namespace {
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
}  // namespace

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
