#include "run.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

extern char **environ;

namespace driver {

namespace {

constexpr std::size_t chunk_size = 65536;
// Poll at least this often: "blocked in a write" is no descriptor event.
constexpr Millis tick{10};
// After the deadline's SIGKILL a child is reaped at once; this only
// bounds finish should something outside the child hold it up.
constexpr Millis reap_grace{10000};
constexpr Millis longest_timeout{24 * 60 * 60 * 1000};

TimeoutHook timeout_hook = nullptr;

} // namespace

bool drops_privileges() { return geteuid() == 0; }

std::string describe(const Result &result)
{
    std::string text;
    if (!result.started)
        text = "not started: " + result.error;
    else if (result.exited)
        text = "exited " + std::to_string(result.status);
    else if (result.signaled)
        text = "killed by signal " + std::to_string(result.signal);
    else
        text = "still running";
    if (result.timed_out)
        text += " (timed out)";
    if (result.started && !result.error.empty())
        text += " [" + result.error + "]";
    return text + "; stderr: \"" + result.err + "\"";
}

// ---- owners of descriptors and children ----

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

void Fd::close()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

namespace {

void kill_and_reap(Child &child)
{
    if (child.pid <= 0 || child.reaped)
        return;
    kill(child.pid, SIGKILL);
    while (waitpid(child.pid, &child.wait_status, 0) < 0 && errno == EINTR) {
    }
    child.reaped = true;
}

} // namespace

Child::Child(Child &&other) noexcept
    : pid(std::exchange(other.pid, -1)), reaped(other.reaped),
      wait_status(other.wait_status)
{
}

Child &Child::operator=(Child &&other) noexcept
{
    if (this != &other) {
        kill_and_reap(*this);
        pid = std::exchange(other.pid, -1);
        reaped = other.reaped;
        wait_status = other.wait_status;
    }
    return *this;
}

Child::~Child() { kill_and_reap(*this); }

// ---- the child, between fork and exec ----
//
// Only async-signal-safe calls from here on: the parent may hold locks
// (malloc's, the sanitizers') that the copy in the child never releases.

namespace {

enum class Stage : int { dup, close_range, chdir, setgroups, setresgid, setresuid, prctl, execve };

constexpr std::array<const char *, 8> stage_names = {
    "dup", "close_range", "chdir", "setgroups", "setresgid", "setresuid", "prctl", "execve"};

struct Spawn {
    const char *program = nullptr;
    std::vector<char *> argv;
    std::vector<char *> envp; // empty: the test process's own environment
    bool drop = false;
    mode_t umask = 022;
    int closed = -1;
    int leaked = -1;
    pid_t parent = 0;
    int in = -1;  // the child's ends
    int out = -1;
    int err = -1;
    int report = -1;
};

[[noreturn]] void child_fail(int report, Stage stage)
{
    const int message[2] = {static_cast<int>(stage), errno};
    [[maybe_unused]] ssize_t written = write(report, message, sizeof message);
    _exit(127);
}

// Dispositions that are handled revert at exec by themselves; ignored ones
// and the mask are inherited, and the test process may have set both.
void reset_signals()
{
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Moves the three standard ends onto 0, 1 and 2. They are lifted above 2
// first, so that none of them is overwritten when the parent had one of
// 0, 1, 2 closed and a pipe took its number.
void install_standard_streams(const Spawn &spawn)
{
    const int ends[3] = {spawn.in, spawn.out, spawn.err};
    int lifted[3];
    for (int i = 0; i < 3; ++i)
        if ((lifted[i] = fcntl(ends[i], F_DUPFD, 3)) < 0)
            child_fail(spawn.report, Stage::dup);
    for (int i = 0; i < 3; ++i)
        if (dup2(lifted[i], i) < 0)
            child_fail(spawn.report, Stage::dup);
    if (spawn.closed >= 0)
        close(spawn.closed);
    // Close-on-exec rather than closed: the report pipe must last until exec.
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) < 0)
        child_fail(spawn.report, Stage::close_range);
    if (spawn.leaked > 2 && fcntl(spawn.leaked, F_SETFD, 0) < 0)
        child_fail(spawn.report, Stage::dup);
}

void drop_privileges(const Spawn &spawn)
{
    if (setgroups(0, nullptr) < 0)
        child_fail(spawn.report, Stage::setgroups);
    if (setresgid(test_gid, test_gid, test_gid) < 0)
        child_fail(spawn.report, Stage::setresgid);
    if (setresuid(test_uid, test_uid, test_uid) < 0)
        child_fail(spawn.report, Stage::setresuid);
}

[[noreturn]] void exec_child(const Spawn &spawn)
{
    install_standard_streams(spawn);
    reset_signals();
    umask(spawn.umask);
    if (chdir("/") < 0)
        child_fail(spawn.report, Stage::chdir);
    if (spawn.drop)
        drop_privileges(spawn);
    // Set after the identity change, which clears it: a test process that
    // dies must not leave its programs running.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0)
        child_fail(spawn.report, Stage::prctl);
    if (getppid() != spawn.parent)
        _exit(127);
    execve(spawn.program, spawn.argv.data(), spawn.envp.empty() ? environ : spawn.envp.data());
    child_fail(spawn.report, Stage::execve);
}

// ---- the parent's side of start ----

struct Pipe {
    Fd read;
    Fd write;
};

bool make_pipe(Pipe &pipe)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) < 0)
        return false;
    pipe.read = Fd(ends[0]);
    pipe.write = Fd(ends[1]);
    return true;
}

