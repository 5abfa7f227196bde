#pragma once
// Reading and writing whole ranges, and opening a file to read without being
// held up by what is not a regular file.

#include <sys/stat.h>

#include <cstdint>

namespace xiuling {

// The read() and write() of a whole range, in pieces the kernel accepts,
// resuming after interrupts. False on an error (errno says which) or an early
// end of file (errno is then 0).
bool ReadFully(int fd, void* data, std::uint64_t size);
bool WriteFully(int fd, const void* data, std::uint64_t size);

// Opens a regular file for reading and fills `st`. Opened without blocking,
// so that a pipe or a device named as the file is refused instead of waited
// on. -1 with errno set on failure: EISDIR for a folder, EINVAL for anything
// else that is not a regular file.
int OpenRegularFile(const char* path, struct stat& st);

}  // namespace xiuling
