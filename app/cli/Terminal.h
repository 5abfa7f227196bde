#pragma once
// The command line's terminal: its messages, the password prompt, the progress line.

#include <QString>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// An argument's bytes as they are, for the file system.
inline QByteArray Bytes(const std::string& s) { return QByteArray(s.data(), static_cast<qsizetype>(s.size())); }

// A line on standard output, written at once; false (errno set) when it could not be written whole.
bool Say(const QString& text);
// "xiuling-cli: TEXT" on standard error.
void Complain(const QString& text);

// Room for the beginning of a typed line: more than any account's password holds.
inline constexpr std::size_t kPasswordRoom = 256;

// A password as it was typed: its line's first bytes and the length of the
// whole line. Nothing typed is cut to fit: a line longer than `text` holds is
// too long for any account too, and Problem says so. Wiped when it goes.
struct TypedPassword {
    char text[kPasswordRoom] = {};
    std::size_t length = 0;  // of the whole line, its end of line aside
    bool ended = false;      // the input ended (Ctrl-D on a terminal) before an end of line
    TypedPassword() = default;
    TypedPassword(const TypedPassword&) = delete;
    TypedPassword& operator=(const TypedPassword&) = delete;
    ~TypedPassword();
    bool Empty() const { return length == 0; }
    // Why the line cannot be a password (too long, a NUL in it), if it cannot.
    std::optional<QString> Problem() const;
    // Typed the same, byte for byte, to the end of both lines.
    bool operator==(const TypedPassword& other) const;
};

// One line from the terminal `fd` with echo off, or from `fd` as it is when
// that is no terminal. Read a byte at a time straight from the descriptor, so
// that no stream buffer keeps a copy. A signal at the prompt gives the
// terminal its echo back before it does what it does.
void ReadPassword(TypedPassword& out, int fd, const char* prompt = "口令：");

// One line on the terminal, rewritten in place: done, speed, time left, and
// for many files how many are done; for a stream of unknown length, the bytes
// so far and the speed. Cleared when the command ends.
class ProgressLine {
public:
    explicit ProgressLine(bool shown);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;
    // One file: `done` of `total` bytes.
    void operator()(std::uint64_t done, std::uint64_t total) { Show(done, total, 0, 0); }
    // Many files: bytes of the whole command, and `filesDone` of `files` files.
    void Show(std::uint64_t done, std::uint64_t total, std::size_t filesDone, std::size_t files);
    // Takes the line off the terminal, so that a message can be written; the next Show draws it again.
    void Clear();

private:
    bool shown_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_;
};
