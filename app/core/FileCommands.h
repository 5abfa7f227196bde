#pragma once
// The work of "文件加密" and "文件解密", shared by the window and the command
// line. File names are bytes, handed to the system as they are.

#include <QByteArray>
#include <QString>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>

#include "SessionKeys.h"
#include "TEncode.h"

// Which file a command failed on and why, for the window and the command line to say.
struct FileCommandFailure {
    QByteArray file;
    QString reason;
    bool atDestination = false;  // the destination was at fault, not the source
    int error = 0;               // the errno where a system call failed, else 0
    xiuling::Fault fault = xiuling::Fault::None;
    bool opening = false;        // the source could not be opened at all
    bool partialOutput = false;  // a stream destination got part of the plaintext first
};

// The two commands, streamed in memory that does not grow with the file (the
// command line and the window alike), under the session's keys: what the
// session may open and seal.
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;
// A file found before it is worked on (many files in one command). Its names are
// relative to folders already open, so that no longer path is resolved while
// it is written; a symbolic link as the destination is refused, not followed;
// the source must still be this very file when it is opened, and is not
// followed either where it was found by walking a folder (a link named on the
// command line is the user's choice). An existing destination is kept (EEXIST)
// unless `replaceExisting`, and even then where `mayReplace` says no.
struct FoundFile {
    dev_t device = 0;
    ino_t inode = 0;
    bool followSourceLink = false;
    int sourceFolder = AT_FDCWD;
    int destinationFolder = AT_FDCWD;
    bool replaceExisting = false;
    std::function<bool(const struct stat& existing)> mayReplace;
};
struct StreamFileOptions {
    xiuling::Tuning tuning;                     // the chunk size new files get, and the threads
    Progress progress;                          // hears of the bytes done a few times a second, on the calling thread
    const std::atomic<bool>* cancel = nullptr;  // set by another thread: the job stops, as Fault::Cancelled
    // The race between stopping the job and putting its file in place, for
    // whoever must know which came first (AtomicFile::StopOrPlace). May be null.
    xiuling::AtomicFile::StopOrPlace* race = nullptr;
    const FoundFile* found = nullptr;
    // A stream (standard input or output) in place of the file named: the name
    // then only says it in messages.
    int fromStream = -1, toStream = -1;
    // The mode a new destination file is created with (the umask applies).
    unsigned createMode = 0666;
};
bool StreamSealFile(const xiuling::SessionKeys& keys, const QByteArray& from, const QByteArray& to,
                    const StreamFileOptions& options, FileCommandFailure* why);
bool StreamOpenSealedFile(const xiuling::SessionKeys& keys, const QByteArray& from, const QByteArray& to,
                          const StreamFileOptions& options, FileCommandFailure* why);
// Whether the session may open the sealed file `from`, from its header
// alone (Stream.h, CheckHeader): for a window to tell at once what is not a
// sealed file, or is sealed above the level in force, before it asks where
// the plaintext goes. No key is derived, nothing written.
bool CheckSealedFile(const xiuling::SessionKeys& keys, const QByteArray& from, FileCommandFailure* why);
// Checks `from` as opening it would, writing nothing. Where the first chunk
// opens and a later one does not, the key was right and the reason names the
// damaged chunk: "第 N 块已损坏（在文件中的偏移为 X 字节）", N counted from 1.
bool StreamVerifyFile(const xiuling::SessionKeys& keys, const QByteArray& from, const StreamFileOptions& options,
                      FileCommandFailure* why);
// Seals the file `file` of an older version (1 or 2) again, in place, in the
// newest, at the level it was sealed at (Stream.h, ResealStream): only a
// session that holds the base key text can. Fault::AlreadyCurrent where it is
// in the newest already; a damaged chunk is named as by StreamVerifyFile. Its
// destination options are its own: the file read is the file replaced.
bool StreamUpgradeFile(const xiuling::SessionKeys& keys, const QByteArray& file, const StreamFileOptions& options,
                       FileCommandFailure* why);
// Seals the file `file`, which `oldKeys` open (those of a base key that was
// replaced since), again in place under the session's `keys`, at the level
// it was sealed at, as StreamUpgradeFile does: a file of version 1 or 2 too.
// Fault::AlreadyCurrent where `keys` open it already; a file that neither
// opens fails, told as a key that does not open it.
bool StreamRekeyFile(const xiuling::SessionKeys& oldKeys, const xiuling::SessionKeys& keys, const QByteArray& file,
                     const StreamFileOptions& options, FileCommandFailure* why);
