#pragma once
// An installation: the folder holding the program, its settings file and the
// user file. The settings file holds DefaultBaseKey, the key of the user
// file's outer seal, and is kept readable by its owner alone; the keys of the
// levels inside the user file are reached only through the accounts'
// passwords. An installation without a user file has no account yet: its
// first one, Admin, is made with a password a person chooses.
//
// Both files decide the key every file is sealed under, so they, and the
// folder holding them, are used only when they belong to the caller (or to
// root) and nobody else may write them.

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>

#include "UniqueFd.h"

struct UserFileRead;

struct Installation {
    QString folder;
    QByteArray defaultBaseKey;  // printable ASCII, 1 to 39 characters
    // The settings still hold the AdminPassword of an older installation, in
    // the clear: the upgrade takes it out (UpgradeIfOlder).
    bool oldAdminPassword = false;
    // The check value of the user file's K0 (K0CheckOf, in hexadecimal) once
    // the installation has had accounts; empty before, or where the settings
    // hold none valid. It tells a lost user file from an installation's first use.
    QByteArray k0Check;
    // The check value of the K0 whose recovery key was last shown and kept;
    // another than k0Check (an installation made before recovery keys) has
    // the key shown once more, at a system user's next login.
    QByteArray keyShown;

    static constexpr const char* kSettingsName = "xiuling.ini";
    static constexpr const char* kUserFileName = "User.db";
    // A settings file is a few lines; anything larger is not one.
    static constexpr qsizetype kSettingsMaxBytes = 4096;

    QString SettingsPath() const;
    QString UserFilePath() const;

    // The folder as text when its name, as bytes, reads back to the same bytes
    // (UTF-8); otherwise nothing, and `error` says so.
    static std::optional<QString> FolderName(const QByteArray& bytes, QString* error);
    // The folder of the running program, as the system names it; nothing when
    // that name cannot be held as text. Never another folder in its place.
    static std::optional<QString> ProgramFolder(QString* error);
    // Creates `folder`, with whatever parents it lacks, readable by its owner
    // alone where it is new, as keys live in it; an existing folder is the
    // user's to arrange. 0 or the errno.
    static int MakeFolder(const QString& folder);

    // The folder of the installation in use, prepared if it is new:
    //  - the folder named by XIULING_HOME, when it is set;
    //  - else the program's own folder, when its settings are there (portable);
    //  - else the user's data folder, $XDG_DATA_HOME/xiuling (~/.local/share/xiuling).
    // A folder other than the program's is created readable by its owner alone.
    // A folder without settings is prepared (see Prepare); `prepared` then says
    // so, for the caller to tell the user.
    static std::optional<QString> FindOrPrepare(QString* error, bool* prepared = nullptr);

    // Prepares an installation in `folder`: settings with a fresh random
    // DefaultBaseKey, readable by their owner alone, and no account yet.
    // Nothing that exists is replaced. However many programs prepare one
    // folder at once, one of them writes the settings and the others use them.
    static std::optional<Installation> Prepare(const QString& folder, QString* error);

    // Upgrades an installation of an older kind, once, under the folder's
    // lock: a user file with the base key and the passwords inside in the
    // clear becomes one of version 3 (each account's key wrapped under its own
    // password), and settings that hold AdminPassword lose it; where the base
    // key was DefaultBaseKey itself (which anyone reading the settings knows),
    // the base key stays, so that its files keep opening, and DefaultBaseKey
    // gets a new random text. The two files are staged and then moved into
    // place, so a kill at any moment leaves the old pair or the new one (the
    // next start finishes a staged pair). What was done, for the person to be
    // told once, or nothing where nothing needed doing; `error` says why it
    // could not be done.
    static std::optional<QString> UpgradeIfOlder(const QString& folder, QString* error);

    // Reads the settings of the installation in `folder`, once the folder and
    // the file are found to be the caller's. The file is opened once, without
    // blocking, and read only if it is a regular file of at most
    // kSettingsMaxBytes. When anything is wrong, `error` says what, naming the
    // file or folder.
    static std::optional<Installation> Load(const QString& folder, QString* error);
    static bool ValidBaseKey(const QByteArray& key);
    // The text the settings keep for a check value.
    static QByteArray CheckText(const std::uint8_t* check);
    // Whether `baseKey` leads to the K0 whose check value the settings keep
    // (one derivation); false where they keep none.
    bool CheckedBy(const char* baseKey) const;
    // Writes the settings file, readable and writable by its owner alone.
    bool SaveSettings() const;
    // What is wrong with the user file, naming it, after a reading that failed;
    // where the settings' key does not open it, the settings are named too.
    QString UserFileProblem(const UserFileRead& read) const;
    // A user file lost by an installation that had accounts, naming it, and how it is rebuilt.
    QString LostUserFileText() const;
    // How a damaged user file is rebuilt, for an installation that had accounts; empty otherwise.
    QString RebuildHint() const;
    // Whether the installation has had accounts, so that a missing user file is one lost.
    bool HadAccounts() const { return !k0Check.isEmpty(); }
    // Tells that this folder was just prepared, and how its first account is made.
    QString PreparedNotice() const;
};

// A lock on an installation folder, held while a window runs on it, so that
// two windows never keep two copies of the accounts. The folder itself is
// locked: no lock file is left behind, and a read-only installation can be
// locked too. The kernel lets go of it when its holder ends, however it ends.
class InstallationLock {
public:
    // 0 when taken; EWOULDBLOCK when another holds it (still, after waiting
    // `patience` for it); another errno when the folder cannot be opened.
    int Acquire(const QString& folder, std::chrono::milliseconds patience = {});
    void Release() { fd_ = xiuling::UniqueFd(); }

private:
    xiuling::UniqueFd fd_;
};
