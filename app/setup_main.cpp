// Prepares a ready-to-run installation in FOLDER:
//   - the settings file with a freshly generated DefaultBaseKey and the first
//     password of Admin (three random digits),
//   - User.db holding the one system-level account "Admin".
// What exists already is never replaced: an installation keeps its key and its
// accounts across every rebuild. Both files are readable by their owner alone.

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <openssl/rand.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "Installation.h"
#include "Process.h"
#include "UserStore.h"

namespace {

// Uniform choices from an alphabet, rejecting the bytes that would bias them.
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

int Fail(const QString& text) {
    std::fprintf(stderr, "xiuling-setup: %s\n", qPrintable(text));
    return 1;
}

}  // namespace

int main(int argc, char* argv[]) {
    HardenProcess();
    QCoreApplication app(argc, argv);
    if (argc != 2) return Fail(QStringLiteral("用法：xiuling-setup 安装目录"));
    umask(077);

    Installation inst;
    QString error;
    const std::optional<QString> named = Installation::FolderName(QByteArray(argv[1]), &error);
    if (!named) return Fail(error);
    inst.folder = QDir(*named).absolutePath();
    if (!QDir().mkpath(inst.folder)) return Fail(QStringLiteral("无法创建目录 %1").arg(inst.folder));
    const bool haveSettings = QFile::exists(inst.SettingsPath());
    const bool haveUsers = QFile::exists(inst.UserFilePath());

    if (haveSettings) {
        const std::optional<Installation> loaded = Installation::Load(inst.folder, &error);
        if (!loaded) return Fail(error);
        inst = *loaded;
    } else if (haveUsers) {
        // A new key could never read this User.db; leave the decision to a person.
        return Fail(QStringLiteral("%1 已存在，但没有设置文件 %2：请恢复设置文件，或移走 User.db 后重试")
                        .arg(inst.UserFilePath(), inst.SettingsPath()));
    } else {
        inst.defaultBaseKey = RandomText("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 39);
    }

    if (haveUsers) {
        // Success over a user file that the settings cannot open would promise an installation that does not work.
        CopyText(BaseKey, sizeof BaseKey, inst.defaultBaseKey.constData());
        TUserStore store(QFile::encodeName(inst.UserFilePath()).toStdString());
        store.ResetUsers();
        if (const UserFileRead read = store.LoadUserFile(); !read.Loaded()) return Fail(inst.UserFileProblem(read));
    } else {
        const bool newPassword = inst.adminPassword.isEmpty();
        if (newPassword) inst.adminPassword = QString::fromLatin1(RandomText("0123456789", 3));
        // No randomness to be had: better no installation than one with an empty key or password.
        if (!Installation::ValidBaseKey(inst.defaultBaseKey) || inst.adminPassword.isEmpty())
            return Fail(QStringLiteral("无法生成随机的密钥和口令"));
        // Settings that exist are rewritten only to record a first password they lack.
        if ((!haveSettings || newPassword) && !inst.SaveSettings())
            return Fail(QStringLiteral("无法写入设置文件 %1").arg(inst.SettingsPath()));

        CopyText(BaseKey, sizeof BaseKey, inst.defaultBaseKey.constData());
        TUserStore store(QFile::encodeName(inst.UserFilePath()).toStdString());
        store.ResetUsers();
        if (!store.AddUser("Admin", inst.adminPassword.toUtf8().constData(), 3) || !QFile::exists(inst.UserFilePath()))
            return Fail(QStringLiteral("无法写入用户文件 %1").arg(inst.UserFilePath()));
    }

    std::printf("安装目录：%s\nAdmin 的初始口令见 %s 中的 AdminPassword。\n", qPrintable(inst.folder),
                qPrintable(inst.SettingsPath()));
    return 0;
}