void set_nonblocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

std::string error_text(const char *what, int error)
{
    return std::string(what) + ": " + std::strerror(error);
}

void record_exit(Result &result, int wait_status)
{
    if (WIFEXITED(wait_status)) {
        result.exited = true;
        result.status = WEXITSTATUS(wait_status);
    } else if (WIFSIGNALED(wait_status)) {
        result.signaled = true;
        result.signal = WTERMSIG(wait_status);
    }
}

// Empty when exec succeeded (the report pipe closed on exec), else why not.
std::string read_report(int report)
{
    int message[2];
    std::size_t got = 0;
    while (got < sizeof message) {
        ssize_t n = read(report, reinterpret_cast<char *>(message) + got, sizeof message - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got < sizeof message)
        return {};
    const auto stage = static_cast<std::size_t>(message[0]);
    return error_text(stage < stage_names.size() ? stage_names[stage] : "child", message[1]);
}

// QEL_TEST_WITHOUT_LANDLOCK=<fault library>: every program runs as on a
// kernel without Landlock, its probe failed by the preloaded library, so
// that the whole suite shows the programs' behaviour never depends on the
// confinement. A test that preloads the library itself keeps its own
// settings, and the probe's failure is added to its faults. False when the
// library cannot be made runnable: the suite must not go on confined.
bool without_landlock(std::vector<std::string> &environment)
{
    const char *library = std::getenv("QEL_TEST_WITHOUT_LANDLOCK");
    if (library == nullptr || library[0] == '\0')
        return true;
    static const std::string copy = install(library);
    if (copy.empty())
        return false;
    const std::string absent = "landlock_create_ruleset:*:ENOSYS";
    std::string preload = copy, faults = absent, asan = "verify_asan_link_order=0";
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text = *entry;
        if (text.starts_with("LD_PRELOAD="))
            preload = text.substr(sizeof "LD_PRELOAD=" - 1);
        else if (text.starts_with("QEL_FAULT="))
            faults = std::string(text.substr(sizeof "QEL_FAULT=" - 1)) + "," + absent;
        // The library comes before a sanitizer build's runtime.
        else if (text.starts_with("ASAN_OPTIONS="))
            asan = std::string(text.substr(sizeof "ASAN_OPTIONS=" - 1)) + ":" + asan;
        else
            environment.emplace_back(text);
    }
    environment.push_back("LD_PRELOAD=" + preload);
    environment.push_back("QEL_FAULT=" + faults);
    environment.push_back("ASAN_OPTIONS=" + asan);
    return true;
}

Spawn prepare(const std::string &program, const std::vector<std::string> &argv,
              const Options &options)
{
    Spawn spawn;
    spawn.program = program.c_str();
    for (const std::string &arg : argv)
        spawn.argv.push_back(const_cast<char *>(arg.c_str()));
    spawn.argv.push_back(nullptr);
    spawn.drop = drops_privileges() && !options.as_root;
    spawn.umask = options.umask;
    spawn.closed = options.closed_descriptor;
    spawn.leaked = options.leaked_descriptor;
    spawn.parent = getpid();
    return spawn;
}

