#pragma once
// What the whole-buffer engine (TEncode) and the streaming one (Stream.h) share:
// the header of both versions, where chunks and tags lie, the key derivation
// and the sealing of one chunk. Internal to engine/.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "FileFormat.h"
#include "FixedText.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace xiuling::sealing {

struct Header {
    std::uint16_t version = format::kVersion;
    unsigned chunkShift = 0;
    format::KdfCost kdf{};
    std::int64_t level = 0;
    // Version 1: from the header. Version 2: from the file's size, where it
    // has one (a stream's is known only at its end).
    std::uint64_t length = 0;
    std::uint8_t kdfSalt[format::kSaltSize] = {};   // version 1: the file's salt
    std::uint8_t fileSalt[format::kSaltSize] = {};  // version 2 only
};

bool KdfCostAccepted(const format::KdfCost& c);
bool ChunkShiftAccepted(unsigned shift);
inline bool TuningAccepted(const format::Tuning& t) {
    return ChunkShiftAccepted(t.chunkShift) && KdfCostAccepted(t.kdf);
}

std::size_t HeaderSize(std::uint16_t version);
inline std::size_t HeaderSize(const Header& h) { return HeaderSize(h.version); }
std::uint64_t ChunkCount(std::uint64_t length, unsigned shift);
// The size of a sealed file; only meaningful for lengths up to kMaxLength, where nothing can overflow.
std::uint64_t FileSizeFor(const Header& h);
// Version 2: the plaintext's length from the file's size; false where no
// sequence of chunks makes that size (cut inside a tag, or an empty last chunk).
bool LengthFromSize(const Header& h, std::uint64_t size, std::uint64_t& length);
// Where chunk `i` of a file (its length known) begins, and where its tag lies.
std::uint64_t ChunkOffset(const Header& h, std::uint64_t i);
std::uint64_t TagOffset(const Header& h, std::uint64_t i);

// `out` holds HeaderSize(h) bytes.
void EncodeHeader(const Header& h, std::uint8_t* out);
// The header's size from its first kHeadSize bytes: 0 when they are no magic
// and known version, and HeadFault says which.
std::size_t HeaderSizeFromHead(const std::uint8_t* head);
// Why HeaderSizeFromHead gave 0: Fault::NotSealed, or Fault::UnsupportedVersion
// where the magic is right.
format::Fault HeadFault(const std::uint8_t* head);
// `in` holds HeaderSizeFromHead(in) bytes. Every field is checked against its
// bounds, before anything is allocated or derived.
bool DecodeHeader(const std::uint8_t* in, Header& h);
// Reads the header of the sealed file open as `fd`, `size` bytes long, into
// `raw` and `h`: checked field by field, and against the file's exact size
// (which gives version 2 its length). Fault::None, or why it is not a file
// this engine opens (System: errno in `error`).
format::Fault ReadHeader(int fd, std::uint64_t size, std::uint8_t raw[format::kMaxHeaderSize], Header& h, int& error);

// A key text is usable when its NUL lies within its room.
bool KeyUsable(const char* key);

// Level 0 is for everyone; anything else opens at its own level and above.
inline bool LevelOpens(std::int64_t sealed, std::int64_t inForce) { return sealed == 0 || sealed <= inForce; }

// The AES key of one file; wiped when it goes out of scope.
struct CipherKey {
    std::uint8_t bytes[format::kCipherKeySize];
    ~CipherKey();
};

// Fills in what a new file of version 2 sealed under `text` at `cost` needs
// besides its shape: the kdf salt of this run for that text and cost (one
// master key serves every file sealed with it), and a fresh file salt.
bool PrepareSalts(const char* text, const format::KdfCost& cost, Header& h);
// The key of the file `h` describes. Version 2's master keys are kept for the
// run, wiped at its end: files sealed in one run open with one derivation.
bool DeriveKey(const char* text, const Header& h, CipherKey& out);
// Wipes and lets go of the master keys kept so far (a run that is over).
void ForgetMasterKeys();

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
