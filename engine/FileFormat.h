#pragma once
// Layout of a sealed file, as TEncode and the stream write and read it
// (docs/FORMAT.md describes it in full), and the terms both engines share.
// Files are sealed in version 3, and the stream reads all three versions; the
// user file (TEncode) has only ever been sealed in versions 1 and 2, and those
// are all TEncode reads. How each version lays out its header and where its
// key comes from is told in one place, the table in internal/Header.h; these
// are its numbers.
//
// Version 3 (80-byte header):
//   header | chunk 0 ciphertext | tag 0 | chunk 1 ciphertext | tag 1 | …
// The key is HKDF-SHA256 of the key of the file's level and the file's own
// salt. Each level has its own key, reachable one way from the level above
// (K3 from the base key by Argon2id, K2 from K3 …), so a session that holds a
// level's key opens that level and the ones below, and no other; a key
// commitment in the header binds the file to its one key.
//
// Version 2 (80-byte header): the same layout, the key HKDF-SHA256 of a
// master key (scrypt of the key text and the kdf salt) and the file's salt.
//
// Version 1 (64-byte header, the length in it):
//   header | ciphertext (length bytes) | one 16-byte tag per chunk
// keyed by scrypt of the key text and the salt directly.
//
// In all, the plaintext is cut into chunks of 2^chunkShift bytes (the last
// may be shorter; an empty plaintext is one empty chunk). Chunk i is sealed
// with AES-256-GCM with the nonce [0 0 0][i as 8 bytes big-endian][last ? 1 : 0]
// and the whole header as associated data. So every header byte is
// authenticated, and a chunk that is moved, dropped, cut or added fails to open.
//
// All integers are little-endian.

#include <cstddef>
#include <cstdint>