// Forks and execs; on success the session owns the child and our ends.
void launch(Session &session, Spawn &spawn, Pipe (&pipes)[4])
{
    spawn.in = pipes[0].read.fd;
    spawn.out = pipes[1].write.fd;
    spawn.err = pipes[2].write.fd;
    spawn.report = pipes[3].write.fd;
    const pid_t pid = fork();
    if (pid < 0) {
        session.result.error = error_text("fork", errno);
        return;
    }
    if (pid == 0)
        exec_child(spawn);
    session.child.pid = pid;
    pipes[0].read.close();
    pipes[1].write.close();
    pipes[2].write.close();
    pipes[3].write.close();
    session.result.error = read_report(pipes[3].read.fd);
    if (!session.result.error.empty()) {
        kill_and_reap(session.child);
        return;
    }
    session.in = std::move(pipes[0].write);
    session.out = std::move(pipes[1].read);
    session.err = std::move(pipes[2].read);
    session.result.started = true;
}

} // namespace

Session start(const std::string &program, const std::vector<std::string> &argv,
              const Options &options)
{
    Session session;
    session.deadline = Clock::now() + std::min(options.timeout, longest_timeout);
    session.held = options.hold_stdout;
    if (program.empty()) {
        session.result.error = "no program";
        return session;
    }
    Pipe pipes[4];
    for (Pipe &pipe : pipes)
        if (!make_pipe(pipe)) {
            session.result.error = error_text("pipe2", errno);
            return session;
        }
    std::vector<std::string> environment;
    if (!without_landlock(environment)) {
        session.result.error = "QEL_TEST_WITHOUT_LANDLOCK: cannot install the fault library";
        return session;
    }
    Spawn spawn = prepare(program, argv, options);
    for (std::string &entry : environment)
        spawn.envp.push_back(entry.data());
    if (!spawn.envp.empty())
        spawn.envp.push_back(nullptr);
    launch(session, spawn, pipes);
    if (!session.result.started)
        return session;
    // glibc 2.36's <sys/pidfd.h> lacks the C linkage that C++ needs.
    session.pidfd = Fd(static_cast<int>(syscall(SYS_pidfd_open, session.child.pid, 0)));
    if (session.pidfd.fd < 0) {
        session.result.error = error_text("pidfd_open", errno);
        kill_and_reap(session.child);
        session.result.started = false;
        return session;
    }
    for (int fd : {session.in.fd, session.out.fd, session.err.fd})
        set_nonblocking(fd);
    return session;
}

// ---- moving bytes ----

