// xiuling-cli: "文件加密" and "文件解密" from the command line, on the
// installation the window would use, with the same accounts, levels, file
// format and messages; also many files and folders at once, checking files,
// upgrading older ones or changing their keys in place (BatchCommand.h), and
// editing a sealed file in an editor (EditCommand.h). Without --user it works as the window does
// before anyone logs in. Files are streamed; file names are bytes.
//
// Exit status: 0 success, 1 a failed command or login, 2 a usage error.

#include <QCoreApplication>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "Arguments.h"
#include "BatchCommand.h"
#include "EditCommand.h"
#include "Errors.h"
#include "FileCommands.h"
#include "Process.h"
#include "Startup.h"
#include "Terminal.h"
#include "UniqueFd.h"

namespace {

int Fail(const QString& text) {
    Complain(text);
    return kFailed;
}

// "-" names standard input as a source, standard output as a destination.
bool IsStream(const std::string& name) { return name == "-"; }
const QByteArray kStandardInput = QByteArrayLiteral("标准输入");
const QByteArray kStandardOutput = QByteArrayLiteral("标准输出");

// A pipe's buffer made large, so that a stream moves in few system calls; where it cannot be, as it is.
void WidenPipe(int fd) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) fcntl(fd, F_SETPIPE_SZ, 1 << 20);
}

// Asks for the password of `name` and logs in, saying as whom (on standard
// error where standard output carries the data). Where standard input carries
// the data, the password comes from the terminal itself.
std::optional<int> LogIn(TUserStore& store, const std::string& name, bool dataIn, bool dataOut) {
    // A name no account can hold is told before a password is asked for.
    if (const std::optional<QString> problem = NameProblem(name)) return Fail(*problem);
    const xiuling::UniqueFd tty(dataIn ? open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC) : -1);
    if (dataIn && !tty.Valid())
        return Fail(QStringLiteral("标准输入用作数据时，口令须从终端输入，但打不开终端：%1").arg(SystemErrorText(errno)));
    TypedPassword password;
    ReadPassword(password, dataIn ? tty.Get() : STDIN_FILENO);
    // Told, never cut (at a NUL, say) to what some account's password might be.
    if (const std::optional<QString> problem = password.Problem()) return Fail(*problem);
    if (!Startup::LogIn(store, name.c_str(), password.text)) return Fail(QStringLiteral("密码错误"));
    const QString who = QStringLiteral("你现在的身份是") + QString::fromUtf8(LevelName(store.CurrentUser->Level));
    dataOut ? Complain(who) : (void)Say(who);
    return std::nullopt;
}

// Seals or opens one file or stream, at the level in force, showing the progress on a terminal.
int RunFileCommand(const Arguments& args, TUserStore& store) {
    const std::shared_ptr<const xiuling::SessionKeys> keys = store.Keys();
    if (!keys) return Fail(EngineFaultText(xiuling::Fault::NoMemory, 0));
    const CommandRow& command = RowOf(args.command);  // the two-name form: encrypt or decrypt
    const bool dataIn = IsStream(args.files[0]), dataOut = IsStream(args.files[1]);
    FileCommandFailure why;
    bool ok = false;
    {
        // Not where the data goes to the same terminal: the line would run into it.
        ProgressLine line(!args.quiet && isatty(STDERR_FILENO) != 0 && !(dataOut && isatty(STDOUT_FILENO) != 0));
        StreamFileOptions options;
        options.progress = [&line](std::uint64_t done, std::uint64_t total) { line(done, total); };
        if (dataIn) WidenPipe(options.fromStream = STDIN_FILENO);
        if (dataOut) WidenPipe(options.toStream = STDOUT_FILENO);
        const QByteArray from = dataIn ? kStandardInput : Bytes(args.files[0]);
        const QByteArray to = dataOut ? kStandardOutput : Bytes(args.files[1]);
        ok = command.work({*keys}, from, to, options, &why);
    }
    if (!ok) {
        const QString failed = QString::fromUtf8(command.verb) + QStringLiteral("失败");
        const QString partial = why.partialOutput ? QStringLiteral("（已写到标准输出的内容不完整，不可使用）") : QString();
        return Fail(QStringLiteral("%1：%2：%3%4").arg(failed, DisplayName(why.file), why.reason, partial));
    }
    // A result nobody could read is no success (a full disk behind standard output, or none at all).
    if (xiuling::StandardStreamWasClosed(STDOUT_FILENO)) return Fail(QStringLiteral("无法写出结果：标准输出已关闭"));
    if (dataOut) return 0;  // standard output carries the data: nothing else goes there
    if (!Say(QString::fromUtf8(command.verb) + QStringLiteral("成功")))
        return Fail(QStringLiteral("无法写出结果：%1").arg(SystemErrorText(errno)));
    return 0;
}

