// Feeds arbitrary bytes, as a file on disk, to the streaming opener and to the
// whole-file engine with the same key and level. The two must agree: both
// refuse, or both open to the same plaintext; and a refusal leaves nothing at
// the destination.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Stream.h"
#include "TEncode.h"

namespace {

std::string ReadWhole(const char* path) {
    std::string out;
    if (FILE* f = std::fopen(path, "rb")) {
        char buffer[65536];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) out.append(buffer, n);
        std::fclose(f);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int fd = memfd_create("xiuling-fuzz-stream", MFD_CLOEXEC);
    static const std::string folder = [] {
        char name[] = "/dev/shm/xiuling-fuzz-XXXXXX";
        return mkdtemp(name) != nullptr ? std::string(name) : std::string();
    }();
    if (fd < 0 || folder.empty() || ftruncate(fd, 0) != 0 ||
        pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        std::abort();
    char from[64];
    std::snprintf(from, sizeof from, "/proc/self/fd/%d", fd);
    const std::string to = folder + "/out";

    xiuling::StreamJob job;
    job.key = "fuzz key";
    job.level = 3;
    const bool streamed = xiuling::OpenStream(from, to.c_str(), job).Ok();
    const std::string plain = ReadWhole(to.c_str());
    if (!streamed && access(to.c_str(), F_OK) == 0) std::abort();  // a refusal writes nothing
    unlink(to.c_str());

    TEncode engine;
    engine.Mode = 31;
    engine.Level = 3;
    std::strcpy(engine.Key, "fuzz key");
    const bool whole = engine.LoadToFile(from) && engine.DiEncode2();
    if (whole != streamed) std::abort();
    if (whole && plain != std::string(engine.Data, static_cast<std::size_t>(engine.Size))) std::abort();
    return 0;
}
