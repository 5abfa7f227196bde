#pragma once
// The keys of accounts (the user file's version 3, docs/FORMAT.md): each
// account keeps the key of its level wrapped under a key stretched from its
// password (Argon2id), and its password wrapped under a key of the top level,
// so that only the account's password reaches its level's key and only the
// top level reaches the passwords. Wrapping is AES-256-GCM with a fresh
// 12-byte nonce: nonce | ciphertext | 16-byte tag.

#include <cstddef>
#include <cstdint>

#include "FileFormat.h"

namespace xiuling::accounts {

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
// A wrapped text of n bytes takes n + 28.
inline constexpr std::size_t WrappedSize(std::size_t n) { return kNonceSize + n + kTagSize; }

// An Argon2id cost as a record keeps it.
struct PasswordCost {
    std::uint32_t memoryKiB = 65536;
    std::uint32_t passes = 3;
    std::uint8_t lanes = 1;
};
// What new records get.
PasswordCost NewRecordCost();
// Whether a record's cost is one a reader takes: at most 256 MiB, 10 passes
// and 8 lanes (so that no record can make a login take more than a few
// seconds or more memory than a file's key may), at least what Argon2 needs.
bool CostAccepted(const PasswordCost& cost);

// The key that wraps an account's level key: Argon2id of the password's bytes
// and the record's salt at its cost. False where the cost is refused or no
// memory was had.
bool PasswordKey(const char* password, const std::uint8_t salt[16], const PasswordCost& cost, std::uint8_t out[32]);

// The key of the top level that wraps the base key ("xiuling base key v3") or
// the passwords ("xiuling password v3"): HKDF-SHA256 of K3 with no salt.
bool TopLevelWrappingKey(const std::uint8_t k3[format::kLevelKeySize], const char* info, std::uint8_t out[32]);
inline constexpr char kBaseKeyInfo[] = "xiuling base key v3";
inline constexpr char kPasswordInfo[] = "xiuling password v3";

// Seals `n` bytes under `key` with `aad` into `out` (WrappedSize(n) bytes), a fresh nonce first.
bool Wrap(const std::uint8_t key[32], const std::uint8_t* plain, std::size_t n, const std::uint8_t* aad,
          std::size_t aadSize, std::uint8_t* out);
// Opens what Wrap made into `plain` (n bytes): false, with `plain` wiped, where it does not check out.
bool Unwrap(const std::uint8_t key[32], const std::uint8_t* wrapped, std::size_t n, const std::uint8_t* aad,
            std::size_t aadSize, std::uint8_t* plain);

// K(to) from K(from), from >= to, down the levels.
bool LevelKeyBelow(const std::uint8_t key[format::kLevelKeySize], int from, int to, std::uint8_t out[format::kLevelKeySize]);
// K3 of a base key text (Argon2id, kept for the run as the file commands keep it).
bool TopLevelKeyOf(const char* text, std::uint8_t out[format::kLevelKeySize]);

// Fresh random bytes.
bool Random(std::uint8_t* out, std::size_t n);

// For tests only: new records are given this cost instead (a login then costs
// what a test can afford); {} for the format's own again.
void SetNewRecordCostForTesting(const PasswordCost* cost);

}  // namespace xiuling::accounts
