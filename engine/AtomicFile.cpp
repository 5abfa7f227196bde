#include "AtomicFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "AtomicFileTesting.h"
#include "FileIo.h"

namespace xiuling {

namespace {

constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr const char* kDefaultAcl = "system.posix_acl_default";

std::atomic<bool> gNamedOnly{false};

// The /proc name of one of our descriptors: it reaches the file even where the
// descriptor is O_PATH or the file has no name at all.
struct ProcFd {
    explicit ProcFd(int fd) { std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd); }
    char path[32];
};

// ---- Named temporaries the signal handler removes ------------------------
//
// Fixed slots, so that the handler needs no allocation and no lock. A slot is
// Held while its owner fills it in, Armed while the name may exist on disk, and
// Cleaning once the handler took it: from then on the owner must not reuse the
// folder descriptor, and waits for the process to end.

enum SlotState : int { kFree, kHeld, kArmed, kCleaning };

struct Slot {
    std::atomic<int> state{kFree};
    int dirFd = -1;
    char name[NAME_MAX + 1] = {};
};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free atomics");

Slot gSlots[64];

int ClaimSlot() {
    for (int i = 0; i < static_cast<int>(std::size(gSlots)); ++i) {
        int expected = kFree;
        if (gSlots[i].state.compare_exchange_strong(expected, kHeld)) return i;
    }
    return -1;
}

void Arm(int slot, int dirFd, const char* name) {
    gSlots[slot].dirFd = dirFd;
    std::snprintf(gSlots[slot].name, sizeof gSlots[slot].name, "%s", name);
    gSlots[slot].state.store(kArmed, std::memory_order_release);
}

void Disarm(int slot) {
    int expected = kArmed;
    if (gSlots[slot].state.compare_exchange_strong(expected, kHeld) || expected != kCleaning) return;
    for (;;) pause();  // a handler on another thread is removing the file and ending the process
}

void ReleaseSlot(int slot) {
    Disarm(slot);
    gSlots[slot].state.store(kFree, std::memory_order_release);
}

void RemoveTemporariesAndEnd(int sig) {
    for (Slot& slot : gSlots) {
        int expected = kArmed;
        if (slot.state.compare_exchange_strong(expected, kCleaning, std::memory_order_acquire))
            unlinkat(slot.dirFd, slot.name, 0);
    }
    // End as the signal would have without us: default action, delivered now.
    signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
}

// ---- Attributes ------------------------------------------------------------

// An extended attribute, read through /proc so that O_PATH descriptors work.
// Absent (or unsupported by the file system) leaves `present` false.
int ReadXattr(int fd, const char* attr, std::string& value, bool& present) {
    const ProcFd proc(fd);
    present = false;
    for (;;) {
        const ssize_t size = getxattr(proc.path, attr, nullptr, 0);
        if (size < 0) return errno == ENODATA || errno == ENOTSUP ? 0 : errno;
        value.resize(static_cast<std::size_t>(size));
        const ssize_t got = getxattr(proc.path, attr, value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<std::size_t>(got));
            present = true;
            return 0;
        }
        if (errno != ERANGE) return errno == ENODATA || errno == ENOTSUP ? 0 : errno;
    }  // ERANGE: it grew between the two calls
}

int SetAccessAcl(int fd, const std::string& acl, bool present) {
    if (present) return fsetxattr(fd, kAccessAcl, acl.data(), acl.size(), 0) == 0 ? 0 : errno;
    // The temporary may have inherited one from the folder's default ACL.
    if (fremovexattr(fd, kAccessAcl) == 0 || errno == ENODATA || errno == ENOTSUP) return 0;
    return errno;
}

// umask() cannot be read without setting it, which would race with other threads.
int ProcessUmask(mode_t& mask) {
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    char text[4096];
    const ssize_t n = read(fd, text, sizeof text - 1);
    const int err = errno;
    close(fd);
    if (n < 0) return err;
    text[n] = '\0';
    const char* line = std::strstr(text, "\nUmask:");
    if (line == nullptr) return ENODATA;
    mask = static_cast<mode_t>(std::strtoul(line + 7, nullptr, 8)) & 0777;
    return 0;
}

