// One child per run: started by a vfork-like clone that hands over its
// process descriptor, in a session of its own, owned through that
// descriptor, fed and read through non-blocking pipes watched by one epoll
// set, ended by its time-out with SIGTERM and, after the grace period,
// SIGKILL, and reaped before its owner goes (or, should it outlive SIGKILL
// by the grace too, by a detached reaper).
#include "internal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace qel::detail {

namespace {

constexpr std::size_t chunk_size = 65536;
// What one step reads from a host's descriptor and sends on: large enough
// that a 100 MiB content costs few steps, small enough that a step stays
// short. Standard input's pipe is widened to hold one.
constexpr std::size_t piece_size = 256 * 1024;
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

namespace {

enum Slot { slot_pidfd, slot_in, slot_out, slot_err, slot_sink, slot_source };

} // namespace

namespace {

Reach reach_of(const struct stat &st)
{
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))
        return Reach::file;
    if (S_ISSOCK(st.st_mode))
        return Reach::socket;
    return Reach::other;
}

Snapshot snapshot_of(const struct stat &st)
{
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool same_time(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_file(const Snapshot &a, const Snapshot &b)
{
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           same_time(a.modified, b.modified) && same_time(a.changed, b.changed);
}

} // namespace

std::optional<Reach> reach_of(int fd)
{
    struct stat st {};
    if (fstat(fd, &st) < 0)
        return std::nullopt;
    return reach_of(st);
}

Result<std::shared_ptr<Stream>> content_stream(int fd, std::uint64_t length)
{
    if (fd < 0)
        return invalid_argument("no descriptor to stream the content from");
    struct stat st {};
    if (fstat(fd, &st) < 0)
        return system_error(errno, "the content's descriptor");
    auto stream = std::make_shared<Stream>();
    stream->fd = fd;
    stream->reach = reach_of(st);
    stream->length = length;
    const off_t offset = lseek(fd, 0, SEEK_CUR);
    stream->positioned = offset >= 0;
    stream->offset = offset >= 0 ? static_cast<std::uint64_t>(offset) : 0;
    // A file the host changes while it is read would be published as
    // neither version: what it is now is compared once the last byte has
    // gone.
    if (stream->positioned)
        stream->before = snapshot_of(st);
    return stream;
}

Result<RunOwner> prepare(const Options &options)
{
    RunOwner run(new Run);
    run->timeout = options.timeout;
    run->grace = options.grace;
    run->poll = Fd(epoll_create1(EPOLL_CLOEXEC));
    run->timer = Fd(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    run->wake = Fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (run->poll.fd < 0 || run->timer.fd < 0 || run->wake.fd < 0)
        return not_started(errno, "epoll");
    for (int fd : {run->timer.fd, run->wake.fd}) {
        epoll_event event{};
        event.events = EPOLLIN;
        if (epoll_ctl(run->poll.fd, EPOLL_CTL_ADD, fd, &event) < 0)
            return not_started(errno, "epoll_ctl");
    }
    run->deadline = Clock::now() + run->timeout;
    return run;
}

std::optional<Error> open_job(Fd &poll, Fd &due, int &nested, const Run *run)
{
    // A count of one: the first step is due before anything else happens.
    poll = Fd(epoll_create1(EPOLL_CLOEXEC));
    due = Fd(eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC));
    epoll_event event{};
    event.events = EPOLLIN;
    bool made = poll.fd >= 0 && due.fd >= 0 &&
                epoll_ctl(poll.fd, EPOLL_CTL_ADD, due.fd, &event) == 0;
    if (made && run) {
        made = epoll_ctl(poll.fd, EPOLL_CTL_ADD, run->poll.fd, &event) == 0;
        nested = made ? run->poll.fd : -1;
    }
    if (made)
        return std::nullopt;
    const int error = errno;
    poll.close();
    due.close();
    return system_error(error, "the task's descriptor");
}

void close_job(int poll, int due, int &nested)
{
    if (nested >= 0)
        epoll_ctl(poll, EPOLL_CTL_DEL, nested, nullptr);
    nested = -1;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(due, &one, sizeof one);
}

void follow(Run &run, const Streaming &streaming)
{
    run.progress = streaming.progress;
    run.stop = streaming.stop;
    if (!run.stop.stop_possible())
        return;
    // A stop may come from any thread: it only wakes the poll set, and
    // the next step acts on it.
    const int wake = run.wake.fd;
    run.on_stop.emplace(run.stop, std::function<void()>([wake] {
                            const std::uint64_t one = 1;
                            [[maybe_unused]] const ssize_t n = write(wake, &one, sizeof one);
                        }));
}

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

    run.program = program;
    run.timeout = options.timeout;
    run.grace = options.grace;

    Fd child_in, child_out, child_err;
    if (!make_pipe(child_in, run.in) || !make_pipe(run.out, child_out) ||
        !make_pipe(run.err, child_err))
        return not_started(errno, "pipe");
    // Best effort: a wider pipe takes a whole piece per write.
    fcntl(run.in.fd, F_SETPIPE_SZ, static_cast<int>(piece_size));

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
    run.started = true;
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
        run.pidfd.close();
        return not_started(plan.error, path);
    }
    for (int fd : {run.in.fd, run.out.fd, run.err.fd})
        if (!set_nonblocking(fd)) {
            const int nonblocking_error = errno;
            refuse(run, "cannot make its pipes non-blocking");
            finish(run);
            while (!ended(run)) {
                advance(run);
                arm(run);
                if (!ended(run))
                    await(run);
            }
            return not_started(nonblocking_error, "fcntl");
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
template <class Write>
ssize_t quietly(Write write_once)
{
    sigset_t pipe_signal, old;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
    const bool was_pending = pipe_signal_pending();
    const ssize_t n = write_once();
    const int error = errno;
    if (!was_pending && pipe_signal_pending()) {
        const timespec zero{};
        sigtimedwait(&pipe_signal, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    return n;
}

bool ready_now(int fd, short events)
{
    pollfd p{fd, events, 0};
    return poll(&p, 1, 0) > 0;
}

// A write to the host's descriptor that never waits, leaving the flags of
// its open file description as the host set them: a full pipe or socket
// gives EAGAIN, and so does a regular file while its thread writes; the
// run's time-out bounds how long either may last.
ssize_t host_write(Sink &sink, int wake, const char *data, std::size_t size)
{
    const int fd = sink.fd;
    switch (sink.reach) {
    case Reach::file:
        return file_write(sink.offloaded, fd, wake, data, size);
    case Reach::socket: {
        const ssize_t n = send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0 || errno != ENOTSOCK)
            return n;
        break;
    }
    case Reach::other:
        break;
    }
    iovec piece{const_cast<char *>(data), size};
    const ssize_t n = quietly([&] { return pwritev2(fd, &piece, 1, -1, RWF_NOWAIT); });
    if (n >= 0 || errno != EOPNOTSUPP)
        return n;
    // A kernel without RWF_NOWAIT here: a pipe that polls writable takes
    // PIPE_BUF bytes without waiting.
    if (!ready_now(fd, POLLOUT)) {
        errno = EAGAIN;
        return -1;
    }
    return quietly([&] { return write(fd, data, std::min<std::size_t>(size, PIPE_BUF)); });
}

} // namespace

ssize_t quiet_write(int fd, const char *data, std::size_t size)
{
    return quietly([&] { return write(fd, data, size); });
}

ssize_t read_stream(Stream &stream, int wake, std::uint64_t at, std::string &into,
                    std::size_t size)
{
    if (stream.reach == Reach::file)
        return file_read(stream.offloaded, stream.fd, wake,
                         stream.positioned ? static_cast<off_t>(stream.offset + at) : -1, into,
                         size);
    into.resize(size);
    char *buffer = into.data();
    if (stream.positioned)
        return pread(stream.fd, buffer, size, static_cast<off_t>(stream.offset + at));
    if (stream.reach == Reach::socket) {
        const ssize_t n = recv(stream.fd, buffer, size, MSG_DONTWAIT);
        if (n >= 0 || errno != ENOTSOCK)
            return n;
    }
    iovec piece{buffer, size};
    const ssize_t n = preadv2(stream.fd, &piece, 1, -1, RWF_NOWAIT);
    if (n >= 0 || errno != EOPNOTSUPP)
        return n;
    if (!ready_now(stream.fd, POLLIN)) {
        errno = EAGAIN;
        return -1;
    }
    return read(stream.fd, buffer, size);
}

namespace {

void report(Run &run, std::uint64_t done, std::uint64_t total)
{
    if (run.progress)
        run.progress(done, total);
}

// One piece more of the host's descriptor, once the last one is sent.
void refill(Run &run)
{
    Stream &stream = *run.stream;
    if (run.sent < run.input.size() || stream.taken == stream.length || stream.error != 0)
        return;
    // The digest's thread is behind by as many pieces as it takes; a
    // buffer it has hashed takes the next read.
    if (run.trail_digest && digest_full(run.digesting))
        return;
    if (run.trail_digest)
        digest_spare(run.digesting, stream.piece);
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(piece_size, stream.length - stream.taken));
    // The last piece is sent; its buffer may go to the file's thread.
    run.input = {};
    run.sent = 0;
    const ssize_t n = read_stream(stream, run.wake.fd, stream.taken, stream.piece, want);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        // The program sees its content end early and removes what it
        // staged; the host learns why from the call.
        stream.error = n < 0 ? errno : ENODATA;
        run.in.close();
        return;
    }
    stream.taken += static_cast<std::uint64_t>(n);
    run.input = std::string_view(stream.piece.data(), static_cast<std::size_t>(n));
    run.sent = 0;
    if (run.trail_digest)
        run.input = digest_piece(run.digesting, run.wake.fd, stream.piece,
                                 static_cast<std::size_t>(n));
}

