// xiuling-cli: "文件加密" and "文件解密" from the command line, with the
// installation beside it (its settings and User.db), the same accounts, levels,
// file format and messages as the window. Without --user it works as the
// window does before anyone logs in.
//
// File names are bytes: they reach the file system exactly as given and are
// decoded only to be printed. Results go to standard output, failures (and
// why) to standard error. Files are streamed: memory does not grow with
// their size, and a terminal on standard error shows the progress.
//
// Exit status: 0 success, 1 a failed command or login, 2 a usage error.

#include <QCoreApplication>
#include <QFile>

#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "Errors.h"
#include "FileIo.h"
#include "FileCommands.h"
#include "Installation.h"
#include "Process.h"
#include "UserStore.h"

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

const char kUsageText[] =
    "用法：xiuling-cli [--user 用户名] [--quiet] encrypt|decrypt 源文件 目标文件\n"
    "  encrypt          加密源文件，写入目标文件\n"
    "  decrypt          解密源文件，写入目标文件\n"
    "  --user 用户名    先以该用户登陆：口令从终端读入（不回显），\n"
    "                   标准输入不是终端时从标准输入读入一行\n"
    "  --quiet          不显示进度\n"
    "  --help           显示本说明\n"
    "不登陆时与未登陆的程序一样，按普通用户的权限加密和解密。\n"
    "退出码：0 成功，1 命令或登陆失败，2 用法错误。\n";

// A line on standard output, written at once; false (errno set) when it could not be written whole.
bool Say(const QString& text) {
    const QByteArray line = text.toUtf8() + '\n';
    return xiuling::WriteFully(STDOUT_FILENO, line.constData(), static_cast<std::uint64_t>(line.size()));
}

void Complain(const QString& text) { std::fprintf(stderr, "xiuling-cli: %s\n", text.toUtf8().constData()); }

int UsageError(const char* what) {
    std::fprintf(stderr, "xiuling-cli: %s\n%s", what, kUsageText);
    return kUsage;
}

// The terminal as it was before echo went off, put back by whatever ends or stops the prompt.
termios savedTerminal, quietTerminal;
volatile sig_atomic_t echoIsOff = 0;

// Gives the terminal its echo back, then lets the signal do what it does by
// default: end the program, or stop it (Ctrl-Z) until it is continued, when
// the prompt takes echo away again.
void OnSignalAtPrompt(int signal) {
    const int savedErrno = errno;
    if (echoIsOff) tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    struct sigaction byDefault {}, ours {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    sigaction(signal, &byDefault, &ours);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    sigaction(signal, &ours, nullptr);  // continued after a stop
    if (echoIsOff) tcsetattr(STDIN_FILENO, TCSANOW, &quietTerminal);
    errno = savedErrno;
}

constexpr int kPromptSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP};

// A password of at most this many bytes; a longer line cannot match any account.
constexpr std::size_t kPasswordRoom = 256;

// One line from the terminal with echo off, or from standard input when that is
// no terminal. Read a byte at a time straight from the descriptor, so that no
// stream buffer keeps a copy; the caller wipes `out`.
void ReadPassword(char (&out)[kPasswordRoom]) {
    std::memset(out, 0, sizeof out);
    struct sigaction previous[std::size(kPromptSignals)] {};
    const bool terminal = isatty(STDIN_FILENO) != 0 && tcgetattr(STDIN_FILENO, &savedTerminal) == 0;
    if (terminal) {
        struct sigaction restore {};
        restore.sa_handler = OnSignalAtPrompt;
        sigemptyset(&restore.sa_mask);
        for (std::size_t i = 0; i < std::size(kPromptSignals); ++i) sigaction(kPromptSignals[i], &restore, &previous[i]);
        quietTerminal = savedTerminal;
        quietTerminal.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        echoIsOff = 1;
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quietTerminal);
        std::fputs("口令：", stderr);  // only now: nothing typed after it is echoed
        std::fflush(stderr);
    }
    std::size_t n = 0;
    for (char c = 0;;) {
        const ssize_t got = read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || c == '\n') break;
        if (n + 1 < sizeof out) out[n++] = c;
    }
    if (n > 0 && out[n - 1] == '\r') out[--n] = '\0';
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
        echoIsOff = 0;
        for (std::size_t i = 0; i < std::size(kPromptSignals); ++i) sigaction(kPromptSignals[i], &previous[i], nullptr);
        std::fputc('\n', stderr);
    }
}

struct Arguments {
    std::optional<std::string> user;  // bytes, compared with the names in User.db as they are
    bool quiet = false;
    std::string command, from, to;
};

