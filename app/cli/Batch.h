#pragma once
// Many files in one command:
//   encrypt [-r] -t 目标文件夹 源…   each file F becomes 目标文件夹/F.xiuling
//   decrypt [-r] -t 目标文件夹 源…   each X.xiuling becomes 目标文件夹/X
//   verify 文件…                      each file is checked, nothing is written
// With -r a source folder D becomes 目标文件夹/D, its tree mirrored; new
// folders are made readable by their owner alone. Inside folders, symbolic
// links, devices, FIFOs and sockets are neither followed nor read: each is
// named as skipped.
//
// Each file is its own all-or-nothing job through the one writer: a failure is
// told (file and reason) and the others go on. Files run on every core at once,
// so the key derivations of different files overlap. A signal ends the command
// at once: the files finished are kept, the one in flight is left as it was.

#include "Arguments.h"
#include "UserStore.h"

// Runs the command of `args` over its files at the level in force in `store`; the exit status.
int RunBatch(const Arguments& args, TUserStore& store);
