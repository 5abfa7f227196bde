#pragma once
// Work spread over threads, for both engines. Internal to engine/.

#include <chrono>
#include <cstdint>
#include <functional>

namespace xiuling::sealing {

// How many threads to spread `count` chunks of `length` bytes over: `wanted`
// (0: one per core), never more than there are chunks, one for small files.
unsigned ThreadsFor(unsigned wanted, std::uint64_t count, std::uint64_t length);

// Runs `work` on `threads` threads at once (each takes the next piece of a
// shared job until none is left) and returns when all are done. Without
// `report` the calling thread is one of them; with it, the calling thread
// calls `report` every `every` instead. Where no thread can be had, the
// calling thread does the work alone.
void SpreadOverThreads(unsigned threads, const std::function<void()>& work, const std::function<void()>& report = {},
                       std::chrono::milliseconds every = std::chrono::milliseconds(250));

}  // namespace xiuling::sealing
