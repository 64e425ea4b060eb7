// The host's side of foldergate and savegate.
//
// A host application never touches the files in a folder the user granted
// it; it starts foldergate or savegate once per operation and lets them do
// it. This library starts them the one right way and speaks their
// protocols, so that a host does not re-implement either:
//
//   - One call per operation. Each returns a typed value or a typed Error,
//     never raw output: standard output counts only when the program ended
//     with status 0, and a token counts only when it is one the program may
//     say, exactly as it must say it.
//   - Programs are started with an exact argument vector (never a shell),
//     the environment in Options (empty unless the caller puts something
//     there; never what the dynamic loader reads), only descriptors 0, 1
//     and 2, every signal at its default disposition, an empty signal
//     mask, working directory "/", and the host's own umask (it decides
//     the mode of new files: 0600 less the umask; a umask that takes the
//     owner's write bit makes publications fail with staging_failed).
//   - Every child is owned: it is reaped through its process descriptor
//     (pidfd) before the call, or the Pending object that holds it, is
//     done, or, once dropped, by a thread of the library's own; every
//     descriptor the library opens is closed by then.
//   - A run that outlives Options::timeout gets SIGTERM, and SIGKILL only
//     if it has not ended Options::grace later: both programs remove their
//     staging directory on SIGTERM, but SIGKILL may leave a hidden
//     ".qel-operation-" or ".qel-delivery-" directory holding the user's
//     content (each program's sweep removes it; savegate's also cleanup).
//     A run that finishes with its success line and status 0 although
//     SIGTERM was sent has succeeded: from just before its publishing
//     rename a program holds every signal it handles.
//   - Each program runs in a session of its own, so in a process group of
//     its own with no controlling terminal (a terminal's Ctrl-C or hangup
//     meant for the host does not reach it); SIGTERM goes with
//     SIGCONT, so that a stopped program's handler still runs. A program
//     that outlives SIGKILL by the grace as well (asleep in the kernel on
//     a file system that never answers) ends the call with timed_out and
//     detail "the program could not be ended"; a detached thread then
//     waits for it and closes its process descriptor, so nothing leaks and
//     the host is never held.
//   - Dropping (destroying, or assigning over) an unfinished Task or a
//     Pending never blocks the thread that drops it: a detached thread of
//     the library ends the run as an abandon does (standard input closed,
//     the grace; SIGTERM with SIGCONT, the grace; SIGKILL, the grace; then
//     it gives up as above), and no callback of the host (a progress
//     callback, a stop request's wake) runs after the drop, nor is a
//     descriptor of the host's read or written (but for the one call a
//     host file's thread, below, may have under way). Should no thread be
//     available (the kernel refuses one), the drop ends the run itself,
//     waiting at most those three grace periods.
//   - The blocking calls do wait, in the calling thread: each for its
//     program, at most Options::timeout for its step and then up to three
//     grace periods while the run is ended (abandon: the grace instead of
//     the time-out). A Task's step() never waits for a program.
//   - Writing to a program whose standard input has closed never raises
//     SIGPIPE in the host: the signal is blocked in the writing thread and
//     consumed there, whatever the host's own disposition is.
//   - Reading or writing a host's regular file (streamed content, the
//     descriptor of read_to) never holds the caller: the kernel is asked
//     not to wait (RWF_NOWAIT), and what it cannot do so (data not yet
//     cached; FUSE, tmpfs and buffered writes on ext4 cannot tell at all)
//     is done by a thread of the library's own for that call, with every
//     signal blocked, a duplicate of the descriptor and a buffer of its
//     own. On a file system that stops answering, the call ends with its
//     time-out all the same; the thread stays in the kernel until the
//     file system answers or its connection is aborted, then closes its
//     duplicate and ends. A write stuck there may still land after the
//     call has returned (read_to's bytes are discarded on an error
//     anyway). The descriptor's fstat, at the start and for a seekable
//     source at the end, is still the caller's: a file system that stops
//     answering attribute requests too can hold that.
//
// Nothing here throws, prints or exits. Failures are values (Error); out of
// memory inside a call is reported as Kind::system with ENOMEM.
//
// Threads: every call may run concurrently with any other from any thread;
// the library keeps no global state. A Pending object belongs to one
// thread at a time.
//
// Children and SIGCHLD: the library waits for its own children by process
// descriptor (waitid with P_PIDFD), never for "any child". A host that
// sets SIGCHLD to SIG_IGN or SA_NOCLDWAIT makes the kernel discard every
// child's status: the library then refuses to start programs
// (Kind::not_started, ECHILD). A host that reaps every child itself
// (wait(), waitpid(-1, ...)) steals the status of a running operation: that
// operation ends as Kind::system with ECHILD, and what the program did is
// unknown. Reap only the children you started, by their pid.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qel {

