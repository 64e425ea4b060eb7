// What both programs share on the host's side: starting a run and what
// its end means (the tokens are tokens.cpp's), the host's decision on a
// staged run, the granted folder and digests.
#include "internal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#ifndef QEL_PROGRAM_DIR
#error "QEL_PROGRAM_DIR names the directory the programs are installed in"
#endif

namespace qel {

namespace {

// Gives "SIGTERM" for 15. sigabbrev_np returns the name without its prefix, and null for a number
// it has no name for, such as a real-time signal, which then reads as "signal 40".
std::string signal_name(int signal)
{
    const char *abbreviation = sigabbrev_np(signal);
    return abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

// strerrordesc_np gives a fixed English text whatever the locale and needs no shared buffer. For a
// number it does not know it gives null, and the number itself is printed.
std::string error_text(int error)
{
    const char *text = strerrordesc_np(error);
    return text ? text : "error " + std::to_string(error);
}

// Indexed by value in Hasher::finish, so the order matters. parse_digest uses the same characters
// as its accepted set, which makes lower case the one spelling of a digest.
constexpr std::string_view hex_digits = "0123456789abcdef";

// What a host sends to let a staged run publish; both programs take it.
constexpr std::string_view commit_byte = "C";

// A symbolic link refused by O_NOFOLLOW | O_DIRECTORY reads as ENOTDIR;
// the host is told ELOOP, what it is.
int walk_error(int dir, const std::string &component, int error)
{
    struct stat st {};
    // The component is looked at again, without following it, through the same directory
    // descriptor. If that look fails too, the first error stands.
    if (error == ENOTDIR && fstatat(dir, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
        return ELOOP;
    return error;
}

// The signals each program handles by removing what it staged and
// exiting with 128 plus the signal's number.
bool handles(std::string_view program, int signal)
{
    // An Error that never went through with_staging may carry no program name, and then nothing is
    // claimed about a handler. The four signals are the same for both programs.
    return !program.empty() &&
           (signal == SIGTERM || signal == SIGINT || signal == SIGHUP || signal == SIGPIPE);
}

// savegate removes its staging directory on every refusal and handled
// signal; only a kill it cannot handle leaves it.
std::string staging_note(const Error &error)
{
    // The caller has checked that error.staging is set. An unknown outcome is tested before the
    // kind, because then not even a signal status or a token settles what became of the directory.
    const std::string &name = error.staging->temporary;
    if (error.outcome == Outcome::unknown)
        return "; staging directory " + name + " may be left: cleanup removes it";
    switch (error.kind) {
    case Kind::signaled:
        return "; staging directory " + name + " left for cleanup";
    case Kind::timed_out:
        return error.signal == SIGKILL ? "; staging directory " + name + " left for cleanup"
                                       : "; savegate removed its staging directory " + name;
    case Kind::token:
    case Kind::signal_exit:
    case Kind::stopped:
        return "; savegate removed its staging directory " + name;
    default:
        return "; staging directory " + name + " may be left: cleanup removes it";
    }
}

// Builds the text in a fixed order: what happened, the detail in brackets, whether the outcome is
// unknown, the staging directory, and last the sweep. A program that exits with 143 after SIGTERM
// reads "ended by SIGTERM (status 143): its handler removed what it staged".
std::string describe_error(const Error &error)
{
    std::string text;
    switch (error.kind) {
    case Kind::token:
        text = error.token ? "token " + std::string(token_name(*error.token)) + ": " +
                                 std::string(token_meaning(*error.token, error.program))
                           : "token: none was given";
        break;
    case Kind::signaled:
        text = "killed by " + signal_name(error.signal);
        break;
    case Kind::signal_exit:
        text = "ended by " + signal_name(error.signal) + " (status " +
               std::to_string(128 + error.signal) + ")";
        if (handles(error.program, error.signal))
            text += ": its handler removed what it staged";
        break;
    case Kind::timed_out:
        // With a detail it outlived SIGKILL too: nothing ended it yet.
        text = error.detail.empty() ? "timed out, ended by " + signal_name(error.signal)
                                    : "timed out, " + signal_name(error.signal) + " sent";
        break;
    case Kind::protocol:
        text = "protocol violation: " + error.detail;
        break;
    case Kind::not_started:
        text = "not started: " + error_text(error.system_error);
        break;
    case Kind::invalid_argument:
        text = "invalid argument: " + error.detail;
        break;
    case Kind::system:
        text = "system error: " + error_text(error.system_error);
        break;
    case Kind::source_changed:
        text = "source changed";
        break;
    case Kind::stopped:
        text = "stopped by the host; the program kept nothing";
        if (error.signal != 0)
            text += " (ended by " + signal_name(error.signal) + ")";
        else if (error.token)
            text += " (it said " + std::string(token_name(*error.token)) + ")";
        break;
    }
    // The two kinds left out here have put the detail into their text already. For a program that
    // outlived SIGKILL this adds the reason, giving "timed out, SIGKILL sent (the program could
    // not be ended)".
    if (!error.detail.empty() && error.kind != Kind::protocol &&
        error.kind != Kind::invalid_argument)
        text += " (" + error.detail + ")";
    if (error.outcome == Outcome::unknown)
        text += "; outcome unknown: verify";
    if (error.staging)
        text += staging_note(error);
    // A program that ended through its own exit or handler removed what
    // it staged; one killed, or whose end is unknown, may have left it.
    const bool may_have_left = error.kind == Kind::signaled || error.kind == Kind::protocol ||
                               error.kind == Kind::system || error.kind == Kind::source_changed ||
                               (error.kind == Kind::timed_out && error.signal == SIGKILL);
    if (error.sweep && may_have_left)
        text += "; sweep \"" + *error.sweep + "\" for what it may have left";
    return text;
}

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

// Building the text allocates, and an exception leaving a noexcept function would end the host. So
// when memory runs out the caller gets an empty text.
std::string describe(const Error &error) noexcept
{
    try {
        return describe_error(error);
    } catch (const std::bad_alloc &) {
        return {};
    }
}

std::string default_foldergate() noexcept { return installed(QEL_PROGRAM_DIR "/foldergate"); }

std::string default_savegate() noexcept { return installed(QEL_PROGRAM_DIR "/savegate"); }

// The same walk the programs make: from "/", one component at a time,
// never through a symbolic link, so that a folder taken here is one they
// can reach.
Result<Folder> grant_folder(std::string_view path) noexcept
{
    // The return type is spelled out because the body returns both Errors and a Folder, and each
    // has to convert to the same Result.
    return detail::shielded([&]() -> Result<Folder> {
        if (path.empty() || path[0] != '/')
            return detail::invalid_argument("the folder path is not absolute");
        if (path.find('\0') != std::string_view::npos)
            return detail::invalid_argument("the folder path holds a NUL byte");
        detail::Fd current(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (current.fd < 0)
            return detail::system_error(errno, "/");
        // Recorded as the kernel reports it, one '/' between components and
        // none at the end, so that paths a host builds from it (protected
        // paths above all) come out in the same form.
        std::string canonical;
        std::size_t from = 0;
        // Empty components are skipped, so "/a//b/" opens "a" and then "b" and is recorded as
        // "/a/b". After a last component without a slash, from is one past the size, which ends
        // the loop.
        while (from < path.size()) {
            std::size_t slash = path.find('/', from);
            if (slash == std::string_view::npos)
                slash = path.size();
            const std::string component(path.substr(from, slash - from));
            from = slash + 1;
            if (component.empty())
                continue;
            // O_NOFOLLOW would not refuse these two, since they are directories and not links. Let
            // through, they would stand in the recorded path, which would then no longer be in the
            // kernel's form.
            if (component == "." || component == "..")
                return detail::invalid_argument("the folder path has a \".\" or \"..\" component");
            detail::Fd next(openat(current.fd, component.c_str(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // errno is read as an argument, before walk_error makes a system call of its own that
            // could change it.
            if (next.fd < 0)
                return detail::system_error(walk_error(current.fd, component, errno), component);
            // The move assignment closes the parent directory, so at most two descriptors are open
            // at a time. It must come after the openat and the error check above, which both still
            // need the parent.
            current = std::move(next);
            canonical += "/" + component;
        }
        struct stat st {};
        // Device and inode come from the descriptor the walk ended on, not from a new lookup of
        // the path, so they belong to the very directory that was reached even if the path is
        // renamed meanwhile.
        if (fstat(current.fd, &st) < 0)
            return detail::system_error(errno, "fstat");
        // A path made only of slashes has no components and leaves the text empty; the root is
        // then written as "/".
        if (canonical.empty())
            canonical.push_back('/');
        return Folder{std::move(canonical), static_cast<std::uint64_t>(st.st_dev),
                      static_cast<std::uint64_t>(st.st_ino)};
    });
}

namespace {

// Linux's own bound on the links one lookup follows.
constexpr int link_limit = 40;

// The components of `path`, last first, so that a link's target can be
// pushed where the link stood.
void push_components(std::vector<std::string> &pending, std::string_view path)
{
    // Works from the end to the front. For "/a/b" it finds the slash at 2 and pushes "b", then the
    // slash at 0 and pushes "a", so that back() is "a", the component to walk first. Leading,
    // doubled and trailing slashes give empty pieces, which are not pushed.
    std::size_t end = path.size();
    while (end > 0) {
        std::size_t slash = path.rfind('/', end - 1);
        std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
        if (end > begin)
            pending.emplace_back(path.substr(begin, end - begin));
        if (slash == std::string_view::npos)
            break;
        end = slash;
    }
}

// "/a/b" becomes "/a", and "/a" becomes "/". The root stays as it is, as ".." does there. The path
// must hold a slash, or erase would throw; resolved begins with one throughout.
void drop_last(std::string &path)
{
    std::size_t slash = path.rfind('/');
    path.erase(slash == 0 ? 1 : slash);
}

} // namespace

// Follows symbolic links, unlike grant_folder, and accepts a path whose end does not exist yet.
// Components wait on a stack, and each is checked with lstat before it joins resolved, whose
// existing part is therefore free of links. If "/srv/link" points to "data", "/srv/link/x" comes
// out as "/srv/data/x".
Result<std::string> resolve_protected_path(std::string_view path) noexcept
{
    return detail::shielded([&]() -> Result<std::string> {
        if (path.empty() || path[0] != '/')
            return detail::invalid_argument("the protected path is not absolute");
        if (path.find('\0') != std::string_view::npos)
            return detail::invalid_argument("the protected path holds a NUL byte");
        std::vector<std::string> pending;
        push_components(pending, path);
        std::string resolved = "/";
        // Where the components that do not exist begin (npos: none): kept
        // as spelled, until a ".." goes back above them.
        std::size_t missing_from = std::string::npos;
        int links = 0;
        while (!pending.empty()) {
            const std::string component = std::move(pending.back());
            pending.pop_back();
            if (component == ".")
                continue;
            if (component == "..") {
                // The component is taken off the resolved path, not off the spelling. With
                // "/a/link" pointing to "/b/c", "/a/link/.." gives "/b", which is where the kernel
                // would go, and not "/a".
                drop_last(resolved);
                // With "/a" present and "x" missing, missing_from is 2 and resolved "/a/x". One
                // ".." brings the size back to 2, all of it exists again, and lookups resume. From
                // "/a/x/y" one ".." leaves size 4, still inside the missing part.
                if (missing_from != std::string::npos && resolved.size() <= missing_from)
                    missing_from = std::string::npos;
                continue;
            }
            std::string next = resolved == "/" ? "/" + component : resolved + "/" + component;
            // Nothing can exist below a missing component, so the rest is appended without a
            // lookup.
            if (missing_from != std::string::npos) {
                resolved = std::move(next);
                continue;
            }
            struct stat st {};
            if (lstat(next.c_str(), &st) != 0) {
                // Only a plain absence may be kept as spelled. After any other error, such as a
                // directory that may not be searched, it is unknown whether a link stands here, so
                // the call fails.
                if (errno != ENOENT)
                    return detail::system_error(errno, next);
                // The length is taken before the missing component is added, so it marks the end
                // of the part that exists.
                missing_from = resolved.size();
                resolved = std::move(next);
                continue;
            }
            if (S_ISLNK(st.st_mode)) {
                // Counted over the whole call and not for one component, so links that point at
                // each other end with ELOOP at the 41st instead of looping forever.
                if (++links > link_limit)
                    return detail::system_error(ELOOP, next);
                // Some file systems report no size for a link (procfs).
                std::string target(std::max<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, 4096), '\0');
                // readlink adds no NUL and cuts a long target without saying so. The buffer has at
                // least one byte more than the size lstat reported, so a completely filled buffer
                // means the target may be cut, and it is not used.
                ssize_t length = readlink(next.c_str(), target.data(), target.size());
                if (length < 0)
                    return detail::system_error(errno, next);
                // Changed between the two looks: the user chooses again.
                if (static_cast<std::size_t>(length) >= target.size())
                    return detail::system_error(EAGAIN, next);
                target.resize(static_cast<std::size_t>(length));
                // An absolute target starts again at the root. A relative one continues from
                // resolved, which is still the directory holding the link, because the link's own
                // name was never appended.
                if (target.starts_with("/"))
                    resolved.assign(1, '/');
                // The target goes on top of what is still pending, so it is walked before the
                // components that followed the link. With "x" waiting and the target "data/sub",
                // the order becomes "data", "sub", "x".
                push_components(pending, target);
                continue;
            }
            // The last component may be of any type, since a file can be protected too. With more
            // components to come it has to be a directory, as the kernel would also demand.
            if (!S_ISDIR(st.st_mode) && !pending.empty())
                return detail::system_error(ENOTDIR, next);
            resolved = std::move(next);
        }
        return resolved;
    });
}

Digest digest_of(std::string_view bytes) noexcept
{
    detail::Hasher hasher;
    hasher.update(bytes);
    return hasher.finish();
}

std::optional<Digest> parse_digest(std::string_view text) noexcept
{
    // Accepts only the form that Hasher::finish writes: the exact length and lower case.
    // Upper-case digits are refused rather than converted, so one digest has one text.
    Digest digest;
    if (text.size() != digest.hex.size() ||
        text.find_first_not_of(hex_digits) != std::string_view::npos)
        return std::nullopt;
    std::copy(text.begin(), text.end(), digest.hex.begin());
    return digest;
}

namespace detail {

Hasher::Hasher() noexcept { SHA256_Init(&context); }

void Hasher::update(std::string_view bytes) noexcept
{
    SHA256_Update(&context, bytes.data(), bytes.size());
}

Digest Hasher::finish() noexcept
{
    // SHA256_Final also clears the context, so a Hasher gives one digest and must not be updated
    // or finished again.
    std::array<unsigned char, SHA256_DIGEST_LENGTH> raw{};
    SHA256_Final(raw.data(), &context);
    Digest digest;
    for (std::size_t i = 0; i < raw.size(); i++) {
        // The high half of the byte comes first: 0x3f is written as "3", then "f". Thirty-two
        // bytes fill 64 characters.
        digest.hex[2 * i] = hex_digits[raw[i] >> 4];
        digest.hex[2 * i + 1] = hex_digits[raw[i] & 0xf];
    }
    return digest;
}

namespace {

Error error_of(Kind kind, int system_error, std::string detail)
{
    Error error;
    error.kind = kind;
    error.system_error = system_error;
    error.detail = std::move(detail);
    return error;
}

} // namespace

Error invalid_argument(std::string detail)
{
    return error_of(Kind::invalid_argument, 0, std::move(detail));
}

Error system_error(int error, std::string detail)
{
    return error_of(Kind::system, error, std::move(detail));
}

Error not_started(int error, std::string detail)
{
    return error_of(Kind::not_started, error, std::move(detail));
}

Error stopped_first()
{
    return error_of(Kind::stopped, 0, "stopped before the program started");
}

const Error &not_an_error() noexcept
{
    // Made once; should even that find no memory, the kind alone says it.
    try {
        // Building the text may throw, and then the static counts as not yet made and a later call
        // tries again. Both objects last until the program ends, so the returned reference stays
        // valid.
        static const Error misuse =
            error_of(Kind::invalid_argument, 0, "error() of a result that holds a value");
        return misuse;
    } catch (const std::bad_alloc &) {
        static const Error bare = error_of(Kind::invalid_argument, 0, {});
        return bare;
    }
}

std::optional<std::uint64_t> parse_number(std::string_view text)
{
    std::uint64_t value = 0;
    // With this check done, from_chars can only fail on overflow: "18446744073709551616", one
    // above the largest 64-bit value, is refused. Leading zeros pass, so "007" is 7.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_numbers(std::string_view line,
                                                                      std::string_view keyword)
{
    // The keyword must be followed by a space, so a longer word that merely begins with it does
    // not match.
    if (!line.starts_with(keyword) || line.size() <= keyword.size() ||
        line[keyword.size()] != ' ')
        return std::nullopt;
    const std::string_view rest = line.substr(keyword.size() + 1);
    // Split at the first space only. For "2049 131" this gives 2049 and 131; a third number or a
    // doubled space leaves a space or nothing in one of the parts, and parse_number refuses it.
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos)
        return std::nullopt;
    const auto device = parse_number(rest.substr(0, space));
    const auto inode = parse_number(rest.substr(space + 1));
    if (!device || !inode)
        return std::nullopt;
    return std::pair{*device, *inode};
}

// Anything on standard error spoils a success, even with status 0. Standard output is not judged
// here: expected_output and swept compare it afterwards.
bool clean_success(const Run &run)
{
    return run.reaped && run.lost == 0 && run.exited && run.status == 0 &&
           run.violation.empty() && run.errors.empty();
}

namespace {

// Exit 1 and exactly one line that is a word of this program's table.
std::optional<Token> token_of(const Run &run)
{
    // The final newline is required and then cut off, so an answer that broke off before its end
    // is not taken for a token. The rest is looked up whole, and further lines would be part of
    // that text.
    if (!run.exited || run.status != 1 || run.errors.empty() || run.errors.back() != '\n')
        return std::nullopt;
    return token_named(run.program, std::string_view(run.errors.data(), run.errors.size() - 1));
}

// Adds to an Error what only the run knows. describe_error later needs the program's name to
// choose a token's meaning and to tell whether a handler ran.
Error with_staging(const Run &run, Error error)
{
    error.staging = run.staging;
    error.sweep = run.sweep;
    error.program = run.program == Program::foldergate ? "foldergate" : "savegate";
    return error;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Only for characters that is_hex has accepted: "7" gives 7 and "c" gives 12, while any other
// character would give a meaningless value without notice.
int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

} // namespace

// Turns pairs of digits into bytes: "612e62" becomes "a.b". An odd length, an empty text and
// upper-case digits are refused.
std::optional<std::string> decode_name(std::string_view hex)
{
    if (hex.empty() || hex.size() % 2 != 0)
        return std::nullopt;
    std::string name;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        if (!is_hex(hex[i]) || !is_hex(hex[i + 1]))
            return std::nullopt;
        name += static_cast<char>(hex_value(hex[i]) * 16 + hex_value(hex[i + 1]));
    }
    // The result has to be a single name within a directory. One that means the directory itself
    // or its parent, or that holds a slash or a NUL, is refused.
    if (name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return std::nullopt;
    return name;
}

// Reads the output strictly in order: any number of REMOVED lines with hex names, one FAILED
// count, one LEFT count, then the success line and nothing more. One deviation makes the whole
// result a protocol error, so a partial list is never returned.
Result<Swept> swept(Run &run, std::string_view success)
{
    if (!clean_success(run))
        return failure(run);
    std::string_view rest = run.output;
    // A last piece without a newline is not a line, and rest then stays as it is. The lines are
    // views into run.output, so what is kept of them is decoded or parsed into values of its own.
    auto next_line = [&rest]() -> std::optional<std::string_view> {
        const std::size_t newline = rest.find('\n');
        if (newline == std::string_view::npos)
            return std::nullopt;
        const std::string_view line = rest.substr(0, newline);
        rest.remove_prefix(newline + 1);
        return line;
    };
    Swept result;
    std::optional<std::string_view> line = next_line();
    // The loop stops with the first line that is not REMOVED still in line, and that line has to
    // be the FAILED count.
    for (; line && line->starts_with("REMOVED "); line = next_line()) {
        auto name = decode_name(line->substr(8));
        if (!name)
            return unexpected_output(run, "a REMOVED line without a name");
        result.removed.push_back(std::move(*name));
    }
    const auto failed =
        line && line->starts_with("FAILED ") ? parse_number(line->substr(7)) : std::nullopt;
    line = next_line();
    const auto left = line && line->starts_with("LEFT ") ? parse_number(line->substr(5)) : std::nullopt;
    if (!failed || !left)
        return unexpected_output(run, "a sweep line that is neither REMOVED nor its counts FAILED and LEFT");
    // Compares everything that is left, so output after the success line is refused as well as a
    // missing one.
    if (rest != std::string(success) + "\n")
        return unexpected_output(run, "the sweep does not end with its counts and success line");
    result.failed = *failed;
    result.left = *left;
    return result;
}

// token_of looks only at the exit and standard error, so a lost status or a protocol violation is
// ruled out here first. Without a token the comparison is false.
bool refused_with(const Run &run, Token token)
{
    return run.reaped && run.lost == 0 && run.violation.empty() && token_of(run) == token;
}

// The output limit is set between prepare and start, before there is a program that could write.
// If start fails, the run is released on return and the caller gets only the Error.
Result<RunOwner> begin(Program program, const std::string &path,
                       const std::vector<std::string> &arguments, const Options &options,
                       std::size_t output_limit)
{
    auto run = prepare(options);
    if (!run)
        return run.error();
    (*run)->output_limit = output_limit;
    if (auto error = start(**run, program, path, arguments, options))
        return std::move(*error);
    return run;
}

// The run's own failure is reported before any difference in output, since a program that failed
// explains more than the text it did not print. The match is exact, newlines included.
Result<void> expected_output(const Run &run, std::string_view expected)
{
    if (!clean_success(run))
        return failure(run);
    if (run.output != expected)
        return unexpected_output(run, "standard output is not \"" + std::string(expected) + "\"");
    return {};
}

namespace {

// Once the commit byte has reached the program, only its own answer says
// what became of the target: a token (only those given after the rename
// mean it published) or a handled signal's status, which a program that has
// renamed no longer takes. Any other end may lie on either side of the
// rename.
Outcome after_commit(const Run &run, const Error &error, bool byte_sent)
{
    // A program that never got the byte was never allowed to publish, whatever its end looks like.
    if (!byte_sent)
        return Outcome::not_published;
    switch (error.kind) {
    case Kind::token:
        return error.token && published_by(run.program, *error.token) ? Outcome::published
                                                                      : Outcome::not_published;
    case Kind::signal_exit:
    case Kind::stopped:
        return Outcome::not_published;
    case Kind::timed_out:
        // The host timed out, but the program may still have ended through its handler: status 143
        // is 128 plus SIGTERM and shows that it had not renamed. One killed outright could have
        // been on either side.
        return run.exited && run.status > 128 ? Outcome::not_published : Outcome::unknown;
    default:
        return Outcome::unknown;
    }
}

} // namespace

Task<void> commit_run(RunOwner run, std::string expected)
{
    queue(*run, commit_byte);
    restart_clock(*run);
    // Read before finish and before the run is moved into when_ended. A higher count at the end is
    // taken to mean that the commit byte went out, which after_commit needs to know.
    const std::uint64_t before = run->delivered;
    finish(*run);
    return when_ended<void>(std::move(run),
                            [expected = std::move(expected), before](Run &r) -> Result<void> {
                                auto result = expected_output(r, expected);
                                if (result)
                                    return result;
                                // expected_output knows nothing of the commit, so the outcome is
                                // added to its Error here, where both the run's end and the
                                // delivery are known.
                                Error error = result.error();
                                error.outcome = after_commit(r, error, r.delivered > before);
                                return error;
                            });
}

// Here a refusal is the good result: without the commit byte the program has to end with the given
// token. Any other end is an error, a clean success included.
Task<void> abandon_run(RunOwner run, Token token)
{
    queue(*run, {});
    // Only closing standard input is asked of it: the grace bounds that.
    run->deadline = Clock::now() + std::min(run->timeout, run->grace);
    finish(*run);
    return when_ended<void>(std::move(run), [token](Run &r) -> Result<void> {
        if (refused_with(r, token))
            return {};
        if (clean_success(r))
            return unexpected_output(r, "it published although no commit byte came");
        return failure(r);
    });
}

template <class T>
void JobDeleter<T>::operator()(Job<T> *job) const noexcept
{
    // Deleting needs the complete Job<T> with its destructor. With the body here, other code can
    // name the deleter without that definition.
    delete job;
}

namespace {

// A stream from the host's descriptor that failed is why the program
// refused, whatever it said.
std::optional<Error> stream_failure(const Run &run)
{
    // run.stream is read only once a failure is established. A torn file is reported before the
    // stream's error number, since content that changed is the more telling reason.
    if (!stream_failed(run))
        return std::nullopt;
    if (run.stream->torn) {
        Error error;
        error.kind = Kind::source_changed;
        error.detail = "the file changed while its content was sent: abandoned";
        return error;
    }
    if (run.stream->error == ENODATA)
        return system_error(ENODATA, "the descriptor ended after " +
                                         std::to_string(run.stream->taken) + " of " +
                                         std::to_string(run.stream->length) + " bytes");
    return system_error(run.stream->error, "reading the content from the descriptor");
}

} // namespace

// The first matching case wins, so the order is part of the meaning: what the host itself observed
// comes before what the program's status says. The status is looked at only when it was really
// collected, and a token is preferred to the time-out that overlapped it.
Error failure(const Run &run)
{
    Error error;
    if (!run.violation.empty()) {
        error.kind = Kind::protocol;
        error.detail = run.violation;
    } else if (run.given_up) {
        error.kind = Kind::timed_out;
        error.signal = SIGKILL;
        error.detail = "the program could not be ended";
    } else if (auto streamed = stream_failure(run)) {
        error = std::move(*streamed);
    } else if (run.lost != 0) {
        error = system_error(run.lost, "the program's status was collected by someone else");
    } else if (run.timed_out && !token_of(run)) {
        // A token is the program's own answer, given although the time-out
        // had begun to end it.
        error.kind = Kind::timed_out;
        error.signal = run.killed ? SIGKILL : SIGTERM;
    } else if (!run.exited) {
        error.kind = Kind::signaled;
        // For a child that did not exit, status holds the number of the signal that ended it, not
        // an exit code.
        error.signal = run.status;
    } else if (const auto token = token_of(run)) {
        error.kind = Kind::token;
        error.token = *token;
    } else if (run.status > 128 && run.status <= 128 + SIGRTMAX) {
        // Status 130 becomes signal 2, SIGINT. 128 itself names no signal and falls through to the
        // plain exit status at the end.
        error.kind = Kind::signal_exit;
        error.signal = run.status - 128;
    } else if (run.status == 1) {
        error.kind = Kind::protocol;
        error.detail = "status 1 without one token of its own on standard error: \"" +
                       run.errors.substr(0, 64) + "\"";
    } else if (run.status == 0) {
        error.kind = Kind::protocol;
        error.detail = "status 0 with standard error \"" + run.errors.substr(0, 64) + "\"";
    } else {
        error.kind = Kind::protocol;
        error.detail = "exit status " + std::to_string(run.status);
    }
    // Only an end the program chose itself turns into stopped. If it had to be killed or broke the
    // protocol, that kind remains, together with the note on its staging directory. The token or
    // signal is kept, so the description can still name it.
    if (run.cancelled && (error.kind == Kind::token || error.kind == Kind::signal_exit)) {
        error.kind = Kind::stopped;
        error = with_staging(run, std::move(error));
        // The program has removed its staging directory by now, so there is none to report.
        // with_staging runs first because the program's name and the sweep are still wanted.
        error.staging.reset();
        return error;
    }
    return with_staging(run, std::move(error));
}

Error unexpected_output(const Run &run, std::string_view what)
{
    Error error;
    error.kind = Kind::protocol;
    error.detail = std::string(what);
    return with_staging(run, std::move(error));
}

} // namespace detail

// ---- tasks ----

template <class T>
Task<T>::Task() noexcept = default;
template <class T>
Task<T>::Task(Task &&) noexcept = default;
template <class T>
Task<T> &Task<T>::operator=(Task &&) noexcept = default;
template <class T>
Task<T>::~Task() = default;

// A Task without a job also counts as done, so a loop that steps until done ends, and result()
// then gives the reason.
template <class T>
bool Task<T>::done() const noexcept
{
    return !job_ || job_->result.has_value();
}

// Without a job this is -1, which poll ignores, so a host may put it in its poll set unchecked.
template <class T>
int Task<T>::fd() const noexcept
{
    return job_ ? job_->poll.fd : -1;
}

// Moves the call on by as much as is possible now; the host calls it again when fd() is ready. The
// order is to take the wake-up, advance the run, ask next for a result, and arm the run again only
// if there is none yet.
template <class T>
bool Task<T>::step() noexcept
{
    if (done())
        return true;
    std::uint64_t count = 0;
    // The count is not used, and a failed read does no harm: advance looks at the run either way.
    [[maybe_unused]] const ssize_t n = read(job_->due.fd, &count, sizeof count);
    try {
        detail::advance(*job_->run);
        job_->result = job_->next(*job_);
        if (!job_->result)
            detail::arm(*job_->run);
    } catch (const std::bad_alloc &) {
        // Running out of memory ends the call with an Error, since nothing may leave a noexcept
        // function. The task is then done like any other.
        job_->result.emplace(detail::system_error(ENOMEM, "out of memory"));
    }
    // Reached once in a task's life, because a later step returns at the top, so the descriptors
    // are not closed twice.
    if (done())
        detail::close_job(job_->poll.fd, job_->due.fd, job_->nested);
    return done();
}

template <class T>
Result<T> Task<T>::result() noexcept
{
    return detail::shielded([&]() -> Result<T> {
        if (!job_)
            return starved_ ? detail::system_error(ENOMEM, "out of memory")
                            : detail::invalid_argument("the task holds no call");
        if (!job_->result)
            return detail::invalid_argument("the call is not done");
        Result<T> taken = std::move(*job_->result);
        // The slot is filled again rather than emptied, so done() stays true and a second call
        // gets an Error instead of a moved-from value.
        job_->result.emplace(detail::invalid_argument("the result was already taken"));
        return taken;
    });
}

// The bodies of Task and JobDeleter are in this source file, so other files can link only against
// the types instantiated here. A new result type needs a line in both lists.
template class Task<void>;
template class Task<foldergate::Page>;
template class Task<foldergate::Listed>;
template class Task<foldergate::File>;
template class Task<foldergate::Streamed>;
template class Task<foldergate::Pending>;
template class Task<savegate::Pending>;
template class Task<Swept>;
template struct detail::JobDeleter<void>;
template struct detail::JobDeleter<foldergate::Page>;
template struct detail::JobDeleter<foldergate::Listed>;
template struct detail::JobDeleter<foldergate::File>;
template struct detail::JobDeleter<foldergate::Streamed>;
template struct detail::JobDeleter<foldergate::Pending>;
template struct detail::JobDeleter<savegate::Pending>;
template struct detail::JobDeleter<Swept>;

} // namespace qel
