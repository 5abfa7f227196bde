#pragma once
// What every program of this project does for itself before anything else.

namespace xiuling {

// Called first in main(), on the main thread:
//  - turns core dumps off (a core would hold the user file with every password);
//  - makes a file-size limit an ordinary write error instead of a silent death
//    (SIGXFSZ ignored);
//  - has named temporary files removed by every signal that ends the process;
//  - lets libcrypto take its large buffers in huge pages;
//  - holds any of standard input, output and error that was closed at start
//    open on /dev/null, so that no file the program opens takes its number (a
//    message would otherwise land in the file being written).
void HardenProcess();

// Whether standard input, output or error (0, 1, 2) was closed when HardenProcess ran.
bool StandardStreamWasClosed(int fd);

}  // namespace xiuling