// ---- errors ----

// Every error token of both programs. Each program says only the words of
// its own table (foldergate(1), savegate(1)); any other text on its
// standard error is a protocol error, never a token.
enum class Token {
    // protocol/generate: tokens
    // Both programs.
    invalid_request,
    folder_changed,
    folder_unavailable,
    staging_failed,
    filename_exists,
    publish_failed,
    sync_failed,
    // foldergate only.
    invalid_path,
    io_failed,
    protected_path,
    file_unavailable,
    unsafe_file,
    file_too_large,
    revision_conflict,
    permissions_preservation_failed,
    invalid_content,
    access_revoked,
    // savegate only.
    invalid_filename,
    invalid_temporary,
    invalid_folder,
    unsafe_folder_permissions,
    invalid_size,
    staging_changed,
    disk_full,
    write_failed,
    size_mismatch,
    hash_mismatch,
    quarantine_failed,
    cancelled,
    receipt_missing,
    receipt_mismatch,
    // protocol/generate: end
};

// "folder_changed", the word as the program says it.
std::string_view token_name(Token token) noexcept;
// Its meaning as the program ("foldergate" or "savegate") means it, from
// its manual page's table; without a program, or for one that never says
// it, a meaning for both.
std::string_view token_meaning(Token token, std::string_view program) noexcept;
std::string_view token_meaning(Token token) noexcept;

enum class Kind {
    token,            // the program refused with one of its tokens: Error::token
    signaled,         // the program was killed by a signal: Error::signal
    signal_exit,      // the program exited with 128 + Error::signal: its handler ran
                      // (SIGTERM, SIGINT, SIGHUP, SIGPIPE), removed what it staged and
                      // published nothing
    timed_out,        // it outlived Options::timeout; Error::signal is what ended it:
                      // SIGTERM (it cleaned up) or SIGKILL (see Error::outcome)
    protocol,         // its output or exit status is one the protocol does not allow: Error::detail
    not_started,      // it could not be started: Error::system_error
    invalid_argument, // the call was refused before anything started: Error::detail
    system,           // a call made for the host failed (taking a folder, reading or writing
                      // streamed content on the caller's descriptor, reaping): Error::system_error
    source_changed,   // the file behind a seekable content descriptor changed while it was
                      // streamed (its device, inode, size, modification or change time): the
                      // publication was abandoned before READY, nothing published
    stopped,          // the host's stop request ended a streamed call; the program confirmed
                      // with Error::token (or ended by Error::signal's handler) that it kept
                      // nothing: no staging directory is left
};