// Parses the arguments before the toolkit sees any, so that none of them is taken for one of its options.
// Returns the exit status when the program should end at once.
std::optional<int> Parse(int argc, char* argv[], Arguments& args) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string option = argv[i];
        if (option == "--") {
            ++i;
            break;
        }
        if (option == "--help" || option == "-h") {
            std::fputs(kUsageText, stdout);
            return 0;
        }
        if (option == "--quiet" || option == "-q") {
            args.quiet = true;
        } else if (option == "--user" || option.rfind("--user=", 0) == 0) {
            const bool joined = option.size() > 6;
            if (!joined && i + 1 >= argc) return UsageError("--user 后缺少用户名");
            args.user = joined ? option.substr(7) : std::string(argv[++i]);
            if (args.user->empty()) return UsageError("--user 后缺少用户名");
        } else {
            return UsageError("无法识别的选项");
        }
    }
    if (argc - i != 3) return UsageError("参数个数不对");
    args.command = argv[i];
    args.from = argv[i + 1];
    args.to = argv[i + 2];
    if (args.command != "encrypt" && args.command != "decrypt") return UsageError("命令应为 encrypt 或 decrypt");
    return std::nullopt;
}

QByteArray Bytes(const std::string& s) { return QByteArray(s.data(), static_cast<qsizetype>(s.size())); }

// One line on the terminal, rewritten in place: done, speed, time left. Cleared when the command ends.
class ProgressLine {
public:
    explicit ProgressLine(bool shown) : shown_(shown), start_(std::chrono::steady_clock::now()) {}
    ~ProgressLine() {
        if (drawn_) std::fputs("\r\033[K", stderr);
    }
    void operator()(std::uint64_t done, std::uint64_t total) {
        if (!shown_ || total == 0) return;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
        const double left = rate > 0 ? static_cast<double>(total - done) / rate : 0;
        std::fprintf(stderr, "\r\033[K%3d%%  %.0f MiB/s  剩余约 %.0f 秒", static_cast<int>(100 * done / total),
                     rate / (1 << 20), left);
        std::fflush(stderr);
        drawn_ = true;
    }

private:
    bool shown_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace

int main(int argc, char* argv[]) {
    HardenProcess();
    Arguments args;
    if (const std::optional<int> status = Parse(argc, argv, args)) return *status;
    int toolkitArgc = 1;
    QCoreApplication app(toolkitArgc, argv);

    // The installation the window would use (Installation::Locate), read as the window reads it at start-up.
    QString error;
    bool prepared = false;
    const std::optional<QString> folder = Installation::Locate(&error, &prepared);
    const std::optional<Installation> installation = folder ? Installation::Load(*folder, &error) : std::nullopt;
    if (!installation) {
        Complain(ErrorBoxText(error));
        return kFailed;
    }
    if (prepared) Complain(installation->PreparedNotice());
    CopyText(BaseKey, sizeof BaseKey, installation->defaultBaseKey.constData());
    TUserStore store(QFile::encodeName(installation->UserFilePath()).toStdString());
    store.ResetUsers();
    // Without its user file every file would be sealed under the wrong key.
    if (const UserFileRead read = store.LoadUserFile(); !read.Loaded()) {
        Complain(installation->UserFileProblem(read));
        return kFailed;
    }

    if (args.user) {
        char password[kPasswordRoom];
        ReadPassword(password);
        TUserRecord* before = store.FindUser(args.user->c_str(), password, true);
        OPENSSL_cleanse(password, sizeof password);
        if (before == nullptr) {
            Complain(QStringLiteral("密码错误"));
            return kFailed;
        }
        store.CurrentUser = before->Next;
        Say(QStringLiteral("你现在的身份是") + QString::fromUtf8(LevelName(store.CurrentUser->Level)));
    }

    TEncode& engine = *store.Encode;
    PrepareFileEngine(engine, store.CurrentUser->Level, BaseKey);
    const bool encrypt = args.command == "encrypt";
    const QString failed = encrypt ? QStringLiteral("加密失败") : QStringLiteral("解密失败");
    FileCommandFailure why;
    bool ok = false;
    {
        ProgressLine line(!args.quiet && isatty(STDERR_FILENO) != 0);
        const Progress progress = [&line](std::uint64_t done, std::uint64_t total) { line(done, total); };
        // The stream checks the key and the tuning itself, and says which file a failure concerns.
        ok = encrypt ? StreamSealFile(engine, Bytes(args.from), Bytes(args.to), progress, &why)
                     : StreamOpenSealedFile(engine, Bytes(args.from), Bytes(args.to), progress, &why);
    }
    if (!ok) {
        Complain(QStringLiteral("%1：%2：%3").arg(failed, DisplayName(why.file), why.reason));
        return kFailed;
    }
    // A result nobody could read is no success (a full disk behind standard output, or none at all).
    if (StandardStreamWasClosed(STDOUT_FILENO)) {
        Complain(QStringLiteral("无法写出结果：标准输出已关闭"));
        return kFailed;
    }
    if (!Say(encrypt ? QStringLiteral("加密成功") : QStringLiteral("解密成功"))) {
        Complain(QStringLiteral("无法写出结果：%1").arg(SystemErrorText(errno)));
        return kFailed;
    }
    return 0;
}
