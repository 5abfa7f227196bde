/*
 * Gives the tests their scratch folders, file helpers, seeded bytes and child processes. A command
 * runs in a forked child whose input is a pipe and whose output and errors go to memory files,
 * which the parent reads back by descriptor. Input has to be written before the wait, since
 * waiting closes the pipe, and output is whole only after it. Helpers that cannot set up what a
 * test needs mostly throw, while the destructors undo what was made: folders, variables,
 * descriptors, threads and children still running.
 */
#include "TestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace testing_support {

TempDir::TempDir(const std::string& under) {
    std::string base = under.empty() ? std::filesystem::temp_directory_path().string() : under;
    std::string tmpl = base + "/xiuling-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so the string itself holds the
    // folder's path afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + base);
    path_ = tmpl;
    chmod(path_.c_str(), 0755);  // reachable by the unprivileged children of some tests
}

TempDir::~TempDir() {
    std::error_code ec;
    // Restore write access first: a test may have locked a subfolder.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec)) chmod(it->path().c_str(), 0755);
    std::filesystem::remove_all(path_, ec);
    // A tree deeper than any path the kernel takes: rm walks it by handles.
    if (ec) RunCommand({"/bin/rm", "-rf", "--", path_});
}

std::vector<std::string> TempDir::Entries() const { return EntriesOf(path_); }

