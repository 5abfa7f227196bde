#pragma once
#include <QString>

// Starts the program from the installation in `folder`: reads the settings,
// locks the installation, builds the main window and runs the event loop until
// it is closed. Settings that are missing or invalid, a user file that cannot
// be read under them, or another window on the same installation are reported
// in the error box and nothing is written; the result is then 1, otherwise 0.
int RunProgram(const QString& folder);

// Loads the toolkit's own Chinese texts (the buttons of boxes and dialogs).
void LoadToolkitTranslations();