// A savegate staging directory, as its write printed it on its STAGING
// line: what savegate::cleanup needs to remove it.
struct Staging {
    std::string temporary; // ".qel-delivery-" and 32 random hexadecimal digits
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// What a failed call did to the target, so that a host knows whether to
// look. Only commit can leave anything but not_published:
//   not_published  nothing was published: every call but commit; a commit
//                  whose commit byte never reached the program; a commit
//                  refused with any token but sync_failed; a commit ended
//                  by a handled signal (Kind::signal_exit, or timed_out
//                  with SIGTERM): a program that has published finishes
//                  its run whatever signal it is sent.
//   published      the file is in place: sync_failed (its directory was
//                  not flushed, so a power loss may still undo it).
//   unknown        the commit byte was sent and the program then ended
//                  without saying how (Kind::signaled, timed_out with
//                  SIGKILL, protocol, system): the rename may or may not
//                  have happened. Verify: read the file again (foldergate)
//                  or call savegate::verify with the receipt, and
//                  savegate::cleanup with Error::staging, which succeeds
//                  also when the directory is gone. A commit Task dropped
//                  after its first step is in the same state, with no
//                  Error to say so (see Task).
enum class Outcome { not_published, published, unknown };

struct Error {
    Kind kind = Kind::protocol;
    // The program's own word: always for Kind::token, and for Kind::stopped
    // when the program confirmed the stop with one; empty for every other
    // end, so that no error names a token the program did not say.
    std::optional<Token> token;
    int signal = 0;                       // signaled, signal_exit, timed_out
    int system_error = 0;                 // errno: not_started, system
    std::string detail;                   // protocol, invalid_argument, and context
    // savegate write only: set once the STAGING line was read, whatever
    // happened next, so that the host can always call cleanup.
    std::optional<Staging> staging;
    // foldergate publications only (stage_*, commit, abandon): the
    // directory, as a path inside the folder ("" for the folder itself),
    // that holds the run's staging directory. foldergate never names that
    // directory, and a run that was killed (Kind::signaled, timed_out with
    // SIGKILL) or whose end is unknown may have left it there: pass this
    // to foldergate::sweep once the run is over.
    std::optional<std::string> sweep;
    // The program whose run this was, "foldergate" or "savegate"; empty
    // when the call failed before one started.
    std::string_view program{};
    Outcome outcome = Outcome::not_published;
};

// One line for a log: "token folder_changed: the folder ... is not the one
// named"; empty only when no memory is left for it.
std::string describe(const Error &error) noexcept;

namespace detail {
// What error() gives for a result that holds a value.
const Error &not_an_error() noexcept;
} // namespace detail

// A value or an Error. Test it before using the value: operator* and ->
// on an error, like std::optional's, are undefined. error() on a success
// is a misuse, and says so rather than pass for a program's answer: it
// gives one fixed Error of Kind::invalid_argument whose detail is
// "error() of a result that holds a value" (no program, no token,
// not_published).
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : held_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : held_(std::in_place_index<1>, std::move(error)) {}
    bool ok() const noexcept { return held_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    T &operator*() & noexcept { return *std::get_if<0>(&held_); }
    const T &operator*() const & noexcept { return *std::get_if<0>(&held_); }
    T &&operator*() && noexcept { return std::move(*std::get_if<0>(&held_)); }
    T *operator->() noexcept { return std::get_if<0>(&held_); }
    const T *operator->() const noexcept { return std::get_if<0>(&held_); }
    const Error &error() const noexcept
    {
        const Error *error = std::get_if<1>(&held_);
        return error ? *error : detail::not_an_error();
    }

private:
    std::variant<T, Error> held_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}
    bool ok() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }
    const Error &error() const noexcept { return error_ ? *error_ : detail::not_an_error(); }

private:
    std::optional<Error> error_;
};

// ---- what every call needs ----

// Where the programs are installed (configured at build time: the
// libexec directory of the installation prefix, /usr/libexec/qel for the
// Debian package).
std::string default_foldergate() noexcept;
std::string default_savegate() noexcept;

struct Options {
    // Absolute paths of the programs.
    std::string foldergate = default_foldergate();
    std::string savegate = default_savegate();
    // Bounds each step that waits for a program: a whole check, list, read,
    // verify or cleanup; a publication from its start to READY, and from
    // the decision (commit or abandon) to its end. The time a Pending
    // object waits for the host's decision is not counted.
    std::chrono::milliseconds timeout{30000};
    // From SIGTERM to SIGKILL when the time-out has passed.
    std::chrono::milliseconds grace{2000};
    // The programs' whole environment, "NAME=value" each. They read none,
    // but glibc's dynamic loader reads some before a program's first
    // instruction, so before it hardens: a name beginning with "LD_",
    // "MALLOC_" or "GLIBC_TUNABLES", or one of GCONV_PATH, GETCONF_DIR,
    // HOSTALIASES, LOCALDOMAIN, LOCPATH, NIS_PATH, NLSPATH,
    // RESOLV_HOST_CONF, RES_OPTIONS, TMPDIR, TZDIR (the loader's list of
    // variables unsafe for secure execution) is refused: invalid_argument,
    // nothing started.
    std::vector<std::string> environment{};
};

