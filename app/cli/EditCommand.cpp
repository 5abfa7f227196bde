#include "EditCommand.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Editing.h"
#include "Errors.h"
#include "Terminal.h"
#include "UniqueFd.h"

namespace {

volatile sig_atomic_t endingSignal = 0;
volatile sig_atomic_t editorPid = 0;

// A signal sent to this process alone is passed on to the editor; one from the
// terminal reached the editor already, as the foreground's.
void OnEndingSignal(int sig, siginfo_t* info, void*) {
    endingSignal = sig;
    const bool sentToUs =
        info != nullptr && (info->si_code == SI_USER || info->si_code == SI_QUEUE) && info->si_pid != getpid();
    if (sentToUs && editorPid > 0) kill(editorPid, sig);
}

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The editor as the person set it: $VISUAL, $EDITOR, else editor where there is one, else vi.
std::string EditorCommand() {
    for (const char* name : {"VISUAL", "EDITOR"})
        if (const char* value = std::getenv(name); value != nullptr && value[0] != '\0') return value;
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; at <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', at), dirs.size());
        const std::string candidate = dirs.substr(at, end - at) + "/editor";
        if (end > at && access(candidate.c_str(), X_OK) == 0) return "editor";
        at = end + 1;
    }
    return "vi";
}

// Asks on the terminal itself whether to go on; no terminal is no.
bool AskOnTerminal(const QString& question) {
    const xiuling::UniqueFd tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!tty.Valid()) return false;
    const QByteArray text = question.toUtf8();
    if (write(tty.Get(), text.constData(), text.size()) != text.size()) return false;
    char answer[16] = {};
    std::size_t got = 0;
    for (char c = 0; got + 1 < sizeof answer;) {
        const ssize_t n = read(tty.Get(), &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        answer[got++] = c;
    }
    return std::strcmp(answer, "y") == 0 || std::strcmp(answer, "Y") == 0 || std::strcmp(answer, "yes") == 0;
}

// From the opening on, an ending signal ends the edit, not the process: the content is sealed back (or, before
// the editor ran, the folder discarded) first.
void CatchEndingSignals() {
    struct sigaction ending {};
    ending.sa_sigaction = OnEndingSignal;
    ending.sa_flags = SA_SIGINFO;
    sigemptyset(&ending.sa_mask);
    for (int sig : kEndingSignals) sigaction(sig, &ending, nullptr);
}

// Runs the editor on `file` and waits for it: its exit status as waitpid gives it, or -1 where it could not start.
int RunEditor(const QByteArray& file) {
    const std::string editor = EditorCommand();
    // The variable may hold arguments; the file is an argument of the shell, never part of the command.
    const std::string script = "exec " + editor + " \"$1\"";
    // Held until the editor's pid is known, so that none comes between the fork and the editor being told.
    sigset_t ending, previous;
    sigemptyset(&ending);
    for (int sig : kEndingSignals) sigaddset(&ending, sig);
    sigprocmask(SIG_BLOCK, &ending, &previous);
    const pid_t child = fork();
    if (child == 0) {
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        for (int sig : kEndingSignals) sigaction(sig, &byDefault, nullptr);
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        execl("/bin/sh", "sh", "-c", script.c_str(), "sh", file.constData(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (child > 0) editorPid = child;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    int status = -1;
    if (child > 0) {
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        editorPid = 0;
    }
    // Another signal while the content is sealed back ends nothing: the seal finishes first.
    return status;
}

}  // namespace

int RunEditCommand(const Arguments& args, TUserStore& store) {
    const QByteArray file = Bytes(args.files[0]);
    const auto fail = [&](const QString& reason) {
        Complain(QStringLiteral("编辑失败：%1：%2").arg(DisplayName(file), reason));
        return kFailed;
    };
    const std::shared_ptr<const xiuling::SessionKeys> keys = store.Keys();
    if (!keys) return fail(EngineFaultText(xiuling::Fault::NoMemory, 0));
    // A pipe or a device would be read to its end by the open alone, and could never take the content back.
    struct stat st {};
    if (stat(file.constData(), &st) == 0 && !S_ISREG(st.st_mode)) return fail(QStringLiteral("不是普通文件"));

    QString why;
    const std::optional<editing::EditPlace> place = editing::FindEditPlace(&why);
    if (!place) return fail(why);
    if (!place->warning.isEmpty()) {
        Complain(place->warning);
        if (!args.plaintextOnDisk && !AskOnTerminal(QStringLiteral("要继续吗？(y/N) ")))
            return fail(QStringLiteral("没有继续（没有终端可问时，加 --plaintext-on-disk 照样编辑）"));
    }

    CatchEndingSignals();
    FileCommandFailure failure;
    std::unique_ptr<editing::Edit> edit = editing::Edit::Begin(*place, keys, file, &failure);
    if (!edit) return fail(failure.reason);
    // A signal while it was opened: nothing was edited, and the plaintext goes at once.
    const bool before = endingSignal != 0;
    const int status = before ? 0 : RunEditor(edit->PlainFile());

    const editing::SealOutcome out = edit->Finish(before);
    if (out.kind == editing::SealOutcome::Kind::Failed)
        return fail(QStringLiteral("%1（解密的内容留在 %2，下次启动窗口时可以加密回去或丢弃）")
                        .arg(out.why.reason, DisplayName(edit->Folder())));
    if (out.kind == editing::SealOutcome::Kind::Conflict) Complain(editing::ConflictText(file, out.written));
    if (endingSignal != 0)
        return fail(QStringLiteral("编辑因信号 %1 结束；已保存的内容%2")
                        .arg(QString::fromUtf8(strsignal(endingSignal)), out.kind == editing::SealOutcome::Kind::Unchanged
                                                                             ? QStringLiteral("没有改动")
                                                                             : QStringLiteral("已加密回去")));
    if (status < 0 || (WIFEXITED(status) && WEXITSTATUS(status) == 127 && out.kind == editing::SealOutcome::Kind::Unchanged))
        return fail(QStringLiteral("无法运行编辑器 %1").arg(QString::fromStdString(EditorCommand())));
    const QString result =
        out.kind == editing::SealOutcome::Kind::Unchanged ? QStringLiteral("（内容没有改动）") : QString();
    if (!Say(QStringLiteral("编辑成功：%1%2").arg(DisplayName(file), result)))
        return fail(QStringLiteral("无法写出结果：%1").arg(SystemErrorText(errno)));
    return 0;
}
