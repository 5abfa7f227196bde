#pragma once
#include <QString>
#include <QStringList>

#include <optional>

#include "HandOver.h"

// What `xiuling` is started with: the files named, and what they are for.
struct StartRequest {
    QStringList files;
    HandedAction action = HandedAction::ByContent;
};

// Reads the arguments after the program's name: --encrypt or --decrypt (a
// command chosen in a file manager's menu), then the files, each made absolute
// (a running window has its own folder). Options come first; "--" ends them,
// and so does the first file; every other argument is a file, whatever it
// starts with. Nothing for an option it does not know, and `error` says so.
std::optional<StartRequest> ParseStartArguments(const QStringList& arguments, QString* error);

// Starts the program from the installation in `folder`: reads the settings,
// locks the installation, builds the main window and runs the event loop until
// it is closed; `files` (named on the command line) go to the window once it is
// shown, for `action`. Where another window already runs on the installation,
// the files and the action go to that one instead, and it comes to the front
// (with no files too): the result is then 0, or 1 when it could not be reached,
// which the error box says, naming the files that were not opened. Settings
// that are missing or invalid, or a user file that cannot be read under them,
// are reported in the error box and nothing is written; the result is then 1,
// otherwise 0.
int RunProgram(const QString& folder, const QStringList& files = {}, HandedAction action = HandedAction::ByContent);

// Loads the toolkit's own Chinese texts (the buttons of boxes and dialogs).
void LoadToolkitTranslations();
