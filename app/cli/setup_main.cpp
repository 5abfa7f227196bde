// Prepares a ready-to-run installation in FOLDER:
//   - the settings file with a freshly generated DefaultBaseKey and the first
//     password of Admin (three random digits),
//   - User.db holding the one system-level account "Admin".
// What exists already is never replaced: an installation keeps its key and its
// accounts across every rebuild. Both files are readable by their owner alone.

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstdio>
#include <cstring>

#include "Errors.h"
#include "Installation.h"
#include "Process.h"
#include "Startup.h"

namespace {

int Fail(const QString& text) {
    std::fprintf(stderr, "xiuling-setup: %s\n", text.toUtf8().constData());
    return 1;
}

}  // namespace

int main(int argc, char* argv[]) {
    xiuling::HardenProcess();
    QCoreApplication app(argc, argv);
    const QString usage = QStringLiteral("用法：xiuling-setup 安装目录");
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("%s\n", usage.toUtf8().constData());
        return 0;
    }
    // An option is no folder; a folder whose name starts with "-" is named as ./-name.
    if (argc != 2 || argv[1][0] == '-') return Fail(usage);

    QString error;
    const std::optional<QString> named = Installation::FolderName(QByteArray(argv[1]), &error);
    if (!named) return Fail(error);
    const QString folder = QDir(*named).absolutePath();
    if (!QDir().mkpath(folder))
        return Fail(QStringLiteral("无法创建目录 %1").arg(DisplayName(QFile::encodeName(folder))));
    const std::optional<Installation> prepared = Installation::Prepare(folder, &error);
    if (!prepared) return Fail(error);
    // Success over a user file that the settings cannot open would promise an installation that does not work.
    const std::optional<Installation> inst = Startup::Open(folder, &error);
    if (!inst) return Fail(error);
    TUserStore store(QFile::encodeName(inst->UserFilePath()).toStdString());
    if (const std::optional<QString> problem = Startup::ReadAccounts(*inst, store)) return Fail(*problem);
    std::printf("安装目录：%s\nAdmin 的初始口令见 %s 中的 AdminPassword。\n",
                DisplayName(QFile::encodeName(inst->folder)).toUtf8().constData(),
                DisplayName(QFile::encodeName(inst->SettingsPath())).toUtf8().constData());
    return 0;
}
