/*
 * Runs one callable on several threads at once and works out how many a job deserves. Every thread
 * calls the same `work` once, so `work` must share out the job itself. The caller joins in or,
 * given a report, waits and reports at intervals, and returns only once all helpers are joined.
 */
#include "Threads.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Temporaries.h"

namespace xiuling::sealing {

namespace {

// Below this many bytes a second thread costs more than it saves.
constexpr std::uint64_t kParallelThreshold = std::uint64_t{8} << 20;
constexpr unsigned kMaxThreads = 16;

}  // namespace

void SpreadOverThreads(unsigned threads, const std::function<void()>& work, const std::function<void()>& report,
                       std::chrono::milliseconds every) {
    std::mutex mutex;
    std::condition_variable done;
    unsigned finished = 0;
    const auto run = [&] {
        work();
        std::lock_guard lock(mutex);
        ++finished;
        done.notify_all();
    };
    std::vector<std::thread> helpers;
    const unsigned wanted = std::max(threads, 1u) - (report ? 0 : 1);  // without a report, this thread works too
    for (unsigned t = 0; t < wanted; ++t) {
        std::thread helper = xiuling::StartThread(run);
        if (!helper.joinable()) break;  // fewer threads than wished
        helpers.push_back(std::move(helper));
    }
    // If no helper could start, the work still gets done here, and the wait below ends without a
    // report.
    const bool here = !report || helpers.empty();
    if (here) run();
    if (report) {
        std::unique_lock lock(mutex);
        // `report` runs with the mutex held, so a thread finishing meanwhile waits for it.
        const auto all = static_cast<unsigned>(helpers.size()) + (here ? 1 : 0);
        while (!done.wait_for(lock, every, [&] { return finished == all; })) report();
    }
    for (auto& helper : helpers) helper.join();
}

unsigned ThreadsFor(unsigned wanted, std::uint64_t count, std::uint64_t length) {
    if (length < kParallelThreshold) return 1;
    const unsigned threads = wanted != 0 ? wanted : std::max(1u, std::thread::hardware_concurrency());
    // Wanting 20 for 100 pieces gives 16, for 5 pieces 5; a count of 0 gives 0, which
    // SpreadOverThreads raises to 1.
    return static_cast<unsigned>(std::min<std::uint64_t>({threads, kMaxThreads, count}));
}

}  // namespace xiuling::sealing
