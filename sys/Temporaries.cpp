#include "Temporaries.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <iterator>

namespace xiuling {

namespace {

// Fixed slots, so that the handler needs no allocation and no lock. A slot is
// Held while its owner fills it in, Creating while its owner's system call may
// be creating the name, Armed while the name exists on disk, Cleaning once a
// handler took it and Cleaned once the name is gone: from Cleaning on the
// owner must not reuse the folder descriptor, and waits for the process to end.
enum SlotState : int { kFree, kHeld, kCreating, kArmed, kCleaning, kCleaned };

struct Slot {
    std::atomic<int> state{kFree};
    pid_t creator = 0;  // the thread creating the name, while Creating
    int dirFd = -1;
    char name[NAME_MAX + 1] = {};
    // Once the name may have been renamed over a destination: the file, and the permissions it is to take.
    std::atomic<int> restoreFd{-1};
    mode_t restoreMode = 0;
    const char* restoreAcl = nullptr;
    std::size_t restoreAclSize = 0;
};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free atomics");

Slot gSlots[kTemporarySlots];
// Set by the first handler to begin: from then on no name is created.
std::atomic<bool> gEnding{false};
void (*gEndingHook)() = nullptr;

void Pause() {
    const timespec pause{0, 100000};
    nanosleep(&pause, nullptr);
}

// Removes the name; where it is already gone because it took the destination's
// place, gives the file the destination's permissions, which it was about to take.
void Clean(Slot& slot) {
    const int fd = slot.restoreFd.load();
    if (unlinkat(slot.dirFd, slot.name, 0) == 0 || errno != ENOENT || fd < 0) return;
    static constexpr char kAccessAcl[] = "system.posix_acl_access";
    if (slot.restoreAcl != nullptr)
        fsetxattr(fd, kAccessAcl, slot.restoreAcl, slot.restoreAclSize, 0);
    else
        fremovexattr(fd, kAccessAcl);
    fchmod(fd, slot.restoreMode);
}

void RemoveTemporariesAndEnd(int sig) {
    const int savedErrno = errno;
    // Sequentially consistent with BeginCreating: either a creator sees this and
    // creates nothing, or the loop below sees its slot Creating and waits.
    gEnding.store(true);
    const pid_t self = gettid();
    for (Slot& slot : gSlots) {
        for (;;) {
            int state = slot.state.load();
            if (state != kArmed && state != kCreating) break;
            // Another thread's system call is under way: its name exists once it returns.
            if (state == kCreating && slot.creator != self) {
                Pause();
                continue;
            }
            // This thread's own creation, interrupted: the name exists or never will.
            if (slot.state.compare_exchange_strong(state, kCleaning)) {
                Clean(slot);
                slot.state.store(kCleaned);
                break;
            }
        }
    }
    if (gEndingHook != nullptr) gEndingHook();
    // A handler on another thread may be removing one still: the process ends only after it has.
    for (Slot& slot : gSlots)
        while (slot.state.load() == kCleaning) Pause();
    EndAsSignalWould(sig);
    errno = savedErrno;
}

// Sanitizers report faults from their own handlers; they keep those signals.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Room for the handler on the main thread when the fault is a stack that ran out.
alignas(16) char gAlternateStack[64 * 1024];
constexpr std::size_t kAlternateStackBytes = sizeof gAlternateStack;

}  // namespace

TemporaryName::~TemporaryName() {
    if (slot_ < 0) return;
    Disarm();
    gSlots[slot_].state.store(kFree, std::memory_order_release);
}

int TemporaryName::Claim() {
    if (slot_ >= 0) return 0;
    for (int i = 0; i < static_cast<int>(std::size(gSlots)); ++i) {
        int expected = kFree;
        if (gSlots[i].state.compare_exchange_strong(expected, kHeld)) {
            slot_ = i;
            return 0;
        }
    }
    return EMFILE;
}

int TemporaryName::BeginCreating(int dirFd, const char* name) {
    Slot& slot = gSlots[slot_];
    slot.dirFd = dirFd;
    slot.creator = gettid();
    std::snprintf(slot.name, sizeof slot.name, "%s", name);
    slot.state.store(kCreating);
    if (!gEnding.load()) return 0;
    slot.state.store(kHeld);  // a handler has begun: the process is ending, and nothing new may appear
    return ECANCELED;
}

void TemporaryName::RestoreOnSignal(int fd, mode_t mode, const char* acl, std::size_t aclSize) {
    Slot& slot = gSlots[slot_];
    slot.restoreMode = mode;
    slot.restoreAcl = acl;
    slot.restoreAclSize = aclSize;
    slot.restoreFd.store(fd);  // last: a handler reads the rest only once it sees this
}

void TemporaryName::Created(bool exists) {
    // Still Creating: handlers on other threads wait for this, and one on this thread never returns.
    gSlots[slot_].state.store(exists ? kArmed : kHeld);
}

void TemporaryName::Disarm() {
    if (slot_ < 0) return;
    int expected = kArmed;
    if (gSlots[slot_].state.compare_exchange_strong(expected, kHeld)) {
        gSlots[slot_].restoreFd.store(-1);  // held now: no handler reads it
        return;
    }
    if (expected != kCleaning && expected != kCleaned) return;
    for (;;) pause();  // a handler on another thread is removing the file and ending the process
}

void EndAsSignalWould(int sig) {
    struct sigaction byDefault {};
    struct sigaction ours {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    sigaction(sig, &byDefault, &ours);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    sigaction(sig, &ours, nullptr);  // continued after a stop
}

std::vector<int> EndingSignals() {
    std::vector<int> signals = {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,
                                SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,
                                SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) signals.push_back(sig);
    return signals;
}

namespace {

// The handler's own stack on the thread that holds it (the main thread has
// one from RemoveTemporariesOnSignals).
class AlternateSignalStack {
public:
    AlternateSignalStack() {
        void* room = mmap(nullptr, kAlternateStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (room == MAP_FAILED) return;
        const stack_t alternate{room, 0, kAlternateStackBytes};
        if (sigaltstack(&alternate, nullptr) != 0) {
            munmap(room, kAlternateStackBytes);
            return;
        }
        room_ = room;
    }
    ~AlternateSignalStack() {
        if (room_ == nullptr) return;
        stack_t none{};
        none.ss_flags = SS_DISABLE;
        sigaltstack(&none, nullptr);
        munmap(room_, kAlternateStackBytes);
    }
    AlternateSignalStack(const AlternateSignalStack&) = delete;
    AlternateSignalStack& operator=(const AlternateSignalStack&) = delete;

private:
    void* room_ = nullptr;
};

}  // namespace

std::thread StartThread(std::function<void()> work) {
    try {
        return std::thread([work = std::move(work)] {
            const AlternateSignalStack stack;
            work();
        });
    } catch (...) {
        return {};  // no thread to be had (std::system_error, or no memory for it)
    }
}

void SetEndingHookForTesting(void (*hook)()) { gEndingHook = hook; }

void RemoveTemporariesOnSignals() {
    const stack_t alternate{gAlternateStack, 0, sizeof gAlternateStack};
    sigaltstack(&alternate, nullptr);
    struct sigaction action {};
    action.sa_handler = RemoveTemporariesAndEnd;
    action.sa_flags = SA_ONSTACK;
    sigfillset(&action.sa_mask);  // one cleanup at a time, not interrupted by another signal
    for (int sig : EndingSignals()) {
        if (kSanitized && (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE)) continue;
        struct sigaction current {};
        // An ignored signal (nohup, SIGXFSZ for a size limit) stays ignored: it would not have ended the process.
        if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) sigaction(sig, &action, nullptr);
    }
}

}  // namespace xiuling
