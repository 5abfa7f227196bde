#pragma once
// Random choices for keys a person may read: the installation's base key, a
// recovery key.

#include <cstddef>

namespace xiuling {

// `count` numbers, each uniform in 0 to among - 1 (among at most 256), in
// `out`: random bytes that would bias the choice are drawn again. False
// without randomness, with `out` wiped.
bool RandomChoices(int* out, std::size_t count, int among);

}  // namespace xiuling
