/*
 * Sets up process-wide state at start: the standard descriptors, libcrypto's allocator, the core
 * dump limit and the signal handling. HardenProcess notes which standard streams were closed, and
 * StandardStreamWasClosed answers from that later.
 */
#include "Process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "CryptoMemory.h"
#include "Temporaries.h"

namespace xiuling {

namespace {
bool gClosedAtStart[3] = {};
}  // namespace

bool StandardStreamWasClosed(int fd) { return fd >= 0 && fd < 3 && gClosedAtStart[fd]; }

void HardenProcess() {
    // Upward order matters: every number below fd is open by now, so open returns fd itself.
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        gClosedAtStart[fd] = true;
        const int null = open("/dev/null", O_RDWR);  // takes the lowest free number: this one
        if (null >= 0 && null != fd) close(null);
    }
    UseHugePagesForCryptoMemory();
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    signal(SIGXFSZ, SIG_IGN);
    RemoveTemporariesOnSignals();
}

}  // namespace xiuling
