#pragma once
// Named temporary files that a signal ending the process removes first, and
// ending the process as a signal would. Signal-safe: the handler takes no lock
// and allocates nothing.

#include <vector>

namespace xiuling {

// A name the handler removes if a signal ends the process while it is armed.
// Held by one writer at a time; released when it goes.
class TemporaryName {
public:
    TemporaryName() = default;
    ~TemporaryName();
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;

    // Takes one of the handler's slots: 0, or EMFILE when all are taken.
    int Claim();
    // From now on the file `name` in the folder `dirFd` may exist; armed before it is created.
    void Arm(int dirFd, const char* name);
    // It no longer exists, or is no longer ours to remove. Where the handler has
    // already taken it, waits for the process to end instead of returning.
    void Disarm();

private:
    int slot_ = -1;
};

// Removes every armed temporary when a signal whose default is to end the
// process arrives (faults and real-time signals included; SIGKILL cannot be
// caught), then ends the process as the signal would. Called once by each
// program at start, on its main thread.
void RemoveTemporariesOnSignals();
// Those signals.
std::vector<int> EndingSignals();

// A stack of its own for the signal handler of the thread that holds it, so
// that the handler can still run when that thread's stack ran out (the main
// thread has one from RemoveTemporariesOnSignals). For threads the program starts.
class AlternateSignalStack {
public:
    AlternateSignalStack();
    ~AlternateSignalStack();
    AlternateSignalStack(const AlternateSignalStack&) = delete;
    AlternateSignalStack& operator=(const AlternateSignalStack&) = delete;

private:
    void* room_ = nullptr;
};

// Lets `sig` do now what it does by default: end the process, or stop it.
// Returns, with our handler back in place, only when the process was stopped
// and then continued. For signal handlers.
void EndAsSignalWould(int sig);

}  // namespace xiuling
