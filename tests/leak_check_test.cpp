// The sanitizer build's claim that the programs' runs are checked for leaks
// holds only if a leak in a child started exactly as they are (the test
// user, the same spawn path, not dumpable, confined) is reported.
#include "support/fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LeakCheck, ReportsALeakInAProgramStartedAsTheProgramsAre)
{
    support::TempDir folder;
    const std::string canary = support::program(QEL_LEAK_CANARY);
    const driver::Result r = driver::run(canary, {"canary", "check", folder.path});
#ifdef __SANITIZE_ADDRESS__
    EXPECT_EQ(r.status, 1) << driver::describe(r);
    EXPECT_NE(r.err.find("LeakSanitizer: detected memory leaks"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("4242 byte(s) leaked in 1 allocation(s)"), std::string::npos) << r.err;
#else
    EXPECT_EQ(r.status, 0) << driver::describe(r);
#endif
    EXPECT_EQ(r.out, "OK\n");
}

} // namespace
