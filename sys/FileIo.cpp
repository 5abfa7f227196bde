/*
 * Moves whole byte ranges between memory and descriptors, and opens regular files for reading
 * without waiting on pipes. ReadUpTo is the loop beneath ReadFully and UnchangedSince; like
 * WriteFully, it advances by what each system call really moved, so a short transfer is continued.
 * Failures are reported through errno, so the open path saves it before making further calls.
 */
#include "FileIo.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace xiuling {

namespace {
// Large enough to keep system-call overhead negligible, small enough for any kernel.
constexpr std::uint64_t kIoPiece = std::uint64_t{64} << 20;
}  // namespace

std::int64_t ReadUpTo(int fd, void* data, std::uint64_t size, std::int64_t at) {
    auto* p = static_cast<std::uint8_t*>(data);
    std::uint64_t got = 0;
    while (got < size) {
        // A range of 150 MiB is asked for as 64, 64 and 22 MiB when each call is filled.
        const std::size_t piece = static_cast<std::size_t>(std::min(size - got, kIoPiece));
        const ssize_t n = at == kHere ? read(fd, p + got, piece)
                                      : pread(fd, p + got, piece, static_cast<off_t>(at + static_cast<std::int64_t>(got)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        // The end of the file is no error: the caller gets the count so far, which ReadFully turns
        // into EndedEarly.
        if (n == 0) break;
        got += static_cast<std::uint64_t>(n);
    }
    return static_cast<std::int64_t>(got);
}

ReadResult ReadFully(int fd, void* data, std::uint64_t size, std::int64_t at) {
    const std::int64_t got = ReadUpTo(fd, data, size, at);
    if (got < 0) return ReadResult::Failed;
    return static_cast<std::uint64_t>(got) < size ? ReadResult::EndedEarly : ReadResult::Whole;
}

bool WriteFully(int fd, const void* data, std::uint64_t size, std::int64_t at) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::uint64_t put = 0; put < size;) {
        const std::size_t piece = static_cast<std::size_t>(std::min(size - put, kIoPiece));
        const ssize_t n = at == kHere
                              ? write(fd, p + put, piece)
                              : pwrite(fd, p + put, piece, static_cast<off_t>(at + static_cast<std::int64_t>(put)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;  // no progress and no reason given
            return false;
        }
        put += static_cast<std::uint64_t>(n);
    }
    return true;
}

bool SameFileState(const struct stat& before, const struct stat& now) {
    return now.st_dev == before.st_dev && now.st_ino == before.st_ino && now.st_size == before.st_size &&
           now.st_mtim.tv_sec == before.st_mtim.tv_sec && now.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
           now.st_ctim.tv_sec == before.st_ctim.tv_sec && now.st_ctim.tv_nsec == before.st_ctim.tv_nsec;
}

bool UnchangedSince(int fd, const struct stat& before, std::uint64_t length) {
    struct stat now {};
    std::uint8_t extra = 0;
    // With a length of 100, one byte is tried at offset 100: only a result of 0, the end of the
    // file, passes. A byte found there or a failed read both count as changed.
    return fstat(fd, &now) == 0 && SameFileState(before, now) &&
           ReadUpTo(fd, &extra, 1, static_cast<std::int64_t>(length)) == 0;
}

int OpenRegularFileAt(int dirFd, const char* path, struct stat& st, bool followLink) {
    // O_NONBLOCK makes opening a pipe without a writer return at once, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. The kind of file is checked only after the open,
    // on the descriptor itself, so a swapped name cannot mislead it.
    const int fd = openat(dirFd, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        // A socket cannot be opened at all, nor a link not to be followed: neither is a regular file.
        const int error = errno;
        const bool socket = error == ENXIO && fstatat(dirFd, path, &st, 0) == 0 && !S_ISREG(st.st_mode);
        const bool link =
            error == ELOOP && !followLink && fstatat(dirFd, path, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        errno = socket || link ? EINVAL : error;
        return -1;
    }
    int error = 0;
    if (fstat(fd, &st) != 0)
        error = errno;
    else if (S_ISDIR(st.st_mode))
        error = EISDIR;
    else if (!S_ISREG(st.st_mode))
        error = EINVAL;
    if (error == 0) return fd;
    // close may change errno, so the saved error is set after it.
    close(fd);
    errno = error;
    return -1;
}

int OpenRegularFile(const char* path, struct stat& st, bool followLink) {
    return OpenRegularFileAt(AT_FDCWD, path, st, followLink);
}

Ownership OwnershipOf(const struct stat& st) {
    // Root's files pass as the caller's own. The owner is checked first, so a stranger's file with
    // mode 0666 gives OtherOwner; an own file gives OthersMayWrite with 0664 and Private with
    // 0644.
    if (st.st_uid != geteuid() && st.st_uid != 0) return Ownership::OtherOwner;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Ownership::OthersMayWrite;
    return Ownership::Private;
}

}  // namespace xiuling
