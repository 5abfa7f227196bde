/*
 * Checks the process state the kernel reports after hardening: no core dumps, and SIGXFSZ ignored.
 */
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <csignal>

#include "Process.h"
#include "TestSupport.h"

using namespace testing_support;

namespace {

TEST(ProcessTest, BothProgramsTurnCoreDumpsOffAndTakeAFileSizeLimitAsAnError) {
    // A hard limit lowered to 0 cannot be raised again without privilege, so the test runner must
    // not harden itself.
    const int status = RunInChild([] {
        xiuling::HardenProcess();
        rlimit core{};
        getrlimit(RLIMIT_CORE, &core);
        struct sigaction xfsz {};
        // Ignored, an oversized write fails with EFBIG instead of killing the process.
        sigaction(SIGXFSZ, nullptr, &xfsz);
        return core.rlim_cur == 0 && core.rlim_max == 0 && prctl(PR_GET_DUMPABLE) == 0 && xfsz.sa_handler == SIG_IGN ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
