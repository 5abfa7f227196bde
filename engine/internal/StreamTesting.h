#pragma once
// For tests only: runs `hook` with the bytes whenever the stream reserves room
// for a destination, so that a test can see that nothing is reserved for a
// file not yet proven.

#include <cstdint>

namespace xiuling {

void SetReserveHookForTesting(void (*hook)(std::uint64_t bytes));

// Runs `hook` on the thread that did it each time a batch of chunks has been
// sealed or opened and written, with its first byte's offset in the plaintext.
void SetBatchHookForTesting(void (*hook)(std::uint64_t offset));

// Runs `hook` on the thread that writes a batch to a file destination, with
// its offset and bytes just before the write and with 0 bytes just after it.
void SetWriteHookForTesting(void (*hook)(std::uint64_t at, std::uint64_t bytes));

}  // namespace xiuling
