#pragma once
// The sealing and opening of one chunk, shared by both engines. Internal to engine/.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "FileFormat.h"
#include "Keys.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace xiuling::sealing {

class VaesGcm;

// Whether ChunkCipher may use VaesGcm where the processor offers it (it does
// by default); libcrypto's GCM is used otherwise. For tests of the two together.
void AllowVaesGcm(bool allowed);

// One AES-256-GCM context for the chunks of one file, set up once per thread
// with the file's header (every chunk's associated data) and reused.
class ChunkCipher {
public:
    ChunkCipher(const CipherKey& key, bool seal, const std::uint8_t* header, std::size_t headerSize);
    ~ChunkCipher();
    ChunkCipher(const ChunkCipher&) = delete;
    ChunkCipher& operator=(const ChunkCipher&) = delete;

    // Seals or opens chunk `index` of n bytes (in may equal out). Sealing
    // writes the tag; opening checks it.
    bool Run(std::uint64_t index, bool last, const std::uint8_t* in, std::uint8_t* out, std::size_t n, std::uint8_t* tag);

    // Opens the chunk believed to be the last (or not): where it does not open,
    // tells a file cut at a chunk's edge, or one with chunks after its last,
    // from a wrong key or an altered byte. `in` is kept as it was on failure.
    format::Fault Open(std::uint64_t index, bool last, const std::uint8_t* in, std::uint8_t* out, std::size_t n,
                       std::uint8_t* tag);

    // Whether the vector GCM does the work.
    bool Vectored() const { return fast_ != nullptr; }

private:
    std::unique_ptr<VaesGcm> fast_;
    EVP_CIPHER_CTX* ctx_ = nullptr;
    std::uint8_t header_[format::kMaxHeaderSize];
    std::size_t headerSize_;
    bool seal_;
    bool ready_ = false;
};

}  // namespace xiuling::sealing
