#pragma once
// For tests only: `hook` is asked before each operation of an upgrade that
// writes, renames or removes one of its files, counted from 1 in the order
// they come, and answers 0 to let it go on or an errno for it to fail with (a
// test may also kill the process there).

void SetPreparationHookForTesting(int (*hook)(int call));