bool more_to_send(const Run &run)
{
    if (run.sent < run.input.size())
        return true;
    if (!run.stream || run.stream->error != 0)
        return false;
    return run.stream->taken < run.stream->length ||
           (run.trail_digest && !run.trailed && !run.stream->torn);
}

// Once its last byte has gone, a seekable descriptor's file must still be
// the one whose first byte went: else what was sent may mix two versions,
// and the program is told to drop it (its input ends before the decision).
void check_unchanged(Run &run)
{
    Stream &stream = *run.stream;
    if (!stream.before || stream.sent < stream.length)
        return;
    struct stat st {};
    if (fstat(stream.fd, &st) < 0)
        stream.error = errno;
    else
        stream.torn = !same_file(*stream.before, snapshot_of(st));
    if (stream.error != 0 || stream.torn)
        run.in.close();
}

// Writes what standard input's pipe takes now of the queued bytes.
std::size_t write_queued(Run &run)
{
    std::size_t moved = 0;
    while (run.in.fd >= 0 && run.sent < run.input.size()) {
        const ssize_t n = quietly([&] {
            return write(run.in.fd, run.input.data() + run.sent,
                         std::min(run.input.size() - run.sent, piece_size));
        });
        if (n > 0) {
            if (run.content_digest)
                run.content_digest->update({run.input.data() + run.sent, static_cast<std::size_t>(n)});
            run.sent += static_cast<std::size_t>(n);
            moved += static_cast<std::size_t>(n);
            run.delivered += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            break;
        // The program stopped reading; its status will say why.
        run.in.close();
    }
    return moved;
}

// The digest goes only after the last byte, and only once the file has
// been found unchanged: a torn source never gets a matching digest.
bool queue_trailer(Run &run)
{
    Stream &stream = *run.stream;
    if (!run.trail_digest || run.trailed || run.in.fd < 0 || stream.sent < stream.length ||
        stream.error != 0 || stream.torn || run.sent < run.input.size() ||
        digest_pending(run.digesting))
        return false;
    run.trailed = digest_result(run.digesting);
    run.trailer = std::string(run.trailed->text()) + "\n";
    run.input = run.trailer;
    run.sent = 0;
    return true;
}

void send_input(Run &run)
{
    if (run.in.fd >= 0 && run.stream)
        refill(run);
    const std::size_t moved = write_queued(run);
    if (run.stream && moved > 0 && !run.trailed) {
        run.stream->sent += moved;
        check_unchanged(run);
        report(run, run.stream->sent, run.stream->length);
    }
    if (run.stream && queue_trailer(run))
        write_queued(run);
    if (run.close_after_input && !more_to_send(run))
        run.in.close();
}

// Writes what the host's descriptor takes now.
void write_sink(Run &run)
{
    Sink &sink = *run.sink;
    while (sink.written < sink.buffer.size()) {
        const ssize_t n = host_write(sink, run.wake.fd, sink.buffer.data() + sink.written,
                                     sink.buffer.size() - sink.written);
        if (n > 0) {
            sink.written += static_cast<std::size_t>(n);
            sink.delivered += static_cast<std::uint64_t>(n);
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

void send_sink(Run &run)
{
    const std::uint64_t before = run.sink->delivered;
    write_sink(run);
    if (run.sink->delivered != before)
        report(run, run.sink->delivered, 0);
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
    if (fd.fd < 0)
        return;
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
    if (!run.started || run.reaped || run.given_up)
        return;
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

bool sink_waiting(const Run &run) { return run.sink && !run.sink->buffer.empty(); }

void signal_child(Run &run, int signal)
{
    if (run.started && !run.reaped && !run.given_up)
        pidfd_signal(run.pidfd.fd, signal);
}

void start_termination(Run &run)
{
    if (run.kill_at)
        return;
    // A stopped program would hold SIGTERM pending and never clean up.
    signal_child(run, SIGTERM);
    signal_child(run, SIGCONT);
    run.kill_at = Clock::now() + run.grace;
}

// The program outlived SIGKILL by the grace as well (uninterruptible
// sleep: a file system that never answers). Its end can no longer be
// awaited here: a detached thread waits for it and closes its process
// descriptor, so nothing leaks and the host is not held.
void give_up(Run &run)
{
    run.given_up = true;
    run.in.close();
    run.out.close();
    run.err.close();
    const int pidfd = std::exchange(run.pidfd.fd, -1);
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

void watch_clock(Run &run)
{
    const auto now = Clock::now();
    if (!run.started || run.reaped || run.given_up) {
        // Only the caller's descriptor is left, and it stopped taking bytes.
        if (sink_waiting(run) && now >= run.deadline) {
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
    if (run.killed && now >= *run.kill_at + run.grace)
        give_up(run);
}

// When the clock next has something to do.
std::optional<Clock::time_point> next_alarm(const Run &run)
{
    if (!run.started || run.reaped || run.given_up)
        return sink_waiting(run) || run.host_wait ? std::optional(run.deadline) : std::nullopt;
    if (!run.kill_at)
        return run.deadline;
    return run.killed ? *run.kill_at + run.grace : *run.kill_at;
}

void arm_timer(Run &run)
{
    const auto alarm = next_alarm(run);
    if (alarm == run.armed)
        return;
    itimerspec when{};
    if (alarm) {
        const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(
            alarm->time_since_epoch());
        // 0 would disarm: an alarm already due rings at once.
        const auto at = std::max<std::chrono::nanoseconds::rep>(since.count(), 1);
        when.it_value.tv_sec = static_cast<time_t>(at / 1000000000);
        when.it_value.tv_nsec = static_cast<long>(at % 1000000000);
    }
    timerfd_settime(run.timer.fd, TFD_TIMER_ABSTIME, &when, nullptr);
    run.armed = alarm;
}

// The poll set watches `fd` for `events` (none: not at all).
void watch(Run &run, Slot slot, int fd, unsigned events)
{
    Watch &watched = run.watches[slot];
    if (events == 0)
        fd = -1;
    if (watched.fd == fd && watched.events == events) {
        run.busy = run.busy || (fd >= 0 && watched.unpollable);
        return;
    }
    // A pipe end of ours that was closed has left the set by itself; the
    // host's descriptors stay open and are taken out.
    if (watched.fd >= 0 && !watched.unpollable)
        epoll_ctl(run.poll.fd, EPOLL_CTL_DEL, watched.fd, nullptr);
    watched = Watch{};
    if (fd < 0)
        return;
    epoll_event event{};
    event.events = events;
    watched.fd = fd;
    watched.events = events;
    if (epoll_ctl(run.poll.fd, EPOLL_CTL_ADD, fd, &event) < 0) {
        // A regular file: epoll refuses it, and it is always ready.
        watched.unpollable = true;
        run.busy = true;
    }
}

// The poll set watches exactly what the run waits for, so that a loop
// polling it wakes only when a step has work.
void watch_all(Run &run)
{
    const bool live = run.started && !run.reaped && !run.given_up;
    constexpr unsigned in = EPOLLIN, out = EPOLLOUT, none = 0;
    watch(run, slot_pidfd, live ? run.pidfd.fd : -1, in);
    // A regular file cannot be polled: its thread wakes the run instead,
    // and while it reads there is nothing to send.
    const bool file_source = run.stream && run.stream->reach == Reach::file;
    const bool file_sink = run.sink && run.sink->reach == Reach::file;
    const bool source_empty = run.stream && run.sent == run.input.size();
    const bool source_waits =
        source_empty && (!file_source || offload_busy(run.stream->offloaded));
    // Nothing to send until the digest's thread has taken a piece more,
    // or, after the last, all: it wakes the run.
    const bool whole = run.stream && run.stream->taken == run.stream->length;
    const bool hashing = source_empty && run.trail_digest &&
                         (whole ? digest_pending(run.digesting) : digest_full(run.digesting));
    watch(run, slot_in, run.in.fd,
          more_to_send(run) && !source_waits && !hashing ? out : none);
    watch(run, slot_source, run.stream && run.in.fd >= 0 && !file_source ? run.stream->fd : -1,
          more_to_send(run) && source_waits && !hashing ? in : none);
    watch(run, slot_out, run.out.fd, sink_waiting(run) ? none : in);
    watch(run, slot_err, run.err.fd, in);
    watch(run, slot_sink, run.sink && !file_sink ? run.sink->fd : -1,
          sink_waiting(run) ? out : none);
}

void drain_counter(int fd)
{
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = read(fd, &count, sizeof count);
}

} // namespace

void advance(Run &run)
{
    drain_counter(run.wake.fd);
    drain_counter(run.timer.fd);
    run.busy = false;
    run.host_wait = false;
    if (!run.cancelled && run.stop.stop_requested()) {
        // The program sees its content end, or its decision never come, and
        // removes what it staged.
        run.cancelled = true;
        run.close_after_input = true;
        queue(run, {});
        run.stream = nullptr;
        run.in.close();
        if (run.sink)
            start_termination(run);
    }
    watch_clock(run);
    if (run.started && !run.given_up) {
        send_input(run);
        if (sink_waiting(run))
            send_sink(run);
        if (!sink_waiting(run))
            read_some(run, run.out, true);
        read_some(run, run.err, false);
        reap(run);
    }
    watch_clock(run);
}

void arm(Run &run)
{
    watch_all(run);
    arm_timer(run);
    if (run.busy) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(run.wake.fd, &one, sizeof one);
    }
}

void await(const Run &run)
{
    pollfd p{run.poll.fd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

bool ended(const Run &run)
{
    if (run.given_up)
        return true;
    return run.reaped && run.out.fd < 0 && run.err.fd < 0 && !sink_waiting(run);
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

void queue(Run &run, std::string_view bytes)
{
    run.input = bytes;
    run.sent = 0;
    run.stream = nullptr;
}

void queue(Run &run, Stream &stream)
{
    run.input = {};
    run.sent = 0;
    run.stream = &stream;
}

bool input_taken(const Run &run)
{
    int unread = 0;
    return !more_to_send(run) && run.in.fd >= 0 && ioctl(run.in.fd, FIONREAD, &unread) == 0 &&
           unread == 0;
}

bool stream_failed(const Run &run)
{
    return run.stream && (run.stream->error != 0 || run.stream->torn);
}

void finish(Run &run) { run.close_after_input = true; }

void settle(Run &run)
{
    run.on_stop.reset();
    run.stop = {};
    run.progress = nullptr;
    run.stream = nullptr;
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

namespace {

// What the host handed the run is let go at once, in the dropping thread:
// its bytes, its descriptors (out of the poll set), its callbacks. Closing
// standard input abandons a waiting publication: the program removes what
// it staged and ends. It gets the grace period for that, not a whole
// time-out; then SIGTERM, SIGKILL and giving up.
void let_go(Run &run)
{
    run.on_stop.reset();
    run.stop = {};
    run.progress = nullptr;
    queue(run, {});
    run.sink = nullptr;
    finish(run);
    run.in.close();
    run.deadline = std::min(run.deadline, Clock::now() + run.grace);
    arm(run);
}

void end_and_delete(Run *run)
{
    while (!ended(*run)) {
        advance(*run);
        arm(*run);
        if (!ended(*run))
            await(*run);
    }
    delete run;
}

} // namespace

void RunDeleter::operator()(Run *run) const noexcept
{
    if (!run->started || run->reaped || run->given_up) {
        delete run;
        return;
    }
    let_go(*run);
    try {
        std::thread(end_and_delete, run).detach();
    } catch (...) {
        // No thread can be made: this one waits, bounded by the graces.
        end_and_delete(run);
    }
}

} // namespace qel::detail
