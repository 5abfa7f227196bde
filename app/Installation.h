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

    // Reads the settings of the installation in `folder`. When they are
    // missing, unreadable or invalid, `error` says so, naming the file.
    static std::optional<Installation> Load(const QString& folder, QString* error);
    static bool ValidBaseKey(const QByteArray& key);
    // Writes the settings file, readable and writable by its owner alone.
    bool SaveSettings() const;
    // What is wrong with the user file, naming it, after a reading that failed.
    QString UserFileProblem(const UserFileRead& read) const;
};
