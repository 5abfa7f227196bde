#pragma once
// An installation: the folder holding the program, its settings file and the
// user file. The settings file holds DefaultBaseKey, the key of the user file
// and the base key a fresh installation starts with, so it is a secret and is
// kept readable by its owner alone.

#include <QByteArray>
#include <QString>

#include <optional>

struct UserFileRead;

struct Installation {
    QString folder;
    QByteArray defaultBaseKey;  // printable ASCII, 1 to 39 characters
    QString adminPassword;      // the first password of "Admin", shown by the help text

    static constexpr const char* kSettingsName = "xiuling.ini";
    static constexpr const char* kUserFileName = "User.db";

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
    // A folder other than the program's is created readable by its owner alone,
    // and prepared (see Prepare) when it holds neither settings nor a user file.
    static std::optional<QString> Locate(QString* error);

    // Prepares an installation in `folder`: settings with a fresh random
    // DefaultBaseKey and a first password of Admin (three random digits), and
    // User.db with Admin at level 3. Nothing that exists is replaced; a user
    // file that exists must open under the settings. Both files are created
    // readable by their owner alone.
    static std::optional<Installation> Prepare(const QString& folder, QString* error);

    // Reads the settings of the installation in `folder`. When they are
    // missing, unreadable or invalid, `error` says so, naming the file.
    static std::optional<Installation> Load(const QString& folder, QString* error);
    static bool ValidBaseKey(const QByteArray& key);
    // Writes the settings file, readable and writable by its owner alone.
    bool SaveSettings() const;
    // What is wrong with the user file, naming it, after a reading that failed.
    QString UserFileProblem(const UserFileRead& read) const;
};
