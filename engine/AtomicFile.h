#pragma once
#include <cstddef>
#include <cstdint>

namespace xiuling {

// Replaces the file at `path` by the `size` bytes at `data`, so that anyone
// reading it sees either the old content or the whole new one: the bytes go to
// a temporary file in the same folder, are flushed to disk and the temporary
// is renamed over the destination. A symbolic link is written through, to the
// file it names. On failure the destination keeps its previous content (or
// stays absent), no temporary file is left and the result is false.
bool WriteFileAtomically(const char* path, const void* data, std::uint64_t size);

// The read() and write() of a whole range, in pieces the kernel accepts,
// resuming after interrupts. False on an error or an early end of file.
bool ReadFully(int fd, void* data, std::uint64_t size);
bool WriteFully(int fd, const void* data, std::uint64_t size);

}  // namespace xiuling
