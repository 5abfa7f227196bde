/*
 * Turns random bytes into uniform small numbers by rejection.
 */
#include "Random.h"

#include <openssl/rand.h>

#include <cstdint>

#include "Secret.h"

namespace xiuling {

bool RandomChoices(int* out, std::size_t count, int among) {
    if (among < 1 || among > 256) return false;
    // With among 10 this is 250: bytes 250 to 255 would favour 0 to 5.
    const int limit = 256 - 256 % among;
    for (std::size_t n = 0; n < count;) {
        std::uint8_t byte = 0;
        if (RAND_bytes(&byte, 1) != 1) {
            Wipe(out, count * sizeof *out);
            return false;
        }
        // Only an accepted byte advances n.
        if (byte < limit) out[n++] = byte % among;
    }
    return true;
}

}  // namespace xiuling
