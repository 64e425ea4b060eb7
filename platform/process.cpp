// The process itself: the hardening of a run's start, and the signals that
// end a run through the program's cleanup.
#include "platform.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace platform {

namespace {

constexpr int handled_signals[] = {SIGTERM, SIGINT, SIGHUP, SIGPIPE};

sigset_t handled_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : handled_signals)
        sigaddset(&set, signal_number);
    return set;
}

bool open_standard_descriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (platform::fcntl(fd, F_GETFD, nullptr) != -1 || errno != EBADF)
            continue;
        if (platform::open("/dev/null", O_RDWR | O_CLOEXEC) != fd)
            return false;
    }
    return true;
}

// Without close_range (kernels before 5.9) every number below the
// descriptor limit is closed in turn; a close that fails has still
// released the number.
bool close_inherited_descriptors()
{
    if (close_range(3, ~0U, 0) == 0)
        return true;
    long limit = sysconf(_SC_OPEN_MAX);
    if (limit < 0)
        return false;
    for (long fd = 3; fd < limit; fd++)
        close(static_cast<int>(fd));
    return true;
}

} // namespace

Hardening harden_process()
{
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        return Hardening::still_dumpable;
    if (!open_standard_descriptors())
        return Hardening::standard_descriptors_closed;
    if (!close_inherited_descriptors())
        return Hardening::inherited_descriptors_open;
    return Hardening::done;
}

void handle_signals(void (*handler)(int))
{
    for (int signal_number : handled_signals) {
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        sigaddset(&action.sa_mask, signal_number);
        action.sa_flags = SA_RESTART;
        sigaction(signal_number, &action, nullptr);
    }
}

int hold_signals()
{
    sigset_t held = handled_set();
    return sigprocmask(SIG_BLOCK, &held, nullptr);
}

int block_signals(sigset_t *saved)
{
    sigset_t blocked = handled_set();
    return sigprocmask(SIG_BLOCK, &blocked, saved);
}

int restore_signals(const sigset_t *saved)
{
    return sigprocmask(SIG_SETMASK, saved, nullptr);
}

} // namespace platform
