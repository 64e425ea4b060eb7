// How a run ends early: through fail, or through a handled signal once a
// write has made its staging directory; either way cleanup removes what
// the write staged, reaching it through the process-wide state set here.
#include "savegate.h"
#include "platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

volatile std::sig_atomic_t root_fd = -1;
volatile std::sig_atomic_t staging_fd = -1;
volatile std::sig_atomic_t staging_owned = 0;
const char *staging_name = nullptr;
volatile std::sig_atomic_t staging_named = 0;

namespace {

[[noreturn]] void interrupted(int signal_number)
{
    cleanup();
    _exit(128 + signal_number);
}

} // namespace

// Async-signal-safe: unlinkat only, results ignored. The payload is
// removed only from a directory shown to be this run's own; the directory
// removal needs no such proof, since it succeeds only on an empty one.
void cleanup()
{
    if (staging_fd >= 0 && staging_owned != 0)
        unlinkat(staging_fd, payload_name, 0);
    if (root_fd >= 0 && staging_named != 0) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        unlinkat(root_fd, staging_name, AT_REMOVEDIR);
    }
}

void name_staging(const char *name)
{
    staging_name = name;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    staging_named = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void forget_staging()
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    staging_named = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// What ends a write through cleanup once its staging directory exists: a
// host's time-out, a terminal's interrupt or hang-up, and a reader of
// standard output that is gone before it has the STAGING or READY numbers
// that cleanup mode would need.
void install_handlers()
{
    platform::handle_signals(interrupted);
}

[[noreturn]] void fail(const char *token)
{
    cleanup();
    std::fprintf(stderr, "%s\n", token);
    std::exit(1);
}
