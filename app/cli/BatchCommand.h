#pragma once
// Many files in one command, on the terminal (the commands, their forms and
// usage lines: app/core/Commands.h; the work itself: app/core/Batch.h).
// Successes go to standard output, failures and skips to standard error, one
// progress line for the whole command on a terminal; the command ends with a
// count. A signal ends it at once: the files finished are kept, those in
// flight are left as they were.

#include "Arguments.h"
#include "UserStore.h"

// Runs the command of `args` over its files at the level in force in `store`; the exit status.
int RunBatchCommand(const Arguments& args, TUserStore& store);
