#include "FileAttributes.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "FileIo.h"
#include "LittleEndian.h"

namespace xiuling {

namespace {

constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr const char* kDefaultAcl = "system.posix_acl_default";
// The tags of an ACL's entries as the kernel stores them.
enum AclTag : unsigned { kUserObj = 1, kUser = 2, kGroupObj = 4, kGroup = 8, kMask = 0x10, kOther = 0x20 };

// An extended attribute. Absent (or unsupported by the file system) leaves `present` false.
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
    static constexpr char kUser[] = "user.";
    for (std::size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
        const char* name = names.c_str() + at;
        if (std::strncmp(name, kUser, sizeof kUser - 1) != 0) continue;
        std::string value;
        bool present = false;
        if (int err = ReadXattr(fd, name, value, present)) return err;
        if (present) out.emplace_back(name, std::move(value));
    }
    return 0;
}

int SetAccessAcl(int fd, const std::string& acl, bool present) {
    if (present) return fsetxattr(fd, kAccessAcl, acl.data(), acl.size(), 0) == 0 ? 0 : errno;
    // The temporary may have inherited one from the folder's default ACL.
    if (fremovexattr(fd, kAccessAcl) == 0 || errno == ENODATA || errno == ENOTSUP) return 0;
    return errno;
}

// The same ACL with every entry but the owner's emptied, and the owner's read
// and write: the size it takes on disk is the same, and nobody else may read.
void OwnerOnlyAcl(std::string& acl) {
    auto* bytes = reinterpret_cast<unsigned char*>(acl.data());
    for (std::size_t at = 4; at + 8 <= acl.size(); at += 8) {
        const unsigned tag = GetLE<std::uint16_t>(bytes + at);
        bytes[at + 2] = tag == kUserObj ? 6 : 0;  // rw- for the owner
        bytes[at + 3] = 0;
    }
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
    static constexpr char kLine[] = "\nUmask:";
    const char* line = std::strstr(text, kLine);
    if (line == nullptr) return ENODATA;
    mask = static_cast<mode_t>(std::strtoul(line + sizeof kLine - 1, nullptr, 8)) & 0777;
    return 0;
}

// What the kernel makes of a folder's default ACL for a file created with
// `mode` (posix_acl_create): `acl` becomes the file's access ACL, `extended`
// says whether it says more than the mode, and the result is the file's mode.
// The xattr is a 4-byte version, then {u16 tag, u16 perm, u32 id} little-endian.
int InheritAcl(std::string& acl, mode_t& mode, bool& extended) {
    if (acl.size() < 4 || (acl.size() - 4) % 8 != 0) return EINVAL;
    auto* bytes = reinterpret_cast<unsigned char*>(acl.data());
    unsigned char* groupPerm = nullptr;
    unsigned char* maskPerm = nullptr;
    extended = false;
    for (std::size_t at = 4; at < acl.size(); at += 8) {
        const unsigned tag = GetLE<std::uint16_t>(bytes + at);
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

int ReadKeptAttributes(int fd, const struct stat& st, KeptAttributes& kept) {
    kept.status = st;
    if (int err = ReadXattr(fd, kAccessAcl, kept.acl, kept.hasAcl)) return err;
    return ReadUserXattrs(fd, kept.userXattrs);
}

int ApplyKeptOwnership(int fd, const KeptAttributes& kept) {
    struct stat now {};
    if (fstat(fd, &now) != 0) return errno;
    const struct stat& old = kept.status;
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && fchown(fd, old.st_uid, old.st_gid) != 0) return errno;
    for (const auto& [name, value] : kept.userXattrs)
        if (fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0 && errno != ENOTSUP) return errno;
    std::string ownerOnly = kept.acl;
    if (kept.hasAcl) OwnerOnlyAcl(ownerOnly);
    if (int err = SetAccessAcl(fd, ownerOnly, kept.hasAcl)) return err;
    return fchmod(fd, S_IRUSR | S_IWUSR) == 0 ? 0 : errno;
}

Permissions KeptPermissions(const KeptAttributes& kept) {
    return {static_cast<mode_t>(kept.status.st_mode & 07777), kept.acl, kept.hasAcl};
}

int ApplyPermissions(int fd, const Permissions& permissions) {
    if (int err = SetAccessAcl(fd, permissions.acl, permissions.hasAcl)) return err;
    // Last: setting an ACL may clear setgid.
    return fchmod(fd, permissions.mode) == 0 ? 0 : errno;
}

int CreationPermissions(int dirFd, mode_t createMode, Permissions& out) {
    out = Permissions{createMode, {}, false};
    bool inherits = false;
    if (int err = ReadXattr(dirFd, kDefaultAcl, out.acl, inherits)) return err;
    if (inherits) return InheritAcl(out.acl, out.mode, out.hasAcl);
    mode_t mask = 0;
    if (int err = ProcessUmask(mask)) return err;
    out.mode &= ~mask;
    return 0;
}

}  // namespace xiuling
