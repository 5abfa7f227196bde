#include "AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "AtomicFileTesting.h"
#include "FileAttributes.h"
#include "FileIo.h"
#include "Temporaries.h"

namespace xiuling {

namespace {
std::atomic<bool> gNamedOnly{false};
void (*gStepHook)(WriteStep) = nullptr;

void Step(WriteStep step) {
    if (gStepHook != nullptr) gStepHook(step);
}
}  // namespace

void UseNamedTemporariesForTesting(bool on) { gNamedOnly = on; }
void SetWriteStepHookForTesting(void (*hook)(WriteStep step)) { gStepHook = hook; }

// One file being written: where it goes, what it replaces, and the temporary holding its content.
struct AtomicFile::State {
    int dirFd = -1;         // the destination's folder
    std::string name;       // the destination's name in it
    bool replaces = false;  // an existing file, whose attributes the replacement keeps
    KeptAttributes old;
    int fd = -1;           // the temporary file
    std::string tempName;  // its name while it has one, known to the signal handler through `temporary`
    TemporaryName temporary;
    int error = 0;  // a failed Write: the content is incomplete, so Commit refuses
    Options options;

    ~State() {
        temporary.Disarm();  // before the folder's descriptor goes, which the handler would use
        if (fd >= 0) close(fd);
        if (dirFd >= 0) close(dirFd);
    }
    bool FollowsLinks() const { return options.links == Links::Follow; }
    // Forgets the destination found so far, to look for it again from the path.
    void StartOver() {
        if (dirFd >= 0) close(dirFd);
        dirFd = -1;
        name.clear();
        replaces = false;
        old = KeptAttributes{};
    }
};

namespace {

using State = AtomicFile::State;

// "dir/name" -> "dir", "name"; a bare name lives in ".".
void Split(const std::string& path, std::string& folder, std::string& name) {
    const std::size_t slash = path.rfind('/');
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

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

// The folder and name under which the file open as `fd` really lives, where
// the path ended in a link the kernel followed: /proc tells where it ended up,
// and the name found there must still be that very file.
int FindName(int fd, const struct stat& st, State& s) {
    char where[PATH_MAX];
    const ssize_t n = readlink(ProcFd(fd).path, where, sizeof where);
    if (n < 0) return errno;
    if (n == sizeof where) return ENAMETOOLONG;
    std::string folder;
    Split(std::string(where, static_cast<std::size_t>(n)), folder, s.name);
    if (int err = OpenFolderAt(AT_FDCWD, folder, s)) return err;
    struct stat named {};
    if (fstatat(s.dirFd, s.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(named, st))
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

// The inode flags (chattr) of what `fd` names, opened afresh where it is an O_PATH; 0 where they cannot be read.
int InodeFlags(int fd) {
    const int opened = open(ProcFd(fd).path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    int flags = 0;
    if (opened < 0 || ioctl(opened, FS_IOC_GETFLAGS, &flags) != 0) flags = 0;
    if (opened >= 0) close(opened);
    return flags;
}

// A name made in an append-only or immutable folder can never be taken away
// again, nor can a rename put one over an append-only file: refused before a
// name is made, so that a write that cannot be put in place leaves nothing.
int NamesCannotBeUndone(int dirFd, int fileFd = -1) {
    constexpr int kFixed = FS_APPEND_FL | FS_IMMUTABLE_FL;
    if ((InodeFlags(dirFd) & kFixed) != 0) return EPERM;
    return fileFd >= 0 && (InodeFlags(fileFd) & kFixed) != 0 ? EPERM : 0;
}

int CheckReplaceable(int fd, const struct stat& st, State& s) {
    if (s.options.existing == AtomicFile::Existing::Keep) return EEXIST;
    if (s.options.mayReplace && !s.options.mayReplace(st)) return EEXIST;
    // What the kernel would say to opening it for writing, so root may replace a read-only file.
    if (faccessat(s.dirFd, s.name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (int err = ProtectedRegular(s.dirFd, st)) return err;
    if (int err = NamesCannotBeUndone(s.dirFd, fd)) return err;
    s.replaces = true;
    return ReadKeptAttributes(fd, st, s.old);
}

// The kernel's fs.protected_symlinks, for a link we follow ourselves: a link
// in a sticky folder that others may write is followed only when it belongs to
// the caller or to the folder's owner, root included.
int ProtectedSymlink(int dirFd, const struct stat& link) {
    struct stat folder {};
    if (fstat(dirFd, &folder) != 0) return errno;
    if ((folder.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return 0;
    if (link.st_uid == geteuid() || link.st_uid == folder.st_uid) return 0;
    return SysctlValue("/proc/sys/fs/protected_symlinks") >= 1 ? EACCES : 0;
}

// A dangling link, which the kernel let us follow: the O_PATH open of the
// path applied its rules for links in sticky folders and found nothing at the
// end. The new file goes where the link (or a chain of them) points, and
// appears there only when its content is complete, as a new file. Every hop
// is held to the kernel's rule again, for a link planted after that open.
int FollowDanglingLink(State& s) {
    for (int hop = 0; hop < 40; ++hop) {  // the kernel's own limit
        struct stat link {};
        if (fstatat(s.dirFd, s.name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? EAGAIN : errno;
        if (!S_ISLNK(link.st_mode)) return EAGAIN;  // no longer a link
        if (int err = ProtectedSymlink(s.dirFd, link)) return err;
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

int LocateMissing(int at, const std::string& folder, State& s) {
    if (int err = OpenFolderAt(at, folder, s)) return err;
    struct stat st {};
    if (fstatat(s.dirFd, s.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISLNK(st.st_mode)) return EAGAIN;  // created meanwhile
        return s.FollowsLinks() ? FollowDanglingLink(s) : ELOOP;
    }
    return errno == ENOENT ? 0 : errno;
}

// The file `path` names, found once: its folder and its name there, and whether it exists.
int LocateOnce(int at, const char* path, State& s) {
    std::string folder;
    Split(path, folder, s.name);
    // Follows a link under the kernel's rules, or with O_NOFOLLOW opens the link itself, refused below.
    const int fd = openat(at, path, O_PATH | O_CLOEXEC | (s.FollowsLinks() ? 0 : O_NOFOLLOW));
    if (fd < 0 && errno == ENOENT) return s.name.empty() ? EISDIR : LocateMissing(at, folder, s);  // "name/": a folder
    if (fd < 0) return errno;
    struct stat st {};
    int err = fstat(fd, &st) == 0 ? 0 : errno;
    if (err == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
    if (err == 0 && S_ISDIR(st.st_mode)) err = EISDIR;
    if (err == 0 && !S_ISREG(st.st_mode)) err = EINVAL;  // fifos and devices cannot be replaced by a file
    if (err == 0) err = OpenFolderAt(at, folder, s);
    if (err == 0) {
        // The file is under its own name, or (a link the kernel followed) wherever /proc says.
        struct stat named {};
        if (fstatat(s.dirFd, s.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
            err = errno == ENOENT ? EAGAIN : errno;
        else if (!SameFile(named, st))
            err = S_ISLNK(named.st_mode) && s.FollowsLinks() ? FindName(fd, st, s) : EAGAIN;
    }
    if (err == 0) err = CheckReplaceable(fd, st, s);
    close(fd);
    return err;
}

int Locate(int at, const char* path, State& s) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int err = LocateOnce(at, path, s);
        if (err != EAGAIN) return err;
        s.StartOver();
    }
    return EAGAIN;
}

// ---- The writer's own names, and what a killed writer left under them ----

constexpr char kTemporaryPrefix[] = ".xiuling-tmp-";
constexpr std::size_t kTemporaryPrefixBytes = sizeof kTemporaryPrefix - 1;
constexpr std::size_t kTemporaryLetters = 12;
constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string TemporaryNameText() {
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t bits[2] = {};
    if (getrandom(bits, sizeof bits, GRND_NONBLOCK) != sizeof bits) {  // O_EXCL still guards
        bits[0] = (static_cast<std::uint64_t>(getpid()) << 32) ^ ++counter;
        bits[1] = ~bits[0];
    }
    std::string out = kTemporaryPrefix;
    for (std::size_t i = 0; i < kTemporaryLetters; ++i) {  // six letters from each word
        std::uint64_t& word = bits[i * 2 / kTemporaryLetters];
        out += kLetters[word % 62];
        word /= 62;
    }
    return out;
}

bool IsTemporaryName(const char* name) {
    if (std::strncmp(name, kTemporaryPrefix, kTemporaryPrefixBytes) != 0) return false;
    const char* letters = name + kTemporaryPrefixBytes;
    return std::strlen(letters) == kTemporaryLetters && std::strspn(letters, kLetters) == kTemporaryLetters;
}

// Whether a file could be one of this user's temporaries: what the writer
// makes is a regular file of the caller's own, readable and writable by its
// owner alone, under one name. Root included: another user's file is theirs.
bool CouldBeOurs(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == (S_IRUSR | S_IWUSR) && st.st_nlink == 1;
}

// A temporary whose writer is gone: no one holds its lock. Opened only once it
// could be ours, and removed only while its name is still it.
void RemoveIfStale(int dirFd, const char* name) {
    struct stat st {};
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !CouldBeOurs(st)) return;
    const int fd = openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat opened {};
    struct stat named {};
    if (fstat(fd, &opened) == 0 && SameFile(opened, st) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(named, opened))
        unlinkat(dirFd, name, 0);
    close(fd);
}

// Folders looked at lately: a command writing many files into one folder reads it once.
class CleanedFolders {
public:
    // Whether `folder` is due for a look; if so, it counts as looked at from now.
    bool Due(const struct stat& folder) {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex_);
        if (seen_.size() > 4096) seen_.clear();
        auto [at, added] = seen_.try_emplace({folder.st_dev, folder.st_ino}, now);
        if (!added && now - at->second < kAgain) return false;
        at->second = now;
        return true;
    }
    void Forget() {
        std::lock_guard lock(mutex_);
        seen_.clear();
    }

private:
    static constexpr auto kAgain = std::chrono::seconds(10);
    std::mutex mutex_;
    std::map<std::pair<dev_t, ino_t>, std::chrono::steady_clock::time_point> seen_;
};
CleanedFolders gCleaned;

void RemoveStaleTemporaries(int dirFd) {
    struct stat folder {};
    if (fstat(dirFd, &folder) != 0 || !gCleaned.Due(folder)) return;
    const int listFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return;  // a folder we may write but not list
    DIR* list = fdopendir(listFd);
    if (list == nullptr) {
        close(listFd);
        return;
    }
    while (const dirent* entry = readdir(list))
        if (IsTemporaryName(entry->d_name)) RemoveIfStale(dirFd, entry->d_name);
    closedir(list);
}

// Gives the temporary a fresh name of the writer's own through `make` (0, or
// -1 and errno). The signal handler knows of the name before it can exist.
template <typename Make>
int TakeHiddenName(State& s, Make make) {
    if (int err = s.temporary.Claim()) return err;
    Step(WriteStep::AboutToName);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = TemporaryNameText();
        if (int err = s.temporary.BeginCreating(s.dirFd, name.c_str())) return err;
        Step(WriteStep::Naming);
        const bool made = make(name.c_str()) == 0;
        const int err = errno;
        s.temporary.Created(made);
        if (made) {
            s.tempName = name;
            return 0;
        }
        if (err != EEXIST) return err;
    }
    return EEXIST;
}

int CreateTemporary(State& s) {
    if (!gNamedOnly) {
        // Unnamed, so nobody else can open it. A new file is linked straight to its name, so it is made as
        // open(O_CREAT) would make it (umask, default ACL); a replacement goes by a hidden name, owner-only.
        const mode_t mode = s.replaces ? S_IRUSR | S_IWUSR : static_cast<mode_t>(s.options.createMode & 07777);
        s.fd = openat(s.dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        if (s.fd >= 0) {
            if (s.replaces) flock(s.fd, LOCK_EX | LOCK_NB);  // held before it is named: never taken for stale
            return 0;
        }
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    }
    // Named, hence visible: owner-only until the content is complete, and locked as live.
    if (int err = NamesCannotBeUndone(s.dirFd)) return err;
    return TakeHiddenName(s, [&s](const char* name) {
        const int fd = openat(s.dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (fd < 0) return -1;
        // Another writer's cleanup may have taken it before the lock: then the name is no longer ours.
        // Owner-only whatever the umask, as a cleanup knows the writer's temporaries.
        struct stat opened {};
        struct stat named {};
        if (fchmod(fd, S_IRUSR | S_IWUSR) != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &opened) != 0 ||
            fstatat(s.dirFd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(opened, named)) {
            close(fd);
            errno = EEXIST;
            return -1;
        }
        s.fd = fd;
        return 0;
    });
}

// Names the unnamed temporary. AT_EMPTY_PATH would need CAP_DAC_READ_SEARCH; the /proc link does not.
int LinkTemporary(State& s) {
    return TakeHiddenName(
        s, [&s](const char* name) { return linkat(AT_FDCWD, ProcFd(s.fd).path, s.dirFd, name, AT_SYMLINK_FOLLOW); });
}

// Shown again at the last moment: a file that took the name while the content was written may be kept too.
int StillReplaceable(const State& s) {
    if (!s.replaces || !s.options.mayReplace) return 0;
    struct stat now {};
    return fstatat(s.dirFd, s.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && !s.options.mayReplace(now) ? EEXIST : 0;
}

int PutInPlace(State& s) {
    // A destination that did not exist at Open was never checked: do not replace one that appeared since.
    const int err = s.replaces ? (renameat(s.dirFd, s.tempName.c_str(), s.dirFd, s.name.c_str()) == 0 ? 0 : errno)
                               : MoveIntoPlaceIfAbsent(s.dirFd, s.tempName.c_str(), s.name.c_str());
    if (err != 0) return err;
    s.tempName.clear();  // the handler still knows the name, until the permissions are in place
    return 0;
}

// Until the content has the destination's name, nobody but its owner may read it.
int AttributesBeforeNaming(State& s) { return s.replaces ? ApplyKeptOwnership(s.fd, s.old) : 0; }

// What the file takes once it has the name: a replacement the old file's mode
// and ACL, a new file through a named temporary what open(O_CREAT) would have
// given it. Known before the rename, so that a signal after it still gives them.
int FinalPermissions(State& s, Permissions& out) {
    if (s.replaces) {
        out = KeptPermissions(s.old);
        return 0;
    }
    return CreationPermissions(s.dirFd, static_cast<mode_t>(s.options.createMode & 07777), out);
}

// Whether the write may go on to put its content in place, or was stopped first.
int PassGate(const AtomicFile::Gate& gate) {
    if (gate.race != nullptr) return gate.race->Place() ? 0 : ECANCELED;
    return gate.cancel != nullptr && gate.cancel->load() ? ECANCELED : 0;
}

}  // namespace

void ForgetCleanedFoldersForTesting() { gCleaned.Forget(); }

bool IsWritersTemporary(int dirFd, const char* name) {
    struct stat st {};
    return IsTemporaryName(name) && fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && CouldBeOurs(st);
}

AtomicFile::AtomicFile() = default;
AtomicFile::~AtomicFile() { Abort(); }

int AtomicFile::Open(int dirFd, const char* path, const Options& options) {
    Abort();  // a second Open starts over
    if (path == nullptr) return EINVAL;
    if (*path == '\0') return ENOENT;
    d_ = std::make_unique<State>();
    d_->options = options;
    int err = Locate(dirFd, path, *d_);
    if (err == 0) RemoveStaleTemporaries(d_->dirFd);
    if (err == 0) err = CreateTemporary(*d_);
    if (err != 0) Abort();
    return err;
}

int AtomicFile::Open(const char* path, unsigned createMode, Links links) {
    Options options;
    options.createMode = createMode;
    options.links = links;
    return Open(AT_FDCWD, path, options);
}

int AtomicFile::Write(const void* data, std::uint64_t size) {
    if (!d_) return EBADF;
    if (d_->error != 0) return d_->error;
    if (size > 0 && data == nullptr) return EINVAL;
    if (!WriteFully(d_->fd, data, size)) d_->error = errno != 0 ? errno : EIO;
    return d_->error;
}

int AtomicFile::Commit() { return Commit(Gate{}); }

int AtomicFile::Commit(const Gate& gate) {
    if (!d_) return EBADF;
    State& s = *d_;
    int err = s.error;
    if (err == 0) err = AttributesBeforeNaming(s);
    if (err == 0 && fsync(s.fd) != 0) err = errno;  // after the attributes, so they are durable too
    if (err == 0) Step(WriteStep::Flushed);
    const bool wasNamed = !s.tempName.empty();
    bool placed = false;
    if (err == 0 && !wasNamed && !s.replaces) {
        // A new file: linked straight to its name, which fails if someone took it meanwhile. No moment
        // exists where the whole content lies under a hidden name that a kill would leave behind.
        err = PassGate(gate);
        if (err == 0 && linkat(AT_FDCWD, ProcFd(s.fd).path, s.dirFd, s.name.c_str(), AT_SYMLINK_FOLLOW) != 0)
            err = errno;
        placed = err == 0;
    } else if (err == 0) {
        Permissions permissions;
        if (!wasNamed) err = LinkTemporary(s);
        if (err == 0) err = FinalPermissions(s, permissions);
        if (err == 0) {
            const char* acl = permissions.hasAcl ? permissions.acl.data() : nullptr;
            s.temporary.RestoreOnSignal(s.fd, permissions.mode, acl, permissions.acl.size());
            Step(WriteStep::Named);
            err = StillReplaceable(s);
            if (err == 0) err = PassGate(gate);
            if (err == 0) err = PutInPlace(s);
        }
        placed = err == 0;
        if (placed) {
            Step(WriteStep::InPlace);
            if ((err = ApplyPermissions(s.fd, permissions)) == 0) fsync(s.fd);
            s.temporary.Disarm();
        }
    }
    // The new name is in place; a failure to make it durable cannot undo that, so it is not reported.
    if (placed) fsync(s.dirFd);
    if (err != 0) {
        Abort();
        return err;
    }
    d_.reset();
    return 0;
}

void AtomicFile::Abort() {
    if (!d_) return;
    if (!d_->tempName.empty()) unlinkat(d_->dirFd, d_->tempName.c_str(), 0);
    d_.reset();
}

int AtomicFile::Descriptor() const { return d_ ? d_->fd : -1; }

int WriteFileAtomically(int dirFd, const char* path, const void* data, std::uint64_t size,
                        const AtomicFile::Options& options) {
    AtomicFile file;
    int err = file.Open(dirFd, path, options);
    if (err == 0) err = file.Write(data, size);
    if (err == 0) err = file.Commit();
    return err;
}

int WriteFileAtomically(const char* path, const void* data, std::uint64_t size, unsigned createMode, AtomicFile::Links links) {
    AtomicFile::Options options;
    options.createMode = createMode;
    options.links = links;
    return WriteFileAtomically(AT_FDCWD, path, data, size, options);
}

int MoveIntoPlaceIfAbsent(int dirFd, const char* staged, const char* name) {
    if (renameat2(dirFd, staged, dirFd, name, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL) return errno;
    // A file system without RENAME_NOREPLACE.
    struct stat st {};
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    return renameat(dirFd, staged, dirFd, name) == 0 ? 0 : errno;
}

}  // namespace xiuling
