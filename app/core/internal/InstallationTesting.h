#pragma once
// For tests only: runs `hook` after each step of preparing an installation
// (1 staged settings written, 2 staged user file written, 3 settings in place,
// 4 user file in place), so a test can kill the preparation at each of them.

void SetPreparationStepHookForTesting(void (*hook)(int step));
