#pragma once
// For tests only.

#include <sys/types.h>

namespace xiuling {

// Makes AtomicFile take the named temporary file it falls back to where
// O_TMPFILE is missing, so that path runs on any file system.
void UseNamedTemporariesForTesting(bool on);

// The moments of a write a test can act at, on the thread that writes.
enum class WriteStep {
    AboutToName,  // a temporary is to get a hidden name (at Open for a named one, else at Commit)
    Naming,       // the signal handler knows the name; the call that creates it is about to run
    Flushed,      // Commit: the content is on disk, nothing named yet
    Named,        // Commit: the content is under its hidden name, not yet in place of the destination
    InPlace,      // Commit: renamed over the destination, its mode not yet restored
};
// Runs `hook` at each of those moments; null for none.
void SetWriteStepHookForTesting(void (*hook)(WriteStep step));

// Runs `hook` inside the signal handler once it has removed the temporaries,
// just before the process ends; null for none. The hook must be signal-safe.
void SetEndingHookForTesting(void (*hook)());

// Forgets which folders had their stale temporaries removed, so that the next
// write into any folder looks again.
void ForgetCleanedFoldersForTesting();

}  // namespace xiuling
