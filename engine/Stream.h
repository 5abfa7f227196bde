#pragma once
// Sealing and opening whole files as streams, for callers that need not hold
// a file in memory (the command line, the window), under a session's keys
// (SessionKeys.h). The files are those of TEncode (FileFormat.h): each opens
// what the other sealed. Files are sealed in version 3, at the session's key
// level; every version is opened, the older two where the session holds the
// base key text.
//
// Memory stays at a few chunks per thread whatever the file's size. Reading,
// sealing or opening, and writing run on every core at once, and the key is
// derived while the destination is being prepared.
//
// A source or destination is a file, or a stream (standard input or output,
// FilePlace::Stream): a stream is read or written once, in order.
//
// Opening is all-or-nothing where it can be: no chunk's plaintext is written
// before its tag is verified, and a file destination takes the plaintext only
// once every chunk, the last one's flag and the exact length are verified.
// A stream destination gets nothing before every chunk of a file source has
// checked out; from a stream source it gets each batch of chunks as soon as
// they checked out, so a damaged or cut stream leaves it part written
// (StreamOutcome::partialOutput). Every file is written through the program's
// one writer (AtomicFile.h): on any failure the destination is as it was and
// nothing is left beside it.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>

#include "AtomicFile.h"
#include "FileIo.h"
#include "SessionKeys.h"
#include "TEncode.h"

namespace xiuling {

struct StreamJob {
    // The keys the job opens with, and seals with unless `sealKeys` are given:
    // sealing writes at their key level; opening follows the level rule and
    // needs the key of the file's level (or, for versions 1 and 2, the base key
    // text).
    const SessionKeys* keys = nullptr;
    // The keys it seals with where they are not `keys`: a re-sealing under a
    // new base key's keys of what the old one's open.
    const SessionKeys* sealKeys = nullptr;
    xiuling::Tuning tuning;  // sealing: chunk size; both: threads
    // Called a few times a second, on whichever of the job's threads is free
    // (never two at once, the last call on the calling thread), with the bytes done and
    // the bytes in all (0 where a stream's length is not known). Bytes written
    // to a file count as done once they are on the disk, so that the end does
    // not wait long on a flush that no progress shows.
    std::function<void(std::uint64_t done, std::uint64_t total)> progress;
    // Set by another thread to stop: the job ends with Fault::Cancelled within
    // one batch of a few MiB per thread (or once a key derivation under way is
    // done), and the destination is as it was.
    const std::atomic<bool>* cancel = nullptr;
    // A file destination: the race between stopping the job and putting the
    // destination in place (AtomicFile::StopOrPlace), for whoever must know
    // which came first; the job then stops only where the race was stopped.
    // May be null: `cancel` alone then stops it up to the last moment.
    AtomicFile::StopOrPlace* race = nullptr;
    // For a file found before it is worked on: the source must still be the
    // file that was found (this device and inode), or the job fails as a
    // changed source, and a link as the source is refused unless `followFoundLink`.
    bool found = false;
    dev_t foundDevice = 0;
    ino_t foundInode = 0;
    bool followFoundLink = false;
    // How a file destination is written: links, an existing file (AtomicFile.h).
    AtomicFile::Options destination;
};

struct StreamOutcome {
    xiuling::Fault fault = xiuling::Fault::None;
    int error = 0;               // the errno of a System fault
    bool atDestination = false;  // the fault is the destination's, not the source's
    bool opening = false;        // the source could not be opened at all
    bool partialOutput = false;  // a stream destination got part of its content before the fault
    // For KeyOrContent and Incomplete, opening: the first chunk that did not
    // open (counted from 0) and where it starts in the source. Past the first
    // chunk, the key was right.
    std::uint64_t chunk = 0;
    std::uint64_t offset = 0;
    bool Ok() const { return fault == xiuling::Fault::None; }
};

// Seals `from` into `to` at the seal keys' key level, in version 3. A file
// source that reports no size (as under /proc) is read as a stream; a file
// source that changes while it is read fails.
StreamOutcome SealStream(FilePlace from, FilePlace to, const StreamJob& job);

// Opens the sealed `from` into `to` under the session's keys. Nothing is
// reserved or written for a file `to` before the first chunk's tag has proven
// the header (and with it the length) that the key opens. A version 1 file is
// opened from a file only (Fault::TagsAtTheEnd from a stream): its tags come
// after all its ciphertext.
StreamOutcome OpenStream(FilePlace from, FilePlace to, const StreamJob& job);

// Seals the file `file` again, in place, in version 3, at the level it was
// sealed at kept within 0 to 3, under that level's key of the job's seal keys:
// its `keys` must open it (the level rule, and for versions 1 and 2 the base
// key text those are keyed by). So an upgrade re-seals an older file under
// the keys it is opened with, and a change of base key every file under the
// new keys. Every chunk is opened, its tag checked, and sealed again, in the
// file's own chunk size, into the one writer's temporary for the same name;
// the file takes the new content only when every chunk, the last one's flag
// and the exact length checked out, the file did not change meanwhile and its
// name still leads to it. On any failure, or a kill, it is as it was. Which
// files need no re-sealing is the caller's to say (SealedStateOf).
StreamOutcome ResealStream(FilePlace file, const StreamJob& job);

// What a caller asks of a sealed file before it seals it again, to leave
// alone what is current already.
struct SealedState {
    bool newestVersion = false;  // in the version files are sealed in
    bool sealKeysOpen = false;   // in it, and the job's seal keys derive its key (its commitment; no chunk read)
    std::int64_t level = 0;      // the level it is sealed at, as its header says
};
// Reads the header of the sealed file `file` (not a stream), checked field by
// field and against the file's size, as ResealStream does first, and says
// what it finds in `state`. Nothing is written; no key but a level-keyed one
// is derived.
StreamOutcome SealedStateOf(FilePlace file, const StreamJob& job, SealedState& state);

// Wipes the keys kept for this run (master keys, level keys of a base key
// text), which its end wipes too: for a program about to end without running
// its destructors.
void ForgetKeysOfThisRun();

// Whether the session may try to open the sealed file `from` (not a stream),
// from its header alone, before anything else is asked or prepared: its
// header checked field by field and against the file's size, the level rule,
// and whether the session holds the key that version needs (LevelTooHigh,
// NeedsBaseKey). No key is derived, no chunk read, nothing written.
StreamOutcome CheckHeader(FilePlace from, const StreamJob& job);

// Checks the sealed `from` as opening it would (header, level, every chunk's
// tag, the last chunk's flag, the exact length), writing nothing anywhere.
StreamOutcome VerifyStream(FilePlace from, const StreamJob& job);

}  // namespace xiuling
