#include "FileIo.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace xiuling {

namespace {
// Large enough to keep system-call overhead negligible, small enough for any kernel.
constexpr std::uint64_t kIoPiece = std::uint64_t{64} << 20;
}  // namespace

std::int64_t ReadUpTo(int fd, void* data, std::uint64_t size) {
    auto* p = static_cast<std::uint8_t*>(data);
    std::uint64_t got = 0;
    while (got < size) {
        const ssize_t n = read(fd, p + got, std::min(size - got, kIoPiece));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<std::uint64_t>(n);
    }
    return static_cast<std::int64_t>(got);
}

bool ReadFully(int fd, void* data, std::uint64_t size) {
    const std::int64_t got = ReadUpTo(fd, data, size);
    if (got < 0) return false;
    if (static_cast<std::uint64_t>(got) < size) {
        errno = 0;  // an early end of file, not an error
        return false;
    }
    return true;
}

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

WipedBytes::~WipedBytes() {
    for (auto& piece : pieces_) OPENSSL_cleanse(piece.get(), kPiece);
}

void WipedBytes::Append(const void* data, std::size_t n) {
    const auto* from = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
        if (size_ % kPiece == 0) pieces_.push_back(std::make_unique<std::uint8_t[]>(kPiece));
        const std::size_t at = size_ % kPiece, take = std::min(n, kPiece - at);
        std::memcpy(pieces_.back().get() + at, from, take);
        from += take, n -= take, size_ += take;
    }
}

void WipedBytes::CopyTo(void* out) const {
    auto* to = static_cast<std::uint8_t*>(out);
    std::uint64_t left = size_;
    for (const auto& piece : pieces_) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece));
        std::memcpy(to, piece.get(), n);
        to += n, left -= n;
    }
}

int ReadToEnd(int fd, WipedBytes& out) {
    std::uint8_t piece[64 * 1024];
    int error = 0;
    for (;;) {
        const ssize_t n = read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : 0;
            break;
        }
        out.Append(piece, static_cast<std::size_t>(n));
    }
    OPENSSL_cleanse(piece, sizeof piece);
    return error;
}

bool SameFileState(const struct stat& before, const struct stat& now) {
    return now.st_dev == before.st_dev && now.st_ino == before.st_ino && now.st_size == before.st_size &&
           now.st_mtim.tv_sec == before.st_mtim.tv_sec && now.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
           now.st_ctim.tv_sec == before.st_ctim.tv_sec && now.st_ctim.tv_nsec == before.st_ctim.tv_nsec;
}

int OpenRegularFile(const char* path, struct stat& st) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // A socket cannot be opened at all: it is no regular file, whatever open() says.
        if (errno == ENXIO && stat(path, &st) == 0 && !S_ISREG(st.st_mode)) errno = EINVAL;
        return -1;
    }
    int error = 0;
    if (fstat(fd, &st) != 0) error = errno;
    else if (S_ISDIR(st.st_mode)) error = EISDIR;
    else if (!S_ISREG(st.st_mode)) error = EINVAL;
    if (error == 0) return fd;
    close(fd);
    errno = error;
    return -1;
}

Ownership OwnershipOf(const struct stat& st) {
    if (st.st_uid != geteuid() && st.st_uid != 0) return Ownership::OtherOwner;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Ownership::OthersMayWrite;
    return Ownership::Private;
}

}  // namespace xiuling
