#pragma once

namespace xiuling {

// Gives libcrypto's large allocations (scrypt's 32 MiB above all) memory of
// their own, taken straight from the kernel in huge pages where it offers
// them: the first touch of fresh small pages costs scrypt more than its work
// does. Must run before libcrypto allocates anything, so first in main();
// false when that moment has passed (nothing changes then).
bool UseHugePagesForCryptoMemory();

}  // namespace xiuling
