// How a run ends early: through fail, or through a handled signal; either
// way cleanup removes what the run has staged, reaching it through the
// process-wide state set here.
#include "foldergate.h"
#include "platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

volatile std::sig_atomic_t parent = -1;
volatile std::sig_atomic_t staging_dir = -1;
char staging_name[staging_name_size];
volatile std::sig_atomic_t staging_named = 0;

namespace {

[[noreturn]] void interrupted(int signal_number)
{
    cleanup();
    _exit(128 + signal_number);
}

} // namespace

// Removing by name means a staging directory that was never created costs
// one failed call.
void cleanup()
{
    if (staging_dir >= 0)
        unlinkat(staging_dir, "payload", 0);
    if (parent >= 0 && staging_named != 0) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        unlinkat(parent, staging_name, AT_REMOVEDIR);
    }
}

[[noreturn]] void fail(const char *token)
{
    cleanup();
    std::fprintf(stderr, "%s\n", token);
    std::exit(1);
}

void install_handlers()
{
    platform::handle_signals(interrupted);
}
