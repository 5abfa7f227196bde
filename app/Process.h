#pragma once
// What both programs do for themselves before anything else, and the lock
// that keeps a second window off an installation.

#include <QString>

// Called first in main(). Turns core dumps off (a core would hold the user file with every password),
// makes a file-size limit an ordinary write error instead of a silent death
// (SIGXFSZ ignored), and has temporary files removed on SIGINT, SIGTERM and
// SIGHUP. Also lets libcrypto take its large buffers in huge pages.
// Also holds any of standard input, output and error that was closed at start
// open on /dev/null, so that no file the program opens takes its number (a
// message would otherwise land in the file being written).
void HardenProcess();

// Whether standard input, output or error (0, 1, 2) was closed when HardenProcess ran.
bool StandardStreamWasClosed(int fd);

// A lock on an installation folder, held while a window runs on it, so that
// two windows never keep two copies of the accounts. The kernel lets go of it
// when its holder ends, however it ends.
class InstallationLock {
public:
    InstallationLock() = default;
    ~InstallationLock();
    InstallationLock(const InstallationLock&) = delete;
    InstallationLock& operator=(const InstallationLock&) = delete;

    // 0 when taken; EWOULDBLOCK when another holds it; another errno when the folder cannot be opened.
    int Acquire(const QString& folder);

private:
    int fd_ = -1;
};
