#pragma once
#include <QString>

// Starts the program from the installation in `folder`: reads the settings,
// builds the main window and runs the event loop until it is closed. An
// installation without valid settings is reported in the error box and
// nothing is written; the result is then 1, otherwise 0.
int RunProgram(const QString& folder);

// Loads the toolkit's own Chinese texts (the buttons of boxes and dialogs).
void LoadToolkitTranslations();
