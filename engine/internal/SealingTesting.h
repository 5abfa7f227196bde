#pragma once
// For tests only.

#include <cstdint>

namespace xiuling::sealing {

// Runs `hook` before each scrypt derivation, so that a test can count them.
void SetDerivationHookForTesting(void (*hook)());
// The most memory key derivations held at once since the last call.
std::uint64_t TakePeakKdfMemoryForTesting();

}  // namespace xiuling::sealing
