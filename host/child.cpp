// The child of a run: started by a vfork-like clone that hands over its
// process descriptor, in a session of its own, its standard descriptors
// non-blocking pipes; signalled and reaped through that descriptor (or,
// should it outlive SIGKILL by the grace too, by a detached reaper). Also
// where the programs are installed (default_foldergate, default_savegate),
// the paths that Options holds until the host sets others.
#include "internal.h"

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

#ifndef QEL_PROGRAM_DIR
#error "QEL_PROGRAM_DIR names the directory the programs are installed in"
#endif

namespace qel {

namespace {

// Empty when no memory is left: starting then fails as "not absolute".
std::string installed(const char *path) noexcept
{
    try {
        return path;
    } catch (const std::bad_alloc &) {
        return {};
    }
}

} // namespace

std::string default_foldergate() noexcept { return installed(QEL_PROGRAM_DIR "/foldergate"); }

std::string default_savegate() noexcept { return installed(QEL_PROGRAM_DIR "/savegate"); }

namespace detail {

namespace {

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// What glibc's dynamic loader reads, or drops for a set-user-ID program,
// before the program's first instruction, and so before it can harden:
// names beginning with "LD_" or "MALLOC_", the tunables, and the rest of
// its list of variables unsafe for secure execution.
bool read_by_loader(std::string_view variable)
{
    const std::string_view name = variable.substr(0, variable.find('='));
    for (std::string_view prefix : {"LD_", "MALLOC_", "GLIBC_TUNABLES"})
        if (name.starts_with(prefix))
            return true;
    for (std::string_view unsafe :
         {"GCONV_PATH", "GETCONF_DIR", "HOSTALIASES", "LOCALDOMAIN", "LOCPATH", "NIS_PATH",
          "NLSPATH", "RESOLV_HOST_CONF", "RES_OPTIONS", "TMPDIR", "TZDIR"})
        if (name == unsafe)
            return true;
    return false;
}

// The kernel discards the status of every child when SIGCHLD is ignored,
// and a run whose end cannot be known must not start.
bool children_discarded()
{
    struct sigaction current {};
    if (sigaction(SIGCHLD, nullptr, &current) < 0)
        return false;
    return current.sa_handler == SIG_IGN || (current.sa_flags & SA_NOCLDWAIT) != 0;
}

// Our ends must not sit on 0, 1 or 2: a host that closed one of them would
// otherwise see a pipe overwritten by the child's dup2 of another.
bool make_pipe(Fd &read_end, Fd &write_end)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) < 0)
        return false;
    for (int &end : ends) {
        if (end > 2)
            continue;
        const int lifted = fcntl(end, F_DUPFD_CLOEXEC, 3);
        const int error = errno;
        ::close(end);
        end = lifted;
        if (lifted < 0) {
            ::close(ends[0] >= 0 ? ends[0] : ends[1]);
            errno = error;
            return false;
        }
    }
    read_end = Fd(ends[0]);
    write_end = Fd(ends[1]);
    return true;
}

bool set_nonblocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// What the child needs, prepared before it exists: it shares our memory
// until its execve, so it reads this and writes only `error`.
struct Plan {
    const char *path = nullptr;
    char *const *argv = nullptr;
    char *const *envp = nullptr;
    int ends[3] = {-1, -1, -1}; // its 0, 1 and 2, all above 2
    int error = 0;
};

constexpr std::size_t child_stack_size = 64 * 1024;
constexpr int last_signal = 64;

// The kernel's own sigaction layout, for rt_sigaction.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};

__attribute__((no_sanitize("address", "undefined"))) inline long raw(long number, long a = 0,
                                                                       long b = 0, long c = 0,
                                                                       long d = 0)
{
    return syscall(number, a, b, c, d);
}

// Between clone and execve the child runs on our memory and our thread's
// errno, with every signal blocked: only raw system calls, nothing that
// allocates, locks or is instrumented. Every handler goes back to its
// default first, so that none of ours can run in this copy, then 0 to 2
// become the pipes, everything else is closed, and the mask is emptied.
__attribute__((no_sanitize("address", "undefined"))) int run_child(void *argument)
{
    Plan *plan = static_cast<Plan *>(argument);
    const KernelSigaction default_action{SIG_DFL, 0, nullptr, 0};
    for (int signal = 1; signal <= last_signal; signal++)
        if (signal != SIGKILL && signal != SIGSTOP)
            raw(SYS_rt_sigaction, signal, reinterpret_cast<long>(&default_action), 0,
                sizeof(unsigned long));
    // Its own session, and so its own process group with no controlling
    // terminal: a terminal's Ctrl-C or hangup meant for the host does not
    // reach it; the host decides what ends it.
    long failed = raw(SYS_setsid);
    for (int target = 0; target < 3 && failed >= 0; target++)
        failed = raw(SYS_dup3, plan->ends[target], target, 0);
    if (failed >= 0)
        failed = raw(SYS_close_range, 3, ~0U, 0);
    if (failed >= 0)
        failed = raw(SYS_chdir, reinterpret_cast<long>("/"));
    if (failed >= 0) {
        const unsigned long none = 0;
        raw(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0,
            sizeof none);
        raw(SYS_execve, reinterpret_cast<long>(plan->path), reinterpret_cast<long>(plan->argv),
            reinterpret_cast<long>(plan->envp));
    }
    plan->error = errno;
    raw(SYS_exit, 127);
    return 127;
}

