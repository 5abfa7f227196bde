/*
 * Draws 26 random values, searches for the two check values that complete them and writes all 28
 * as grouped text. Typed text goes the other way, from characters to values, and must pass the
 * same sums. A key read back goes through the same writer as a new one, so both have one spelling,
 * however the key was typed.
 */
#include "RecoveryKey.h"

#include <cstdint>
#include <cstring>

#include "Random.h"
#include "Secret.h"

namespace xiuling {
namespace {

constexpr int kModulus = sizeof kRecoveryAlphabet - 1;  // 31, a prime
static_assert(kModulus == 31);
static_assert(kRecoveryKeyBytes < kKeyBytes);

int ValueOf(char c) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const char* at = std::strchr(kRecoveryAlphabet, c);
    // The NUL test is needed because strchr also finds the alphabet's terminator, which would
    // count as value 31. 'a' and 'A' both give 8.
    return c != '\0' && at != nullptr ? static_cast<int>(at - kRecoveryAlphabet) : -1;
}

// The two weighted sums of `values`, positions counted from 1.
void Sums(const int* values, std::size_t n, int& first, int& second) {
    first = second = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const int w = static_cast<int>(i + 1) % kModulus;
        // Reduced at each step, so no intermediate passes 30 · 30 + 30 = 930.
        first = (first + w * values[i]) % kModulus;
        second = (second + w * w % kModulus * values[i]) % kModulus;
    }
}

void Write(const int* values, char out[kKeyBytes]) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < kRecoveryCharacters; ++i) {
        if (i > 0 && i % kRecoveryGroup == 0) out[n++] = '-';
        out[n++] = kRecoveryAlphabet[values[i]];
    }
    out[n] = '\0';
}

}  // namespace

bool MakeRecoveryKey(char out[kKeyBytes]) {
    std::memset(out, 0, kKeyBytes);
    int values[kRecoveryCharacters] = {};
    if (!RandomChoices(values, kRecoveryCharacters - 2, kModulus)) return false;
    // The two checks that make both sums vanish: exactly one pair does, the
    // system's determinant 27·28·(28 − 27) not being a multiple of 31.
    int s1 = 1, s2 = 1;
    // Starting both sums at 1 forces a first trial; the loops stop with the matching pair still in
    // `values`, after 961 trials at most.
    for (int c = 0; c < kModulus && (s1 != 0 || s2 != 0); ++c)
        for (int d = 0; d < kModulus && (s1 != 0 || s2 != 0); ++d) {
            values[kRecoveryCharacters - 2] = c;
            values[kRecoveryCharacters - 1] = d;
            Sums(values, kRecoveryCharacters, s1, s2);
        }
    Write(values, out);
    xiuling::Wipe(values);
    return true;
}

TypedKey ReadTypedKey(const char* typed, char out[kKeyBytes]) {
    std::memset(out, 0, kKeyBytes);
    int values[kRecoveryCharacters] = {};
    std::size_t n = 0;
    bool shaped = true;  // letters and digits, with "-" and blanks between
    for (const char* c = typed; *c != '\0' && shaped; ++c) {
        if (*c == '-' || *c == ' ' || *c == '\t') continue;
        const bool alnum = (*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z');
        // A 29th letter or digit rules out a recovery key, and the whole text is then taken as
        // typed.
        if (!alnum || n == kRecoveryCharacters) {
            shaped = false;
            break;
        }
        values[n++] = ValueOf(*c);  // -1 for a look-alike, which no key holds
    }
    TypedKey kind = TypedKey::AsTyped;
    if (shaped && n == kRecoveryCharacters) {
        bool known = true;
        for (int v : values) known = known && v >= 0;
        int s1 = 1, s2 = 1;
        if (known) Sums(values, kRecoveryCharacters, s1, s2);
        // With an unknown character the sums keep their starting 1: a Typo, without Sums ever
        // seeing a -1.
        kind = s1 == 0 && s2 == 0 ? TypedKey::RecoveryKey : TypedKey::Typo;
        if (kind == TypedKey::RecoveryKey) Write(values, out);
    } else if (!CopyText(out, kKeyBytes, typed)) {
        kind = TypedKey::Typo;
    }
    xiuling::Wipe(values);
    return kind;
}

}  // namespace xiuling