namespace xiuling::format {

inline constexpr char kMagic[8] = {'X', 'I', 'U', 'L', 'I', 'N', 'G', '\x1a'};
inline constexpr std::uint16_t kVersion1 = 1;
inline constexpr std::uint16_t kVersion2 = 2;
inline constexpr std::uint16_t kVersion3 = 3;
inline constexpr std::uint16_t kVersion = kVersion3;  // what files are sealed in
// What TEncode seals the user file in, and the newest version it opens: it
// holds a key text, never the level keys of version 3.
inline constexpr std::uint16_t kWholeFileVersion = kVersion2;
inline constexpr std::int32_t kMode = 31;

inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kCipherKeySize = 32;
inline constexpr std::size_t kLevelKeySize = 32;
inline constexpr std::size_t kCommitmentSize = 32;

// The magic and the version: enough to know how long the rest of the header is.
inline constexpr std::size_t kOffMagic = 0;    // 8 bytes
inline constexpr std::size_t kOffVersion = 8;  // u16
inline constexpr std::size_t kHeadSize = 10;

// Version 1's header.
inline constexpr std::size_t kHeaderSizeV1 = 64;
inline constexpr std::size_t kOffChunkShift = 10;  // u8
inline constexpr std::size_t kOffKdfLogN = 11;     // u8, scrypt N = 2^logN
inline constexpr std::size_t kOffMode = 12;        // i32
inline constexpr std::size_t kOffLevel = 16;       // i64
inline constexpr std::size_t kOffLength = 24;      // u64, plaintext bytes
inline constexpr std::size_t kOffKdfR = 32;        // u32
inline constexpr std::size_t kOffKdfP = 36;        // u32
inline constexpr std::size_t kOffSalt = 40;        // 16 bytes
inline constexpr std::size_t kOffReserved = 56;    // 8 bytes, zero

// Version 2's header: the same fields up to the level, then no length.
inline constexpr std::size_t kHeaderSizeV2 = 80;
inline constexpr std::size_t kV2OffKdfR = 24;      // u32
inline constexpr std::size_t kV2OffKdfP = 28;      // u32
inline constexpr std::size_t kV2OffKdfSalt = 32;   // 16 bytes, the master key's
inline constexpr std::size_t kV2OffFileSalt = 48;  // 16 bytes, this file's
inline constexpr std::size_t kV2OffReserved = 64;  // 16 bytes, zero

// Version 3's header: the common fields to the level, then the file's salt and its key commitment.
inline constexpr std::size_t kHeaderSizeV3 = 80;
inline constexpr std::size_t kV3OffReservedByte = 11;  // u8, zero (where versions 1 and 2 keep logN)
inline constexpr std::size_t kV3OffFileSalt = 24;      // 16 bytes
inline constexpr std::size_t kV3OffCommitment = 40;    // 32 bytes
inline constexpr std::size_t kV3OffReserved = 72;      // 8 bytes, zero

inline constexpr std::size_t kMaxHeaderSize = 80;

// The file key of version 2: HKDF-SHA256(master, file salt, this info).
inline constexpr char kFileKeyInfo[] = "xiuling file key v2";

// Version 3's keys (docs/FORMAT.md):
//   K3 = Argon2id(base key text, kLevelKeySalt, kLevelKeyPasses, kLevelKeyMemoryKiB, kLevelKeyLanes, 32)
//   K(L-1) = HKDF-SHA256(K(L), no salt, kLevelKeyInfo followed by the digit of L-1, 32)
//   file key = HKDF-SHA256(K(level), file salt, kFileKeyInfoV3, 32)
//   key commitment = HKDF-SHA256(K(level), file salt, kCommitmentInfoV3, 32)
// The top level, that of the system user, who manages the accounts; the levels
// are 0 to kTopLevel. Their number is part of version 3's key schedule (the
// walk from K3 down, the level byte in the info): a fifth level would be a
// new format version.
// The highest level a header of version 1 or 3 may record: these versions'
// own, which stays 3 whatever the program's levels become.
inline constexpr int kTopLevelV1V3 = 3;
inline constexpr int kTopLevel = kTopLevelV1V3;
inline constexpr char kLevelKeySalt[] = "xiuling level keys v3";
inline constexpr std::uint32_t kLevelKeyPasses = 3;
inline constexpr std::uint32_t kLevelKeyMemoryKiB = 65536;
inline constexpr std::uint32_t kLevelKeyLanes = 1;
inline constexpr char kLevelKeyInfo[] = "xiuling level key ";
inline constexpr char kFileKeyInfoV3[] = "xiuling file key v3";
inline constexpr char kCommitmentInfoV3[] = "xiuling key commitment v3";

// Bounds accepted when reading, checked before any work is done.
inline constexpr unsigned kMinChunkShift = 10;  // 1 KiB
inline constexpr unsigned kMaxChunkShift = 24;  // 16 MiB
inline constexpr unsigned kMaxKdfLogN = 20;
// scrypt needs about 128 * N * r bytes and time in proportion to N * r * p:
// capping N * r * p caps both (2^20 is 128 MiB and under a second here).
inline constexpr std::uint64_t kMaxKdfWork = std::uint64_t{1} << 20;
// What scrypt may take at most: 128 * r * p for B, 128 * r * (N + 2) for V.
inline constexpr std::uint64_t kMaxKdfMemory = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kMaxLength = std::uint64_t{1} << 56;

// The scrypt cost of a key: N = 2^logN, r, p.
struct KdfCost {
    unsigned logN;
    std::uint32_t r;
    std::uint32_t p;
};
// Files are keyed by a text a person chose: about 0.1 s and 32 MiB per derivation.
inline constexpr KdfCost kFileCost{15, 8, 1};

// How new files are made. Reading takes whatever a file's header says, within the bounds above.
struct Tuning {
    KdfCost kdf = kFileCost;
    unsigned chunkShift = 20;  // 1 MiB chunks
    unsigned threads = 0;      // 0: one per core
};

// Why sealing or opening a file failed; None when it did not.
enum class Fault {
    None,
    Unusable,            // mode, key, arguments or the order of calls
    NoMemory,            // the buffer or the key derivation's memory could not be had
    System,              // a system call failed; the errno says which way
    NotAFile,            // the file to read is no regular file
    NotSealed,           // not a file of this format, or its header was altered
    UnsupportedVersion,  // this format's magic, with a version this program (or TEncode) does not open
    Incomplete,          // empty, cut short or extended
    LevelTooHigh,        // sealed at a level above the one in force
    KeyOrContent,        // a different key, or an altered byte
    Cancelled,           // the caller asked to stop (streams only)
    TagsAtTheEnd,        // a version 1 file read as a stream: its tags come after all its ciphertext
    SourceChanged,       // the file read changed while it was read
    NeedsBaseKey,        // a file of version 1 or 2, keyed by the base key text, which the session does not hold
    AlreadyCurrent,      // re-sealing a file already in the version files are sealed in: it is left as it is
};

}  // namespace xiuling::format

// The terms every floor above speaks in, without the format's prefix.
namespace xiuling {
using format::Fault;
using format::KdfCost;
using format::kTopLevel;
using format::Tuning;
}  // namespace xiuling
