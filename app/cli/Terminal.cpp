#include "Terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "FileIo.h"
#include "Temporaries.h"

bool Say(const QString& text) {
    const QByteArray line = text.toUtf8() + '\n';
    return xiuling::WriteFully(STDOUT_FILENO, line.constData(), static_cast<std::uint64_t>(line.size()));
}

void Complain(const QString& text) { std::fprintf(stderr, "xiuling-cli: %s\n", text.toUtf8().constData()); }

namespace {

// The terminal as it was before echo went off, put back by whatever ends or stops the prompt.
termios savedTerminal, quietTerminal;
volatile sig_atomic_t echoIsOff = 0;
volatile sig_atomic_t promptFd = STDIN_FILENO;

// Gives the terminal its echo back, then lets the signal do what it does by
// default: end the program, or stop it (Ctrl-Z) until it is continued, when
// the prompt takes echo away again.
void OnSignalAtPrompt(int signal) {
    const int savedErrno = errno;
    if (echoIsOff) tcsetattr(promptFd, TCSANOW, &savedTerminal);
    xiuling::EndAsSignalWould(signal);  // returns only when continued after a stop
    if (echoIsOff) tcsetattr(promptFd, TCSANOW, &quietTerminal);
    errno = savedErrno;
}

constexpr int kPromptSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP};

// The prompt goes where the answer comes from: standard error for standard
// input, the terminal itself where it was opened for the password.
void Prompt(int fd, const char* text) {
    if (fd == STDIN_FILENO) {
        std::fputs(text, stderr);
        std::fflush(stderr);
    } else {
        xiuling::WriteFully(fd, text, std::strlen(text));
    }
}

}  // namespace

void ReadPassword(char (&out)[kPasswordRoom], int fd, const char* prompt) {
    std::memset(out, 0, sizeof out);
    promptFd = fd;
    struct sigaction previous[std::size(kPromptSignals)]{};
    const bool terminal = isatty(fd) != 0 && tcgetattr(fd, &savedTerminal) == 0;
    if (terminal) {
        struct sigaction restore {};
        restore.sa_handler = OnSignalAtPrompt;
        sigemptyset(&restore.sa_mask);
        for (std::size_t i = 0; i < std::size(kPromptSignals); ++i)
            sigaction(kPromptSignals[i], &restore, &previous[i]);
        quietTerminal = savedTerminal;
        quietTerminal.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        echoIsOff = 1;
        tcsetattr(fd, TCSAFLUSH, &quietTerminal);
        Prompt(fd, prompt);  // only now: nothing typed after it is echoed
    }
    std::size_t n = 0;
    for (char c = 0;;) {
        const ssize_t got = read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || c == '\n') break;
        if (n + 1 < sizeof out) out[n++] = c;
    }
    if (n > 0 && out[n - 1] == '\r') out[--n] = '\0';
    if (terminal) {
        tcsetattr(fd, TCSAFLUSH, &savedTerminal);
        echoIsOff = 0;
        for (std::size_t i = 0; i < std::size(kPromptSignals); ++i) sigaction(kPromptSignals[i], &previous[i], nullptr);
        Prompt(fd, "\n");
    }
}

ProgressLine::ProgressLine(bool shown) : shown_(shown), start_(std::chrono::steady_clock::now()) {}

ProgressLine::~ProgressLine() { Clear(); }

void ProgressLine::Clear() {
    if (drawn_) std::fputs("\r\033[K", stderr);
    drawn_ = false;
}

void ProgressLine::Show(std::uint64_t done, std::uint64_t total, std::size_t filesDone, std::size_t files) {
    if (!shown_ || (total == 0 && files == 0 && done == 0)) return;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    std::fputs("\r\033[K", stderr);
    if (files > 0) std::fprintf(stderr, "%zu/%zu 个文件  ", filesDone, files);
    if (total == 0 && files == 0) {  // a stream: how much so far, and how fast
        std::fprintf(stderr, "%.1f MiB  %.0f MiB/s", static_cast<double>(done) / (1 << 20), rate / (1 << 20));
    } else {
        const double left = rate > 0 ? static_cast<double>(total - done) / rate : 0;
        std::fprintf(stderr, "%3d%%  %.0f MiB/s  剩余约 %.0f 秒",
                     total > 0 ? static_cast<int>(100 * done / total) : 100, rate / (1 << 20), left);
    }
    std::fflush(stderr);
    drawn_ = true;
}
