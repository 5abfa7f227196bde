#pragma once
// The settings file's text: the INI form of QSettings, of which the program
// reads DefaultBaseKey, K0Check and KeyShown (and, in an older installation,
// AdminPassword, to take it out) and writes the first three.

#include <QByteArray>
#include <QString>

#include <optional>

struct Installation;

inline constexpr char kKeyEntry[] = "DefaultBaseKey";
inline constexpr char kPasswordEntry[] = "AdminPassword";
inline constexpr char kCheckEntry[] = "K0Check";
inline constexpr char kShownEntry[] = "KeyShown";

// The texts of the keys of the general section (before any section, or under
// [General]); a key given twice keeps its last value.
struct SettingsText {
    std::optional<QByteArray> key, password, check, shown;
};
SettingsText ParseSettings(QByteArray text);

// The settings of `inst` as the file holds them, quoted so that they read back exactly.
QByteArray SettingsFileText(const Installation& inst);
// Writes them to `path` through the program's one writer, readable by its
// owner alone from the start: 0 or the errno.
int WriteSettings(const Installation& inst, const QString& path);
