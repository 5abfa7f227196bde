#pragma once
// For tests only: makes AtomicFile take the named temporary file it falls back
// to where O_TMPFILE is missing, so that path runs on any file system.

namespace xiuling {

void UseNamedTemporariesForTesting(bool on);

}  // namespace xiuling
