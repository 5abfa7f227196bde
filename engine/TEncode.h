#pragma once
// The cipher engine. The program sets the public fields and calls the
// operations in these orders:
//   encipher: Level, Mode, Key; SetCheckTop(); RunEnCodeTo(); SaveToFile()
//   decipher: Level, Key, Mode; LoadToFile(); DiEncode2(); read Data, Size
// Every operation answers true or false and never throws.
//
// What a caller may rely on:
//  - DiEncode2 at level L opens what was enciphered with the same key at a
//    level <= L and refuses anything higher; a wrong key or any change to the
//    file is refused too, so a true result always means the exact plaintext.
//  - Enciphering the same bytes twice gives different files (fresh salt).
//  - Mode 31 is the only mode; with any other value every operation fails.
// The file layout is described in FileFormat.h.

#include <cstdint>
#include <memory>

class TEncode {
public:
    // Costs and sizes of new files. Reading takes whatever a file's header says,
    // within the bounds of FileFormat.h. Tests lower the scrypt cost to stay fast.
    struct Tuning {
        unsigned kdfLogN = 15;  // scrypt N = 2^15, r = 8, p = 1: about 0.2 s and 32 MiB
        std::uint32_t kdfR = 8;
        std::uint32_t kdfP = 1;
        unsigned chunkShift = 20;  // 1 MiB chunks
        unsigned threads = 0;      // 0: one per core
    };

    TEncode();
    ~TEncode();
    TEncode(const TEncode&) = delete;
    TEncode& operator=(const TEncode&) = delete;

private:
    struct State;
    std::unique_ptr<State> d_;

public:
    char* Data = nullptr;     // the plaintext after DiEncode2; owned by the engine
    std::int32_t Mode = 0;    // must be 31
    std::int64_t Size = 0;    // bytes at Data
    std::int64_t Level = 0;   // permission level of the operation
    char Key[40] = {};        // NUL-terminated text of at most 39 characters

    // Checks that Mode and Key are usable for enciphering.
    bool SetCheckTop();
    // Enciphers `length` bytes at `data` into the engine; the caller keeps `data`.
    bool RunEnCodeTo(const char* data, std::int64_t length);
    // Room inside the engine for `length` bytes of plaintext, valid until the
    // next operation; null when the memory cannot be had. Reading the data into
    // it and passing it to RunEnCodeTo with the same length enciphers in place,
    // so enciphering needs one file's size of memory instead of two.
    char* PlainBuffer(std::int64_t length);
    // Writes what RunEnCodeTo produced to `path`, atomically, and lets it go.
    bool SaveToFile(const char* path);
    // Reads an enciphered file into the engine after checking its header and size.
    bool LoadToFile(const char* path);
    // Deciphers, in place, what LoadToFile read; on true Data and Size hold the plaintext.
    bool DiEncode2();

    // Why the last operation answered false; None after one that answered true.
    enum class Fault {
        None,
        Unusable,      // Mode, Key, arguments or the order of calls
        NoMemory,      // the buffer or the key derivation's memory could not be had
        System,        // a system call failed; LastErrno() says which way
        NotAFile,      // the file to read is no regular file
        NotSealed,     // not a file this engine wrote, or its header was altered
        Incomplete,    // empty, cut short or extended
        LevelTooHigh,  // enciphered at a level above Level
        KeyOrContent,  // a different key, or an altered byte
    };
    Fault LastFault() const;
    int LastErrno() const;

    // Wipes and lets go of everything the engine holds: plaintext, ciphertext
    // and a key being prepared. Data and Size are then empty.
    void Clear();

    void SetTuning(const Tuning& tuning);
    const Tuning& GetTuning() const;
    // What every engine constructed from now on starts with (tests make it cheap).
    static Tuning& DefaultTuning();
};
