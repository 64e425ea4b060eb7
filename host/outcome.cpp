// What a run's end means: a clean success, a token, or the Error that
// says why not; and the lines the programs print.
#include "internal.h"

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <string>

namespace qel::detail {

// Accepts plain decimal digits and nothing else: an empty text, a sign, a space or a value above
// 64 bits gives nullopt, so a caller never sees a partly read number. Leading zeros pass, "007"
// gives 7.
std::optional<std::uint64_t> parse_number(std::string_view text)
{
    std::uint64_t value = 0;
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Reads "<keyword> <number> <number>". The length test comes first, so indexing the character
// after the keyword stays in range. Only the first space of the rest splits it: for "5 6 7" the
// second part is "6 7", which parse_number refuses, so extra fields fail the line.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_numbers(std::string_view line,
                                                                      std::string_view keyword)
{
    if (!line.starts_with(keyword) || line.size() <= keyword.size() ||
        line[keyword.size()] != ' ')
        return std::nullopt;
    const std::string_view rest = line.substr(keyword.size() + 1);
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos)
        return std::nullopt;
    const auto device = parse_number(rest.substr(0, space));
    const auto inode = parse_number(rest.substr(space + 1));
    if (!device || !inode)
        return std::nullopt;
    return std::pair{*device, *inode};
}

bool clean_success(const Run &run)
{
    const Child &child = run.child;
    // `exited` has to hold before `status` means an exit code; for a child ended by a signal the
    // same field carries the signal's number.
    return child.state == State::reaped && child.status_lost == 0 && child.exited &&
           child.status == 0 && run.protocol_violation.empty() && run.output.errors.empty();
}

