#pragma once
// The header of every version and where a file's chunks and tags lie. The
// table of versions (FindVersion) is the one place that knows how they
// differ: the codec, the stream and TEncode ask it. Internal to engine/.

#include <cstddef>
#include <cstdint>

#include "FileFormat.h"

namespace xiuling::sealing {

// Where a version's file key comes from.
enum class KeySource {
    ScryptPerFile,  // version 1: scrypt of the key text and the file's salt
    ScryptMaster,   // version 2: HKDF of a scrypt master key (key text, kdf salt) and the file's salt
    LevelKey,       // version 3: HKDF of the key of the file's level and the file's salt; a key commitment
};

// A field's place in a header; size 0 where the version has none.
struct Field {
    std::size_t offset = 0, size = 0;
    bool Present() const { return size > 0; }
};

// What a version is made of. The magic, the version, chunkShift, mode and
// level lie where FileFormat.h says in every version.
struct Version {
    std::uint16_t number;
    std::size_t headerSize;
    KeySource key;
    bool tagsAtTheEnd;    // every tag after all the ciphertext; else each chunk is followed by its tag
    bool lengthInHeader;  // else the file's size (or a stream's end) gives the length
    // The levels a header may hold; beyond them it is damaged: version 1 none above the four levels (those below
    // open for every session), version 2 any level an account may have, version 3 only the levels that have keys.
    std::int64_t lowestLevel, highestLevel;
    Field logN, kdfR, kdfP, length, kdfSalt, fileSalt, commitment;
    Field reserved[2];  // must be zero
};

// The version `number`, or null for one this program does not know.
const Version* FindVersion(std::uint16_t number);

struct Header {
    std::uint16_t version = format::kVersion;
    unsigned chunkShift = 0;
    format::KdfCost kdf{};  // versions 1 and 2
    std::int64_t level = 0;
    // From the header where the version holds it; else from the file's size,
    // where it has one (a stream's is known only at its end).
    std::uint64_t length = 0;
    std::uint8_t kdfSalt[format::kSaltSize] = {};  // version 1: the file's salt; version 2: the master key's
    std::uint8_t fileSalt[format::kSaltSize] = {};
    std::uint8_t commitment[format::kCommitmentSize] = {};  // version 3

    // The version's description; the header's version is always a known one.
    const Version& Layout() const { return *FindVersion(version); }
};

// What scrypt allocates for a cost: 128 r p bytes for B, 128 r (N + 2) for V.
std::uint64_t ScryptMemory(const format::KdfCost& c);
bool KdfCostAccepted(const format::KdfCost& c);
bool ChunkShiftAccepted(unsigned shift);
inline bool TuningAccepted(const format::Tuning& t) {
    return ChunkShiftAccepted(t.chunkShift) && KdfCostAccepted(t.kdf);
}

inline std::size_t HeaderSize(const Header& h) { return h.Layout().headerSize; }
std::uint64_t ChunkCount(std::uint64_t length, unsigned shift);
// The size of a sealed file; only meaningful for lengths up to kMaxLength, where nothing can overflow.
std::uint64_t FileSizeFor(const Header& h);
// Where each chunk is followed by its tag: the plaintext's length from the
// file's size; false where no sequence of chunks makes that size (cut inside
// a tag, or an empty last chunk).
bool LengthFromSize(const Header& h, std::uint64_t size, std::uint64_t& length);
// Where chunk `i` of a file (its length known) begins, and where its tag lies.
std::uint64_t ChunkOffset(const Header& h, std::uint64_t i);
std::uint64_t TagOffset(const Header& h, std::uint64_t i);

// `out` holds HeaderSize(h) bytes.
void EncodeHeader(const Header& h, std::uint8_t* out);
// Whether `n` bytes, fewer than kHeadSize (all a file or stream holds), begin
// as a sealed file does: a file too short to be one is told as cut short only
// where it could be the start of one.
bool BeginsAsSealed(const std::uint8_t* bytes, std::size_t n);
// The header's size from its first kHeadSize bytes: 0 when they are no magic
// and known version, and HeadFault says which.
std::size_t HeaderSizeFromHead(const std::uint8_t* head);
// Why HeaderSizeFromHead gave 0: Fault::NotSealed, or Fault::UnsupportedVersion
// where the magic is right.
format::Fault HeadFault(const std::uint8_t* head);
// `in` holds HeaderSizeFromHead(in) bytes. Every field is checked against its
// bounds, before anything is allocated or derived.
bool DecodeHeader(const std::uint8_t* in, Header& h);
// The header of a sealed file of `size` bytes from its first `got` bytes at
// `raw` (all of them where fewer than kMaxHeaderSize): checked field by field,
// and against the file's exact size. Fault::None, or why it is not a file
// this engine opens. A version above `newest` is told as one this program
// does not know.
format::Fault HeaderOf(const std::uint8_t* raw, std::uint64_t got, std::uint64_t size, Header& h,
                       std::uint16_t newest = format::kVersion);
// Reads the header of the sealed file open as `fd`, `size` bytes long, into
// `raw` and `h`: checked field by field, and against the file's exact size.
// Fault::None, or why it is not a file this engine opens (System: errno in
// `error`); a version above `newest` as HeaderOf tells it.
format::Fault ReadHeader(int fd, std::uint64_t size, std::uint8_t raw[format::kMaxHeaderSize], Header& h, int& error,
                         std::uint16_t newest = format::kVersion);

// Level 0 is for everyone; anything else opens at its own level and above.
inline bool LevelOpens(std::int64_t sealed, std::int64_t inForce) { return sealed == 0 || sealed <= inForce; }

}  // namespace xiuling::sealing