// What the kernel makes of a folder's default ACL for a file created with
// `mode` (posix_acl_create): `acl` becomes the file's access ACL, `extended`
// says whether it says more than the mode, and the result is the file's mode.
// The xattr is a 4-byte version, then {u16 tag, u16 perm, u32 id} little-endian.
int InheritAcl(std::string& acl, mode_t& mode, bool& extended) {
    enum : unsigned { kUserObj = 1, kUser = 2, kGroupObj = 4, kGroup = 8, kMask = 0x10, kOther = 0x20 };
    if (acl.size() < 4 || (acl.size() - 4) % 8 != 0) return EINVAL;
    auto* bytes = reinterpret_cast<unsigned char*>(acl.data());
    unsigned char* groupPerm = nullptr;
    unsigned char* maskPerm = nullptr;
    extended = false;
    for (std::size_t at = 4; at < acl.size(); at += 8) {
        const unsigned tag = bytes[at] | bytes[at + 1] << 8;
        unsigned char& perm = bytes[at + 2];  // only rwx, in the low byte
        if (tag == kUserObj) {
            perm &= (mode >> 6) & 7;
            mode = (mode & ~S_IRWXU) | perm << 6;
        } else if (tag == kOther) {
            perm &= mode & 7;
            mode = (mode & ~S_IRWXO) | perm;
        } else if (tag == kGroupObj) {
            groupPerm = &perm;
        } else if (tag == kMask) {
            maskPerm = &perm;
            extended = true;
        } else if (tag == kUser || tag == kGroup) {
            extended = true;
        } else {
            return EINVAL;
        }
    }
    unsigned char* groupClass = maskPerm != nullptr ? maskPerm : groupPerm;
    if (groupClass == nullptr) return EINVAL;
    *groupClass &= (mode >> 3) & 7;
    mode = (mode & ~S_IRWXG) | *groupClass << 3;
    return 0;
}

}  // namespace

void UseNamedTemporariesForTesting(bool on) { gNamedOnly = on; }

// ---- The writer ------------------------------------------------------------

