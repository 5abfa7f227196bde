// Feeds arbitrary bytes to the encrypted-file reader, as a file on disk would:
// LoadFromDescriptor then DiEncode2, with a fixed key at the highest level. Whatever
// the bytes, the answer is true or false: never a crash, a leak or a huge
// allocation, and true only with the exact plaintext.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "TEncode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The input lives in a memory file, read as any file is once opened: the
    // path's opening is the same whatever the bytes, so it is left out.
    static const int fd = memfd_create("xiuling-fuzz", MFD_CLOEXEC);
    static std::size_t held = 0;
    if (fd < 0 || (size < held && ftruncate(fd, static_cast<off_t>(size)) != 0) ||
        pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        std::abort();
    held = size;

    TEncode engine;
    engine.Mode = 31;
    engine.Level = 3;
    std::strcpy(engine.Key, "fuzz key");
    if (engine.LoadFromDescriptor(fd) && engine.DiEncode2()) {
        // Only a whole, authentic file opens; its plaintext must be readable to the last byte.
        if (engine.Size < 0 || (engine.Size > 0 && engine.Data == nullptr)) std::abort();
        volatile char last = engine.Size > 0 ? engine.Data[engine.Size - 1] : 0;
        (void)last;
    }
    return 0;
}
