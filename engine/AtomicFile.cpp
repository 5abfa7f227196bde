#include "AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

namespace xiuling {

namespace {

// Large enough to keep system-call overhead negligible, small enough for any kernel.
constexpr std::uint64_t kIoPiece = std::uint64_t{64} << 20;

// The file a write to `path` really lands in: links are followed to their target.
std::string ResolveTarget(const char* path) {
    struct stat st {};
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* real = realpath(path, nullptr)) {
            std::string out(real);
            std::free(real);
            return out;
        }
    }
    return path;
}

mode_t CurrentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

void SyncFolder(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);  // the rename is done either way; this only makes it durable sooner
    close(fd);
}

}  // namespace

bool ReadFully(int fd, void* data, std::uint64_t size) {
    auto* p = static_cast<std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = read(fd, p, size < kIoPiece ? size : kIoPiece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::uint64_t>(n);
    }
    return true;
}

bool WriteFully(int fd, const void* data, std::uint64_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size < kIoPiece ? size : kIoPiece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::uint64_t>(n);
    }
    return true;
}

bool WriteFileAtomically(const char* path, const void* data, std::uint64_t size) {
    if (path == nullptr || *path == '\0' || (size > 0 && data == nullptr)) return false;
    const std::string target = ResolveTarget(path);

    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    if (name.empty()) return false;

    // Keep the mode of a file being replaced; a new one gets what open() would give it.
    mode_t mode = 0666 & ~CurrentUmask();
    struct stat st {};
    if (stat(target.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return false;
        mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        return false;
    }

    // A hidden sibling; the name is shortened so that the suffix always fits NAME_MAX.
    std::string temp = folder + "/." + name.substr(0, 200) + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;

    bool ok = fchmod(fd, mode) == 0 && WriteFully(fd, data, size) && fsync(fd) == 0;
    ok = (close(fd) == 0) && ok;
    ok = ok && rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        unlink(temp.c_str());
        return false;
    }
    SyncFolder(folder);
    return true;
}

}  // namespace xiuling
