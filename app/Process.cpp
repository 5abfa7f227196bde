#include "Process.h"

#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "AtomicFile.h"
#include "CryptoMemory.h"

namespace {
bool gClosedAtStart[3] = {};
}  // namespace

bool StandardStreamWasClosed(int fd) { return fd >= 0 && fd < 3 && gClosedAtStart[fd]; }

void HardenProcess() {
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        gClosedAtStart[fd] = true;
        const int null = open("/dev/null", O_RDWR);  // takes the lowest free number: this one
        if (null >= 0 && null != fd) close(null);
    }
    xiuling::UseHugePagesForCryptoMemory();
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    signal(SIGXFSZ, SIG_IGN);
    xiuling::RemoveTemporariesOnSignals();
}

InstallationLock::~InstallationLock() {
    if (fd_ >= 0) close(fd_);
}

int InstallationLock::Acquire(const QString& folder) {
    // The folder itself is locked: no lock file to leave behind, and a read-only installation can be locked too.
    const int fd = open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(fd);
        return error;
    }
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
    return 0;
}
