#pragma once
// Sealed files of version 1, which the engine no longer writes but reads for
// ever: made here from the format's own parts, so that every refusal a reader
// of version 1 owes can be tried on fresh files (the frozen ones are in tests/data).

#include <openssl/rand.h>

#include <cstdint>
#include <string>

#include "FileFormat.h"
#include "Sealing.h"

inline std::string SealVersionOne(const std::string& plain, const char* key, std::int64_t level, unsigned chunkShift,
                                  const xiuling::format::KdfCost& cost = {4, 8, 1}) {
    namespace fmt = xiuling::format;
    using namespace xiuling::sealing;
    Header h;
    h.version = fmt::kVersion1;
    h.chunkShift = chunkShift;
    h.kdf = cost;
    h.level = level;
    h.length = plain.size();
    if (RAND_bytes(h.kdfSalt, sizeof h.kdfSalt) != 1) return {};
    std::string file(FileSizeFor(h), '\0');
    auto* bytes = reinterpret_cast<std::uint8_t*>(file.data());
    EncodeHeader(h, bytes);
    CipherKey k;
    if (!DeriveTextKey(key, h, k)) return {};
    ChunkCipher cipher(k, true, bytes, HeaderSize(h));
    const std::uint64_t count = ChunkCount(h.length, chunkShift), chunk = std::uint64_t{1} << chunkShift;
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto n = static_cast<std::size_t>(std::min(chunk, h.length - i * chunk));
        if (!cipher.Run(i, i + 1 == count, reinterpret_cast<const std::uint8_t*>(plain.data()) + i * chunk,
                        bytes + ChunkOffset(h, i), n, bytes + TagOffset(h, i)))
            return {};
    }
    return file;
}
