#pragma once
// Named temporary files that a signal ending the process removes first, and
// ending the process as a signal would. Signal-safe: the handler takes no lock
// and allocates nothing.
//
// Once a handler has begun, no new name is created anywhere in the process: a
// creation already under way on another thread is waited for and its name
// removed, and one not yet begun is refused. So a signal on any thread, at any
// moment, leaves no temporary behind (SIGKILL aside, which cannot be caught).

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace xiuling {

// A name the handler removes if a signal ends the process while it exists.
// Held by one writer at a time; released when it goes.
class TemporaryName {
public:
    TemporaryName() = default;
    ~TemporaryName();
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;

    // Takes one of the handler's slots: 0, or EMFILE when all are taken.
    int Claim();
    // About to create the file `name` in the folder `dirFd`: 0, or ECANCELED
    // when a signal is already ending the process, and nothing may be created.
    // Until Created, a handler on another thread waits for the creation to
    // finish, and one on this thread removes the name.
    int BeginCreating(int dirFd, const char* name);
    // The creation is over: the name now exists (`exists`), for the handler to
    // remove, or it was not created.
    void Created(bool exists);
    // The name is about to be renamed over a destination whose permissions the
    // file open as `fd` is yet to take: a handler that finds the name gone gives
    // them to it (the ACL where `acl` is given, `aclSize` bytes; else none) before
    // the process ends. The bytes stay valid until Disarm.
    void RestoreOnSignal(int fd, mode_t mode, const char* acl, std::size_t aclSize);
    // It no longer exists, or is no longer ours to remove. Where the handler has
    // already taken it, waits for the process to end instead of returning.
    void Disarm();

private:
    int slot_ = -1;
};

// How many names can be held at once: every thread that writes holds at most one.
inline constexpr int kTemporarySlots = 64;

// Removes every temporary when a signal whose default is to end the process
// arrives (faults and real-time signals included; SIGKILL cannot be caught),
// then ends the process as the signal would. Called once by each program at
// start, on its main thread.
void RemoveTemporariesOnSignals();
// Those signals.
std::vector<int> EndingSignals();

// Starts `work` on a thread of the program's own. The thread gets a stack of
// its own for the signal handler, so that a fault there, even one that ran out
// of stack, still removes the temporaries. Every thread that may write a file
// is started here. Not joinable where no thread could be had: the caller then
// does the work itself.
std::thread StartThread(std::function<void()> work);

// Lets `sig` do now what it does by default: end the process, or stop it.
// Returns, with our handler back in place, only when the process was stopped
// and then continued. For signal handlers.
void EndAsSignalWould(int sig);

}  // namespace xiuling