std::vector<std::string> EntriesOf(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    // A directory is iterated in no promised order; sorting lets a test compare the names with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

bool Exists(const std::string& path) {
    struct stat st {};
    // lstat does not follow a link, so a symbolic link whose target is gone still counts as
    // existing.
    return lstat(path.c_str(), &st) == 0;
}

KeptEnvironment::KeptEnvironment(const char* name) : name_(name) {
    if (const char* value = std::getenv(name)) kept_ = value;
}
// A variable that was unset is unset again, not left as an empty string: kept_ holds a value only
// where getenv found one.
KeptEnvironment::~KeptEnvironment() { Set(kept_ ? kept_->c_str() : nullptr); }
void KeptEnvironment::Set(const char* value) const {
    if (value != nullptr) {
        setenv(name_, value, 1);
    } else {
        unsetenv(name_);
    }
}

std::optional<std::string> TakeOpened(bool opened, const std::string& to) {
    if (!opened) {
        EXPECT_FALSE(Exists(to)) << "a refusal wrote its destination";
        return std::nullopt;
    }
    std::string out = ReadFile(to);
    std::remove(to.c_str());
    return out;
}

unsigned PermissionsOf(const std::string& path) {
    struct stat st {};
    // No masked mode can equal ~0u, so a file that cannot be examined never matches an expected
    // permission.
    if (stat(path.c_str(), &st) != 0) return ~0u;
    return st.st_mode & 0777;
}

std::string RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::string out(n, '\0');
    // Each draw fills eight bytes, lowest byte first, and the last draw is cut short: for n = 10
    // the first gives bytes 0 to 7 and the second bytes 8 and 9. The same seed gives the same
    // bytes on every run.
    for (std::size_t i = 0; i < n; i += 8) {
        const std::uint64_t v = gen();
        for (std::size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
    }
    return out;
}

namespace {
std::string ReadWhole(int fd) {
    std::string out;
    char buffer[65536];
    // The child's descriptor shares this file offset, which its writes left at the end, so reading
    // has to start by going back to 0.
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return out;
}
}  // namespace

// Replaces the calling process, so it belongs in a forked child. The first entry must be a path,
// as execv does not search PATH; a failed start ends with 127.
void ExecOrExit(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

FedPipe::FedPipe(std::string bytes) : bytes_(std::move(bytes)) {
    signal(SIGPIPE, SIG_IGN);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    read_ = fds[0];
    write_ = fds[1];
    // A pipe holds only so much, so a thread does the writing: a larger input would otherwise
    // block the test before anything reads it. Closing the write end afterwards is what shows the
    // reader the end of the data.
    feeder_ = std::thread([this] {
        for (std::size_t at = 0; at < bytes_.size();) {
            const ssize_t n = write(write_, bytes_.data() + at, bytes_.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        close(write_);
    });
}

FedPipe::~FedPipe() {
    // Closed before the join: a feeder blocked on a full pipe then gets an error, SIGPIPE being
    // ignored, and leaves its loop. Joining first could wait for ever.
    close(read_);
    feeder_.join();
}

Command::Command(const std::vector<std::string>& argv, const std::function<void()>& inChild, const Environment& environment) {
    signal(SIGPIPE, SIG_IGN);  // a program that ends before reading its input is no failure of the test
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> variables;
    for (char** v = environ; *v != nullptr; ++v) {
        const std::string variable = *v;
        bool replaced = false;
        // The "=" belongs to the comparison, so that replacing HOME leaves a variable such as
        // HOMEPATH alone.
        for (const auto& [name, value] : environment) replaced = replaced || variable.rfind(name + "=", 0) == 0;
        if (!replaced) variables.push_back(variable);
    }
    for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    int pipeFds[2];
    // With close-on-exec the program does not inherit the pipe's write end, which would keep its
    // own input from ever ending. The copies dup2 makes at 0, 1 and 2 do not carry the flag and
    // stay open.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    out_ = memfd_create("out", MFD_CLOEXEC);
    err_ = memfd_create("err", MFD_CLOEXEC);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(pipeFds[0], 0);
        dup2(out_, 1);
        dup2(err_, 2);
        // Runs after the redirections, so what it prints is captured too. Where `environment` is
        // given, the list was built before the fork, and variables set here do not reach the
        // program.
        if (inChild) inChild();
        // Without variables of its own, the environment as `inChild` left it.
        if (environment.empty())
            execv(args[0], args.data());
        else
            execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(pipeFds[0]);
    input_ = pipeFds[1];
}

Command::~Command() {
    // A status below zero means not yet waited for: the child is killed and reaped, so that none
    // outlives its test.
    if (status_ < 0 && pid_ > 0) {
        kill(pid_, SIGKILL);
        Wait();
    }
    CloseInput();
    close(out_);
    close(err_);
}

void Command::Write(const std::string& bytes) {
    if (input_ >= 0 && !bytes.empty() && write(input_, bytes.data(), bytes.size()) < 0) {
        // the program has gone: what it did is what the test checks
    }
}

void Command::CloseInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
}

int Command::Wait() {
    // The status is kept because a child can be reaped only once; a second waitpid would go on
    // failing and the loop below would not end.
    if (status_ >= 0) return status_;
    // A program that reads its input to the end would otherwise never finish.
    CloseInput();
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0) {
    }
    // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 128 + 9 = 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
}

std::string Command::Out() const { return ReadWhole(out_); }
std::string Command::Err() const { return ReadWhole(err_); }

CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& input,
                         const std::function<void()>& inChild, const Command::Environment& environment) {
    Command command(argv, inChild, environment);
    command.Write(input);
    const int status = command.Wait();
    return {status, command.Out(), command.Err()};
}

int RunInChild(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int code = 99;
        try {
            code = body();
        } catch (...) {
        }
        // _exit skips the exit handlers and buffered output copied from the parent, which would
        // otherwise run or be written twice. A body that throws gives 99.
        _exit(code);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void DropPrivileges() {
    if (geteuid() != 0) return;
    // The group goes first, since after setuid the process may no longer change it. A failure ends
    // the whole process with 98, so this is for children only.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(98);
}

bool SetInodeFlags(const std::string& path, int flags, bool on) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int now = 0;
    bool done = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &now) == 0;
    // Only the given flags change; the others are written back as read. If reading them failed,
    // nothing is written.
    now = on ? now | flags : now & ~flags;
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &now) == 0;
    if (fd >= 0) close(fd);
    return done;
}

}  // namespace testing_support
