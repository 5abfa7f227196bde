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

// Reads what a replacement of the file open as `fd` (whose status is `st`) must keep: 0 or the errno.
int ReadKeptAttributes(int fd, const struct stat& st, KeptAttributes& kept);
// Gives the file open as `fd` everything in `kept`, or the errno of what could not be given.
// User attributes are skipped where the file system has none.
int ApplyKeptAttributes(int fd, const KeptAttributes& kept);
// Gives the file open as `fd` the mode (and access ACL) open(O_CREAT, createMode)
// would give a new file in the folder `dirFd`: 0 or the errno.
int ApplyCreationAttributes(int fd, int dirFd, mode_t createMode);

}  // namespace xiuling
