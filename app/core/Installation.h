#pragma once
// An installation: the folder holding the program, its settings file and the
// user file. The settings file holds DefaultBaseKey, the key of the user file
// and the base key a fresh installation starts with, so it is a secret and is
// kept readable by its owner alone.
//
// Both files decide the key every file is sealed under, so they, and the
// folder holding them, are used only when they belong to the caller (or to
// root) and nobody else may write them.

#include <QByteArray>
#include <QString>

#include <optional>

#include "UniqueFd.h"

struct UserFileRead;

struct Installation {
    QString folder;
    QByteArray defaultBaseKey;  // printable ASCII, 1 to 39 characters
    QString adminPassword;      // the first password of "Admin", shown by the help text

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

    // The folder of the installation in use, prepared if it is new:
    //  - the folder named by XIULING_HOME, when it is set;
    //  - else the program's own folder, when its settings are there (portable);
    //  - else the user's data folder, $XDG_DATA_HOME/xiuling (~/.local/share/xiuling).
    // A folder other than the program's is created readable by its owner alone.
    // A folder holding neither settings nor a user file is prepared (see
    // Prepare); `prepared` then says so, for the caller to tell the user.
    static std::optional<QString> FindOrPrepare(QString* error, bool* prepared = nullptr);

    // Prepares an installation in `folder` for the setup tool: settings with a
    // fresh random DefaultBaseKey and a first password of Admin (three random
    // digits), and User.db with Admin at level 3. Nothing that exists is
    // replaced: settings without a user file get one made for them. Both files
    // are created readable by their owner alone.
    //
    // However many programs prepare one folder at once, one of them makes the
    // pair and the others use it; a preparation killed at any moment leaves
    // both files or neither (the next one finishes or starts over).
    static std::optional<Installation> Prepare(const QString& folder, QString* error);

    // Reads the settings of the installation in `folder`, once the folder and
    // the file are found to be the caller's. The file is opened once, without
    // blocking, and read only if it is a regular file of at most
    // kSettingsMaxBytes. When anything is wrong, `error` says what, naming the
    // file or folder.
    static std::optional<Installation> Load(const QString& folder, QString* error);
    static bool ValidBaseKey(const QByteArray& key);
    // Writes the settings file, readable and writable by its owner alone.
    bool SaveSettings() const;
    // What is wrong with the user file, naming it, after a reading that failed;
    // where the settings' key does not open it, the settings are named too.
    QString UserFileProblem(const UserFileRead& read) const;
    // Tells that this folder was just prepared, and where Admin's first password is.
    QString PreparedNotice() const;
};

// A lock on an installation folder, held while a window runs on it, so that
// two windows never keep two copies of the accounts. The folder itself is
// locked: no lock file is left behind, and a read-only installation can be
// locked too. The kernel lets go of it when its holder ends, however it ends.
class InstallationLock {
public:
    // 0 when taken; EWOULDBLOCK when another holds it; another errno when the folder cannot be opened.
    int Acquire(const QString& folder);

private:
    xiuling::UniqueFd fd_;
};
