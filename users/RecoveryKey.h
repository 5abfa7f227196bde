#pragma once
// The recovery key: the base key of a new installation in a form a person
// can write down and type back. Whoever holds it opens every file of every
// level, which is what makes it the way back when a password is forgotten.
//
// 26 characters drawn at random from 31 that cannot be taken for one another
// (the digits 2 to 9 and the letters but I, L and O: 26 · log2 31 ≈ 128.8
// bits), then two check characters, in seven groups of four joined by "-"
// (34 bytes, within the base key's 39). The checks make two weighted sums of
// the 28 values vanish modulo 31, a prime, with the weights i and i² of
// position i: any one or two wrong characters, and so any swap of two, leave
// one of them non-zero, and are caught before any key is derived.

#include <cstddef>

#include "FixedText.h"

namespace xiuling {

inline constexpr char kRecoveryAlphabet[] = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
inline constexpr std::size_t kRecoveryCharacters = 28;  // two of them the checks
inline constexpr std::size_t kRecoveryGroup = 4;
inline constexpr std::size_t kRecoveryKeyBytes = kRecoveryCharacters + kRecoveryCharacters / kRecoveryGroup - 1;

// A new recovery key, written in `out` as a NUL-terminated text; false
// without randomness (`out` then holds nothing).
bool MakeRecoveryKey(char out[kKeyBytes]);

// What a person typed where a recovery key is asked for. Case, "-" and blanks
// do not count: 28 letters and digits that pass the checks are that key, in
// its written form; 28 that do not are a typo of one. Anything else is a
// base key as a system user typed it, to be taken exactly as it stands.
enum class TypedKey { RecoveryKey, Typo, AsTyped };
// Reads `typed`; for RecoveryKey and AsTyped, `out` holds the base key text.
// Text longer than a base key can be (39 bytes) is no key at all: a Typo.
TypedKey ReadTypedKey(const char* typed, char out[kKeyBytes]);

}  // namespace xiuling
