#pragma once
// For the tests of Editing.h alone: a call at each step of an edit where a
// kill would leave something behind, so that a test can kill a child there.

namespace editing::testing {

// "folder" (made, no record yet), "plain" (the plaintext written), "sealing"
// (about to seal), "sealed" (sealed, the record not yet told). Null: nothing.
inline void (*stepHook)(const char* step) = nullptr;

inline void Step(const char* step) {
    if (stepHook != nullptr) stepHook(step);
}

// Whether some swap in `swapsPath` (as /proc/swaps) lies on no encrypted
// device, as the block devices' folders under `sysDevBlock` (as /sys/dev/block) say.
bool SomeSwapUnencrypted(const char* swapsPath, const char* sysDevBlock);

}  // namespace editing::testing
