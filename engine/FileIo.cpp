/*
 * Loops over raw read and write calls until a whole buffer has moved, and opens paths that must be
 * regular files; failures leave their reason in errno.
 */
#include "FileIo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace xiuling {

namespace {
// Large enough to keep system-call overhead negligible, small enough for any kernel.
constexpr std::uint64_t kIoPiece = std::uint64_t{64} << 20;
}  // namespace

bool ReadFully(int fd, void* data, std::uint64_t size) {
    auto* p = static_cast<std::uint8_t*>(data);
    while (size > 0) {
        // A 150 MiB request asks for 64, 64, then 22 MiB if no call falls short.
        const ssize_t n = read(fd, p, size < kIoPiece ? size : kIoPiece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = 0;  // an early end of file, not an error
            return false;
        }
        p += n;
        size -= static_cast<std::uint64_t>(n);
    }
    return true;
}

// On failure, part of the data may already be written.
bool WriteFully(int fd, const void* data, std::uint64_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size < kIoPiece ? size : kIoPiece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;  // no progress and no reason given
            return false;
        }
        p += n;
        size -= static_cast<std::uint64_t>(n);
    }
    return true;
}

int OpenRegularFile(const char* path, struct stat& st) {
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the type check
    // could refuse it.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    int error = 0;
    if (fstat(fd, &st) != 0) error = errno;
    else if (S_ISDIR(st.st_mode)) error = EISDIR;
    else if (!S_ISREG(st.st_mode)) error = EINVAL;
    if (error == 0) return fd;
    // close may change errno, so the saved reason is restored after it.
    close(fd);
    errno = error;
    return -1;
}

}  // namespace xiuling
