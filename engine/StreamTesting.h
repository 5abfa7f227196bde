#pragma once
// For tests only: runs `hook` with the bytes whenever the stream reserves room
// for a destination, so that a test can see that nothing is reserved for a
// file not yet proven.

#include <cstdint>

namespace xiuling {

void SetReserveHookForTesting(void (*hook)(std::uint64_t bytes));

}  // namespace xiuling
