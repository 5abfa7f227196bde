#pragma once
// What the whole-buffer engine (TEncode) and the streaming one (Stream.h) share:
// the header, the key derivation and the sealing of one chunk. Internal to engine/.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "FileFormat.h"
#include "FixedText.h"

#include <memory>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace xiuling::sealing {

struct Header {
    unsigned chunkShift = 0;
    format::KdfCost kdf{};
    std::int64_t level = 0;
    std::uint64_t length = 0;
    std::uint8_t salt[format::kSaltSize] = {};
};

bool KdfCostAccepted(const format::KdfCost& c);
bool ChunkShiftAccepted(unsigned shift);
inline bool TuningAccepted(const format::Tuning& t) { return ChunkShiftAccepted(t.chunkShift) && KdfCostAccepted(t.kdf); }

std::uint64_t ChunkCount(std::uint64_t length, unsigned shift);
// The size of a sealed file; only meaningful for lengths up to kMaxLength, where nothing can overflow.
std::uint64_t FileSizeFor(std::uint64_t length, unsigned shift);

void EncodeHeader(const Header& h, std::uint8_t* out);
// Every field is checked against its bounds, before anything is allocated or derived.
bool DecodeHeader(const std::uint8_t* in, Header& h);
// Reads the header of the sealed file open as `fd`, `size` bytes long, into
// `raw` and `h`: checked field by field, and against the file's exact size.
// Fault::None, or why it is not a file this engine opens (System: errno in `error`).
format::Fault ReadHeader(int fd, std::uint64_t size, std::uint8_t raw[format::kHeaderSize], Header& h, int& error);

// A key text is usable when its NUL lies within its room.
bool KeyUsable(const char* key);

// Level 0 is for everyone; anything else opens at its own level and above.
inline bool LevelOpens(std::int64_t sealed, std::int64_t inForce) { return sealed == 0 || sealed <= inForce; }

// The AES key of one file; wiped when it goes out of scope.
struct CipherKey {
    std::uint8_t bytes[format::kCipherKeySize];
    ~CipherKey();
};

bool DeriveKey(const char* text, const Header& h, CipherKey& out);

class VaesGcm;

// Whether ChunkCipher may use VaesGcm where the processor offers it (it does
// by default); libcrypto's GCM is used otherwise. For tests of the two together.
void AllowVaesGcm(bool allowed);

// One AES-256-GCM context for the chunks of one file, set up once per thread
// with the file's header (every chunk's associated data) and reused.
class ChunkCipher {
public:
    ChunkCipher(const CipherKey& key, bool seal, const std::uint8_t* header);
    ~ChunkCipher();
    ChunkCipher(const ChunkCipher&) = delete;
    ChunkCipher& operator=(const ChunkCipher&) = delete;

    // Seals or opens chunk `index` of n bytes (in may equal out). Sealing
    // writes the tag; opening checks it.
    bool Run(std::uint64_t index, bool last, const std::uint8_t* in, std::uint8_t* out, std::size_t n,
             std::uint8_t* tag);

    // Whether the vector GCM does the work.
    bool Vectored() const { return fast_ != nullptr; }

private:
    std::unique_ptr<VaesGcm> fast_;
    EVP_CIPHER_CTX* ctx_ = nullptr;
    std::uint8_t header_[format::kHeaderSize];
    bool seal_;
    bool ready_ = false;
};

// How many threads to spread `count` chunks of `length` bytes over: `wanted`
// (0: one per core), never more than there are chunks, one for small files.
unsigned ThreadsFor(unsigned wanted, std::uint64_t count, std::uint64_t length);

// Runs `work` on `threads` threads at once (each takes the next piece of a
// shared job until none is left) and returns when all are done. Without
// `report` the calling thread is one of them; with it, the calling thread
// calls `report` every `every` instead. Where no thread can be had, the
// calling thread does the work alone.
void SpreadOverThreads(unsigned threads, const std::function<void()>& work, const std::function<void()>& report = {},
                       std::chrono::milliseconds every = std::chrono::milliseconds(250));

}  // namespace xiuling::sealing
