#pragma once
// A sealed file opened to be edited in another program, for the window and
// the command line alike: its plaintext in a folder of its own under
// $XDG_RUNTIME_DIR/xiuling/ (a memory file system on a systemd desktop),
// sealed again over the sealed file at every save, at the file's own level,
// and wiped and removed when the edit is finished. An edit a killed program
// left behind is found at the next start (FindLeftEdits), to be sealed back
// or discarded.
//
// The edit's folder (0700) holds the plaintext under the sealed file's own
// name without ".xiuling" (0600), whatever the editing program adds beside it
// (backups, lock files), and a small record of the edit (".xiuling-edit"):
// which sealed file, as found when it was opened or last sealed, at which
// level, and which process holds the edit. It holds no key and no plaintext.
// The holding process also keeps a lock on the folder while the edit lives.
//
// An Edit is used by one thread at a time (Seal on a worker is fine; no Qt
// object with thread affinity is made).

#include <QByteArray>
#include <QString>

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "FileCommands.h"
#include "SessionKeys.h"

namespace editing {

// Where edits are made, and what is to be said before any plaintext is written there.
struct EditPlace {
    QByteArray root;               // $XDG_RUNTIME_DIR/xiuling, or a folder of this user's where there is none
    bool onMemory = false;         // on a memory file system (tmpfs, ramfs): nothing reaches a disk but swap
    bool swapUnencrypted = false;  // some swap is on and not encrypted: the content may reach it
    // What the person is to be told before writing there, a sentence a line:
    // empty where on memory and no swap is unencrypted. The window asks with
    // it; the command line asks on its terminal and refuses without one.
    QString warning;
};
// Finds (and makes, owner-only) the folder edits are made in. Nothing where
// no such folder can be had, `why` saying why.
std::optional<EditPlace> FindEditPlace(QString* why);
// The sentences of EditPlace::warning, for whoever builds a place of its own.
QString EditPlaceNotInMemoryText(const QByteArray& root);
QString SwapUnencryptedText();
// What the person is told of a conflict: `sealedFile` was changed by someone
// else, and the content went to `written` beside it.
QString ConflictText(const QByteArray& sealedFile, const QByteArray& written);

// The sealed file an edit came from, as it was when last read or sealed:
// a change by anyone else since is a conflict.
struct SealedIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    bool operator==(const SealedIdentity&) const = default;
};

// How a seal of an edit's content went.
struct SealOutcome {
    enum class Kind {
        Unchanged,  // the content is what was last sealed: nothing written
        Sealed,     // sealed over the sealed file (or over the conflict's file, once there is one)
        Conflict,   // the sealed file was changed by someone else: sealed beside it, as `written`
        Failed,     // nothing written; `why` says why
    };
    Kind kind = Kind::Unchanged;
    QByteArray written;  // the file written (the sealed file, or the conflict's)
    FileCommandFailure why;
};

// One open edit. Made by Begin or taken over by FindLeftEdits; its folder is
// gone once Finish succeeds.
class Edit {
public:
    // Opens `sealedFile` under `keys` into a new folder under `place`, at the
    // level rule of 文件解密 (a file above the level in force is refused as it
    // is there). Nothing, with nothing left in `place`, where it fails. The
    // edit keeps keys of the file's own level only.
    static std::unique_ptr<Edit> Begin(const EditPlace& place, std::shared_ptr<const xiuling::SessionKeys> keys,
                                       const QByteArray& sealedFile, FileCommandFailure* why);
    ~Edit();  // leaves the folder as it is (unlocked): an edit is ended by Finish alone
    Edit(const Edit&) = delete;
    Edit& operator=(const Edit&) = delete;

    // The file sealed to: the sealed file opened, or the conflict's file once there was a conflict.
    const QByteArray& SealedFile() const { return sealedFile_; }
    const QByteArray& Folder() const { return folder_; }
    const QByteArray& PlainFile() const { return plainFile_; }  // in Folder(), to be handed to the editing program
    int Level() const { return level_; }                        // the level the file is sealed at, and sealed again at
    // False for a folder FindLeftEdits found without a readable record: it
    // can only be discarded (Finish(true)); SealedFile() is empty.
    bool HasRecord() const { return hasRecord_; }

    // Whether Seal can work: keys of Level() are held. Where not, Seal fails
    // with "请先以能打开它的用户登陆" and UseKeys may hand better ones.
    bool CanSeal() const { return keys_ != nullptr; }
    // Keys of a session (after a login) to seal with: keys of Level() are
    // taken from them where they hold them; false where they do not.
    bool UseKeys(const std::shared_ptr<const xiuling::SessionKeys>& keys);
    // Seals at `level` from now on, where it is not lower than the file's own
    // and `keys` hold it: the person asked for a higher level.
    bool RaiseLevel(int level, const std::shared_ptr<const xiuling::SessionKeys>& keys);

    // Seals the content in PlainFile() back, where it changed since it was
    // opened or last sealed, over the sealed file through the one writer at
    // Level(); where the sealed file changed since (SealedIdentity), beside
    // it as "名（冲突）.xiuling" (the next free name), which then becomes the
    // file this edit seals to. A plaintext that is gone (the program is
    // between removing and renaming) is Unchanged.
    SealOutcome Seal();

    // The processes other than this one that have a file of the edit's folder
    // open, the folder as their working folder, or a name in it among their
    // arguments: an editing program still running. Their names (/proc/PID/comm).
    std::vector<QString> ProgramsUsingIt() const;

    // A last Seal(), then every file in the folder overwritten and removed and
    // the folder too. Where the seal fails, nothing is removed and the outcome
    // says why; `discard` skips the seal. Once it succeeds the edit is over.
    SealOutcome Finish(bool discard = false);

    // When the content was last sealed (ms since the epoch), 0 for never.
    std::int64_t LastSealedMs() const { return lastSealedMs_; }

private:
    Edit() = default;
    friend std::vector<std::unique_ptr<Edit>> FindLeftEdits(const EditPlace&,
                                                            const std::shared_ptr<const xiuling::SessionKeys>&);
    bool SaveRecord(FileCommandFailure* why);

    std::shared_ptr<const xiuling::SessionKeys> keys_;  // of level_ only; null where none are held
    QByteArray sealedFile_, folder_, plainFile_;
    int level_ = 0;
    bool onMemory_ = false;  // its files need no flush when they are overwritten
    int lockFd_ = -1;        // the folder, locked while this process holds the edit
    bool hasRecord_ = true;
    bool finished_ = false;
    SealedIdentity identity_;
    QByteArray lastSealedDigest_;  // SHA-256 of the content last sealed (or opened), in memory only
    std::int64_t lastSealedMs_ = 0;
};

// The edits under `place` that no running process holds (left by a killed or
// crashed program), this user's own folders only: taken over by this process,
// each to be sealed back (Finish) or discarded (Finish(true)). Folders of
// other users, and anything under the root that is no edit's folder, are
// never touched.
std::vector<std::unique_ptr<Edit>> FindLeftEdits(const EditPlace& place,
                                                 const std::shared_ptr<const xiuling::SessionKeys>& keys);

}  // namespace editing
