#pragma once
// Sealed files of version 2 put together chunk by chunk from the format's own
// parts, so that files no writer makes (an empty chunk in the middle, chunks
// after the last, chunks of another file) can be tried on every reader.

#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "FileFormat.h"
#include "Sealing.h"

struct CraftedChunk {
    std::string plain;
    std::uint64_t index;  // the chunk number its nonce carries
    bool last;            // the flag its nonce carries
};

// A version 2 header at `level` and `chunkShift`, with a fresh file salt and
// the kdf salt given (or a fresh one).
inline xiuling::sealing::Header VersionTwoHeader(std::int64_t level, unsigned chunkShift,
                                                 const xiuling::format::KdfCost& cost = {4, 8, 1},
                                                 const std::uint8_t* kdfSalt = nullptr) {
    xiuling::sealing::Header h;
    h.version = xiuling::format::kVersion2;
    h.chunkShift = chunkShift;
    h.kdf = cost;
    h.level = level;
    if (kdfSalt != nullptr) {
        std::copy(kdfSalt, kdfSalt + xiuling::format::kSaltSize, h.kdfSalt);
    } else {
        RAND_bytes(h.kdfSalt, sizeof h.kdfSalt);
    }
    RAND_bytes(h.fileSalt, sizeof h.fileSalt);
    return h;
}

// The header of `h` followed by each chunk sealed under `k` as given, its tag after it.
inline std::string SealChunksUnder(const xiuling::sealing::Header& h, const xiuling::sealing::CipherKey& k,
                                   const std::vector<CraftedChunk>& chunks) {
    namespace fmt = xiuling::format;
    using namespace xiuling::sealing;
    std::string file(HeaderSize(h), '\0');
    EncodeHeader(h, reinterpret_cast<std::uint8_t*>(file.data()));
    ChunkCipher cipher(k, true, reinterpret_cast<const std::uint8_t*>(file.data()), HeaderSize(h));
    for (const CraftedChunk& c : chunks) {
        std::string sealed(c.plain.size() + fmt::kTagSize, '\0');
        auto* bytes = reinterpret_cast<std::uint8_t*>(sealed.data());
        if (!cipher.Run(c.index, c.last, reinterpret_cast<const std::uint8_t*>(c.plain.data()), bytes, c.plain.size(),
                        bytes + c.plain.size()))
            return {};
        file += sealed;
    }
    return file;
}

// The same under the key the key text gives a file of version 1 or 2.
inline std::string SealChunks(const xiuling::sealing::Header& h, const char* key, const std::vector<CraftedChunk>& chunks) {
    xiuling::sealing::CipherKey k;
    if (!xiuling::sealing::DeriveTextKey(key, h, k)) return {};
    return SealChunksUnder(h, k, chunks);
}

// `plain` cut into chunks as a writer cuts it.
inline std::vector<CraftedChunk> ChunksOf(const std::string& plain, unsigned chunkShift) {
    const std::size_t chunk = std::size_t{1} << chunkShift;
    std::vector<CraftedChunk> chunks;
    for (std::size_t at = 0, i = 0; at < plain.size() || i == 0; at += chunk, ++i) {
        const std::size_t n = std::min(chunk, plain.size() - at);
        chunks.push_back({plain.substr(at, n), i, at + n >= plain.size()});
    }
    return chunks;
}

inline std::string SealVersionTwo(const std::string& plain, const char* key, std::int64_t level, unsigned chunkShift,
                                  const xiuling::format::KdfCost& cost = {4, 8, 1}) {
    return SealChunks(VersionTwoHeader(level, chunkShift, cost), key, ChunksOf(plain, chunkShift));
}
