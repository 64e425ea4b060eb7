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

// Where the child is in its life. Every change is a transition in
// child.cpp; standard input closing is the input's own (its pipe closes,
// in any state), not a state of the child's.
//   not_started -> running     start_child: the clone has become the program
//   not_started -> reaped      start_child: it never became it, collected
//   running     -> terminating terminate: time-out, violation, or a stop
//                              while output streams to a sink (SIGTERM)
//   terminating -> killed      force_kill: the grace has passed (SIGKILL)
//   killed      -> given_up    give_up: the grace has passed again
//   running, terminating, killed -> reaped  reap: its status is collected
enum class State { not_started, running, terminating, killed, reaped, given_up };

// The process: its descriptor, and how it ended once reaped.
struct Child {
    State state = State::not_started;
    Fd pidfd;
    bool exited = false;   // else killed by a signal
    int status = 0;        // exit status or signal number
    int status_lost = 0;   // errno when the status could not be collected
    int ending_signal = 0; // the last of SIGTERM and SIGKILL sent to end it
};

// Standard input: queued bytes from the caller, or pieces of an input
// stream. Its counters are of two kinds: `sent` counts what is written of
// the bytes queued now (each set_input or piece starts it again),
// `delivered` what was written in all, over the whole run.
struct Input {
    Fd pipe;
    std::string_view queued; // valid while the run uses them
    std::size_t sent = 0;
    std::uint64_t delivered = 0;
    bool close_after_queued = false;
    InputStream *stream = nullptr; // then the queued bytes are its pieces
    std::optional<Hasher> digest;  // of what was written, while it is hashed
    // A digest after the content: once the stream's last byte has gone
    // and its file is found unchanged, the digest of what was sent
    // follows as 64 hexadecimal digits and a newline.
    bool trail_digest = false;
    Digesting digesting;           // each piece of the stream, hashed beside its send
    std::string trailer;           // those bytes, once queued
    std::optional<Digest> trailed; // the digest they carry
};

// Standard output, held in `bytes` up to `limit` or streamed to a sink,
// and standard error, kept for the token.
struct Output {
    Fd pipe;
    std::string bytes;
    std::size_t limit = 0;
    std::size_t scanned = 0; // of `bytes`, already handed out as lines
    OutputSink *sink = nullptr;
    Fd error_pipe;
    std::string errors;
};

// The clock: the time-out bounds a step, the grace each signal's effect.
struct Timing {
    std::chrono::milliseconds timeout{};
    std::chrono::milliseconds grace{};
    Clock::time_point deadline;
    std::optional<Clock::time_point> kill_at; // while terminating or killed
    bool timed_out = false;                   // the deadline began the ending
};

// What a host or a blocking call polls: the run's pipes, its process
// descriptor, a timer for its time-outs and an event for work that waits
// on nothing (a digest pass, a stop request, a host file's thread that
// has returned).
struct Polling {
    Fd poll;
    Fd timer;
    Fd wake;
    std::array<Watch, 6> watches{};
    std::optional<Clock::time_point> armed;
    bool ready_again = false; // the next step has work at once
};

// The host's progress callback and stop request, while it streams.
struct Following {
    std::function<void(std::uint64_t, std::uint64_t)> progress;
    std::stop_token stop;
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    bool stopped = false; // the stop was requested and acted on
};

// What a failed run's Error names for the host to clean up: set by the
// program's code, read only where the Error is made (outcome.cpp).
struct Leftovers {
    std::optional<Staging> staging;   // savegate write, from its first line
    std::optional<std::string> sweep; // foldergate publication: where it stages
};

struct Run {
    Program program = Program::foldergate;
    Child child;
    Input input;
    Output output;
    Timing timing;
    Polling polling;
    Following following;
    std::string protocol_violation; // why the run was abandoned
    Leftovers leftovers;
};

// The engine is a stack: run.cpp drives a run and calls pipes.cpp, which
// moves its bytes, and child.cpp, which moves its State; none calls up.

// ---- run.cpp: a run from its start to its end ----

// A new run of `program`, started with argv[0] = program and then
// `arguments`, whose standard output may reach `output_limit` bytes: its
// descriptors (open_run), then its child (start_child).
Result<RunOwner> start_run(Program program, const std::string &path,
                           const std::vector<std::string> &arguments, const Options &options,
                           std::size_t output_limit);

// The host's progress callback and stop request for this run, until
// stop_following.
void follow(Run &run, const Streaming &streaming);
void stop_following(Run &run);

// Does what is ready without blocking: moves bytes, watches the clock,
// reaps.
void advance(Run &run);

// Sets the poll set and the timer for what the run awaits now.
void arm(Run &run);

// Waits until the poll set has something for advance.
void await(const Run &run);

// What a blocking caller does, the one loop that drives a run to its end:
// `step` until it says it is done, waiting on the run's poll set between.
template <class Step>
void block_until(const Run *run, Step step)
{
    while (!step())
        await(*run);
}

// Steps the run itself until it has ended (no Task drives it).
void end_blocking(Run &run);

// The program has ended and every byte of its output is taken.
bool ended(const Run &run);

// The deadline runs again from now: a new step of the same run.
void restart_clock(Run &run);

// ---- pipes.cpp: its input and output ----

// Bytes for standard input, written as the run advances, in place of
// what was queued; the view must stay valid until the next set_input or
// the run's end.
void set_input(Run &run, std::string_view bytes);
void set_input(Run &run, InputStream &stream);

// Standard input closes once what is queued is sent; the run then ends.
void close_input_after_queued(Run &run);

// The program has read every byte queued: none left unsent or in the pipe.
bool input_taken(const Run &run);

// The content's descriptor failed, ended early or its file changed: the
// run is abandoned, whatever the program says next.
bool stream_failed(const Run &run);

// The next complete line of standard output, without its newline, if one
// has come.
std::optional<std::string> take_line(Run &run);

// The program broke its protocol: its input closes, and it is ended with
// SIGTERM, then SIGKILL.
void abandon_for_violation(Run &run, std::string why);

// ---- child.cpp ----

// The child is there to signal or reap.
bool alive(const Run &run);

// ---- inside the engine: what run.cpp calls below it (pipes.cpp also calls
// child.cpp's terminate) ----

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
bool sink_waiting(const Run &run);
// One read of standard output or error; its end closes it.
void read_some(Run &run, Fd &fd, bool is_output);
// Everything left in the pipe, after the program's exit.
void drain(Run &run, Fd &fd, bool is_output);

// child.cpp: the child's transitions (see State).
std::optional<Error> start_child(Run &run, const std::string &path,
                                 const std::vector<std::string> &arguments,
                                 const Options &options);
void terminate(Run &run);
void force_kill(Run &run);
void give_up(Run &run);
// Its status is collected now (it was alive and has exited).
bool reap(Run &run);

} // namespace qel::detail
