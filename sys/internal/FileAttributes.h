#pragma once
// What a replacement keeps of the file it replaces (owner, group, mode, POSIX
// ACL, user.* extended attributes), and what a new file gets that
// open(O_CREAT) would give it (the folder's default ACL, else the umask).
// Descriptors may be O_PATH: attributes are reached through /proc.

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

namespace xiuling {

struct KeptAttributes {
    struct stat status {};
    std::string acl;  // system.posix_acl_access, as the kernel stores it
    bool hasAcl = false;
    std::vector<std::pair<std::string, std::string>> userXattrs;  // user.* name and value
};

// Who may do what with a file: its mode and its access ACL.
struct Permissions {
    mode_t mode = 0;
    std::string acl;  // system.posix_acl_access, as the kernel stores it
    bool hasAcl = false;
};

// Reads what a replacement of the file open as `fd` (whose status is `st`) must keep: 0 or the errno.
int ReadKeptAttributes(int fd, const struct stat& st, KeptAttributes& kept);
// A replacement in two steps, so that it is readable by its owner alone until
// it has the destination's name:
//  - before: the owner, group and user attributes of `kept`, and its ACL with
//    every entry but the owner's emptied (so that the room for it is taken);
//    the mode is then the owner's read and write alone;
//  - after: the ACL and mode of `kept` (KeptPermissions, ApplyPermissions),
//    which can then fail only on an I/O error.
// 0, or the errno of what could not be given. User attributes are skipped where
// the file system has none.
int ApplyKeptOwnership(int fd, const KeptAttributes& kept);
Permissions KeptPermissions(const KeptAttributes& kept);
// The mode (and access ACL) open(O_CREAT, createMode) would give a new file in
// the folder `dirFd`: 0 or the errno.
int CreationPermissions(int dirFd, mode_t createMode, Permissions& out);
// Gives the file open as `fd` those permissions: 0 or the errno.
int ApplyPermissions(int fd, const Permissions& permissions);

}  // namespace xiuling
