// Prepares an installation in FOLDER, or gives one without accounts its first:
//   - the settings file with a freshly generated DefaultBaseKey, where there is none;
//   - User.db holding the one system-level account "Admin", with a password
//     the person chooses: asked for twice on the terminal, without echo, or,
//     with --password-stdin, one line read from standard input (for scripts).
//     Its strength is told once it is typed; a weak one is taken all the
//     same (on a terminal, by typing it again), an empty one never. With
//     --no-account the folder is only prepared: the window asks for the
//     password when it first opens (as the build's ready-to-run folder has it).
// What exists already is never replaced: an installation keeps its key and its
// accounts across every rebuild. Both files are readable by their owner alone.
// The account is made under the installation's lock, once: where another
// program made one first, this one says so and, given a password to set, fails.

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "Errors.h"
#include "Installation.h"
#include "Process.h"
#include "Startup.h"
#include "Strength.h"
#include "Terminal.h"

namespace {

int Fail(const QString& text) {
    std::fprintf(stderr, "xiuling-setup: %s\n", text.toUtf8().constData());
    return 1;
}

// "口令强度：一般" on standard error, a weak one said to be easy to guess; never anything of the text itself.
void TellStrength(const char* password) {
    const Strength strength =
        StrengthOf(QByteArray::fromRawData(password, static_cast<qsizetype>(std::strlen(password))), {"Admin"});
    const QString line =
        QStringLiteral("口令强度：") + strength.Word() + (strength.Weak() ? QStringLiteral("（容易被猜中）") : QString());
    std::fprintf(stderr, "%s\n", line.toUtf8().constData());
}

}  // namespace

int main(int argc, char* argv[]) {
    xiuling::HardenProcess();
    QCoreApplication app(argc, argv);
    const QString usage = QStringLiteral("用法：xiuling-setup [--password-stdin | --no-account] 安装目录");
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("%s\n", usage.toUtf8().constData());
        return 0;
    }
    const bool fromStdin = argc == 3 && std::strcmp(argv[1], "--password-stdin") == 0;
    const bool noAccount = argc == 3 && std::strcmp(argv[1], "--no-account") == 0;
    const char* named = argv[argc - 1];
    // An option is no folder; a folder whose name starts with "-" is named as ./-name.
    if ((argc != 2 && !fromStdin && !noAccount) || named[0] == '-') return Fail(usage);

    QString error;
    const std::optional<QString> folderName = Installation::FolderName(QByteArray(named), &error);
    if (!folderName) return Fail(error);
    const QString folder = QDir(*folderName).absolutePath();
    if (int err = Installation::MakeFolder(folder))
        return Fail(QStringLiteral("无法创建目录 %1：%2").arg(DisplayName(QFile::encodeName(folder)), SystemErrorText(err)));
    if (!Installation::Prepare(folder, &error)) return Fail(error);
    QString told;
    const std::optional<Installation> inst = Startup::Open(folder, &error, &told);
    if (!inst) return Fail(error);
    if (!told.isEmpty()) std::fprintf(stderr, "xiuling-setup: %s\n", told.toUtf8().constData());
    TUserStore store(QFile::encodeName(inst->UserFilePath()).toStdString());
    store.ResetUsers();
    const UserFileRead read = store.LoadUserFile();
    const QString where = DisplayName(QFile::encodeName(inst->folder));
    const QString taken =
        QStringLiteral("安装目录 %1 已有账户，未作改动：Admin 的口令已经设定，这次给的口令未被采用").arg(where);
    if (!read.Missing()) {
        // Success over a user file that the settings cannot open would promise an installation that does not work.
        if (const std::optional<QString> problem = Startup::AccountsProblem(*inst, read)) return Fail(*problem);
        if (fromStdin) return Fail(taken);  // the password given will never log in: no success for it
        std::printf("安装目录：%s（已有账户，未作改动）\n", where.toUtf8().constData());
        return 0;
    }

    if (noAccount) {
        std::printf("安装目录：%s（还没有账户：第一次打开窗口时设定管理员 Admin 的口令）\n", where.toUtf8().constData());
        return 0;
    }

    TypedPassword first, again;
    const bool terminal = !fromStdin;
    if (terminal && isatty(STDIN_FILENO) == 0)
        return Fail(QStringLiteral("须在终端上输入 Admin 的口令（或用 --password-stdin 从标准输入读入）"));
    // The account is made under the installation's lock. A script's password is read under it too; a person's
    // typing holds it for no one, so a terminal is only told first where the lock cannot be had at all.
    InstallationLock lock;
    const auto locked = [&] { return lock.Acquire(inst->folder, std::chrono::seconds(3)); };
    const auto notLocked = [&](int error) {
        return Fail(error == EWOULDBLOCK
                        ? QStringLiteral("安装目录 %1 正被另一个程序使用（可能是一个打开的窗口：它会自己询问 Admin "
                                         "的口令），未作改动：请在那里设定，或关闭它后重试")
                              .arg(where)
                        : QStringLiteral("无法锁定安装目录 %1：%2").arg(where, SystemErrorText(error)));
    };
    if (const int error = locked()) return notLocked(error);
    if (terminal) lock.Release();
    ReadPassword(first, STDIN_FILENO, "设定 Admin 的口令：");
    if (first.Empty()) return Fail(QStringLiteral("口令不能为空"));
    if (const std::optional<QString> problem = first.Problem()) return Fail(*problem);
    // Said before the second entry, so that typing a weak one again is choosing it all the same.
    TellStrength(first.text);
    if (terminal) {
        ReadPassword(again, STDIN_FILENO, "再输入一次：");
        if (!(first == again)) return Fail(QStringLiteral("两次输入的口令不同，未作改动"));
    }
    // Under the lock, looked at again: another program may have made the account while this one asked.
    if (terminal)
        if (const int error = locked()) return notLocked(error);
    if (const UserFileRead now = store.LoadUserFile(); !now.Missing()) {
        if (const std::optional<QString> problem = Startup::AccountsProblem(*inst, now)) return Fail(*problem);
        return Fail(taken);
    }
    const UserFileSave saved = store.MakeFirstAccount("Admin", first.text);
    if (saved.outcome == UserFileSave::Outcome::Exists) return Fail(taken);
    if (!saved.Written())
        return Fail(
            QStringLiteral("无法写入用户文件 %1：%2")
                .arg(DisplayName(QFile::encodeName(inst->UserFilePath())), EngineFaultText(saved.fault, saved.error)));
    std::printf("安装目录：%s\n已设定管理员 Admin 的口令。\n", where.toUtf8().constData());
    return 0;
}
