#pragma once
#include <QString>
#include <QStringList>

// Starts the program from the installation in `folder`: reads the settings,
// locks the installation, builds the main window and runs the event loop until
// it is closed; `files` (named on the command line) go to the window once it is
// shown. Where another window already runs on the installation, `files` go to
// that one instead, and the result is 0. Settings that are missing or invalid,
// a user file that cannot be read under them, or another window on the same
// installation when there are no files for it, are reported in the error box
// and nothing is written; the result is then 1, otherwise 0.
int RunProgram(const QString& folder, const QStringList& files = {});

// Loads the toolkit's own Chinese texts (the buttons of boxes and dialogs).
void LoadToolkitTranslations();
