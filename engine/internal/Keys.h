#pragma once
// Where every version's file key comes from: scrypt and the master keys of
// versions 1 and 2 (keyed by the base key text), and the level keys of
// version 3 (Argon2id of the text for the top level, HKDF down the levels).
// Internal to engine/.

#include <cstddef>
#include <cstdint>

#include "FileFormat.h"
#include "FixedText.h"
#include "Header.h"
#include "Secret.h"

namespace xiuling {
class SessionKeys;
}

namespace xiuling::sealing {

// A key text is usable when its NUL lies within its room.
bool KeyUsable(const char* key);

// The AES key of one file; wiped when it goes out of scope.
using CipherKey = Secret<format::kCipherKeySize>;

// HKDF-SHA256 (RFC 5869): `out` of `outSize` bytes from `ikm` (32 bytes),
// `salt` (null: none, that is 32 zero bytes) and `info`.
bool Hkdf(const std::uint8_t* ikm, const std::uint8_t* salt, std::size_t saltSize, const char* info,
          std::size_t infoSize, std::uint8_t* out, std::size_t outSize);

// ---- Versions 1 and 2: keyed by the key text ----

// Fills in what a new file of version 2 sealed under `text` at `cost` needs
// besides its shape: the kdf salt of this run for that text and cost (one
// master key serves every file sealed with it), and a fresh file salt.
bool PrepareSalts(const char* text, const format::KdfCost& cost, Header& h);
// The key of the file `h` describes, of version 1 or 2. Version 2's master
// keys are kept for the run, wiped at its end: files sealed in one run open
// with one derivation.
bool DeriveTextKey(const char* text, const Header& h, CipherKey& out);

// ---- Version 3: keyed by the level keys ----

// K3 of the base key `text` (Argon2id), kept for the run: a text is stretched once.
bool TopLevelKey(const char* text, std::uint8_t out[format::kLevelKeySize]);
// K(to) from K(from), kTopLevel >= from >= to >= 0, one step down at a time:
// the one walk down the levels. False, with `out` wiped, where it fails.
bool LevelKeyBelow(const std::uint8_t key[format::kLevelKeySize], int from, int to, std::uint8_t out[format::kLevelKeySize]);
// A new file's header of version 3 at `level` under the session's keys: a
// fresh file salt, its key commitment, and its file key.
bool PrepareLevelKeyedFile(const SessionKeys& keys, std::int64_t level, Header& h, CipherKey& out);

// Why a session's keys cannot open the file `h` describes, from its header
// alone, no key derived: LevelTooHigh or NeedsBaseKey as DeriveFileKey finds
// them; Fault::None where the key is to be tried.
format::Fault HeaderRefusal(const SessionKeys& keys, const Header& h);

// Why a session's keys open, or do not open, the file `h` describes (any
// version): Fault::None with its key in `out`; LevelTooHigh where the level
// rule refuses it or the session holds no key of its level; NeedsBaseKey
// where a file of version 1 or 2 meets a session without the base key text; KeyOrContent
// where version 3's commitment is not this key's; NoMemory where a
// derivation could not be done.
format::Fault DeriveFileKey(const SessionKeys& keys, const Header& h, CipherKey& out);

// Wipes and lets go of the keys kept so far (a run that is over): master keys and level keys alike.
void ForgetKeptKeys();

}  // namespace xiuling::sealing
