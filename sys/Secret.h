#pragma once
// Secrets in memory (keys, passwords, plaintext) are wiped before their
// memory goes or is used again, in a way the compiler cannot leave out: every
// wipe in the program goes through here.

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>

namespace xiuling {

// Wipes `n` bytes at `p`.
inline void Wipe(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }
// Wipes the whole of an array.
template <typename T, std::size_t N>
void Wipe(T (&array)[N]) {
    Wipe(array, sizeof array);
}
// Wipes the whole of a contiguous container (QByteArray, std::array, std::vector).
template <typename Bytes>
requires requires(Bytes& b) {
    b.data();
    b.size();
}
void Wipe(Bytes& bytes) { Wipe(bytes.data(), static_cast<std::size_t>(bytes.size()) * sizeof *bytes.data()); }

// N bytes of a secret, wiped when they go out of scope.
template <std::size_t N>
struct Secret {
    std::uint8_t bytes[N] = {};
    Secret() = default;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { Wipe(bytes); }
};

}  // namespace xiuling
