// Inside the client library: one child per run, owned from its start to
// its reaping, and what its end means.
#pragma once

// The SHA256_ routines keep their state in the caller's memory and cannot
// fail, so a digest never needs an error path; OpenSSL 3 marks them
// deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "qel/client.h"

#include <sys/types.h>
#include <time.h>

#include <cerrno>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::detail {

using Clock = std::chrono::steady_clock;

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
    void close() noexcept;
};

// SHA-256 over bytes that arrive in pieces.
struct Hasher {
    SHA256_CTX context;
    Hasher() noexcept;
    void update(std::string_view bytes) noexcept;
    Digest finish() noexcept;
};

enum class Program { foldergate, savegate };

// The token a program said, when the text is one of that program's words.
std::optional<Token> token_named(Program program, std::string_view said);
// Whether a commit the program refused with this token has published (a
// token given after the rename).
bool published_by(Program program, Token token);

// How a host descriptor is read or written without blocking and without
// touching the flags of the host's open file description.
enum class Reach {
    file,   // regular file or block device: never waits, epoll refuses it
    socket, // MSG_DONTWAIT
    other,  // pipe, FIFO, terminal: RWF_NOWAIT, or a readiness check first
};

// The run's side of the thread that reads or writes a host's regular file
// for it (offload.cpp). Letting go leaves a call under way to finish on
// that thread, which then frees what it holds.
struct Offload;
struct Offloaded {
    std::shared_ptr<Offload> shared;
    bool nowait = true; // RWF_NOWAIT is worth asking for
    Offloaded() = default;
    Offloaded(const Offloaded &) = delete;
    Offloaded &operator=(const Offloaded &) = delete;
    ~Offloaded();
};

// A read or write of the host's regular file `fd` that never holds the
// caller: bytes moved, or -1 with errno, EAGAIN while the file's thread is
// at it (it writes the run's `wake` event once it returns: call again with
// the same arguments for the result). A read fills `buffer`, made `size`
// long, which the thread holds while it reads (it is empty meanwhile);
// `at` < 0 reads at the file's offset, and a write is always made there.
ssize_t file_read(Offloaded &offloaded, int fd, int wake, off_t at, std::string &buffer,
                  std::size_t size);
ssize_t file_write(Offloaded &offloaded, int fd, int wake, const char *data, std::size_t size);

// A call of the file's thread is under way, or its result not yet taken.
bool offload_busy(const Offloaded &offloaded);

// The run's side of the thread that hashes content beside the send
// (digester.cpp): letting go ends the thread at its next piece.
struct Digester;
struct Digesting {
    std::shared_ptr<Digester> shared;
    bool inline_only = false; // no thread could be had: hashed here
    Hasher hasher;            // then this holds the digest
    Digesting() = default;
    Digesting(const Digesting &) = delete;
    Digesting &operator=(const Digesting &) = delete;
    ~Digesting();
};

// Hands the first `size` bytes of `piece` to the thread, which writes the
// run's `wake` each time it has hashed a piece; only while it is not full.
// `piece` is left empty (or, hashed here, as it was): the bytes are where
// the view returned shows them, unchanged until the run takes that buffer
// back with digest_spare, which it does only for a read after them.
std::string_view digest_piece(Digesting &digesting, int wake, std::string &piece, std::size_t size);
// A buffer of a hashed piece into an empty `buffer`, when one is spare.
void digest_spare(Digesting &digesting, std::string &buffer);
// It holds as many pieces as it waits for: the next must wait.
bool digest_full(const Digesting &digesting);
// A piece handed over is not hashed yet.
bool digest_pending(const Digesting &digesting);
// The digest of every piece handed over; only once none is pending.
Digest digest_result(Digesting &digesting);

// Where a read streams its content instead of holding it.
struct Sink {
    int fd = -1;
    Reach reach = Reach::other;
    Offloaded offloaded; // a regular file's thread
    std::string buffer; // read from the program, not yet written to fd
    std::size_t written = 0;
    std::uint64_t count = 0;
    std::uint64_t delivered = 0; // written to fd
    int error = 0;               // errno of a failed write to fd
    Hasher hasher;
};

