// Feeds arbitrary bytes to the encrypted-file reader, as a file on disk would:
// LoadToFile then DiEncode2, with a fixed key at the highest level. Whatever
// the bytes, the answer is true or false: never a crash, a leak or a huge
// allocation, and true only with the exact plaintext.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "TEncode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The input lives in a memory file, read back through its /proc path like any other file.
    static const int fd = memfd_create("xiuling-fuzz", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        std::abort();
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

    TEncode engine;
    engine.Mode = 31;
    engine.Level = 3;
    std::strcpy(engine.Key, "fuzz key");
    if (engine.LoadToFile(path) && engine.DiEncode2()) {
        // Only a whole, authentic file opens; its plaintext must be readable to the last byte.
        if (engine.Size < 0 || (engine.Size > 0 && engine.Data == nullptr)) std::abort();
        volatile char last = engine.Size > 0 ? engine.Data[engine.Size - 1] : 0;
        (void)last;
    }
    return 0;
}
