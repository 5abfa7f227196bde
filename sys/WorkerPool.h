#pragma once
// One set of worker threads for the whole process, shared by everything that
// is cut into pieces: the chunks of a file, the files of a batch. A thread
// that is free takes a piece of the oldest work that has room for it, so the
// cores stay busy to the last piece of the last file, whatever the mix.

#include <chrono>
#include <functional>

namespace xiuling {

// Work cut into pieces, each done by one thread; any number of threads take
// pieces at once.
class PieceWork {
public:
    // Does one piece: false when there was none for this thread, and then
    // nothing was done; the thread leaves the work.
    virtual bool Next() = 0;
    // Whether, once a thread's Next found nothing, no piece is left (or the
    // work has stopped): no thread joins it any more. Work whose pieces wait
    // on something slower (one file's writes) may say no, and turn threads
    // away meanwhile with Wanted.
    virtual bool Over() const { return true; }
    // How many threads could be on it at once now, those on it counted: the
    // pool sends no more. Where it grows, MoreThreadsWanted() tells the pool.
    // Called under the pool's lock: it must not block.
    virtual unsigned Wanted() const { return ~0u; }

protected:
    ~PieceWork() = default;
};

// The most threads that work on one thing at once, the one cap of the
// process: the cores it may run on, at most 16.
unsigned MostThreads();

// Does `work` on the calling thread and on up to `threads` - 1 threads of
// the pool that are free or become free meanwhile, and returns once every
// thread that took part has left it. `threads` 0 means MostThreads(); 1
// keeps it on the calling thread alone.
//
// `report` is called at most every `every`, by one thread at a time, from
// the threads on the work (the calling one among them).
//
// A piece may itself call RunPieces (a file of a batch spreading its
// chunks): the thread running it takes part in the inner work, and the
// pool's free threads join that as well. Where no thread can be had, the
// calling thread does all the work.
void RunPieces(PieceWork& work, unsigned threads, const std::function<void()>& report = {},
               std::chrono::milliseconds every = std::chrono::milliseconds(250));

// Some work's Wanted grew: free threads of the pool look again.
void MoreThreadsWanted();

// Runs `task` on a free thread of the pool while the calling thread runs
// `meanwhile`; where none has taken it by the time `meanwhile` is done, the
// calling thread runs it itself. Returns once both are done.
void RunAlongside(const std::function<void()>& task, const std::function<void()>& meanwhile);

}  // namespace xiuling
