// xiuling-cli: "文件加密" and "文件解密" from the command line, on the
// installation the window would use, with the same accounts, levels, file
// format and messages; also many files and folders at once, and checking
// files (BatchCommand.h). Without --user it works as the window does before anyone
// logs in. Files are streamed; file names are bytes.
//
// Exit status: 0 success, 1 a failed command or login, 2 a usage error.

#include <QCoreApplication>
#include <QFile>

#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "Arguments.h"
#include "BatchCommand.h"
#include "Errors.h"
#include "FileCommands.h"
#include "Process.h"
#include "Startup.h"
#include "Terminal.h"

namespace {

int Fail(const QString& text) {
    Complain(text);
    return kFailed;
}

// Asks for the password of `name` and logs in, saying as whom.
bool LogInFromTerminal(TUserStore& store, const std::string& name) {
    char password[kPasswordRoom];
    ReadPassword(password);
    const bool loggedIn = Startup::LogIn(store, name.c_str(), password);
    OPENSSL_cleanse(password, sizeof password);
    if (loggedIn) Say(QStringLiteral("你现在的身份是") + QString::fromUtf8(LevelName(store.CurrentUser->Level)));
    return loggedIn;
}

// Seals or opens one file, streamed, at the level in force, showing the progress on a terminal.
int RunFileCommand(const Arguments& args, TUserStore& store) {
    TEncode& engine = *store.Encode;
    PrepareFileEngine(engine, store.CurrentUser->Level, BaseKey);
    const bool encrypt = args.command == "encrypt";
    FileCommandFailure why;
    bool ok = false;
    {
        ProgressLine line(!args.quiet && isatty(STDERR_FILENO) != 0);
        StreamFileOptions options;
        options.progress = [&line](std::uint64_t done, std::uint64_t total) { line(done, total); };
        const QByteArray from = Bytes(args.files[0]), to = Bytes(args.files[1]);
        ok = encrypt ? StreamSealFile(engine, from, to, options, &why) : StreamOpenSealedFile(engine, from, to, options, &why);
    }
    if (!ok) {
        const QString failed = encrypt ? QStringLiteral("加密失败") : QStringLiteral("解密失败");
        return Fail(QStringLiteral("%1：%2：%3").arg(failed, DisplayName(why.file), why.reason));
    }
    // A result nobody could read is no success (a full disk behind standard output, or none at all).
    if (xiuling::StandardStreamWasClosed(STDOUT_FILENO)) return Fail(QStringLiteral("无法写出结果：标准输出已关闭"));
    if (!Say(encrypt ? QStringLiteral("加密成功") : QStringLiteral("解密成功")))
        return Fail(QStringLiteral("无法写出结果：%1").arg(SystemErrorText(errno)));
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    xiuling::HardenProcess();
    Arguments args;
    if (const std::optional<int> status = ParseArguments(argc, argv, args)) return *status;
    int toolkitArgc = 1;
    QCoreApplication app(toolkitArgc, argv);

    QString error;
    bool prepared = false;
    const std::optional<QString> folder = Installation::FindOrPrepare(&error, &prepared);
    const std::optional<Installation> installation = folder ? Startup::Open(*folder, &error) : std::nullopt;
    if (!installation) return Fail(error);  // a line of its own, without the error box's full stop
    if (prepared) Complain(installation->PreparedNotice());
    TUserStore store(QFile::encodeName(installation->UserFilePath()).toStdString());
    if (const std::optional<QString> problem = Startup::ReadAccounts(*installation, store)) return Fail(*problem);
    if (args.user && !LogInFromTerminal(store, *args.user)) return Fail(QStringLiteral("密码错误"));
    return args.target || args.command == "verify" ? RunBatchCommand(args, store) : RunFileCommand(args, store);
}