// What a host's file was when its content began to be read: a rewrite
// changes its size or times (as coarse as the file system's clock), a
// replacement of what the descriptor reads its numbers.
struct Snapshot {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
};

// Content taken from a host descriptor a piece at a time: `length` bytes
// from its offset (seekable: read with pread, the host's offset stays) or
// the next `length` bytes of a pipe or socket.
struct Stream {
    int fd = -1;
    Reach reach = Reach::other;
    bool positioned = false;
    std::uint64_t offset = 0; // where the content begins, when positioned
    std::uint64_t length = 0;
    std::uint64_t taken = 0;  // read from fd so far
    std::uint64_t sent = 0;   // of those, written to the program
    std::string piece;        // the fixed buffer
    int error = 0;            // errno of a failed read; ENODATA: it ended early
    std::optional<Snapshot> before; // a seekable descriptor's file, before its first byte
    bool torn = false;              // that file was no longer the same after its last byte
    Offloaded offloaded;            // a regular file's thread
};

// A piece of `stream` at `at` into `buffer`, made `size` long: bytes
// read, 0 at its end, -1 with errno (EAGAIN: nothing yet; a regular
// file's thread holds the buffer and writes the run's `wake` once it has
// read).
ssize_t read_stream(Stream &stream, int wake, std::uint64_t at, std::string &buffer,
                    std::size_t size);

// write(2) to a pipe that never raises SIGPIPE in the calling thread,
// whatever its disposition: a reader that has gone gives EPIPE.
ssize_t quiet_write(int fd, const char *data, std::size_t size);

// How `fd` can be reached; empty with errno when it cannot be examined.
std::optional<Reach> reach_of(int fd);

// `length` bytes of content on the host's descriptor `fd`; an Error when
// it cannot be read from.
Result<std::shared_ptr<Stream>> content_stream(int fd, std::uint64_t length);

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

// Ended with status 0, stderr empty, nothing refused: also after the
// time-out's SIGTERM, which a program that has published holds until its
// end.
bool clean_success(const Run &run);

// What a run that did not succeed cleanly ends as.
Error failure(const Run &run);

// A run that succeeded but printed something else than `expected`.
Error unexpected_output(const Run &run, std::string_view what);

// Exit 1 with exactly this token: the answer a deliberate abandon expects.
bool refused_with(const Run &run, Token token);

// The operation behind a Task: its run (none once handed on) and what
// it makes of the run after each advance.
template <class T>
struct Job {
    std::function<std::optional<Result<T>>(Job &)> next;
    std::optional<Result<T>> result;
    // What the host polls: `due` and, while the call runs, the run's own
    // poll set. `due` is readable while a step is due for no event of the
    // run's (the first one) and for good once the call is done.
    Fd poll;
    Fd due;
    int nested = -1; // the run's poll set inside `poll`, while it is there
    RunOwner run;    // last: it goes first, before what `next` holds for it
};

// The library's way into the private parts of Task and Pending.
struct Access {
    template <class T>
    static Job<T> *job(const Task<T> &task) noexcept
    {
        return task.job_.get();
    }
    template <class T>
    static void set_job(Task<T> &task, Job<T> *job) noexcept
    {
        task.job_.reset(job);
    }
    template <class T>
    static void starve(Task<T> &task) noexcept
    {
        task.starved_ = true;
    }
    template <class P>
    static RunOwner &run(P &pending) noexcept
    {
        return pending.run_;
    }
    template <class P>
    static Digest &sent(P &pending) noexcept
    {
        return pending.sent_;
    }
    static Staging &staging(savegate::Pending &pending) noexcept { return pending.staging_; }
    static savegate::Receipt &receipt(savegate::Pending &pending) noexcept
    {
        return pending.receipt_;
    }
};