namespace {

bool pipe_signal_pending()
{
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

// The test process must see EPIPE from a program that has closed its
// standard input, never SIGPIPE, whatever its own disposition for the
// signal: it is blocked for the write, and one the write raised is taken
// before it is unblocked. The driver's own, not the host library's, so
// that no run of a program's suite goes through the library under test.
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

void flush_stdin(Session &session)
{
    std::string &pending = session.pending;
    while (session.in.fd >= 0 && session.written < pending.size()) {
        const ssize_t n = quiet_write(session.in.fd, pending.data() + session.written,
                                      pending.size() - session.written);
        if (n > 0) {
            session.written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        session.in.close(); // the program closed its standard input
    }
    pending.clear();
    session.written = 0;
    if (session.close_pending)
        session.in.close();
}

// One read; the end of the stream or a failure closes it.
void read_some(Fd &fd, std::string &into)
{
    char buffer[chunk_size];
    const ssize_t n = read(fd.fd, buffer, sizeof buffer);
    if (n > 0)
        into.append(buffer, static_cast<std::size_t>(n));
    else if (n == 0 || (errno != EAGAIN && errno != EINTR))
        fd.close();
}

// Takes what an exited program left in the pipe. Stops at "nothing more
// for now" as well as at the end: a process the program started may still
// hold the pipe open.
void drain(Fd &fd, std::string &into)
{
    char buffer[chunk_size];
    while (fd.fd >= 0) {
        const ssize_t n = read(fd.fd, buffer, sizeof buffer);
        if (n > 0)
            into.append(buffer, static_cast<std::size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            fd.close();
    }
}

void reap(Session &session)
{
    Child &child = session.child;
    const pid_t r = waitpid(child.pid, &child.wait_status, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR))
        return;
    if (r < 0)
        session.result.error = error_text("waitpid", errno);
    else
        record_exit(session.result, child.wait_status);
    child.reaped = true;
    session.pidfd.close();
    session.in.close();
    session.pending.clear();
    session.written = 0;
    drain(session.err, session.result.err);
    if (!session.held)
        drain(session.out, session.result.out);
}

void enforce_deadline(Session &session)
{
    if (session.child.reaped || session.result.timed_out || Clock::now() < session.deadline)
        return;
    kill(session.child.pid, SIGKILL);
    session.result.timed_out = true;
    if (timeout_hook)
        timeout_hook("program " + std::to_string(session.child.pid) +
                     " outlived its time-out and was killed; stdout so far: \"" +
                     session.result.out.substr(0, 200) + "\"");
}

int poll_timeout(Clock::time_point until)
{
    const auto left = std::chrono::ceil<Millis>(until - Clock::now());
    return static_cast<int>(std::clamp(left, Millis{0}, tick).count());
}

void poll_once(Session &session, Clock::time_point until)
{
    pollfd fds[4] = {
        {session.pidfd.fd, POLLIN, 0},
        {session.pending.empty() ? -1 : session.in.fd, POLLOUT, 0},
        {session.held ? -1 : session.out.fd, POLLIN, 0},
        {session.err.fd, POLLIN, 0},
    };
    if (poll(fds, 4, poll_timeout(until)) <= 0)
        return;
    if (fds[1].revents)
        flush_stdin(session);
    if (fds[2].revents)
        read_some(session.out, session.result.out);
    if (fds[3].revents)
        read_some(session.err, session.result.err);
    if (fds[0].revents)
        reap(session);
}

bool ended(const Session &session)
{
    return session.child.pid < 0 ||
           (session.child.reaped && session.out.fd < 0 && session.err.fd < 0);
}

// Moves bytes both ways until stop() holds (true), or until `until`, or
// until nothing more can happen (false).
template <class Stop>
bool pump(Session &session, Clock::time_point until, Stop stop)
{
    for (;;) {
        if (stop())
            return true;
        if (ended(session))
            return false;
        enforce_deadline(session);
        if (Clock::now() >= until)
            return false;
        poll_once(session, until);
    }
}

// The earlier of the session's deadline and `timeout` from now.
Clock::time_point limit(const Session &session, Millis timeout)
{
    const auto now = Clock::now();
    if (timeout >= std::chrono::duration_cast<Millis>(session.deadline - now))
        return session.deadline;
    return now + timeout;
}

} // namespace

void send(Session &session, std::string_view bytes)
{
    if (session.in.fd < 0)
        return;
    session.pending.append(bytes);
    flush_stdin(session);
}

void close_stdin(Session &session)
{
    session.close_pending = true;
    flush_stdin(session);
}

// ---- waiting for output ----

namespace {

std::vector<std::string> complete_lines(const std::string &out)
{
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t nl; (nl = out.find('\n', from)) != std::string::npos; from = nl + 1)
        lines.push_back(out.substr(from, nl - from));
    return lines;
}

// Consumes the unsearched complete lines up to the first that matches.
bool next_match(Session &session, std::string_view text, bool prefix, std::string &line)
{
    const std::string &out = session.result.out;
    for (std::size_t nl; (nl = out.find('\n', session.scanned)) != std::string::npos;) {
        const std::string_view candidate(out.data() + session.scanned, nl - session.scanned);
        session.scanned = nl + 1;
        if (prefix ? candidate.starts_with(text) : candidate == text) {
            line = candidate;
            return true;
        }
    }
    return false;
}

Wait wait_for(Session &session, std::string_view text, bool prefix, Millis timeout)
{
    Wait wait;
    wait.found = pump(session, limit(session, timeout),
                      [&] { return next_match(session, text, prefix, wait.line); });
    wait.lines = complete_lines(session.result.out);
    return wait;
}

char process_state(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat(std::istreambuf_iterator<char>(file), {});
    const std::size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
}

bool in_pipe_write(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/wchan");
    std::string wchan;
    file >> wchan;
    return wchan.find("pipe_write") != std::string::npos;
}

bool pipe_full(int fd)
{
    int queued = 0;
    const int capacity = fcntl(fd, F_GETPIPE_SZ);
    return fd >= 0 && capacity > 0 && ioctl(fd, FIONREAD, &queued) == 0 && queued >= capacity;
}

// The wait channel names the write when the kernel shows it; a full pipe
// under a sleeping program says the same where it does not.
bool blocked(const Session &session)
{
    if (session.child.reaped)
        return false;
    const char state = process_state(session.child.pid);
    if (state != 'S' && state != 'D')
        return false;
    return in_pipe_write(session.child.pid) || pipe_full(session.out.fd);
}

} // namespace

Wait wait_line(Session &session, std::string_view line, Millis timeout)
{
    return wait_for(session, line, false, timeout);
}

Wait wait_prefix(Session &session, std::string_view prefix, Millis timeout)
{
    return wait_for(session, prefix, true, timeout);
}

void hold_stdout(Session &session) { session.held = true; }

void resume_stdout(Session &session)
{
    session.held = false;
    if (session.child.reaped)
        drain(session.out, session.result.out);
}

bool wait_blocked(Session &session, Millis timeout)
{
    bool now_blocked = false;
    pump(session, limit(session, timeout), [&] {
        now_blocked = blocked(session);
        return now_blocked || session.child.reaped;
    });
    return now_blocked;
}

void close_stdout(Session &session)
{
    session.out.close();
    session.held = false;
}

bool send_signal(Session &session, int signal)
{
    if (session.child.pid < 0 || session.child.reaped)
        return false;
    return kill(session.child.pid, signal) == 0;
}

Result finish(Session &session)
{
    if (session.child.pid < 0)
        return session.result;
    resume_stdout(session);
    close_stdin(session);
    pump(session, session.deadline + reap_grace, [&] { return ended(session); });
    if (!session.child.reaped) {
        session.result.error = "not reaped after its deadline";
        kill_and_reap(session.child);
        record_exit(session.result, session.child.wait_status);
    }
    return session.result;
}

Result run(const std::string &program, const std::vector<std::string> &argv,
           std::string_view input, const Options &options)
{
    Session session = start(program, argv, options);
    send(session, input);
    return finish(session);
}

// ---- copies of the programs ----

namespace {

// The directory of copies, removed when the process that made it exits
// normally (not by the children it forks).
struct Installed {
    std::string dir;
    pid_t owner = 0;
    struct Copy {
        std::string built;
        mode_t mode;
        std::string copy;
    };
    std::vector<Copy> copies;
    ~Installed()
    {
        if (dir.empty() || getpid() != owner)
            return;
        for (const Copy &copy : copies)
            unlink(copy.copy.c_str());
        rmdir(dir.c_str());
    }
};

bool make_install_dir(Installed &installed)
{
    char name[] = "/tmp/qel-programs-XXXXXX";
    if (!mkdtemp(name) || chmod(name, 0755) < 0)
        return false;
    installed.dir = name;
    installed.owner = getpid();
    return true;
}

bool copy_file(const std::string &from, const std::string &to, mode_t mode)
{
    Fd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
    Fd out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700));
    if (in.fd < 0 || out.fd < 0)
        return false;
    char buffer[chunk_size];
    for (ssize_t n; (n = read(in.fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0 || write(out.fd, buffer, static_cast<std::size_t>(n)) != n)
            return false;
    }
    return fchmod(out.fd, mode) == 0;
}

} // namespace

std::string install(const std::string &built_program, mode_t mode)
{
    static Installed installed;
    for (const auto &copy : installed.copies)
        if (copy.built == built_program && copy.mode == mode)
            return copy.copy;
    if (installed.dir.empty() && !make_install_dir(installed))
        return {};
    const std::size_t slash = built_program.rfind('/');
    const std::string copy = installed.dir + "/" + std::to_string(installed.copies.size()) +
                             "-" + built_program.substr(slash + 1);
    if (!copy_file(built_program, copy, mode)) {
        unlink(copy.c_str());
        return {};
    }
    installed.copies.push_back({built_program, mode, copy});
    return copy;
}

TimeoutHook set_timeout_hook(TimeoutHook hook) { return std::exchange(timeout_hook, hook); }

} // namespace driver
