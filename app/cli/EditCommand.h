#pragma once
// xiuling-cli edit 文件: the sealed file opened into a folder of its own on a
// memory file system (Editing.h), $VISUAL or $EDITOR (else editor, else vi)
// run on it, its content sealed back at the file's own level once the editor
// ends, where it changed, and the folder wiped. SIGINT, SIGTERM and SIGHUP
// end the edit: the editor hears of them as the terminal's foreground would,
// and what it saved is sealed back before the command ends.

#include "Arguments.h"
#include "UserStore.h"

// The exit status.
int RunEditCommand(const Arguments& args, TUserStore& store);
