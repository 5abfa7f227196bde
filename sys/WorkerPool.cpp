#include "WorkerPool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "Temporaries.h"

namespace xiuling {

namespace {

constexpr unsigned kMostThreads = 16;

// One RunPieces under way: what the pool's threads may join.
struct Entry {
    Entry(PieceWork& w, unsigned l, const std::function<void()>& r, std::chrono::milliseconds e)
        : work(w), limit(l), report(r), every(e), reported(std::chrono::steady_clock::now()) {}

    PieceWork& work;
    const unsigned limit;  // threads on it at most, the calling one counted
    unsigned on = 1;       // threads on it now (under the pool's lock)
    bool drained = false;  // a thread found no piece left: none joins any more
    // Whether one more thread may join now.
    bool Room() const { return !drained && on < std::min(limit, work.Wanted()); }
    std::condition_variable left;

    const std::function<void()>& report;
    const std::chrono::milliseconds every;
    std::mutex reporting;
    std::chrono::steady_clock::time_point reported;

    // Reports if it is time and no other thread is reporting.
    void MaybeReport() {
        if (!report || !reporting.try_lock()) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - reported >= every) {
            reported = now;
            report();
        }
        reporting.unlock();
    }
    void Drain() {
        while (work.Next()) MaybeReport();
    }
};

class Pool {
public:
    // Started on first use with as many threads as the cap (fewer where no more can be had).
    void Post(Entry& entry) {
        std::lock_guard lock(mutex_);
        if (!started_) Start();
        entries_.push_back(&entry);
        if (entry.limit > 2) {
            work_.notify_all();
        } else {
            work_.notify_one();
        }
    }
    // Some work wants more threads: the free ones look again.
    void Wake() {
        { std::lock_guard lock(mutex_); }  // a thread about to wait has looked at Wanted() by now
        work_.notify_all();
    }
    // The calling thread's part: once it has left, waits for the others, reporting meanwhile.
    void Finish(Entry& entry) {
        std::unique_lock lock(mutex_);
        if (entry.work.Over()) entry.drained = true;
        --entry.on;
        for (;;) {
            if (entry.on == 0) {
                if (entry.work.Over()) break;
                // Every thread turned away while pieces are left: this one takes them up again.
                ++entry.on;
                lock.unlock();
                entry.Drain();
                lock.lock();
                if (entry.work.Over()) entry.drained = true;
                --entry.on;
                continue;
            }
            if (entry.left.wait_for(lock, entry.every, [&] { return entry.on == 0; })) continue;
            lock.unlock();
            entry.MaybeReport();
            lock.lock();
        }
        entries_.remove(&entry);
    }

private:
    void Start() {
        started_ = true;
        for (unsigned i = 0; i < MostThreads(); ++i) {
            std::thread thread = StartThread([this] { Serve(); });
            if (!thread.joinable()) break;  // the callers do the work then
            thread.detach();
        }
    }
    // The oldest work that still takes a thread.
    Entry* Open() const {
        for (Entry* entry : entries_)
            if (entry->Room()) return entry;
        return nullptr;
    }
    void Serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            Entry* entry = nullptr;
            work_.wait(lock, [&] { return (entry = Open()) != nullptr; });
            ++entry->on;
            lock.unlock();
            entry->Drain();
            lock.lock();
            if (entry->work.Over()) entry->drained = true;
            if (--entry->on == 0) entry->left.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_;
    std::list<Entry*> entries_;
    bool started_ = false;
};

// Never destroyed: its threads outlive main(), idle, until the process ends.
Pool& ThePool() {
    static Pool* const pool = new Pool;
    return *pool;
}

}  // namespace

unsigned MostThreads() {
    static const unsigned most = [] {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        const int allowed = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
        const unsigned cores = allowed > 0 ? static_cast<unsigned>(allowed) : std::thread::hardware_concurrency();
        return std::clamp(cores, 1u, kMostThreads);
    }();
    return most;
}

void RunPieces(PieceWork& work, unsigned threads, const std::function<void()>& report, std::chrono::milliseconds every) {
    if (threads == 0) threads = MostThreads();
    Entry entry(work, threads, report, every);
    if (threads == 1) return entry.Drain();
    Pool& pool = ThePool();
    pool.Post(entry);
    entry.Drain();
    pool.Finish(entry);
}

void MoreThreadsWanted() { ThePool().Wake(); }

void RunAlongside(const std::function<void()>& task, const std::function<void()>& meanwhile) {
    class Once final : public PieceWork {
    public:
        explicit Once(const std::function<void()>& task) : task_(task) {}
        bool Next() override {
            if (taken_.exchange(true)) return false;
            task_();
            return true;
        }

    private:
        const std::function<void()>& task_;
        std::atomic<bool> taken_{false};
    } once(task);
    const std::function<void()> none;
    Entry entry(once, 2, none, std::chrono::milliseconds(250));
    Pool& pool = ThePool();
    pool.Post(entry);
    meanwhile();
    entry.Drain();
    pool.Finish(entry);
}

}  // namespace xiuling