// verify -: a sealed stream on standard input, checked as decrypt would, nothing written.
int VerifyStandardInput(const Arguments& args, TUserStore& store) {
    const std::shared_ptr<const xiuling::SessionKeys> keys = store.Keys();
    if (!keys) return Fail(EngineFaultText(xiuling::Fault::NoMemory, 0));
    FileCommandFailure why;
    bool ok = false;
    {
        ProgressLine line(!args.quiet && isatty(STDERR_FILENO) != 0);
        StreamFileOptions options;
        options.progress = [&line](std::uint64_t done, std::uint64_t total) { line(done, total); };
        WidenPipe(options.fromStream = STDIN_FILENO);
        ok = RowOf(args.command).work({*keys}, kStandardInput, {}, options, &why);
    }
    const QString verb = QString::fromUtf8(RowOf(args.command).verb);
    if (!ok) return Fail(QStringLiteral("%1失败：%2：%3").arg(verb, QString::fromUtf8(kStandardInput), why.reason));
    if (!Say(QStringLiteral("%1成功：%2").arg(verb, QString::fromUtf8(kStandardInput))))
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
    const CommandRow& command = RowOf(args.command);
    const bool verifyInput = command.form == CommandForm::Checked && args.files.size() == 1 && IsStream(args.files[0]);
    // The commands that name files only, never a source and a destination.
    const bool filesOnly = command.form != CommandForm::SourceAndDestination;
    const bool twoNames = !args.target && !filesOnly;
    const bool dataIn = verifyInput || (twoNames && IsStream(args.files[0]));
    const bool dataOut = twoNames && IsStream(args.files[1]);
    // A closed standard input would read as empty data, and a closed standard output take the result nowhere.
    if (dataIn && xiuling::StandardStreamWasClosed(STDIN_FILENO))
        return Fail(QStringLiteral("无法读入数据：标准输入已关闭"));
    if (dataOut && xiuling::StandardStreamWasClosed(STDOUT_FILENO))
        return Fail(QStringLiteral("无法写出结果：标准输出已关闭"));
    // Sealed bytes on a terminal are of no use to anyone and can upset it.
    if (command.writesSealed && dataOut && isatty(STDOUT_FILENO) != 0)
        return Fail(QStringLiteral("加密后的数据不写到终端上：请把标准输出重定向到文件或管道"));

    QString error;
    bool prepared = false;
    const std::optional<QString> folder = Installation::FindOrPrepare(&error, &prepared);
    QString told;
    const std::optional<Installation> installation = folder ? Startup::Open(*folder, &error, &told) : std::nullopt;
    if (!installation) return Fail(error);  // a line of its own, without the error box's full stop
    if (prepared) Complain(installation->PreparedNotice());
    if (!told.isEmpty()) Complain(told);
    TUserStore store = Startup::StoreFor(*installation);
    if (const std::optional<QString> problem = Startup::ReadAccounts(*installation, store)) return Fail(*problem);
    if (args.user)
        if (const std::optional<int> failed = LogIn(store, *args.user, dataIn, dataOut)) return *failed;
    if (verifyInput) return VerifyStandardInput(args, store);
    if (command.form == CommandForm::Edited) return RunEditCommand(args, store);
    return args.target || filesOnly ? RunBatchCommand(args, store) : RunFileCommand(args, store);
}
