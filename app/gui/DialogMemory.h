#pragma once
// What the window keeps for the person between runs, in the user's state
// folder ($XDG_STATE_HOME/xiuling, by default ~/.local/state/xiuling), never
// in an installation's settings: where the file dialogs were last, and after
// how long without input a session ends. Hints only: anything wrong with what
// is kept is as if nothing were.

#include <QString>

#include <optional>

namespace DialogMemory {

// The folder last remembered, where it still is one.
std::optional<QString> LastFolder();
// Remembers the folder of `file` (best effort: nothing is said when it cannot be kept).
void RememberFolderOf(const QString& file);

// A session ends after this many minutes without input; 0 keeps it open.
inline constexpr int kDefaultIdleMinutes = 15;
inline constexpr int kMaxIdleMinutes = 24 * 60;
// The minutes the person last set, within 0 to kMaxIdleMinutes; else the default.
int IdleMinutes();
// Keeps `minutes` for the next runs: false where it could not be kept.
bool RememberIdleMinutes(int minutes);

}  // namespace DialogMemory
