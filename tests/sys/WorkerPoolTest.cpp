#include "WorkerPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using xiuling::MostThreads;
using xiuling::PieceWork;
using xiuling::RunPieces;

// Pieces counted by number, with the threads that did them and the most at once.
class Counted final : public PieceWork {
public:
    explicit Counted(std::size_t pieces, std::chrono::microseconds each = {}) : done(pieces), each_(each) {}
    bool Next() override {
        const std::size_t i = next_++;
        if (i >= done.size()) return false;
        const int now = ++on_;
        for (int most = mostAtOnce.load(); now > most && !mostAtOnce.compare_exchange_weak(most, now);) {
        }
        {
            std::lock_guard lock(mutex_);
            threads.insert(std::this_thread::get_id());
        }
        if (each_.count() > 0) std::this_thread::sleep_for(each_);
        ++done[i];
        --on_;
        return true;
    }
    std::vector<std::atomic<int>> done;
    std::atomic<int> mostAtOnce{0};
    std::set<std::thread::id> threads;

private:
    std::chrono::microseconds each_;
    std::atomic<std::size_t> next_{0};
    std::atomic<int> on_{0};
    std::mutex mutex_;
};

// Pieces that each wait until `want` different threads have been on the work
// (or a few seconds went by): whether free threads of the pool join it.
class NeedsCompany final : public PieceWork {
public:
    NeedsCompany(std::size_t pieces, std::size_t want) : pieces_(pieces), want_(want) {}
    bool Next() override {
        if (next_++ >= pieces_) return false;
        std::unique_lock lock(mutex_);
        seen.insert(std::this_thread::get_id());
        joined_.notify_all();
        if (!gaveUp_) gaveUp_ = !joined_.wait_for(lock, 5s, [&] { return seen.size() >= want_; });
        return true;
    }
    std::set<std::thread::id> seen;

private:
    const std::size_t pieces_, want_;
    std::atomic<std::size_t> next_{0};
    std::mutex mutex_;
    std::condition_variable joined_;
    bool gaveUp_ = false;
};

TEST(WorkerPoolTest, EveryPieceIsDoneOnceByNoMoreThreadsThanAllowed) {
    for (const unsigned threads : {1u, 2u, 3u, 0u}) {
        SCOPED_TRACE(threads);
        Counted work(500, 50us);
        RunPieces(work, threads);
        for (const auto& d : work.done) ASSERT_EQ(d.load(), 1);
        const unsigned allowed = threads == 0 ? MostThreads() : threads;
        EXPECT_LE(work.mostAtOnce.load(), static_cast<int>(allowed));
        if (threads == 1) {
            EXPECT_EQ(work.threads, std::set{std::this_thread::get_id()});
        }
    }
}

TEST(WorkerPoolTest, ThreadsThatAreFreeJoinTheLastWorkStillUnderWay) {
    if (MostThreads() < 2) GTEST_SKIP() << "one core: there is no second thread to join";
    // Small pieces first, then one that spreads over threads itself and was begun last: a
    // batch of small files with a large one at its end. Its chunks get every thread.
    class Outer final : public PieceWork {
    public:
        bool Next() override {
            const int i = next_++;
            if (i > 20) return false;
            if (i == 20) {
                RunPieces(last, 0);
            } else {
                std::this_thread::sleep_for(1ms);
            }
            return true;
        }
        NeedsCompany last{64, 2};

    private:
        std::atomic<int> next_{0};
    } outer;
    RunPieces(outer, 2);
    EXPECT_GE(outer.last.seen.size(), 2u);
}

TEST(WorkerPoolTest, WorkIsDoneWhenEveryThreadOfThePoolIsBusy) {
    // Every thread of the pool held by a work that waits for a release.
    std::mutex mutex;
    std::condition_variable changed;
    int holding = 0;
    bool released = false;
    class Holding final : public PieceWork {
    public:
        Holding(std::mutex& m, std::condition_variable& c, int& h, bool& r) : m_(m), c_(c), h_(h), r_(r) {}
        bool Next() override {
            if (taken_++ > MostThreads()) return false;
            std::unique_lock lock(m_);
            ++h_;
            c_.notify_all();
            c_.wait(lock, [&] { return r_; });
            return true;
        }

    private:
        std::mutex& m_;
        std::condition_variable& c_;
        int& h_;
        bool& r_;
        std::atomic<unsigned> taken_{0};
    } hold(mutex, changed, holding, released);
    std::thread holder([&] { RunPieces(hold, MostThreads() + 1); });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return holding == static_cast<int>(MostThreads()) + 1; });
    }
    // No thread to be had: this one does it all, pieces and task alike.
    Counted work(50);
    RunPieces(work, 0);
    for (const auto& d : work.done) EXPECT_EQ(d.load(), 1);
    EXPECT_EQ(work.threads, std::set{std::this_thread::get_id()});
    std::thread::id taskThread;
    bool meanwhile = false;
    xiuling::RunAlongside([&] { taskThread = std::this_thread::get_id(); }, [&] { meanwhile = true; });
    EXPECT_TRUE(meanwhile);
    EXPECT_EQ(taskThread, std::this_thread::get_id());
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    holder.join();
}