namespace {

// What AtomicFile::State holds, at namespace level so the helpers below can take it.
struct Pending {
    int dirFd = -1;        // the destination's folder
    std::string name;      // the destination's name in it
    bool replaces = false;  // an existing file: its attributes below are kept
    struct stat old {};
    std::string oldAcl;
    bool oldHasAcl = false;
    std::vector<std::pair<std::string, std::string>> oldUserXattrs;  // user.* name and value
    int fd = -1;           // the temporary file
    std::string tempName;  // its name while it has one (then armed in `slot`)
    int slot = -1;
    int error = 0;  // a failed Write: the content is incomplete, so Commit refuses
    mode_t createMode = 0666;
};

using State = Pending;

// "dir/name" -> "dir", "name"; a bare name lives in ".".
void Split(const std::string& path, std::string& folder, std::string& name) {
    const std::size_t slash = path.rfind('/');
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// Opens `folder` (relative to `at`) as the destination's folder, in place of any opened before.
int OpenFolderAt(int at, const std::string& folder, State& s) {
    int fd = openat(at, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder we may write but not list still takes the file; it just cannot be fsynced.
    if (fd < 0 && errno == EACCES) fd = openat(at, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    if (s.dirFd >= 0) close(s.dirFd);
    s.dirFd = fd;
    return 0;
}

int OpenFolder(const std::string& folder, State& s) { return OpenFolderAt(AT_FDCWD, folder, s); }

// The folder and name under which the file open as `fd` really lives: the
// kernel already resolved the links; /proc tells where it ended up, and the
// name found there must still be that very file.
int FindName(int fd, const struct stat& st, State& s) {
    char where[PATH_MAX];
    const ssize_t n = readlink(ProcFd(fd).path, where, sizeof where);
    if (n < 0) return errno;
    if (n == sizeof where) return ENAMETOOLONG;
    std::string folder;
    Split(std::string(where, static_cast<std::size_t>(n)), folder, s.name);
    if (int err = OpenFolder(folder, s)) return err;
    struct stat named {};
    if (fstatat(s.dirFd, s.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != st.st_dev ||
        named.st_ino != st.st_ino)
        return EAGAIN;  // renamed or removed while we looked
    return 0;
}

// A number from /proc/sys; 0 where the kernel does not have it.
int SysctlValue(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[16] = {};
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    return n > 0 ? std::atoi(text) : 0;
}

// The kernel's fs.protected_regular, which a rename never meets: in a sticky
// folder that others may write, an O_CREAT open of an existing file that
// belongs neither to the caller nor to the folder's owner is refused (at 1 in
// world-writable folders, at 2 in group-writable ones too), root included.
int ProtectedRegular(int dirFd, const struct stat& file) {
    struct stat folder {};
    if (fstat(dirFd, &folder) != 0) return errno;
    if ((folder.st_mode & S_ISVTX) == 0 || file.st_uid == folder.st_uid || file.st_uid == geteuid()) return 0;
    const int level = SysctlValue("/proc/sys/fs/protected_regular");
    const bool refused = (level >= 1 && (folder.st_mode & S_IWOTH) != 0) || (level >= 2 && (folder.st_mode & S_IWGRP) != 0);
    return refused ? EACCES : 0;
}

// The user.* extended attributes of a file, read through /proc so that O_PATH descriptors work.
int ReadUserXattrs(int fd, std::vector<std::pair<std::string, std::string>>& out) {
    const ProcFd proc(fd);
    std::string names;
    for (;;) {
        const ssize_t size = listxattr(proc.path, nullptr, 0);
        if (size < 0) return errno == ENOTSUP ? 0 : errno;
        names.resize(static_cast<std::size_t>(size));
        const ssize_t got = listxattr(proc.path, names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            break;
        }
        if (errno != ERANGE) return errno;
    }
    for (std::size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
        const char* name = names.c_str() + at;
        if (std::strncmp(name, "user.", 5) != 0) continue;
        std::string value;
        bool present = false;
        if (int err = ReadXattr(fd, name, value, present)) return err;
        if (present) out.emplace_back(name, std::move(value));
    }
    return 0;
}

int CheckReplaceable(int fd, const struct stat& st, State& s) {
    // What the kernel would say to opening it for writing, so root may replace a read-only file.
    if (faccessat(s.dirFd, s.name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (int err = ProtectedRegular(s.dirFd, st)) return err;
    s.replaces = true;
    s.old = st;
    if (int err = ReadXattr(fd, kAccessAcl, s.oldAcl, s.oldHasAcl)) return err;
    return ReadUserXattrs(fd, s.oldUserXattrs);
}

int LocateExisting(int fd, State& s) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return EINVAL;  // fifos and devices cannot be replaced by a file
    if (int err = FindName(fd, st, s)) return err;
    return CheckReplaceable(fd, st, s);
}

// A dangling link, which the kernel let us follow: the O_PATH open of the
// path applied its rules for links in sticky folders and found nothing at the
// end. The new file goes where the link (or a chain of them) points, and
// appears there only when its content is complete, as a new file.
int FollowDanglingLink(State& s) {
    for (int hop = 0; hop < 40; ++hop) {  // the kernel's own limit
        char target[PATH_MAX];
        const ssize_t n = readlinkat(s.dirFd, s.name.c_str(), target, sizeof target);
        if (n < 0) return errno == EINVAL ? EAGAIN : errno;  // EINVAL: no longer a link
        if (n == sizeof target) return ENAMETOOLONG;
        std::string folder;
        Split(std::string(target, static_cast<std::size_t>(n)), folder, s.name);
        if (s.name.empty() || s.name == "." || s.name == "..") return EISDIR;
        if (int err = OpenFolderAt(s.dirFd, folder, s)) return err;
        struct stat st {};
        if (fstatat(s.dirFd, s.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
        if (!S_ISLNK(st.st_mode)) return EAGAIN;  // created meanwhile
    }
    return ELOOP;
}

int LocateMissing(const char* path, State& s) {
    std::string folder;
    Split(path, folder, s.name);
    if (s.name.empty()) return EISDIR;  // "name/" can only be a folder
    if (int err = OpenFolder(folder, s)) return err;
    struct stat st {};
    if (fstatat(s.dirFd, s.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return S_ISLNK(st.st_mode) ? FollowDanglingLink(s) : EAGAIN;  // EAGAIN: created meanwhile
    return errno == ENOENT ? 0 : errno;
}

int LocateOnce(const char* path, State& s) {
    const int fd = open(path, O_PATH | O_CLOEXEC);  // follows links under the kernel's rules
    if (fd < 0) return errno == ENOENT ? LocateMissing(path, s) : errno;
    const int err = LocateExisting(fd, s);
    close(fd);
    return err;
}

int Locate(const char* path, State& s) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int err = LocateOnce(path, s);
        if (err != EAGAIN) return err;
        if (s.dirFd >= 0) close(s.dirFd);
        const mode_t createMode = s.createMode;
        s = State{};  // start over from the path
        s.createMode = createMode;
    }
    return EAGAIN;
}

// ".name.XXXXXX", shortened so that it always fits NAME_MAX.
std::string HiddenName(const std::string& name) {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != sizeof bits)
        bits = (static_cast<std::uint64_t>(getpid()) << 32) ^ ++counter;  // O_EXCL still guards
    std::string out(1, '.');
    out.append(name, 0, NAME_MAX - 8).push_back('.');
    for (int i = 0; i < 6; ++i, bits /= 62) out += kLetters[bits % 62];
    return out;
}

// Gives the temporary a fresh hidden name through `make` (0, or -1 and
// errno). The name is armed for the signal handler before it exists, so no
// moment is left where it exists unknown to the handler.
template <typename Make>
int TakeHiddenName(State& s, Make make) {
    if (s.slot < 0 && (s.slot = ClaimSlot()) < 0) return EMFILE;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = HiddenName(s.name);
        Arm(s.slot, s.dirFd, name.c_str());
        if (make(name.c_str()) == 0) {
            s.tempName = name;
            return 0;
        }
        const int err = errno;
        Disarm(s.slot);
        if (err != EEXIST) return err;
    }
    return EEXIST;
}

int CreateTemporary(State& s) {
    if (!gNamedOnly) {
        // Unnamed, so nobody else can open it; umask and default ACL apply as to any new file.
        s.fd = openat(s.dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, s.createMode);
        if (s.fd >= 0) return 0;
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    }
    // Named, hence visible: owner-only until the content is complete.
    return TakeHiddenName(s, [&s](const char* name) {
        s.fd = openat(s.dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        return s.fd < 0 ? -1 : 0;
    });
}

// The replacement keeps the old file's owner, group, ACL and mode, or nothing is replaced.
int KeepAttributes(State& s) {
    struct stat now {};
    if (fstat(s.fd, &now) != 0) return errno;
    if ((now.st_uid != s.old.st_uid || now.st_gid != s.old.st_gid) && fchown(s.fd, s.old.st_uid, s.old.st_gid) != 0)
        return errno;
    if (int err = SetAccessAcl(s.fd, s.oldAcl, s.oldHasAcl)) return err;
    for (const auto& [name, value] : s.oldUserXattrs)
        if (fsetxattr(s.fd, name.c_str(), value.data(), value.size(), 0) != 0 && errno != ENOTSUP) return errno;
    // Last: chown clears set-id bits, and setting an ACL may clear setgid.
    return fchmod(s.fd, s.old.st_mode & 07777) == 0 ? 0 : errno;
}

// The named temporary was made 0600; a new file gets what open(O_CREAT, createMode) gives.
int ApplyCreationMode(State& s) {
    mode_t mode = s.createMode;
    std::string acl;
    bool inherits = false, extended = false;
    if (int err = ReadXattr(s.dirFd, kDefaultAcl, acl, inherits)) return err;
    if (inherits) {
        if (int err = InheritAcl(acl, mode, extended)) return err;
    } else {
        mode_t mask = 0;
        if (int err = ProcessUmask(mask)) return err;
        mode &= ~mask;
    }
    if (int err = SetAccessAcl(s.fd, acl, extended)) return err;
    return fchmod(s.fd, mode) == 0 ? 0 : errno;
}

int SetAttributes(State& s) {
    if (s.replaces) return KeepAttributes(s);
    return s.tempName.empty() ? 0 : ApplyCreationMode(s);  // the kernel set up the unnamed one
}

// Names the unnamed temporary. AT_EMPTY_PATH would need CAP_DAC_READ_SEARCH; the /proc link does not.
int LinkTemporary(State& s) {
    return TakeHiddenName(s, [&s](const char* name) {
        return linkat(AT_FDCWD, ProcFd(s.fd).path, s.dirFd, name, AT_SYMLINK_FOLLOW);
    });
}

int PutInPlace(State& s) {
    // A destination that did not exist at Open was never checked: do not replace one that appeared since.
    const unsigned flags = s.replaces ? 0 : RENAME_NOREPLACE;
    int rc = renameat2(s.dirFd, s.tempName.c_str(), s.dirFd, s.name.c_str(), flags);
    if (rc != 0 && errno == EINVAL && flags != 0)  // a file system without RENAME_NOREPLACE
        rc = renameat(s.dirFd, s.tempName.c_str(), s.dirFd, s.name.c_str());
    if (rc != 0) return errno;
    s.tempName.clear();
    Disarm(s.slot);
    return 0;
}

void Close(State& s) {
    if (s.slot >= 0) ReleaseSlot(s.slot);
    if (s.fd >= 0) close(s.fd);
    if (s.dirFd >= 0) close(s.dirFd);
}

}  // namespace

struct AtomicFile::State : Pending {};

AtomicFile::~AtomicFile() { Abort(); }

int AtomicFile::Open(const char* path, unsigned createMode) {
    Abort();  // a second Open starts over
    if (path == nullptr) return EINVAL;
    if (*path == '\0') return ENOENT;
    d_ = new State;
    d_->createMode = static_cast<mode_t>(createMode & 07777);
    int err = Locate(path, *d_);
    if (err == 0) err = CreateTemporary(*d_);
    if (err != 0) Abort();
    return err;
}

int AtomicFile::Write(const void* data, std::uint64_t size) {
    if (d_ == nullptr) return EBADF;
    if (d_->error != 0) return d_->error;
    if (size > 0 && data == nullptr) return EINVAL;
    if (!WriteFully(d_->fd, data, size)) d_->error = errno != 0 ? errno : EIO;
    return d_->error;
}

int AtomicFile::Commit() {
    if (d_ == nullptr) return EBADF;
    State& s = *d_;
    int err = s.error;
    if (err == 0) err = SetAttributes(s);
    if (err == 0 && fsync(s.fd) != 0) err = errno;  // after the attributes, so they are durable too
    if (err == 0 && s.tempName.empty() && !s.replaces) {
        // A new file: linked straight to its name, which fails if someone took it meanwhile. No moment
        // exists where the whole content lies under a hidden name that a kill would leave behind.
        if (linkat(AT_FDCWD, ProcFd(s.fd).path, s.dirFd, s.name.c_str(), AT_SYMLINK_FOLLOW) != 0) err = errno;
    } else {
        if (err == 0 && s.tempName.empty()) err = LinkTemporary(s);
        if (err == 0) err = PutInPlace(s);
    }
    if (err != 0) {
        Abort();
        return err;
    }
    // The new name is in place; a failure to make it durable cannot undo that, so it is not reported.
    fsync(s.dirFd);
    Close(s);
    delete d_;
    d_ = nullptr;
    return 0;
}

void AtomicFile::Abort() {
    if (d_ == nullptr) return;
    State& s = *d_;
    if (!s.tempName.empty()) unlinkat(s.dirFd, s.tempName.c_str(), 0);
    Close(s);
    delete d_;
    d_ = nullptr;
}

int AtomicFile::Descriptor() const { return d_ != nullptr ? d_->fd : -1; }

int WriteFileAtomically(const char* path, const void* data, std::uint64_t size, unsigned createMode) {
    AtomicFile file;
    int err = file.Open(path, createMode);
    if (err == 0) err = file.Write(data, size);
    if (err == 0) err = file.Commit();
    return err;
}

namespace {

// Sanitizers report faults from their own handlers; they keep those signals.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Room for the handler when the fault is a stack that ran out.
alignas(16) char gAlternateStack[64 * 1024];

}  // namespace

std::vector<int> EndingSignals() {
    // Every signal whose default action ends the process, but SIGKILL and SIGSTOP, which cannot be caught.
    std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT,  SIGBUS, SIGFPE,
                                SIGUSR1, SIGSEGV, SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM,  SIGSTKFLT, SIGXCPU,
                                SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) signals.push_back(sig);
    return signals;
}

void RemoveTemporariesOnSignals() {
    const stack_t alternate{gAlternateStack, 0, sizeof gAlternateStack};
    sigaltstack(&alternate, nullptr);
    struct sigaction action {};
    action.sa_handler = RemoveTemporariesAndEnd;
    action.sa_flags = SA_ONSTACK;
    sigfillset(&action.sa_mask);  // one cleanup at a time, not interrupted by another signal
    for (int sig : EndingSignals()) {
        if (kSanitized && (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE)) continue;
        struct sigaction current {};
        // An ignored signal (nohup, SIGXFSZ for a size limit) stays ignored: it would not have ended the process.
        if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) sigaction(sig, &action, nullptr);
    }
}

}  // namespace xiuling
