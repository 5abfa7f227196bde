#pragma once
// Many files in one command, on the terminal (the commands: app/core/Commands.h; the work itself: app/core/Batch.h):
//   encrypt [-r] [-f] -t 目标文件夹 源…   each file F becomes 目标文件夹/F.xiuling
//   decrypt [-r] [-f] -t 目标文件夹 源…   each X.xiuling becomes 目标文件夹/X
//   verify 文件…                           each file is checked, nothing is written
//   upgrade [-r] 文件…                     each older file is sealed again where it is, in the newest version
//   rekey [-r] 文件…                       each file of the old base key is sealed again where it is, under the new
// Successes go to standard output, failures and skips to standard error, one
// progress line for the whole command on a terminal; the command ends with a
// count. A signal ends it at once: the files finished are kept, those in
// flight are left as they were.

#include "Arguments.h"
#include "UserStore.h"

// Runs the command of `args` over its files at the level in force in `store`; the exit status.
int RunBatchCommand(const Arguments& args, TUserStore& store);
