#pragma once
// For tests only.

#include <cstdint>

namespace xiuling::sealing {

// Runs `hook` before each scrypt derivation, so that a test can count them.
void SetDerivationHookForTesting(void (*hook)());
// The most memory key derivations held at once since the last call.
std::uint64_t TakePeakKdfMemoryForTesting();
// Derives version 3's top level keys at this Argon2id cost instead of the
// format's (so that a test of many sessions stays quick), forgetting the keys
// kept so far. Files so sealed open only under the same cost.
void SetLevelKeyCostForTesting(std::uint32_t passes, std::uint32_t memoryKiB);

}  // namespace xiuling::sealing