// Makes the job's descriptors, with its first step due; the run's poll set
// (if any) joins them. An Error when the kernel refuses them.
std::optional<Error> open_job(Fd &poll, Fd &due, int &nested, const Run *run);

// The call is done: only `due` is left in the job's poll set, readable.
void close_job(int poll, int due, int &nested);

// A Task whose job does `next` on `run`.
template <class T>
Task<T> task(RunOwner run, std::function<std::optional<Result<T>>(Job<T> &)> next)
{
    Task<T> made;
    Job<T> *job = new Job<T>{std::move(next), std::nullopt, Fd(), Fd(), -1, std::move(run)};
    Access::set_job(made, job);
    if (auto error = open_job(job->poll, job->due, job->nested, job->run.get()))
        job->result.emplace(std::move(*error));
    return made;
}

// A Task already done.
template <class T>
Task<T> done_task(Result<T> result)
{
    Task<T> made;
    Job<T> *job = new Job<T>{{}, std::move(result), Fd(), Fd(), -1, nullptr};
    Access::set_job(made, job);
    open_job(job->poll, job->due, job->nested, nullptr);
    return made;
}

// A blocking call: the task stepped until done.
template <class T>
Result<T> drive(Task<T> task)
{
    while (!task.step())
        await(*Access::job(task)->run);
    return task.result();
}

// A task over a started run that ends when the program does and makes
// its result of the run then.
template <class T>
Task<T> when_ended(RunOwner run, std::function<Result<T>(Run &)> make)
{
    return task<T>(std::move(run), [make = std::move(make)](Job<T> &job) -> std::optional<Result<T>> {
        if (!ended(*job.run))
            return std::nullopt;
        return make(*job.run);
    });
}

// The same over a run just begun with all its input queued: standard
// input closes once that is sent. A run that did not begin is the task's
// result at once.
template <class T>
Task<T> run_to_end(Result<RunOwner> run, std::function<Result<T>(Run &)> make)
{
    if (!run)
        return done_task<T>(run.error());
    finish(**run);
    return when_ended<T>(std::move(*run), std::move(make));
}

// The whole standard output must be `expected`.
Result<void> expected_output(const Run &run, std::string_view expected);

// The name's bytes from its lowercase hexadecimal form; empty when that is
// not a name a directory could hold.
std::optional<std::string> decode_name(std::string_view hex);

// A sweep's whole output, once it ended: REMOVED lines, one FAILED line,
// one LEFT line, `success`.
Result<Swept> swept(Run &run, std::string_view success);

// Standard output of a sweep: a removal line is at most this long
// ("REMOVED " and a 255-byte name in hexadecimal); 32768 of them.
inline constexpr std::size_t sweep_output_limit = 32768 * 520;

// The host's decision on a staged run. A commit sends the commit byte and
// the whole output must then be `expected`; an abandon closes standard
// input and the program must confirm with `token` that it removed what it
// staged. Each is a new step with its own time-out.
Task<void> commit_run(RunOwner run, std::string expected);
Task<void> abandon_run(RunOwner run, Token token);

Error invalid_argument(std::string detail);
Error system_error(int error, std::string detail);
Error not_started(int error, std::string detail);
// A stop requested before the program started: nothing was done.
Error stopped_first();

// Decimal as the programs print numbers; empty unless all digits, no
// sign, no overflow.
std::optional<std::uint64_t> parse_number(std::string_view text);

// "KEYWORD <dev> <ino>"
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_numbers(std::string_view line,
                                                                      std::string_view keyword);

// Runs a public call; out of memory becomes an Error instead of an exception.
template <class F>
auto shielded(F body) noexcept -> decltype(body())
{
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return system_error(ENOMEM, "out of memory");
    }
}

// The same for a call that makes a Task.
template <class T, class F>
Task<T> shielded_task(F body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc &) {
        try {
            return done_task<T>(system_error(ENOMEM, "out of memory"));
        } catch (const std::bad_alloc &) {
            Task<T> starved;
            Access::starve(starved);
            return starved;
        }
    }
}

} // namespace qel::detail
