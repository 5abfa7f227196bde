#pragma once
// Integers as files store them: little-endian, whatever the processor.

#include <cstddef>
#include <cstdint>

namespace xiuling {

template <typename T>
void PutLE(std::uint8_t* p, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i)
        p[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
}

template <typename T>
T GetLE(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= std::uint64_t{p[i]} << (8 * i);
    return static_cast<T>(v);
}

}  // namespace xiuling
