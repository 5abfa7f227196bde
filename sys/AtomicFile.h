#pragma once
// The one way this program writes a file. Nobody sees the new content before
// it is complete: the bytes go to an unnamed temporary file in the
// destination's folder (O_TMPFILE; where the file system lacks it, a named
// one), are flushed to disk, and only then take the destination's name.
//
// An existing destination is replaced only if the caller could have written
// it, and only where the kernel would let an O_CREAT open of it through (its
// rule for other users' files in sticky folders, fs.protected_regular); the
// replacement keeps its mode, owner, group, POSIX ACL and user.* attributes
// (FileAttributes.h), and where one of them cannot be kept, nothing is
// replaced. Where a hidden name could never be removed again, or no rename go
// over the file (append-only or immutable, chattr), nothing is begun. A symbolic link as the destination is followed
// only where the kernel itself follows it (fs.protected_symlinks); through a dangling link the new file appears at the
// target only once it is complete. Names are bytes, never decoded. On any failure the destination is as it was, no
// temporary file is left, and the result is the errno saying why.
//
// Replacing takes two steps (a hidden name, then a rename over the
// destination), and a named temporary has a name from the start. Such names
// are the writer's own (".xiuling-tmp-" and twelve letters or digits), the file
// under one is readable by its owner alone and locked (flock) by the writer
// while it lives; the replacement takes the destination's mode and ACL only
// once it has the destination's name. A signal that ends the process removes
// them first (Temporaries.h); what SIGKILL or a crash of the machine leaves,
// the next write into that folder removes, where no live writer holds it.

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace xiuling {

class AtomicFile {
public:
    AtomicFile();
    ~AtomicFile();  // whatever was not committed is thrown away
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Whether a symbolic link as the destination is followed (where the kernel
    // would follow it), or refused with ELOOP: for files found by walking a tree,
    // where a link was never what the user named.
    enum class Links { Follow, Refuse };
    // Whether an existing destination is replaced, or kept: then Open answers
    // EEXIST, and so does Commit where one appeared meanwhile.
    enum class Existing { Replace, Keep };

    struct Options {
        // A file that does not exist yet is created as open(path, O_CREAT,
        // createMode) would create it (the umask and the folder's default ACL apply).
        unsigned createMode = 0666;
        Links links = Links::Follow;
        Existing existing = Existing::Replace;
        // With Replace, may keep an existing file it is shown (Open then answers EEXIST). Shown again
        // just before the rename, whatever holds the name then, and kept too (Commit answers EEXIST).
        std::function<bool(const struct stat& existing)> mayReplace;
    };

    // Prepares to replace (or create) `path`, relative to the folder `dirFd`
    // (AT_FDCWD: the working folder): 0, or the errno saying why not.
    int Open(int dirFd, const char* path, const Options& options);
    int Open(const char* path, unsigned createMode = 0666, Links links = Links::Follow);
    // Appends `size` bytes: 0 or an errno.
    int Write(const void* data, std::uint64_t size);
    // The race between stopping a write and putting it in place, settled by
    // one value: whichever of the two comes first wins, and each side learns
    // which it was.
    class StopOrPlace {
    public:
        // The writer, at the last moment: true when it may put the content in
        // place (from then on no stop is taken), false when a stop came first.
        bool Place() { return Settle(kPlacing); }
        // Whoever stops the write: true when the stop came in time (the content
        // will not be put in place), false when the writer is placing it.
        bool Stop() { return Settle(kStopped); }
        bool Placing() const { return state_.load() == kPlacing; }

    private:
        static constexpr int kRunning = 0, kPlacing = 1, kStopped = 2;
        bool Settle(int to) {
            int from = kRunning;
            return state_.compare_exchange_strong(from, to) || from == to;
        }
        std::atomic<int> state_{kRunning};
    };

    // The last moment a write may still be stopped: just before the
    // destination takes the new content, Commit throws the content away and
    // answers ECANCELED where `race` (may be null) was stopped first, or,
    // without one, where `cancel` (may be null) is set.
    struct Gate {
        const std::atomic<bool>* cancel = nullptr;
        StopOrPlace* race = nullptr;
    };

    // Flushes the content to disk and puts it in place of the destination: 0 or
    // an errno. Should restoring the mode of a replacement fail once it has the
    // destination's name (only an I/O error can make it), the errno is given and
    // the new content stays in place, readable by its owner alone.
    int Commit();
    int Commit(const Gate& gate);
    // Throws away what was written; the destination stays as it was.
    void Abort();

    // The temporary file, open for writing (for writers that place their own bytes); -1 when not open.
    int Descriptor() const;

    struct State;  // the file being written; defined where it is used

private:
    std::unique_ptr<State> d_;
};

// Open, Write and Commit in one: 0, or the errno saying why the file was not written.
[[nodiscard]] int WriteFileAtomically(const char* path, const void* data, std::uint64_t size,
                                      unsigned createMode = 0666, AtomicFile::Links links = AtomicFile::Links::Follow);
[[nodiscard]] int WriteFileAtomically(int dirFd, const char* path, const void* data, std::uint64_t size,
                                      const AtomicFile::Options& options);

// For files that must appear together (written whole under staged names
// first): gives the complete file `staged` in the folder `dirFd` the name
// `name`, which must be free; 0, or the errno (EEXIST when it is taken). Where
// the file system cannot refuse to replace, the caller must hold off others.
[[nodiscard]] int MoveIntoPlaceIfAbsent(int dirFd, const char* staged, const char* name);

// Whether `name` in the folder `dirFd` is a temporary this user's writer may
// have made (a live one, or what a kill left): no file of anyone's, for a walk
// through the folder to pass over.
bool IsWritersTemporary(int dirFd, const char* name);

}  // namespace xiuling