TEST(WorkerPoolTest, AlongsideRunsTheTaskOnAFreeThreadMeanwhile) {
    if (MostThreads() < 2) GTEST_SKIP() << "one core: the pool has no thread to spare";
    // Each waits for the other to begin: done one after the other on one thread, both would time out.
    std::mutex mutex;
    std::condition_variable changed;
    bool taskBegun = false, meanwhileBegun = false, taskSaw = false, meanwhileSaw = false;
    std::thread::id taskThread;
    const auto meet = [&](bool& mine, const bool& other, bool& saw) {
        std::unique_lock lock(mutex);
        mine = true;
        changed.notify_all();
        saw = changed.wait_for(lock, 5s, [&] { return other; });
    };
    xiuling::RunAlongside(
        [&] {
            taskThread = std::this_thread::get_id();
            meet(taskBegun, meanwhileBegun, taskSaw);
        },
        [&] { meet(meanwhileBegun, taskBegun, meanwhileSaw); });
    EXPECT_TRUE(taskSaw);
    EXPECT_TRUE(meanwhileSaw);
    EXPECT_NE(taskThread, std::this_thread::get_id());
}

// Work that takes no more threads than it wants now: one until a third of its
// pieces are done, then three. The first calls of each thread find no room,
// as a pass whose writer is behind turns threads away.
class Throttled final : public PieceWork {
public:
    static constexpr std::size_t kPieces = 90;
    bool Next() override {
        if (turnAway_.fetch_sub(1) > 0) return false;
        const std::size_t i = next_++;
        if (i >= kPieces) return false;
        const int now = ++inside_;
        {
            std::lock_guard lock(mutex_);
            (grown_ ? mostAfter : mostBefore) = std::max(grown_ ? mostAfter : mostBefore, now);
            (grown_ ? after : before).insert(std::this_thread::get_id());
        }
        std::this_thread::sleep_for(1ms);
        ++done[i];
        --inside_;
        if (i == kPieces / 3) {
            {
                std::lock_guard lock(mutex_);
                grown_ = true;
            }
            wanted_ = 3;
            xiuling::MoreThreadsWanted();
        }
        return true;
    }
    bool Over() const override { return next_.load() >= kPieces; }
    unsigned Wanted() const override { return wanted_.load(); }

    std::atomic<int> done[kPieces] = {};
    int mostBefore = 0, mostAfter = 0;
    std::set<std::thread::id> before, after;

private:
    std::atomic<int> turnAway_{4}, inside_{0};
    std::atomic<unsigned> wanted_{1};
    std::atomic<std::size_t> next_{0};
    std::mutex mutex_;
    bool grown_ = false;
};

TEST(WorkerPoolTest, WorkGetsTheThreadsItWantsAndTheCallerEndsIt) {
    Throttled work;
    RunPieces(work, 4);
    for (const auto& d : work.done) ASSERT_EQ(d.load(), 1);
    EXPECT_EQ(work.mostBefore, 1);
    EXPECT_LE(work.mostAfter, 3);
    if (MostThreads() >= 3) EXPECT_GE(work.after.size(), 2u) << "the threads it came to want joined it";

    // Wanting none, with threads turned away at first: the calling thread does it all.
    class NoneWanted final : public PieceWork {
    public:
        bool Next() override {
            if (turnAway_.fetch_sub(1) > 0) return false;
            if (next_ >= 20) return false;
            ++next_;
            threads.insert(std::this_thread::get_id());
            return true;
        }
        bool Over() const override { return next_ >= 20; }
        unsigned Wanted() const override { return 0; }
        int next_ = 0;
        std::set<std::thread::id> threads;

    private:
        std::atomic<int> turnAway_{3};
    } alone;
    RunPieces(alone, 4);
    EXPECT_EQ(alone.next_, 20);
    EXPECT_EQ(alone.threads, std::set{std::this_thread::get_id()});
}

TEST(WorkerPoolTest, ReportsComeOneAtATimeWhileTheWorkRuns) {
    Counted work(200, 2ms);
    std::atomic<int> reporting{0}, reports{0};
    bool overlapped = false;
    RunPieces(
        work, 2,
        [&] {
            if (++reporting > 1) overlapped = true;
            ++reports;
            std::this_thread::sleep_for(1ms);
            --reporting;
        },
        10ms);
    EXPECT_FALSE(overlapped);
    EXPECT_GE(reports.load(), 3);  // 200 ms of work or more, reported every 10 ms
}

}  // namespace
