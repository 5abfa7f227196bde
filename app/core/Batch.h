#pragma once
// Many files in one command (Commands.h), for xiuling-cli (-t, verify) and for
// the window (files named to it, or dropped on it):
//   Encrypt    each file F becomes 目标文件夹/F.xiuling
//   Decrypt    each X.xiuling becomes 目标文件夹/X
//   none       each file by its first bytes: a sealed one is opened, any other sealed
//   Verify     each file is checked, nothing is written
//   Upgrade    each file of an older version is sealed again where it is, in the
//              newest (ResealStream); one in the newest already is skipped
//   Rekey      each file the old base key's keys open is sealed again where it
//              is, under the session's; one these open already is skipped
// With `recursive` a source folder D becomes 目标文件夹/D, its tree mirrored
// however deep; new folders are made readable by their owner alone (Upgrade
// and Rekey walk the folders and work on their files where they are). Inside
// folders, symbolic links, devices, FIFOs and sockets are neither followed nor
// read: each is told as skipped.
//
// The files are found first (the plan), and the target and the sources are
// walked by folder handles, one name at a time: nothing is written through a
// link in the target, and a folder swapped for a link or moved once planned is
// neither written into nor read from. A file that exists in the target is kept
// (told as skipped) unless `force`; a file the command reads is never
// replaced, even with `force`. A source named twice is done once.
//
// Each file is its own all-or-nothing job through the one writer: a failure is
// told (file and reason) and the others go on. Files run on every core at
// once, so the key derivations of different files overlap.

#include <QString>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Commands.h"
#include "SessionKeys.h"
#include "TEncode.h"

struct BatchOptions {
    // None: each file encrypted or decrypted by its first bytes (the window's files handed over).
    std::optional<CommandId> command = CommandId::Encrypt;
    bool recursive = false;
    bool force = false;
    std::string target;      // the folder the files go to (must exist); none for Verify, Upgrade and Rekey
    bool offerForce = true;  // a file kept because it exists says that -f would replace it
    // A file opened whose name lacks the suffix becomes NAME（解密）, as the window
    // names one such file; else it is refused, its plaintext's name unknown.
    bool nameUnsuffixed = false;
    // Rekey: the keys of the base key the files were sealed under, which Run's keys replace.
    std::shared_ptr<const xiuling::SessionKeys> oldKeys;
};

// What a sealed file's name ends in, and what marks a plaintext whose name could not lose it.
inline constexpr char kSealedSuffix[] = ".xiuling";
inline constexpr char kOpenedMark[] = "（解密）";

// What a batch tells as it goes: lines for a person and the progress of the
// whole. Called one at a time, from whichever thread does the work.
class BatchListener {
public:
    virtual ~BatchListener() = default;
    virtual void Succeeded(const QString& line) = 0;  // "加密成功：F"
    virtual void Failed(const QString& line) = 0;     // "加密失败：F：原因", or what is wrong with the target
    virtual void Skipped(const QString& line) = 0;    // "跳过：F：原因"
    // Bytes and files done of all, a few times a second and whenever a file is done.
    virtual void Progress(std::uint64_t doneBytes, std::uint64_t totalBytes, std::size_t doneFiles, std::size_t files) {
        (void)doneBytes, (void)totalBytes, (void)doneFiles, (void)files;
    }
};

struct BatchCounts {
    int done = 0, failed = 0, skipped = 0;
    bool cancelled = false;  // the cancel stopped something: a file, or the plan
};

class Batch {
public:
    Batch(const BatchOptions& options, BatchListener& listener);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // Finds the files of `sources`, telling what is refused or skipped; false
    // when the target folder cannot take any file (told). Once `cancel` (may
    // be null) is set, it looks no further.
    bool Plan(const std::vector<std::string>& sources, const std::atomic<bool>* cancel = nullptr);
    std::uint64_t Bytes() const;

    // Works on every file planned, under the session's `keys`, with `tuning`;
    // at most `workers` files at once (0: one per core). Once
    // `cancel` (may be null) is set, no file is begun, those under way stop
    // with their destinations as they were, nothing more is told. However it
    // ends, the folders the plan made for files that none of them reached
    // (every one failed, or was not begun) are removed again.
    BatchCounts Run(const xiuling::SessionKeys& keys, const xiuling::Tuning& tuning, unsigned workers = 0,
                    const std::atomic<bool>* cancel = nullptr);

private:
    void RemoveEmptyMadeFolders();

    BatchOptions options_;
    BatchListener& listener_;
    std::unique_ptr<struct Planner> planner_;
};

// Whether the file `path` begins as a sealed file does (its first eight bytes).
bool LooksSealed(const char* path);
