// The engine: one child per run, owned from its start to its reaping
// (run.cpp, child.cpp, pipes.cpp).
#pragma once

#include "content.h"

#include <array>
#include <functional>
#include <stop_token>

namespace qel::detail {

// A descriptor the run's epoll set watches, and for what.
struct Watch {
    int fd = -1;
    std::uint32_t events = 0;
    bool unpollable = false; // epoll refused it: always ready
};

struct Run {
    Program program = Program::foldergate;
    std::chrono::milliseconds timeout{};
    std::chrono::milliseconds grace{};

    // What a host or a blocking call polls: the run's pipes, its process
    // descriptor, a timer for its time-outs and an event for work that
    // waits on nothing (a digest pass, a stop request, a host file's
    // thread that has returned).
    Fd poll;
    Fd timer;
    Fd wake;
    std::array<Watch, 6> watches{};
    std::optional<Clock::time_point> armed;
    bool busy = false; // ready again at once: the next step has work
    bool host_wait = false; // before the program: a host file's thread is reading, until the deadline

    bool started = false;
    pid_t pid = -1;
    Fd pidfd;
    Fd in;
    Fd out;
    Fd err;

    bool reaped = false;
    bool exited = false; // else killed by a signal
    int status = 0;      // exit status or signal number
    int lost = 0;        // errno when the status could not be collected
    bool given_up = false; // it outlived SIGKILL by the grace: left to a reaper

    std::string_view input; // caller's bytes, valid while the run uses them
    std::size_t sent = 0;
    std::uint64_t delivered = 0; // bytes written to its standard input in all
    std::optional<Hasher> content_digest; // of the content written so far, while it is hashed
    bool close_after_input = false;
    Stream *stream = nullptr; // then standard input's content comes from here
    // savegate write with its digest after the content: once the stream's
    // last byte has gone and its file is found unchanged, the digest of
    // what was sent follows as 64 hexadecimal digits and a newline.
    bool trail_digest = false;
    Digesting digesting;           // each piece of the stream, hashed beside its send
    std::string trailer;           // those bytes, once queued
    std::optional<Digest> trailed; // the digest they carry

    std::string output;
    std::size_t output_limit = 0;
    std::size_t scanned = 0; // output already handed out as lines
    std::string errors;
    Sink *sink = nullptr;

    Clock::time_point deadline;
    std::optional<Clock::time_point> kill_at;
    bool timed_out = false;
    bool killed = false;
    std::string violation;

    // A host's stop request: it wakes the poll set from any thread.
    std::function<void(std::uint64_t, std::uint64_t)> progress;
    std::stop_token stop;
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    bool cancelled = false;

    std::optional<Staging> staging; // savegate write, from its first line
    std::optional<std::string> sweep; // foldergate publication: where it stages
};

// A run with its poll set, no program yet; an Error when the kernel
// refuses the descriptors.
Result<RunOwner> prepare(const Options &options);

// Starts `program` with argv[0] = program and then `arguments`.
std::optional<Error> start(Run &run, Program program, const std::string &path,
                           const std::vector<std::string> &arguments, const Options &options);

// A new run of `program`, started, whose standard output may reach
// `output_limit` bytes.
Result<RunOwner> begin(Program program, const std::string &path,
                       const std::vector<std::string> &arguments, const Options &options,
                       std::size_t output_limit);

// The host's progress callback and stop request for this run.
void follow(Run &run, const Streaming &streaming);

// Bytes for standard input, written as the run advances; the view must
// stay valid until the next queue or the run's end.
void queue(Run &run, std::string_view bytes);
void queue(Run &run, Stream &stream);

// The program has read every byte queued: none left unsent or in the pipe.
bool input_taken(const Run &run);

// The content's descriptor failed, ended early or its file changed: the
// run is abandoned, whatever the program says next.
bool stream_failed(const Run &run);

// Does what is ready without blocking: moves bytes, watches the clock,
// reaps.
void advance(Run &run);

// Sets the poll set and the timer for what the run awaits now.
void arm(Run &run);

// Waits until the poll set has something for advance.
void await(const Run &run);

// The next complete line of standard output, without its newline, if one
// has come.
std::optional<std::string> take_line(Run &run);

// The program has ended and every byte of its output is taken.
bool ended(const Run &run);

// The streamed part of a publication is over: its progress callback and
// stop request no longer apply.
void settle(Run &run);

// Standard input closes once what is queued is sent; the run then ends.
void finish(Run &run);

// The deadline runs again from now: a new step of the same run.
void restart_clock(Run &run);

// The program broke its protocol: ended with SIGTERM, then SIGKILL.
void refuse(Run &run, std::string why);


// ---- inside the engine: how run.cpp, child.cpp and pipes.cpp call each other ----

// What one step reads from a host's descriptor and sends on: large enough
// that a 100 MiB content costs few steps, small enough that a step stays
// short. Standard input's pipe is widened to hold one.
inline constexpr std::size_t piece_size = 256 * 1024;

// pipes.cpp: bytes left to write to standard input, now or once read.
bool more_to_send(const Run &run);
// Standard input: what its pipe takes now, and more of the stream.
void send_input(Run &run);
// The sink: what the host's descriptor takes now of what was read.
void send_sink(Run &run);
// One read of standard output or error; its end closes it.
void read_some(Run &run, Fd &fd, bool is_output);
// Everything left in the pipe, after the program's exit.
void drain(Run &run, Fd &fd, bool is_output);

// child.cpp: collects the child's status once it has exited.
void reap(Run &run);
void signal_child(Run &run, int signal);
// It outlived SIGKILL by the grace: left to a detached reaper.
void give_up(Run &run);

// run.cpp: SIGTERM now, SIGKILL after the grace.
void start_termination(Run &run);
bool sink_waiting(const Run &run);

} // namespace qel::detail
