// What an Error says in one line for a log, and the Errors the library
// makes itself (the tokens' own texts are tokens.cpp's).
#include "internal.h"

#include <signal.h>

#include <cstring>
#include <string>

namespace qel {

namespace {

std::string signal_name(int signal)
{
    const char *abbreviation = sigabbrev_np(signal);
    return abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

std::string error_text(int error)
{
    const char *text = strerrordesc_np(error);
    return text ? text : "error " + std::to_string(error);
}

// The signals each program handles by removing what it staged and
// exiting with 128 plus the signal's number.
bool handles(std::string_view program, int signal)
{
    return !program.empty() &&
           (signal == SIGTERM || signal == SIGINT || signal == SIGHUP || signal == SIGPIPE);
}

// savegate removes its staging directory on every refusal and handled
// signal; only a kill it cannot handle leaves it.
std::string staging_note(const Error &error)
{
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

} // namespace

std::string describe(const Error &error) noexcept
{
    try {
        return describe_error(error);
    } catch (const std::bad_alloc &) {
        return {};
    }
}

namespace detail {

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
        static const Error misuse =
            error_of(Kind::invalid_argument, 0, "error() of a result that holds a value");
        return misuse;
    } catch (const std::bad_alloc &) {
        static const Error bare = error_of(Kind::invalid_argument, 0, {});
        return bare;
    }
}

} // namespace detail

} // namespace qel
