#include "Installation.h"

#include <QDir>
#include <QFile>
#include <QSettings>

#include <sys/stat.h>

#include <algorithm>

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

std::optional<Installation> Installation::Load(const QString& folder, QString* error) {
    Installation inst;
    inst.folder = folder;
    const QString path = QDir::toNativeSeparators(inst.SettingsPath());
    if (!QFile::exists(inst.SettingsPath())) {
        *error = QStringLiteral("找不到设置文件 %1").arg(path);
        return std::nullopt;
    }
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

bool Installation::SaveSettings() const {
    const mode_t old = umask(077);  // the file is created private, not made private afterwards
    bool ok = false;
    {
        QSettings settings(SettingsPath(), QSettings::IniFormat);
        settings.setValue(kKeyEntry, QString::fromLatin1(defaultBaseKey));
        settings.setValue(kPasswordEntry, adminPassword);
        settings.sync();
        ok = settings.status() == QSettings::NoError;
    }
    umask(old);
    return ok && QFile::setPermissions(SettingsPath(), QFile::ReadOwner | QFile::WriteOwner);
}

QString Installation::UserFileProblem(const UserFileRead& read) const {
    const QString reason = read.outcome == UserFileRead::Outcome::Malformed
                               ? QStringLiteral("内容不是有效的用户数据")
                               : EngineFaultText(read.fault, read.error);
    return QStringLiteral("无法读取用户文件 %1：%2").arg(QDir::toNativeSeparators(UserFilePath()), reason);
}