// A granted folder: its absolute path, and its device and inode numbers as
// `stat -c %d` and `stat -c %i` print them. The numbers are what make a run
// refuse a different folder put at the same path; store all three.
//
// Linux limit: ext4 may give a freed inode number to the next new object
// at once, so a folder deleted and made again at the same path can carry
// the same numbers and pass as the granted one.
struct Folder {
    std::string path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// Takes the folder the user chose, once, when the user grants it. The
// path must be absolute; it is walked from "/" one component at a time
// without following any symbolic link (a folder reached through a link
// would fail every later run), and the numbers are those of the directory
// reached. The path is recorded in canonical form, one '/' between
// components and none at the end ("/" for the root), so that paths built
// from it, protected paths above all, come out canonical too. Errors:
// invalid_argument (not absolute, "." or "..", a NUL
// byte), system (errno of the walk: ELOOP for a symbolic link on the way,
// ENOTDIR for anything else that is not a directory, ENOENT, EACCES, ...).
Result<Folder> grant_folder(std::string_view path) noexcept;

// Takes a path the user chose to keep out of reach, once, when the user
// chooses it, as grant_folder takes the folder: the programs never follow
// a symbolic link, so a protected path that is a link (a dotfile manager's
// ~/.ssh linked into its repository) would protect only the link, and
// foldergate refuses such a path with invalid_request in every run. The
// result is what the path names now: every symbolic link followed (at most
// 40), "." dropped and ".." taken against what was reached, as realpath(3)
// does, and in canonical form; a part that does not exist yet is kept as
// spelled, so that a name made later is protected too. Keep the result,
// and take it again when the user changes what a link points to.
// Errors: invalid_argument (empty, not absolute, a NUL byte), system
// (errno: ENOTDIR for a file before the last component, ELOOP for too
// many links, EACCES, ...).
Result<std::string> resolve_protected_path(std::string_view path) noexcept;

// SHA-256 as the programs print and compare it: 64 lowercase hexadecimal
// digits. foldergate calls it a revision, savegate a digest.
struct Digest {
    std::array<char, 64> hex{};
    std::string_view text() const noexcept { return {hex.data(), hex.size()}; }
    bool operator==(const Digest &) const = default;
};

Digest digest_of(std::string_view bytes) noexcept;
// A digest kept as text; empty unless exactly 64 lowercase hexadecimal digits.
std::optional<Digest> parse_digest(std::string_view text) noexcept;

// What a sweep did: the names of the staging directories it removed, how
// many it could not examine, lock or remove because a call failed (an I/O
// error: each is left as it was, or at worst emptied of its payload, and a
// later sweep may remove it), and how many it left because they are not a
// dead run's own (another user's, another mode, something more inside, a
// payload that is a link or has two links, another mount, a protected
// path) or because a live run holds them. Neither is an error of the run.
struct Swept {
    std::vector<std::string> removed;
    std::uint64_t failed = 0;
    std::uint64_t left = 0;
};

namespace detail {
struct Run;
struct Access;
struct RunDeleter {
    void operator()(Run *run) const noexcept;
};
using RunOwner = std::unique_ptr<Run, RunDeleter>;
template <class T>
struct Job;
template <class T>
struct JobDeleter {
    void operator()(Job<T> *job) const noexcept;
};
} // namespace detail

// ---- content streamed from a descriptor ----

// What a streamed call reports while it runs, and what stops it. The call
// copies both members when it starts, so the Streaming object itself need
// not outlive it; what the callback refers to must stay valid until the
// call is done (for a Task: done or dropped).
//
// The descriptor a streamed call reads from or writes to is the host's: it
// must stay open, and be that same file, until the call is done (a Task
// done or dropped; a staged publication from a descriptor lets it go at
// READY). The library never closes it or changes its flags.
struct Streaming {
    // Called in the thread that runs the call (for a Task: inside step)
    // after each piece: bytes moved so far and the total (0 when the total
    // is not known in advance: read_to). It must not throw: it runs inside
    // step(), which is noexcept, so an exception ends the host
    // (std::terminate). It is never called once the call is done or its
    // Task dropped.
    std::function<void(std::uint64_t done, std::uint64_t total)> progress{};
    // A stop requested, from any thread, ends the call as soon as the
    // program has confirmed it: a publication is abandoned before READY and
    // the program removes what it staged (Kind::stopped); a read_to ends
    // its program (Kind::stopped). A stop requested before the call
    // starts nothing.
    std::stop_token stop{};
};

// ---- calls driven by an event loop ----

// A call in progress that never blocks the thread that drives it: poll
// fd() for reading (G_IO_IN in a GSource, QSocketNotifier::Read, epoll,
// poll) and call step() each time it is readable; step() does what is
// ready, a bounded piece of work, and returns true once the call is done;
// result() then gives what the blocking call would have returned; remove
// the watch then. Whatever the Task has to do next, fd() is readable until
// step() has done it, from the moment the Task exists (its first step is
// due at once) to its result, so a loop that only waits on fd() never
// misses work; the run's time-outs come from a timer in the same poll set.
// fd() is one descriptor for the Task's whole life: once the call is done
// it stays open and readable until the Task is destroyed. Do not read it
// or close it.
//
// A stepped call copies what it needs of its Gate (and Options) when it
// makes the Task: the Gate need not outlive that call. Bytes passed by
// view must stay valid until the Task is done or dropped.
//
// A default-made (or moved-from) Task holds no call: done() is true,
// step() returns true, fd() is -1 and result() is Kind::invalid_argument.
// A Task made when the kernel gave no descriptor (EMFILE) is done at once
// with that error, and its fd() is -1 too: call step() and result()
// without waiting.
//
// A Task belongs to one thread at a time. Dropping one that is not done
// never blocks (see above): before the run's decisive byte it ends as an
// abandon, nothing published. A commit Task sends its commit byte in its
// first step: dropped after that, its outcome is unknown, as for
// Outcome::unknown, until its run has ended in the background (within two
// grace periods of the drop, unless the program outlives SIGKILL); nothing
// reports that end, so a host that drops such a Task learns the outcome by
// reading the file again (foldergate) or with savegate::verify and the
// receipt it kept, once that time has passed, and removes what a killed
// run may have left with foldergate::sweep (Error::sweep of the staging
// call names the directory) or savegate::cleanup (Pending::staging).
// Every blocking call is its Task stepped to the end: they behave the
// same.
template <class T>
class [[nodiscard]] Task {
public:
    Task() noexcept;
    Task(Task &&) noexcept;
    Task &operator=(Task &&) noexcept;
    ~Task();
    int fd() const noexcept;
    bool step() noexcept;
    bool done() const noexcept;
    // Once done, the result, taken once (again: invalid_argument). Before
    // that: invalid_argument.
    Result<T> result() noexcept;

private:
    friend struct detail::Access;
    std::unique_ptr<detail::Job<T>, detail::JobDeleter<T>> job_;
    bool starved_ = false; // no memory even for its error: result() says ENOMEM
};

// ---- foldergate: list, read and write inside a granted folder ----

namespace foldergate {

inline constexpr std::uint64_t size_limit = 16777216; // 16 MiB, inclusive
inline constexpr unsigned page_limit = 200;

struct Gate {
    Folder folder;
    // Absolute paths foldergate never lists into, reads or writes at or
    // below (compared without regard to ASCII case, and by the identity of
    // what each names when it exists). Repeated '/' count as one; a path
    // that is empty, relative or has a "." or ".." component could never
    // match and is refused (invalid_argument, nothing started).
    std::vector<std::string> protected_paths{};
    Options options{};
};

// The folder is still the granted one.
Result<void> check(const Gate &gate);

enum class Type { directory, file };

struct Entry {
    Type type = Type::file;
    std::uint64_t size = 0; // st_size; for a directory what the file system reports
    std::string name;       // the name's bytes, exactly: any byte but '/' and NUL
};

struct Page {
    std::vector<Entry> entries;
    std::uint64_t next = 0; // the offset of the next page
    bool more = false;      // a further entry exists after this page
};

// One page of the directory at `path` inside the folder ("" for the folder
// itself): at most page_size (1 to 200) entries after the first `offset`.
// Only directories and single-link regular files are listed, in the order
// the directory gives them; every run counts from the first entry again,
// so entries made or removed between pages shift the pages that follow.
Result<Page> list(const Gate &gate, std::string_view path, std::uint64_t offset,
                  unsigned page_size);

// A whole directory in one run of foldergate, one pass over it, each
// entry handed to `each` as it arrives: the same entries, in the same
// order and with the same checks, as the pages of list from `offset` on
// would give, without a pass over the entries before each page. Neither
// the program nor the library holds more than the line being read: a host
// that wants a container fills one in `each`. `each` runs in the thread
// that runs the call (for a Task: inside step(), as many times as entries
// have come); it must not throw. Returning false from it ends the run
// there: the result is the offset after that entry, complete false.
//
// Options::timeout bounds the program's silence, restarted at each line,
// not the whole run: a host that takes its time over each entry holds the
// program back (it waits on a full pipe) and is never timed out for it.
// On an error, the entries already handed over were each as the program
// saw it, but the listing is incomplete; resume with list_all from the
// number handed over, or start again.
struct Listed {
    std::uint64_t next = 0; // offset plus the entries handed over: where to resume
    bool complete = false;  // the directory's end was reached (false: `each` stopped it)
};
using Each = std::function<bool(Entry &&entry)>;
Result<Listed> list_all(const Gate &gate, std::string_view path, const Each &each,
                        std::uint64_t offset = 0);

struct File {
    std::string content;
    Digest revision; // of exactly these bytes: pass it to stage_edit
};

// The whole content of a regular single-link file of at most 16 MiB.
Result<File> read(const Gate &gate, std::string_view path);

struct Streamed {
    std::uint64_t size = 0;
    Digest revision;
};

// The same, with the content written to `fd` as it arrives instead of held
// in memory. The bytes written are the file's content ONLY if this returns
// a value: foldergate sends bytes before it knows the run will succeed (a
// file that grows past 16 MiB, gets a second link or moves while it is
// sent fails after bytes went out). On an error, discard everything
// written to fd by this call: write into a temporary file and use it only
// on success. A failing write to fd ends the run: Kind::system. A pipe or
// socket that stops taking bytes, or a file on a file system that stops
// answering, holds the call no longer than the time-out (Kind::system,
// ETIMEDOUT); its flags are never changed.
// `streaming` reports bytes written to fd (of a total of 0: not known)
// and can stop the read (Kind::stopped).
Result<Streamed> read_to(const Gate &gate, std::string_view path, int fd,
                         const Streaming &streaming = {});

// A publication staged and waiting for the host's decision: the program
// printed READY and holds the content in a private staging directory;
// nothing at the target has changed yet. commit publishes it, abandon
// drops it; dropping the object without either abandons it without
// blocking (the program's end is awaited by the library's own thread).
// A default-made Pending holds no run: not waiting.
class Pending {
public:
    Pending() noexcept;
    Pending(Pending &&) noexcept;
    Pending &operator=(Pending &&) noexcept;
    ~Pending();
    // Still waiting for commit or abandon.
    bool waiting() const noexcept { return run_ != nullptr; }
    // The SHA-256 of the bytes the library sent, which the file holds once
    // published: the revision to pass to a later stage_edit, and what a
    // host that streamed its content compares with what it meant to send.
    const Digest &sent() const noexcept { return sent_; }

private:
    friend struct detail::Access;
    Digest sent_;
    detail::RunOwner run_;
};

// First steps: start the program, send the content, return at READY or
// with the error the run ended with. The content may be empty.
Result<Pending> stage_create(const Gate &gate, std::string_view path, std::string_view content);
// Goes ahead only while the file still has `revision`: the one read()
// returned for the bytes the host last read (digest_of of them otherwise).
Result<Pending> stage_edit(const Gate &gate, std::string_view path, std::string_view content,
                           const Digest &revision);
// Replaces whatever content the file has now.
Result<Pending> stage_replace(const Gate &gate, std::string_view path, std::string_view content);

// The same with the content streamed from the descriptor `fd` through a
// fixed buffer, never held whole: `length` bytes from its current offset
// when it is seekable (read with pread: the descriptor's offset is left as
// it was), else the next `length` bytes of the pipe or socket. The
// descriptor's flags are never changed. `streaming` reports bytes sent of
// `length` and can stop the call: the program removes what it staged and
// the call ends with Kind::stopped. A descriptor that ends before
// `length` bytes, or fails: Kind::system (ENODATA, or the read's errno),
// nothing staged. One that gives nothing (a file on a file system that
// stops answering, a silent pipe) leaves the program waiting until the
// time-out ends it: Kind::timed_out.
//
// A seekable descriptor's file is examined (fstat) before its first byte
// and again once its last byte has gone: if its device, inode, size,
// modification or change time differ, what was sent may be neither
// version, and the publication is abandoned (Kind::source_changed),
// nothing published. The times are as fine as the file system's clock
// (a few milliseconds on Linux): a rewrite of the same size within one
// tick passes unseen. Pending::sent is the SHA-256 of what was sent.
Result<Pending> stage_create(const Gate &gate, std::string_view path, int fd,
                             std::uint64_t length, const Streaming &streaming = {});
Result<Pending> stage_edit(const Gate &gate, std::string_view path, int fd, std::uint64_t length,
                           const Digest &revision, const Streaming &streaming = {});
Result<Pending> stage_replace(const Gate &gate, std::string_view path, int fd,
                              std::uint64_t length, const Streaming &streaming = {});

// Second steps. commit publishes by one atomic rename after the program
// has checked again that nothing was swapped; on an error,
// Error::outcome says whether anything was published (sync_failed:
// published, the flush of its directory failed; killed after the commit
// byte: unknown, look). abandon succeeds when the program confirmed that
// it removed what it staged. Both leave `pending` no longer waiting.
Result<void> commit(Pending &pending);
Result<void> abandon(Pending &pending);

// Removes, in the directory at `path` inside the folder ("" for the folder
// itself; guarded by the protected paths as list is), the staging
// directories that publications killed by SIGKILL left behind, with the
// user's content in them. A live publication holds a lock on its staged
// file, so its directory is left alone; so is everything that is not
// exactly what a killed run leaves. Error::sweep of a failed publication
// names the directory to pass.
Result<Swept> sweep(const Gate &gate, std::string_view path);

// Every call above as a Task for an event loop: the same arguments, the
// same result once done. Bytes passed by view must stay valid until the
// Task is done; commit and abandon take the run out of `pending` at once.
namespace stepped {
Task<void> check(const Gate &gate) noexcept;
Task<Page> list(const Gate &gate, std::string_view path, std::uint64_t offset,
                unsigned page_size) noexcept;
// `each` is called inside step() for the entries that step received (one
// read of the program's output, at most 64 KiB of lines): a batch a step.
Task<Listed> list_all(const Gate &gate, std::string_view path, const Each &each,
                      std::uint64_t offset = 0) noexcept;
Task<File> read(const Gate &gate, std::string_view path) noexcept;
Task<Streamed> read_to(const Gate &gate, std::string_view path, int fd,
                       const Streaming &streaming = {}) noexcept;
Task<Pending> stage_create(const Gate &gate, std::string_view path,
                           std::string_view content) noexcept;
Task<Pending> stage_edit(const Gate &gate, std::string_view path, std::string_view content,
                         const Digest &revision) noexcept;
Task<Pending> stage_replace(const Gate &gate, std::string_view path,
                            std::string_view content) noexcept;
Task<Pending> stage_create(const Gate &gate, std::string_view path, int fd, std::uint64_t length,
                           const Streaming &streaming = {}) noexcept;
Task<Pending> stage_edit(const Gate &gate, std::string_view path, int fd, std::uint64_t length,
                         const Digest &revision, const Streaming &streaming = {}) noexcept;
Task<Pending> stage_replace(const Gate &gate, std::string_view path, int fd, std::uint64_t length,
                            const Streaming &streaming = {}) noexcept;
Task<void> commit(Pending &pending) noexcept;
Task<void> abandon(Pending &pending) noexcept;
Task<Swept> sweep(const Gate &gate, std::string_view path) noexcept;
} // namespace stepped

} // namespace foldergate

// ---- savegate: deliveries into a granted folder ----

namespace savegate {

inline constexpr std::uint64_t size_limit = 104857600; // 100 MiB, inclusive

struct Gate {
    // savegate walks only folders whose every directory belongs to root or
    // to the user and that no other user can write (see savegate(1)).
    Folder folder;
    Options options{};
};

// What proves later that a saved file is still the very file delivered.
// Keep it with the delivery: verify takes it.
struct Receipt {
    std::string name;         // the file's name in the folder
    std::uint64_t device = 0; // from the READY line
    std::uint64_t inode = 0;
    Digest digest;
    std::uint64_t size = 0;
};

// The folder is still the granted one and savegate trusts it.
Result<void> check(const Gate &gate);

// A delivery staged, read back, digest-checked, sealed and announced;
// waiting for the host's decision. Store staging() and receipt() before
// deciding: should the host die now, the staging record is what removes
// the directory later, and the receipt is what tells whether a commit
// whose outcome is unknown published. Both stay readable after commit or
// abandon; they are the program's own numbers, and the library's commit
// checks them, so a host reads copies and never edits them. A
// default-made Pending holds no run (not waiting) and empty records.
class Pending {
public:
    Pending() noexcept;
    Pending(Pending &&) noexcept;
    Pending &operator=(Pending &&) noexcept;
    ~Pending();
    bool waiting() const noexcept { return run_ != nullptr; }
    const Staging &staging() const noexcept { return staging_; }
    const Receipt &receipt() const noexcept { return receipt_; }
    // The SHA-256 of the bytes the library sent: receipt().digest, since
    // savegate compared the two before READY.
    const Digest &sent() const noexcept { return sent_; }

private:
    friend struct detail::Access;
    Staging staging_;
    Receipt receipt_;
    Digest sent_;
    detail::RunOwner run_;
};

// First step of a delivery of `content` under the new `name`: the library
// computes its digest and size and makes a fresh random staging name. On
// an error, Error::staging is set when the program got as far as making
// its staging directory; pass it to cleanup.
Result<Pending> stage_write(const Gate &gate, std::string_view name, std::string_view content);

// The same with `length` bytes streamed from the descriptor `fd` (read as
// foldergate's stage_create from a descriptor reads it, and abandoned as
// it is when the file changes while it is sent: Kind::source_changed),
// never held whole, and read once whatever it is (file, pipe or socket).
// Pass the sender's digest when the host has one (a wrong one ends in
// hash_mismatch, nothing saved). Without one the library hashes the
// content as it sends it and sends that digest after it (savegate's
// "trailing" form), once the last byte has gone and, for a seekable
// descriptor, its file has been found unchanged: a file changed while it
// is sent never gets a matching digest.
// `streaming` reports bytes sent of `length` and can stop the call at any
// point before READY: Kind::stopped, nothing left.
Result<Pending> stage_write(const Gate &gate, std::string_view name, int fd, std::uint64_t length,
                            std::optional<Digest> digest = std::nullopt,
                            const Streaming &streaming = {});

// Publishes under the name with an exclusive rename (an existing file is
// never replaced). On an error, Error::outcome says whether anything was
// published (sync_failed: published, the folder's flush failed).
Result<void> commit(Pending &pending);
// The program removes the staging directory and confirms.
Result<void> abandon(Pending &pending);

// The file saved under receipt.name is still that file with that content.
Result<void> verify(const Gate &gate, const Receipt &receipt);

// Removes a staging directory left behind (a killed write), only if it is
// still the one its STAGING line named; success also when it is gone.
Result<void> cleanup(const Gate &gate, const Staging &staging);

// Removes from the folder the staging directories that writes killed by
// SIGKILL left behind, without their numbers: for a host that lost
// Error::staging (it crashed with its child). A live write holds a lock on
// its payload, so its directory is left alone; so is everything that is
// not exactly what a killed write leaves.
Result<Swept> sweep(const Gate &gate);

// Every call above as a Task for an event loop (see foldergate::stepped).
namespace stepped {
Task<void> check(const Gate &gate) noexcept;
Task<Pending> stage_write(const Gate &gate, std::string_view name,
                          std::string_view content) noexcept;
Task<Pending> stage_write(const Gate &gate, std::string_view name, int fd, std::uint64_t length,
                          std::optional<Digest> digest = std::nullopt,
                          const Streaming &streaming = {}) noexcept;
Task<void> commit(Pending &pending) noexcept;
Task<void> abandon(Pending &pending) noexcept;
Task<void> verify(const Gate &gate, const Receipt &receipt) noexcept;
Task<void> cleanup(const Gate &gate, const Staging &staging) noexcept;
Task<Swept> sweep(const Gate &gate) noexcept;
} // namespace stepped

} // namespace savegate

} // namespace qel
