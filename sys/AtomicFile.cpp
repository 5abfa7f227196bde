#include "AtomicFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "AtomicFileTesting.h"
#include "FileAttributes.h"
#include "FileIo.h"
#include "Temporaries.h"

namespace xiuling {

namespace {
std::atomic<bool> gNamedOnly{false};
}  // namespace

void UseNamedTemporariesForTesting(bool on) { gNamedOnly = on; }

// One file being written: where it goes, what it replaces, and the temporary holding its content.
struct AtomicFile::State {
    int dirFd = -1;         // the destination's folder
    std::string name;       // the destination's name in it
    bool replaces = false;  // an existing file, whose attributes the replacement keeps
    KeptAttributes old;
    int fd = -1;            // the temporary file
    std::string tempName;   // its name while it has one, armed in `temporary`
    TemporaryName temporary;
    int error = 0;  // a failed Write: the content is incomplete, so Commit refuses
    mode_t createMode = 0666;
    bool followLinks = true;

    ~State() {
        temporary.Disarm();  // before the folder's descriptor goes, which the handler would use
        if (fd >= 0) close(fd);
        if (dirFd >= 0) close(dirFd);
    }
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

int CheckReplaceable(int fd, const struct stat& st, State& s) {
    // What the kernel would say to opening it for writing, so root may replace a read-only file.
    if (faccessat(s.dirFd, s.name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (int err = ProtectedRegular(s.dirFd, st)) return err;
    s.replaces = true;
    return ReadKeptAttributes(fd, st, s.old);
}

int LocateExisting(int fd, State& s) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return EINVAL;  // fifos and devices cannot be replaced by a file
    if (int err = FindName(fd, st, s)) return err;
    return CheckReplaceable(fd, st, s);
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

int LocateMissing(const char* path, State& s) {
    std::string folder;
    Split(path, folder, s.name);
    if (s.name.empty()) return EISDIR;  // "name/" can only be a folder
    if (int err = OpenFolder(folder, s)) return err;
    struct stat st {};
    if (fstatat(s.dirFd, s.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISLNK(st.st_mode)) return EAGAIN;  // created meanwhile
        return s.followLinks ? FollowDanglingLink(s) : ELOOP;
    }
    return errno == ENOENT ? 0 : errno;
}

int LocateOnce(const char* path, State& s) {
    // Follows a link under the kernel's rules, or with O_NOFOLLOW opens the link itself, refused below.
    const int fd = open(path, O_PATH | O_CLOEXEC | (s.followLinks ? 0 : O_NOFOLLOW));
    if (fd < 0) return errno == ENOENT ? LocateMissing(path, s) : errno;
    if (!s.followLinks) {
        struct stat st {};
        if (fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
            close(fd);
            return ELOOP;
        }
    }
    const int err = LocateExisting(fd, s);
    close(fd);
    return err;
}

int Locate(const char* path, State& s) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int err = LocateOnce(path, s);
        if (err != EAGAIN) return err;
        s.StartOver();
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
    if (int err = s.temporary.Claim()) return err;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = HiddenName(s.name);
        s.temporary.Arm(s.dirFd, name.c_str());
        if (make(name.c_str()) == 0) {
            s.tempName = name;
            return 0;
        }
        const int err = errno;
        s.temporary.Disarm();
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

// A replacement keeps the old file's attributes, or nothing is replaced; a new
// file gets what open(O_CREAT) would have given it (the kernel set up an unnamed
// temporary so; a named one was made owner-only).
int SetAttributes(State& s) {
    if (s.replaces) return ApplyKeptAttributes(s.fd, s.old);
    return s.tempName.empty() ? 0 : ApplyCreationAttributes(s.fd, s.dirFd, s.createMode);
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
    s.temporary.Disarm();
    return 0;
}

}  // namespace

AtomicFile::AtomicFile() = default;
AtomicFile::~AtomicFile() { Abort(); }

int AtomicFile::Open(const char* path, unsigned createMode, Links links) {
    Abort();  // a second Open starts over
    if (path == nullptr) return EINVAL;
    if (*path == '\0') return ENOENT;
    d_ = std::make_unique<State>();
    d_->createMode = static_cast<mode_t>(createMode & 07777);
    d_->followLinks = links == Links::Follow;
    int err = Locate(path, *d_);
    if (err == 0) err = CreateTemporary(*d_);
    if (err != 0) Abort();
    return err;
}

int AtomicFile::Write(const void* data, std::uint64_t size) {
    if (!d_) return EBADF;
    if (d_->error != 0) return d_->error;
    if (size > 0 && data == nullptr) return EINVAL;
    if (!WriteFully(d_->fd, data, size)) d_->error = errno != 0 ? errno : EIO;
    return d_->error;
}

int AtomicFile::Commit() {
    if (!d_) return EBADF;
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
    d_.reset();
    return 0;
}

void AtomicFile::Abort() {
    if (!d_) return;
    if (!d_->tempName.empty()) unlinkat(d_->dirFd, d_->tempName.c_str(), 0);
    d_.reset();
}

int AtomicFile::Descriptor() const { return d_ ? d_->fd : -1; }

int WriteFileAtomically(const char* path, const void* data, std::uint64_t size, unsigned createMode,
                        AtomicFile::Links links) {
    AtomicFile file;
    int err = file.Open(path, createMode, links);
    if (err == 0) err = file.Write(data, size);
    if (err == 0) err = file.Commit();
    return err;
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