namespace {

// Exit 1 and exactly one line that is a word of this program's table.
std::optional<Token> token_of(const Run &run)
{
    const std::string &errors = run.output.errors;
    if (!run.child.exited || run.child.status != 1 || errors.empty() || errors.back() != '\n')
        return std::nullopt;
    // Only the final newline is cut off; an earlier one stays in the word handed to the lookup.
    return token_named(run.program, std::string_view(errors.data(), errors.size() - 1));
}

// Every Error that failure() and unexpected_output() return passes through here, so the caller
// learns what may remain on disk whichever way the run ended.
Error naming_leftovers(const Run &run, Error error)
{
    error.staging = run.leftovers.staging;
    error.sweep = run.leftovers.sweep;
    error.program = run.program == Program::foldergate ? "foldergate" : "savegate";
    return error;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Valid only for characters is_hex has accepted; 'c' gives 12.
int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

} // namespace

// Two digits make one byte, "6162" gives "ab". An odd length, an uppercase digit or an empty text
// is refused as a whole.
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
    // Checked on the decoded bytes, since "2e2e" looks harmless until it becomes "..".
    if (name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return std::nullopt;
    return name;
}

// Consumes the output strictly in order, so "REMOVED 6162", "FAILED 0", "LEFT 2" and the success
// line give removed {"ab"}, failed 0 and left 2. Any departure fails the whole result, and no
// partial list is returned.
Result<Swept> swept(Run &run, std::string_view success)
{
    if (!clean_success(run))
        return failure(run);
    std::string_view rest = run.output.bytes;
    auto next_line = [&rest]() -> std::optional<std::string_view> {
        const std::size_t newline = rest.find('\n');
        // A last line without its newline is not taken and stays in `rest`, where the final
        // comparison refuses it.
        if (newline == std::string_view::npos)
            return std::nullopt;
        const std::string_view line = rest.substr(0, newline);
        rest.remove_prefix(newline + 1);
        return line;
    };
    Swept result;
    std::optional<std::string_view> line = next_line();
    for (; line && line->starts_with("REMOVED "); line = next_line()) {
        auto name = decode_name(line->substr(8));
        if (!name)
            return unexpected_output(run, "a REMOVED line without a name");
        result.removed.push_back(std::move(*name));
    }
    // The loop has stopped at the first line that is not a removal, or at none; that same line
    // must be the FAILED count.
    const auto failed =
        line && line->starts_with("FAILED ") ? parse_number(line->substr(7)) : std::nullopt;
    line = next_line();
    const auto left = line && line->starts_with("LEFT ") ? parse_number(line->substr(5)) : std::nullopt;
    if (!failed || !left)
        return unexpected_output(run, "a sweep line that is neither REMOVED nor its counts FAILED and LEFT");
    // Compares all that remains, so text after the success line is refused too.
    if (rest != std::string(success) + "\n")
        return unexpected_output(run, "the sweep does not end with its counts and success line");
    result.failed = *failed;
    result.left = *left;
    return result;
}

bool ended_with_token(const Run &run, Token token)
{
    // An empty token_of() compares unequal to any token. The time-out is not looked at: a token
    // given while it was ending the program still counts.
    return run.child.state == State::reaped && run.child.status_lost == 0 &&
           run.protocol_violation.empty() && token_of(run) == token;
}

Result<void> expected_output(const Run &run, std::string_view expected)
{
    if (!clean_success(run))
        return failure(run);
    if (run.output.bytes != expected)
        return unexpected_output(run, "standard output is not \"" + std::string(expected) + "\"");
    return {};
}

namespace {

// A stream from the host's descriptor that failed is why the program
// refused, whatever it said.
std::optional<Error> stream_failure(const Run &run)
{
    if (!stream_failed(run))
        return std::nullopt;
    // Tested before the error number, which is still 0 when the file was found changed.
    if (run.input.stream->torn) {
        Error error;
        error.kind = Kind::source_changed;
        error.detail = "the file changed while its content was sent: abandoned";
        return error;
    }
    if (run.input.stream->error == ENODATA)
        return system_error(ENODATA, "the descriptor ended after " +
                                         std::to_string(run.input.stream->taken) + " of " +
                                         std::to_string(run.input.stream->length) + " bytes");
    return system_error(run.input.stream->error, "reading the content from the descriptor");
}

} // namespace

// The first matching cause wins, so the order matters: a violation or a failed stream makes the
// program end badly, and its status would only report the consequence. Call it only when
// clean_success() is false.
Error failure(const Run &run)
{
    Error error;
    if (!run.protocol_violation.empty()) {
        error.kind = Kind::protocol;
        error.detail = run.protocol_violation;
    } else if (run.child.state == State::given_up) {
        error.kind = Kind::timed_out;
        error.signal = SIGKILL;
        error.detail = "the program could not be ended";
    } else if (auto streamed = stream_failure(run)) {
        error = std::move(*streamed);
    } else if (run.child.status_lost != 0) {
        error = system_error(run.child.status_lost,
                             "the program's status was collected by someone else");
    } else if (run.timing.timed_out && !token_of(run)) {
        // A token is the program's own answer, given although the time-out
        // had begun to end it.
        error.kind = Kind::timed_out;
        error.signal = run.child.ending_signal;
    } else if (!run.child.exited) {
        error.kind = Kind::signaled;
        // Without an exit, `status` is the number of the signal that ended the child.
        error.signal = run.child.status;
    } else if (const auto token = token_of(run)) {
        error.kind = Kind::token;
        error.token = *token;
    } else if (run.child.status > 128 && run.child.status <= 128 + SIGRTMAX) {
        error.kind = Kind::signal_exit;
        // The shell's convention for a death by signal: status 143 gives signal 15.
        error.signal = run.child.status - 128;
    } else if (run.child.status == 1) {
        error.kind = Kind::protocol;
        // At most 64 bytes of standard error are quoted, to keep the message short.
        error.detail = "status 1 without one token of its own on standard error: \"" +
                       run.output.errors.substr(0, 64) + "\"";
    } else if (run.child.status == 0) {
        error.kind = Kind::protocol;
        error.detail = "status 0 with standard error \"" + run.output.errors.substr(0, 64) + "\"";
    } else {
        error.kind = Kind::protocol;
        error.detail = "exit status " + std::to_string(run.child.status);
    }
    // A requested stop explains a token or a signal exit, but not a violation, a time-out or a
    // stream failure, which keep their own kind.
    if (run.following.stopped && (error.kind == Kind::token || error.kind == Kind::signal_exit)) {
        error.kind = Kind::stopped;
        error = naming_leftovers(run, std::move(error));
        // Must follow naming_leftovers(), which would fill the staging name in again; the sweep
        // and program names stay.
        error.staging.reset();
        return error;
    }
    return naming_leftovers(run, std::move(error));
}

// For a run whose status was clean but whose text was not; it can have left something behind all
// the same, so the leftovers are named.
Error unexpected_output(const Run &run, std::string_view what)
{
    Error error;
    error.kind = Kind::protocol;
    error.detail = std::string(what);
    return naming_leftovers(run, std::move(error));
}

} // namespace qel::detail
