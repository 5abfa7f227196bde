#pragma once
// For tests only.

namespace xiuling::sealing {

// Runs `hook` before each scrypt derivation, so that a test can count them.
void SetDerivationHookForTesting(void (*hook)());

}  // namespace xiuling::sealing
