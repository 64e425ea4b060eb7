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

#include <cerrno>
#include <chrono>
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

// Where a read streams its content instead of holding it.
struct Sink {
    int fd = -1;
    std::string buffer; // read from the program, not yet written to fd
    std::size_t written = 0;
    std::uint64_t count = 0;
    int error = 0; // errno of a failed write to fd
    Hasher hasher;
};

struct Run {
    Program program = Program::foldergate;
    std::chrono::milliseconds timeout{};
    std::chrono::milliseconds grace{};

    pid_t pid = -1;
    Fd pidfd;
    Fd in;
    Fd out;
    Fd err;

    bool reaped = false;
    bool exited = false; // else killed by a signal
    int status = 0;      // exit status or signal number
    int lost = 0;        // errno when the status could not be collected

    std::string_view input; // caller's bytes, valid during the call that sets it
    std::size_t sent = 0;
    bool close_after_input = false;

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

    std::optional<Staging> staging; // savegate write, from its first line
    std::optional<std::string> sweep; // foldergate publication: where it stages
};

// Starts `program` with argv[0] = program and then `arguments`.
std::optional<Error> start(Run &run, Program program, const std::string &path,
                           const std::vector<std::string> &arguments, const Options &options);

// A new run of `program`, started, whose standard output may reach
// `output_limit` bytes.
Result<RunOwner> begin(Program program, const std::string &path,
                       const std::vector<std::string> &arguments, const Options &options,
                       std::size_t output_limit);

// Bytes for standard input, written while the calls below wait; the view
// must stay valid until the next queue or the run's end.
void queue(Run &run, std::string_view bytes);

// The program has read every byte queued: none left unsent or in the pipe.
bool input_taken(const Run &run);

// The next complete line of standard output, without its newline; empty
// when the run ended first (or broke its protocol).
std::optional<std::string> next_line(Run &run);

// Sends what is queued, closes standard input, waits for the end and
// reaps; the output is then complete.
void finish(Run &run);

// The deadline runs again from now: a new step of the same run.
void restart_clock(Run &run);

// The program broke its protocol: ended with SIGTERM, then SIGKILL.
void refuse(Run &run, std::string why);

// Ended with status 0, stderr empty, nothing refused, not timed out.
bool clean_success(const Run &run);

// What a run that did not succeed cleanly ends as.
Error failure(const Run &run);

// A run that succeeded but printed something else than `expected`.
Error unexpected_output(const Run &run, std::string_view what);

// Exit 1 with exactly this token: the answer a deliberate abandon expects.
bool refused_with(const Run &run, Token token);

// A run whose whole standard output must be `expected`.
Result<void> expect(Run &run, std::string_view expected);

// The name's bytes from its lowercase hexadecimal form; empty when that is
// not a name a directory could hold.
std::optional<std::string> decode_name(std::string_view hex);

// A sweep's whole output: REMOVED lines, one LEFT line, `success`.
Result<Swept> swept(Run &run, std::string_view success);

// Standard output of a sweep: a removal line is at most this long
// ("REMOVED " and a 255-byte name in hexadecimal); 32768 of them.
inline constexpr std::size_t sweep_output_limit = 32768 * 520;

// The host's decision on a staged run. A commit sends the commit byte and
// the whole output must then be `expected`; an abandon closes standard
// input and the program must confirm with `token` that it removed what it
// staged. Each is a new step with its own time-out.
Result<void> commit_run(RunOwner run, std::string_view expected);
Result<void> abandon_run(RunOwner run, Token token);

Error invalid_argument(std::string detail);
Error system_error(int error, std::string detail);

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

} // namespace qel::detail
