#pragma once
// Reading and writing whole ranges, and opening a file to read without being
// held up by what is not a regular file.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace xiuling {

// The /proc name of one of our descriptors: it reaches the file even where the
// descriptor is O_PATH or the file has no name at all.
struct ProcFd {
    explicit ProcFd(int fd) { std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd); }
    char path[32];
};

// A file named by a path, or by a name relative to an open folder (for files
// reached by walking a tree, where no longer path is resolved again), or a
// stream already open (standard input or output), read or written in order.
struct FilePlace {
    FilePlace(const char* path) : dir(AT_FDCWD), name(path) {}  // NOLINT: a path is a place
    FilePlace(int folder, const char* nameThere) : dir(folder), name(nameThere) {}
    static FilePlace Stream(int descriptor) {
        FilePlace place(nullptr);
        place.fd = descriptor;
        return place;
    }
    bool IsStream() const { return fd >= 0; }
    int dir;
    const char* name;
    int fd = -1;
};

// Reads and writes of whole ranges, in pieces the kernel accepts, resuming
// after interrupts: at the descriptor's own position (kHere), or at the offset
// `at` (pread, pwrite), which leaves the position alone and lets threads share
// a descriptor.
inline constexpr std::int64_t kHere = -1;
// Reads until `size` bytes or the end of the file: how many, or -1 with errno.
std::int64_t ReadUpTo(int fd, void* data, std::uint64_t size, std::int64_t at = kHere);
// How reading a whole range ended: every byte read, the file ending before
// the range did, or an error (errno says which).
enum class ReadResult { Whole, EndedEarly, Failed };
ReadResult ReadFully(int fd, void* data, std::uint64_t size, std::int64_t at = kHere);
bool WriteFully(int fd, const void* data, std::uint64_t size, std::int64_t at = kHere);

// Whether a file is still as it was: the same file (device and inode), size,
// content change (mtime) and status change (ctime). Anyone can put a file's
// mtime back after rewriting it; no one but the kernel sets its ctime.
bool SameFileState(const struct stat& before, const struct stat& now);
// Whether the source open as `fd` is still as it was `before` (SameFileState)
// and ends after the `length` bytes that were read of it.
bool UnchangedSince(int fd, const struct stat& before, std::uint64_t length);

// Opens a regular file for reading and fills `st`. Opened without blocking,
// so that a pipe or a device named as the file is refused instead of waited
// on. -1 with errno set on failure: EISDIR for a folder, EINVAL for anything
// else that is not a regular file, a symbolic link included where `followLink`
// is false.
int OpenRegularFile(const char* path, struct stat& st, bool followLink = true);
// The same for `path` relative to the folder `dirFd` (AT_FDCWD: the working folder).
int OpenRegularFileAt(int dirFd, const char* path, struct stat& st, bool followLink = true);

// Whether a file or folder that holds keys may be trusted: it must belong to
// the caller (or to root) and be writable by nobody else, as ssh asks of its
// configuration. Another user who could write it could make us seal files
// under a key they know.
enum class Ownership { Private, OtherOwner, OthersMayWrite };
Ownership OwnershipOf(const struct stat& st);

}  // namespace xiuling
