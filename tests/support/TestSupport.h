#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// A fresh folder under the system's temporary folder, removed with everything in it.
// An environment variable as a test wants it, put back as it was (set or not) when this goes.
class KeptEnvironment {
public:
    explicit KeptEnvironment(const char* name);
    ~KeptEnvironment();
    KeptEnvironment(const KeptEnvironment&) = delete;
    KeptEnvironment& operator=(const KeptEnvironment&) = delete;
    // Sets it, or unsets it where `value` is null.
    void Set(const char* value) const;

private:
    const char* name_;
    std::optional<std::string> kept_;
};

class TempDir {
public:
    explicit TempDir(const std::string& under = "");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    // Names of the entries in the folder, sorted, without "." and "..".
    std::vector<std::string> Entries() const;

private:
    std::string path_;
};

// Names of the entries in a folder, sorted, without "." and "..".
std::vector<std::string> EntriesOf(const std::string& folder);
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
bool Exists(const std::string& path);
// What an opening left at `to`, read and removed; nothing where it was refused (`opened` false), which must have
// written nothing there: a failure of the test where it did.
std::optional<std::string> TakeOpened(bool opened, const std::string& to);
// The permission bits (rwx for owner, group and others) of what `path` names, links followed.
unsigned PermissionsOf(const std::string& path);
std::string RandomBytes(std::size_t n, unsigned seed = 1);

// A program started with its arguments as bytes, standard input from a pipe
// the test writes, standard output and error caught whole.
class Command {
public:
    // Variables set for the program alone.
    using Environment = std::vector<std::pair<std::string, std::string>>;
    // `inChild` runs in the child just before the program replaces it (limits, ids); it must not allocate
    // where the test has threads of its own (a window's): a lock another thread held at the fork is never
    // let go in the child. The arguments and `environment` are made ready before the fork.
    explicit Command(const std::vector<std::string>& argv, const std::function<void()>& inChild = {},
                     const Environment& environment = {});
    ~Command();
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    int pid() const { return pid_; }
    void Write(const std::string& bytes);
    void CloseInput();
    // Waits for the end: the exit status, or 128 + the signal that ended it.
    int Wait();
    std::string Out() const;
    std::string Err() const;

private:
    int pid_ = -1;
    int input_ = -1, out_ = -1, err_ = -1;
    int status_ = -1;
};

struct CommandResult {
    int status;
    std::string out, err;
};
CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& input = "",
                         const std::function<void()>& inChild = {}, const Command::Environment& environment = {});

// Inside a child: becomes the program `argv[0]` with its arguments, or ends with status 127.
[[noreturn]] void ExecOrExit(const std::vector<std::string>& argv);

// A pipe whose read end gives `bytes` and then its end, written by a thread of
// its own (a reader that stops early leaves it an EPIPE, not a signal).
class FedPipe {
public:
    explicit FedPipe(std::string bytes);
    ~FedPipe();  // closes the read end, then waits for the writer
    FedPipe(const FedPipe&) = delete;
    FedPipe& operator=(const FedPipe&) = delete;
    int ReadEnd() const { return read_; }

private:
    std::string bytes_;
    int read_ = -1, write_ = -1;
    std::thread feeder_;
};

// Runs `body` in a forked child and returns its exit status (or 128 + signal).
int RunInChild(const std::function<int()>& body);
// Inside a child: gives up root, so that permission bits apply as to any user.
void DropPrivileges();

// Sets or clears inode flags (chattr: FS_APPEND_FL, FS_IMMUTABLE_FL) of what
// `path` names: false where the file system or the caller cannot (both need root).
bool SetInodeFlags(const std::string& path, int flags, bool on);

}  // namespace testing_support
