// One child per run: started by a vfork-like clone that hands over its
// process descriptor, owned through that descriptor, fed and read through
// non-blocking pipes, ended by its time-out with SIGTERM and, after the
// grace period, SIGKILL, and always reaped before its owner goes.
#include "internal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace qel::detail {

namespace {

constexpr std::size_t chunk_size = 65536;
// Longer than any token line of either program.
constexpr std::size_t error_limit = 256;

} // namespace

Fd::Fd(Fd &&other) noexcept : fd(std::exchange(other.fd, -1)) {}

Fd &Fd::operator=(Fd &&other) noexcept
{
    if (this != &other) {
        close();
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

Fd::~Fd() { close(); }

void Fd::close() noexcept
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// ---- starting ----

namespace {

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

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
    long failed = 0;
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

std::optional<Error> start(Run &run, Program program, const std::string &path,
                           const std::vector<std::string> &arguments, const Options &options)
{
    if (path.empty() || path[0] != '/')
        return invalid_argument("the program's path is not absolute: \"" + path + "\"");
    if (has_nul(path))
        return invalid_argument("the program's path holds a NUL byte");
    for (const std::string &argument : arguments)
        if (has_nul(argument))
            return invalid_argument("an argument holds a NUL byte: \"" +
                                    argument.substr(0, argument.find('\0')) + "...\"");
    for (const std::string &variable : options.environment)
        if (has_nul(variable))
            return invalid_argument("an environment entry holds a NUL byte");
    if (children_discarded())
        return Error{Kind::not_started, Token::invalid_request, 0, ECHILD,
                     "SIGCHLD is ignored: the kernel would discard the program's status", {}, {}};

    run.program = program;
    run.timeout = options.timeout;
    run.grace = options.grace;

    Fd child_in, child_out, child_err;
    if (!make_pipe(child_in, run.in) || !make_pipe(run.out, child_out) ||
        !make_pipe(run.err, child_err))
        return Error{Kind::not_started, Token::invalid_request, 0, errno, "pipe", {}, {}};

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
        return Error{Kind::not_started, Token::invalid_request, 0, error, "clone", {}, {}};
    run.pid = pid;
    run.pidfd = Fd(pidfd);
    if (plan.error != 0) {
        // It never became the program: collect the copy that failed.
        siginfo_t info{};
        while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) <
                   0 &&
               errno == EINTR) {
        }
        run.reaped = true;
        return Error{Kind::not_started, Token::invalid_request, 0, plan.error, path, {}, {}};
    }
    for (int fd : {run.in.fd, run.out.fd, run.err.fd})
        if (!set_nonblocking(fd)) {
            const int nonblocking_error = errno;
            refuse(run, "cannot make its pipes non-blocking");
            finish(run);
            return Error{Kind::not_started, Token::invalid_request, 0, nonblocking_error,
                         "fcntl", {}, {}};
        }
    restart_clock(run);
    return std::nullopt;
}

// ---- moving bytes ----

namespace {

bool pipe_signal_pending()
{
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

// A write to a pipe whose reader has gone raises SIGPIPE in the writing
// thread, which would end a host that keeps the default disposition. It is
// blocked here and, if this write raised it, taken back, so that the host
// sees EPIPE and its own disposition never matters.
ssize_t quiet_write(int fd, const char *data, std::size_t size)
{
    sigset_t pipe_signal, old;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
    const bool was_pending = pipe_signal_pending();
    const ssize_t n = write(fd, data, size);
    const int error = errno;
    if (!was_pending && pipe_signal_pending()) {
        const timespec zero{};
        sigtimedwait(&pipe_signal, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    return n;
}

void send_input(Run &run)
{
    while (run.in.fd >= 0 && run.sent < run.input.size()) {
        const ssize_t n = quiet_write(run.in.fd, run.input.data() + run.sent,
                                      std::min(run.input.size() - run.sent, chunk_size));
        if (n > 0) {
            run.sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        // The program stopped reading; its status will say why.
        run.in.close();
    }
    if (run.close_after_input)
        run.in.close();
}

void send_sink(Run &run)
{
    Sink &sink = *run.sink;
    while (sink.written < sink.buffer.size()) {
        const ssize_t n = quiet_write(sink.fd, sink.buffer.data() + sink.written,
                                      sink.buffer.size() - sink.written);
        if (n > 0) {
            sink.written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        sink.error = n < 0 ? errno : EIO;
        sink.buffer.clear();
        sink.written = 0;
        refuse(run, "the content could not be written to the caller's descriptor");
        return;
    }
    sink.buffer.clear();
    sink.written = 0;
}

// Output beyond the protocol's bound is dropped (and the run refused), so
// a program that floods its pipe can neither exhaust memory nor block.
void take_output(Run &run, const char *data, std::size_t size)
{
    if (!run.violation.empty())
        return;
    if (run.sink) {
        Sink &sink = *run.sink;
        if (sink.error != 0)
            return;
        if (size > run.output_limit - std::min<std::uint64_t>(sink.count, run.output_limit)) {
            refuse(run, "more content than the size limit");
            return;
        }
        sink.count += size;
        sink.hasher.update({data, size});
        sink.buffer.append(data, size);
        send_sink(run);
        return;
    }
    if (size > run.output_limit - std::min(run.output.size(), run.output_limit)) {
        refuse(run, "more output than the protocol allows");
        return;
    }
    run.output.append(data, size);
}

void take_errors(Run &run, const char *data, std::size_t size)
{
    if (size > error_limit - std::min(run.errors.size(), error_limit)) {
        refuse(run, "more on standard error than one token");
        return;
    }
    run.errors.append(data, size);
}

// Bytes read from standard output or standard error.
void take(Run &run, bool is_output, const char *data, std::size_t size)
{
    if (is_output)
        take_output(run, data, size);
    else
        take_errors(run, data, size);
}

// One read; the end of the stream or a failure closes it.
void read_some(Run &run, Fd &fd, bool is_output)
{
    std::array<char, chunk_size> buffer;
    const ssize_t n = read(fd.fd, buffer.data(), buffer.size());
    if (n > 0) {
        take(run, is_output, buffer.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        fd.close();
    }
}

// After the exit everything the program wrote is in the pipe already; it
// starts no process that could hold the pipe open, but a stop at "nothing
// more for now" keeps a stray one from holding us.
void drain(Run &run, Fd &fd, bool is_output)
{
    std::array<char, chunk_size> buffer;
    while (fd.fd >= 0) {
        const ssize_t n = read(fd.fd, buffer.data(), buffer.size());
        if (n > 0) {
            take(run, is_output, buffer.data(), static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            fd.close();
        }
    }
}

void reap(Run &run)
{
    siginfo_t info{};
    const int r = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(run.pidfd.fd), &info,
                         WEXITED | WNOHANG);
    if (r < 0 && errno == EINTR)
        return;
    if (r == 0 && info.si_pid == 0)
        return; // not yet
    if (r < 0) {
        run.lost = errno;
    } else {
        run.exited = info.si_code == CLD_EXITED;
        run.status = info.si_status;
    }
    run.reaped = true;
    run.pidfd.close();
    run.in.close();
    drain(run, run.err, false);
    drain(run, run.out, true);
}

bool ended(const Run &run)
{
    const bool sink_flushed = !run.sink || run.sink->buffer.empty();
    return run.reaped && run.out.fd < 0 && run.err.fd < 0 && sink_flushed;
}

void signal_child(Run &run, int signal)
{
    if (!run.reaped)
        pidfd_signal(run.pidfd.fd, signal);
}

void start_termination(Run &run)
{
    if (run.kill_at)
        return;
    signal_child(run, SIGTERM);
    run.kill_at = Clock::now() + run.grace;
}

void watch_clock(Run &run)
{
    const auto now = Clock::now();
    if (run.reaped) {
        // Only the caller's descriptor is left, and it stopped taking bytes.
        if (run.sink && !run.sink->buffer.empty() && now >= run.deadline) {
            run.sink->error = ETIMEDOUT;
            run.sink->buffer.clear();
            run.sink->written = 0;
        }
        return;
    }
    if (!run.kill_at && now >= run.deadline) {
        run.timed_out = true;
        start_termination(run);
    }
    if (run.kill_at && !run.killed && now >= *run.kill_at) {
        run.killed = true;
        signal_child(run, SIGKILL);
    }
}

int poll_timeout(const Run &run)
{
    if (!run.reaped && run.killed)
        return -1; // the exit comes by itself
    const auto until = run.kill_at && !run.reaped ? *run.kill_at : run.deadline;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    return static_cast<int>(
        std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60 * 60 * 1000));
}

void poll_once(Run &run)
{
    const bool sink_waiting = run.sink && !run.sink->buffer.empty();
    pollfd fds[5] = {
        {run.reaped ? -1 : run.pidfd.fd, POLLIN, 0},
        {run.sent < run.input.size() ? run.in.fd : -1, POLLOUT, 0},
        {sink_waiting ? -1 : run.out.fd, POLLIN, 0},
        {run.err.fd, POLLIN, 0},
        {sink_waiting ? run.sink->fd : -1, POLLOUT, 0},
    };
    if (poll(fds, 5, poll_timeout(run)) <= 0)
        return;
    if (fds[1].revents)
        send_input(run);
    if (fds[4].revents)
        send_sink(run);
    if (fds[2].revents)
        read_some(run, run.out, true);
    if (fds[3].revents)
        read_some(run, run.err, false);
    if (fds[0].revents)
        reap(run);
}

template <class Stop>
void pump(Run &run, Stop stop)
{
    send_input(run);
    while (!stop() && !ended(run)) {
        watch_clock(run);
        poll_once(run);
    }
}

std::optional<std::string> take_line(Run &run)
{
    const std::size_t newline = run.output.find('\n', run.scanned);
    if (newline == std::string::npos)
        return std::nullopt;
    std::string line = run.output.substr(run.scanned, newline - run.scanned);
    run.scanned = newline + 1;
    return line;
}

} // namespace

std::optional<std::string> next_line(Run &run)
{
    std::optional<std::string> line;
    pump(run, [&] { return (line = take_line(run)).has_value() || !run.violation.empty(); });
    if (!run.violation.empty())
        return std::nullopt;
    return line;
}

void queue(Run &run, std::string_view bytes)
{
    run.input = bytes;
    run.sent = 0;
}

bool input_taken(const Run &run)
{
    int unread = 0;
    return run.sent == run.input.size() && run.in.fd >= 0 &&
           ioctl(run.in.fd, FIONREAD, &unread) == 0 && unread == 0;
}

void finish(Run &run)
{
    run.close_after_input = true;
    pump(run, [] { return false; });
}

void restart_clock(Run &run)
{
    run.deadline = Clock::now() + run.timeout;
}

void refuse(Run &run, std::string why)
{
    if (run.violation.empty())
        run.violation = std::move(why);
    queue(run, {});
    run.in.close();
    start_termination(run);
}

void RunDeleter::operator()(Run *run) const noexcept
{
    // Closing standard input abandons a waiting publication: the program
    // removes what it staged and ends. The time-out and grace bound it.
    if (!run->reaped && run->pid > 0) {
        queue(*run, {});
        restart_clock(*run);
        finish(*run);
    }
    delete run;
}

} // namespace qel::detail
