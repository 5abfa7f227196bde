#pragma once
// For tests only: runs `hook` once a batch is planned (its folders made, its
// files found), before any file is worked on; null for none.

void SetPlannedHookForTesting(void (*hook)());
