#include "Terminal.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "Errors.h"
#include "FileIo.h"
#include "Secret.h"
#include "Temporaries.h"
#include "UserStore.h"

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

// Seen from its first bytes, a line longer than the room is longer than any password.
static_assert(kPasswordRoom - 1 > kPasswordBytes);

TypedPassword::~TypedPassword() { xiuling::Wipe(text); }

std::optional<QString> TypedPassword::Problem() const {
    return PasswordProblem({text, std::min(length, sizeof text - 1)});
}

bool TypedPassword::operator==(const TypedPassword& other) const {
    return length == other.length && length < sizeof text && std::memcmp(text, other.text, length) == 0;
}

void ReadPassword(TypedPassword& out, int fd, const char* prompt) {
    xiuling::Wipe(out.text);
    out.length = 0;
    out.ended = false;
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
    // Every byte is counted, those past the room too: the line is never taken for a shorter one.
    char last = 0;
    for (char c = 0;;) {
        const ssize_t got = read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) out.ended = true;
        if (got <= 0 || c == '\n') break;
        if (out.length + 1 < sizeof out.text) out.text[out.length] = c;
        ++out.length;
        last = c;
    }
    if (last == '\r') {  // a line ending of another system is no part of it
        --out.length;
        if (out.length + 1 < sizeof out.text) out.text[out.length] = '\0';
    }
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
