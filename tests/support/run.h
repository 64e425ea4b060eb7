// Running foldergate and savegate the way a host application does: one
// child process per operation, an exact argument vector, content on
// standard input, results on standard output, a token on standard error,
// an exit status.
//
// This is the raw layer: it runs whatever argument vector it is given, so
// that tests of malformed requests can use it directly. operations.h builds the
// well-formed vectors on top of it.
//
// Nothing here throws or exits for an ordinary failure: a program that
// cannot be started, hangs or dies is reported in the Result.
//
// The namespace is the test driver's: it starts the built programs as
// child processes on its own, apart from the host library in host/, so
// that the programs' suites do not trust the library under test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace driver {

// Hosts run as ordinary users, never as root. A test process that runs as
// root starts every program under test_uid/test_gid instead, with no
// supplementary groups, unless a call asks for root. other_uid owns
// "another user's" files; acl_uid appears in named-user ACL entries.
inline constexpr uid_t test_uid = 50001;
inline constexpr gid_t test_gid = 50001;
inline constexpr uid_t other_uid = 50002;
inline constexpr gid_t other_gid = 50002;
inline constexpr uid_t acl_uid = 50003;
inline constexpr gid_t acl_gid = 50003;

// True when programs are started as test_uid (the caller is root).
bool drops_privileges();

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

inline constexpr Millis default_timeout{20000};

struct Options {
    // From start to exit; a program still running then gets SIGKILL.
    Millis timeout = default_timeout;
    mode_t umask = 022;
    // Keep root's identity for cases that need it (the caller is root).
    bool as_root = false;
    // Read nothing from standard output until resume_stdout (see below).
    bool hold_stdout = false;
    // Start the program with this one of 0, 1, 2 closed, as a careless host
    // might; -1 keeps all three.
    int closed_descriptor = -1;
    // Start the program with this descriptor of the test process still
    // open under its number, as a host that closes nothing above 2 leaves
    // one; -1 passes none.
    int leaked_descriptor = -1;
};

struct Result {
    // False when the program could not be started; error says why.
    bool started = false;
    std::string error;
    // Exactly one of exited and signaled is true for a program that ran.
    bool exited = false;
    int status = -1;
    bool signaled = false;
    int signal = 0;
    // The run was killed because it outlived its time-out.
    bool timed_out = false;
    std::string out;
    std::string err;
};

// One line for test messages: how the run ended, with its standard error.
std::string describe(const Result &result);

// A descriptor closed when its owner goes; move-only.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int value) : fd(value) {}
    Fd(Fd &&other) noexcept;
    Fd &operator=(Fd &&other) noexcept;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd();
    void close();
};

// A started child; a session that goes away before finish kills and
// reaps it, so a failed assertion never leaves a program running.
struct Child {
    pid_t pid = -1;
    bool reaped = false;
    int wait_status = 0;
    Child() = default;
    Child(Child &&other) noexcept;
    Child &operator=(Child &&other) noexcept;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child();
};

// A running program. The fields are readable by tests; change them only
// through the functions below.
struct Session {
    Child child;
    Fd pidfd;
    Fd in;
    Fd out;
    Fd err;
    std::string pending;       // queued for standard input
    std::size_t written = 0;   // of pending, already written
    bool close_pending = false; // close standard input once pending is written
    bool held = false;          // standard output is not being read
    Clock::time_point deadline;
    std::size_t scanned = 0;    // standard output already searched for lines
    Result result;              // out and err grow as the program writes
};

// Starts `program` with exactly `argv` (argv[0] included; it may be any
// text, and the vector may be short or empty), default dispositions for
// every signal, an empty signal mask, the given umask, working directory
// "/", and no descriptors but 0, 1 and 2.
Session start(const std::string &program, const std::vector<std::string> &argv,
              const Options &options = {});

// Queues bytes for standard input. They are written as the program reads
// them, while any of the waiting calls below runs, so a program that never
// reads cannot block the caller.
void send(Session &session, std::string_view bytes);

// Closes standard input once the queued bytes have been written.
void close_stdin(Session &session);

struct Wait {
    bool found = false;
    std::string line;               // the matching line, without newline
    std::vector<std::string> lines; // every complete line so far
};

// Waits for a line of standard output, searching only the lines that
// earlier waits have not consumed. Gives up at the time-out, when the
// program ends its output, or at the session's own deadline (which kills
// the program). The default waits up to that deadline.
Wait wait_line(Session &session, std::string_view line,
               Millis timeout = Millis::max());
// The same for the first line that starts with `prefix`.
Wait wait_prefix(Session &session, std::string_view prefix,
                 Millis timeout = Millis::max());

// Stops and restarts reading standard output: a program that writes more
// than the pipe holds then blocks in its write.
void hold_stdout(Session &session);
void resume_stdout(Session &session);

// True once the program is asleep with its standard output pipe full, or
// asleep in a pipe write: it cannot go on until the caller reads. False at
// the time-out or when the program has ended.
bool wait_blocked(Session &session, Millis timeout = Millis::max());

// Closes our end of standard output: the program's next write to it
// raises SIGPIPE.
void close_stdout(Session &session);

// False when the program has already been reaped.
bool send_signal(Session &session, int signal);

// Closes standard input (after the queued bytes), reads standard output
// and standard error to their end, waits for the exit and returns the
// run. Resumes held output first.
Result finish(Session &session);

// start, send, close_stdin, finish.
Result run(const std::string &program, const std::vector<std::string> &argv,
           std::string_view input = {}, const Options &options = {});

// A copy of a built program that test_uid can execute: the build tree may
// sit under a directory that only root can enter. The copy is made once
// per process, with `mode` in a mode 0755 directory under /tmp that is
// removed at exit; what must be read to be run (a script, a preloaded
// library) needs the default. Empty when the copy cannot be made.
std::string install(const std::string &built_program, mode_t mode = 0755);

// Called with a description whenever a run is killed for its time-out;
// tests install one that fails the current test. Returns the previous.
using TimeoutHook = void (*)(const std::string &what);
TimeoutHook set_timeout_hook(TimeoutHook hook);

} // namespace driver
