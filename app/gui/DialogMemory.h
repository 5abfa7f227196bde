#pragma once
// Where the file dialogs were last: the folder of the last file chosen in
// them, kept between runs in the user's state folder ($XDG_STATE_HOME/xiuling,
// by default ~/.local/state/xiuling), never in an installation's settings. A
// hint only: anything wrong with it is as if nothing were kept.

#include <QString>

#include <optional>

namespace DialogMemory {

// The folder last remembered, where it still is one.
std::optional<QString> LastFolder();
// Remembers the folder of `file` (best effort: nothing is said when it cannot be kept).
void RememberFolderOf(const QString& file);

}  // namespace DialogMemory
