#pragma once
// The one way this program writes a file. Nobody sees the new content before
// it is complete: the bytes go to an unnamed temporary file in the
// destination's folder (O_TMPFILE; where the file system lacks it, a named
// one readable by its owner alone, removed when a signal ends the process), are
// flushed to disk, and only then take the destination's name.
//
// An existing destination is replaced only if the caller could have written
// it, and the replacement keeps its mode, owner, group and POSIX ACL; where
// one of them cannot be kept, nothing is replaced. A symbolic link as the
// destination is followed only where the kernel itself follows it (it
// resolves the name, so its rules in sticky folders apply); a dangling link
// creates its target, as the shell's ">" would. Names are bytes, never
// decoded. On any failure the destination is as it was, no temporary file is
// left, and the result is the errno saying why.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace xiuling {

class AtomicFile {
public:
    AtomicFile() = default;
    ~AtomicFile();  // whatever was not committed is thrown away
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Prepares to replace (or create) `path`: 0, or the errno saying why not.
    // A file that does not exist yet is created as open(path, O_CREAT, createMode)
    // would create it (the umask and the folder's default ACL apply).
    int Open(const char* path, unsigned createMode = 0666);
    // Appends `size` bytes: 0 or an errno.
    int Write(const void* data, std::uint64_t size);
    // Flushes the content to disk and puts it in place of the destination: 0 or an errno.
    int Commit();
    // Throws away what was written; the destination stays as it was.
    void Abort();

    // The temporary file, open for writing (for writers that place their own bytes); -1 when not open.
    int Descriptor() const;

private:
    struct State;
    State* d_ = nullptr;
};

// Open, Write and Commit in one: 0, or the errno saying why the file was not written.
[[nodiscard]] int WriteFileAtomically(const char* path, const void* data, std::uint64_t size,
                                      unsigned createMode = 0666);

// Removes a named temporary file still being written when a signal ends the
// process (every signal whose default is to end it, faults and real-time
// signals included; SIGKILL cannot be caught), then ends it as the signal
// would. Called once by each program at start, on its main thread.
void RemoveTemporariesOnSignals();
// Those signals.
std::vector<int> EndingSignals();

}  // namespace xiuling
