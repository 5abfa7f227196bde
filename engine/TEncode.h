#pragma once
// The whole-file engine, which seals and opens the user file (User.db, a few
// KiB, UserStore.cpp) in memory; files are sealed and opened by the stream
// (Stream.h). The program sets the public fields and calls the operations in
// these orders:
//   encipher: Level, Mode, Key; SetCheckTop(); RunEnCodeTo(); SaveToFile()
//   decipher: Level, Key, Mode; LoadToFile(); DiEncode2(); read Data, Size
// Every operation answers true or false, never throws, and keeps its promise
// whatever was called before it. The file layout is in FileFormat.h.
//
// What a caller may rely on:
//  - DiEncode2 at level L opens what was enciphered with the same key at a
//    level <= L, and what was enciphered at level 0 at any level; it refuses
//    anything else. A wrong key or any change to the file is refused too, so
//    true always means the exact plaintext.
//  - Every encipherment derives its key from a salt of its own: enciphering the
//    same bytes twice gives different files, and no two files share a key.
//  - It seals in version 2, keyed by the key text (the user file), and opens
//    versions 1 and 2, the only ones the user file was ever sealed in. A file
//    of version 3 (the stream's, under level keys) is refused on loading as
//    Fault::UnsupportedVersion, before anything is derived.
//  - Mode 31 is the only mode; with any other value every operation fails.
//  - Plaintext and keys the engine held are wiped before their memory goes.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "AtomicFile.h"
#include "FileFormat.h"
#include "FixedText.h"

// Sizes are 64-bit throughout; a narrower size_t could not hold a file's length.
static_assert(sizeof(std::size_t) >= sizeof(std::uint64_t), "the engine needs a 64-bit address space");

class TEncode {
public:
    TEncode();
    ~TEncode();
    TEncode(const TEncode&) = delete;
    TEncode& operator=(const TEncode&) = delete;

private:
    struct State;
    std::unique_ptr<State> d_;

public:
    char* Data = nullptr;      // the plaintext after DiEncode2; owned by the engine
    std::int32_t Mode = 0;     // must be 31
    std::int64_t Size = 0;     // bytes at Data
    std::int64_t Level = 0;    // permission level of the operation
    char Key[kKeyBytes] = {};  // NUL-terminated text of at most 39 characters

    // True when Mode, Key and the tuning allow enciphering. Prepares nothing:
    // each RunEnCodeTo derives its own key.
    bool SetCheckTop();

    // Room inside the engine for `length` bytes of plaintext, valid until the
    // next operation; null when it cannot be had. Reading the data into it and
    // passing it to RunEnCodeTo with the same length enciphers in place, so
    // enciphering needs one file's size of memory instead of two.
    char* PlainBuffer(std::int64_t length);

    // Enciphers `length` bytes at `data` at Level under Key, with a fresh salt,
    // into the engine; the caller keeps `data`. The key derivation costs what
    // the tuning says, or `cost` where given.
    bool RunEnCodeTo(const char* data, std::int64_t length);
    bool RunEnCodeTo(const char* data, std::int64_t length, const xiuling::KdfCost& cost);

    // Writes what RunEnCodeTo produced to `path` through the program's one
    // writer (AtomicFile.h), and lets it go. A new file is created as
    // open(path, O_CREAT, createMode) would create it.
    bool SaveToFile(const char* path);
    bool SaveToFile(const char* path, unsigned createMode);
    // The same, with the writer's options: `Existing::Keep` fails with EEXIST
    // where the file is there, or appears before the new one takes its name.
    bool SaveToFile(const char* path, const xiuling::AtomicFile::Options& options);

    // Reads the enciphered file `path` into the engine, once its header and
    // its exact size are checked; nothing is derived or deciphered yet. It
    // reads from the file, whatever its name says: the name is the one the
    // program has always called it by.
    bool LoadToFile(const char* path);
    // The same from a file just opened for reading (the caller may check it
    // first); the descriptor stays the caller's.
    bool LoadFromDescriptor(int fd);
    // The level recorded in the header of what LoadToFile read (0 when it holds none).
    std::int64_t LoadedLevel() const;

    // Deciphers, in place, what LoadToFile read; on true Data and Size hold the
    // plaintext. On false nothing of it is kept.
    bool DiEncode2();

    xiuling::Fault LastFault() const;
    int LastErrno() const;

    // Wipes and lets go of everything the engine holds. Data and Size are then empty.
    void Clear();

    // How RunEnCodeTo seals: the chunk size and the key derivation's cost
    // (its threads are not used: the chunks are done one after the other).
    void SetTuning(const xiuling::Tuning& tuning);
};
