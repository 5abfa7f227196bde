#pragma once
// Texts in fixed fields: keys, names and passwords are NUL-terminated texts in
// arrays of a set size, as they are stored.

#include <cstddef>
#include <cstring>

// Room of a key text: at most 39 characters and the NUL.
inline constexpr std::size_t kKeyBytes = 40;

// Copies the NUL-terminated `text` into the `size` bytes of `field` and
// zeroes the rest. False, with the field untouched, when the text does not
// fit with its NUL: a text is never cut.
inline bool CopyText(char* field, std::size_t size, const char* text) {
    const std::size_t n = std::strlen(text);
    if (n >= size) return false;
    std::memmove(field, text, n);
    std::memset(field + n, 0, size - n);
    return true;
}
