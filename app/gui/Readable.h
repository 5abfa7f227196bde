#pragma once
// What keeps the window readable beyond the light look it was drawn in: by a
// screen reader.

// Panels marked in the form with the property accessibleGroup are told to
// screen readers as groups under their accessibleName, not as frames, which
// readers take for windows. Installed once for the program.
void ReadMarkedPanelsAsGroups();