// A vfork-like clone: no copy of the host's memory, the parent waits until
// the child has called execve, and the process descriptor comes with the
// child itself, so no other reaper can slip in between.
int spawn(Plan &plan, pid_t &pid, int &pidfd)
{
    void *stack = mmap(nullptr, child_stack_size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED)
        return errno;
    const unsigned long all = ~0UL;
    unsigned long old = 0;
    raw(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&all),
        reinterpret_cast<long>(&old), sizeof all);
    pid = clone(run_child, static_cast<char *>(stack) + child_stack_size,
                CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &plan, &pidfd);
    const int error = errno;
    raw(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&old), 0, sizeof old);
    munmap(stack, child_stack_size);
    return pid < 0 ? error : 0;
}

int pidfd_signal(int pidfd, int signal)
{
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

} // namespace

// ---- the child's transitions: every change of State is made here ----

bool alive(const Run &run)
{
    const State state = run.child.state;
    return state == State::running || state == State::terminating || state == State::killed;
}

std::optional<Error> start_child(Run &run, const std::string &path,
                                 const std::vector<std::string> &arguments,
                                 const Options &options)
{
    if (path.empty() || path[0] != '/')
        return invalid_argument("the program's path is not absolute: \"" + path + "\"");
    if (has_nul(path))
        return invalid_argument("the program's path holds a NUL byte");
    for (const std::string &argument : arguments)
        if (has_nul(argument))
            return invalid_argument("an argument holds a NUL byte: \"" +
                                    argument.substr(0, argument.find('\0')) + "...\"");
    for (const std::string &variable : options.environment) {
        if (has_nul(variable))
            return invalid_argument("an environment entry holds a NUL byte");
        if (read_by_loader(variable))
            return invalid_argument("the environment entry \"" +
                                    variable.substr(0, variable.find('=')) +
                                    "\" is read by the dynamic loader before the program starts");
    }
    if (children_discarded())
        return not_started(ECHILD, "SIGCHLD is ignored: the kernel would discard the program's status");

    Fd child_in, child_out, child_err;
    if (!make_pipe(child_in, run.input.pipe) || !make_pipe(run.output.pipe, child_out) ||
        !make_pipe(run.output.error_pipe, child_err))
        return not_started(errno, "pipe");
    // Best effort: a wider pipe takes a whole piece per write.
    fcntl(run.input.pipe.fd, F_SETPIPE_SZ, static_cast<int>(piece_size));

    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(path.c_str()));
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const std::string &variable : options.environment)
        envp.push_back(const_cast<char *>(variable.c_str()));
    envp.push_back(nullptr);

    Plan plan;
    plan.path = path.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.ends[0] = child_in.fd;
    plan.ends[1] = child_out.fd;
    plan.ends[2] = child_err.fd;
    pid_t pid = -1;
    int pidfd = -1;
    const int error = spawn(plan, pid, pidfd);
    child_in.close();
    child_out.close();
    child_err.close();
    if (error != 0)
        return not_started(error, "clone");
    run.child.pidfd = Fd(pidfd);
    if (plan.error != 0) {
        // It never became the program: collect the copy that failed.
        siginfo_t info{};
        while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) <
                   0 &&
               errno == EINTR) {
        }
        run.child.state = State::reaped;
        run.child.pidfd.close();
        return not_started(plan.error, path);
    }
    run.child.state = State::running;
    // Should this fail, the caller ends the child it has.
    for (int fd : {run.input.pipe.fd, run.output.pipe.fd, run.output.error_pipe.fd})
        if (!set_nonblocking(fd))
            return not_started(errno, "fcntl");
    return std::nullopt;
}

void terminate(Run &run)
{
    if (run.child.state != State::running)
        return;
    // A stopped program would hold SIGTERM pending and never clean up.
    pidfd_signal(run.child.pidfd.fd, SIGTERM);
    pidfd_signal(run.child.pidfd.fd, SIGCONT);
    run.child.ending_signal = SIGTERM;
    run.child.state = State::terminating;
    run.timing.kill_at = Clock::now() + run.timing.grace;
}

void force_kill(Run &run)
{
    if (run.child.state != State::terminating)
        return;
    pidfd_signal(run.child.pidfd.fd, SIGKILL);
    run.child.ending_signal = SIGKILL;
    run.child.state = State::killed;
}

bool reap(Run &run)
{
    if (!alive(run))
        return false;
    siginfo_t info{};
    const int r = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(run.child.pidfd.fd),
                         &info, WEXITED | WNOHANG);
    if (r < 0 && errno == EINTR)
        return false;
    if (r == 0 && info.si_pid == 0)
        return false; // not yet
    if (r < 0) {
        run.child.status_lost = errno;
    } else {
        run.child.exited = info.si_code == CLD_EXITED;
        run.child.status = info.si_status;
    }
    run.child.state = State::reaped;
    run.child.pidfd.close();
    return true;
}

// The program outlived SIGKILL by the grace as well (uninterruptible
// sleep: a file system that never answers). Its end can no longer be
// awaited here: a detached thread waits for it and closes its process
// descriptor, so nothing leaks and the host is not held.
void give_up(Run &run)
{
    if (run.child.state != State::killed)
        return;
    run.child.state = State::given_up;
    run.input.pipe.close();
    run.output.pipe.close();
    run.output.error_pipe.close();
    const int pidfd = std::exchange(run.child.pidfd.fd, -1);
    try {
        std::thread([pidfd] {
            siginfo_t info{};
            while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                          WEXITED) < 0 &&
                   errno == EINTR) {
            }
            ::close(pidfd);
        }).detach();
    } catch (...) {
        // No thread can be made: the descriptor stays open rather than
        // leave the child unreaped.
    }
}

} // namespace detail

} // namespace qel
