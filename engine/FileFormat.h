#pragma once
// Layout of an enciphered file, as TEncode writes and reads it.
//
//   header (64 bytes) | ciphertext (length bytes) | one 16-byte tag per chunk
//
// The plaintext is cut into chunks of 2^chunkShift bytes (the last may be
// shorter; an empty plaintext is one empty chunk). Chunk i is sealed with
// AES-256-GCM under a key derived by scrypt from the text key and the salt,
// with the nonce  [0 0 0][i as 8 bytes big-endian][last ? 1 : 0]  and the
// whole header as associated data. So every header byte is authenticated,
// and a chunk that is moved, dropped, cut or added fails to open.
// Tags sit after the ciphertext so that the plaintext is contiguous when a
// file is opened in place.
//
// All integers are little-endian.

#include <cstddef>
#include <cstdint>

namespace xiuling::format {

inline constexpr char kMagic[8] = {'X', 'I', 'U', 'L', 'I', 'N', 'G', '\x1a'};
inline constexpr std::uint16_t kVersion = 1;
inline constexpr std::int32_t kMode = 31;

inline constexpr std::size_t kHeaderSize = 64;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kCipherKeySize = 32;

// Field offsets within the header.
inline constexpr std::size_t kOffMagic = 0;        // 8 bytes
inline constexpr std::size_t kOffVersion = 8;      // u16
inline constexpr std::size_t kOffChunkShift = 10;  // u8
inline constexpr std::size_t kOffKdfLogN = 11;     // u8, scrypt N = 2^logN
inline constexpr std::size_t kOffMode = 12;        // i32
inline constexpr std::size_t kOffLevel = 16;       // i64
inline constexpr std::size_t kOffLength = 24;      // u64, plaintext bytes
inline constexpr std::size_t kOffKdfR = 32;        // u32
inline constexpr std::size_t kOffKdfP = 36;        // u32
inline constexpr std::size_t kOffSalt = 40;        // 16 bytes
inline constexpr std::size_t kOffReserved = 56;    // 8 bytes, zero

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

}  // namespace xiuling::format
