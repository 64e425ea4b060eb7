// A staged run: its lines in order, the last after all its input; then
// the host's decision, the commit byte or its input closed to abandon it.
#include "internal.h"

#include <algorithm>
#include <string>

namespace qel {

namespace {

// What a host sends to let a staged run publish; both programs take it.
constexpr std::string_view commit_byte = "C";

} // namespace

namespace detail {

Heard hear_lines(Handshake &handshake, Run &run)
{
    if (run.following.stopped)
        handshake.failing = true;
    while (!handshake.failing && handshake.next < handshake.lines.size()) {
        const Handshake::Line &expected = handshake.lines[handshake.next];
        const bool last = handshake.next + 1 == handshake.lines.size();
        // The lines before are taken first, so that every failure names
        // what they said.
        if (last && stream_failed(run)) {
            handshake.failing = true;
            break;
        }
        const auto line = take_line(run);
        if (!line)
            break;
        if ((!last || input_taken(run)) && expected.take(run, *line)) {
            if (last)
                return Heard::all;
            handshake.next++;
            continue;
        }
        abandon_for_violation(run, std::string(expected.out_of_place));
        handshake.failing = true;
    }
    if (!run.protocol_violation.empty() || ended(run))
        handshake.failing = true;
    return handshake.failing ? Heard::failing : Heard::waiting;
}

namespace {

// Once the commit byte has reached the program, only its own answer says
// what became of the target: a token (only those given after the rename
// mean it published) or a handled signal's status, which a program that has
// renamed no longer takes. Any other end may lie on either side of the
// rename.
Outcome after_commit(const Run &run, const Error &error, bool byte_sent)
{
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
        return run.child.exited && run.child.status > 128 ? Outcome::not_published
                                                          : Outcome::unknown;
    default:
        return Outcome::unknown;
    }
}

} // namespace

Task<void> commit_run(RunOwner run, std::string expected)
{
    set_input(*run, commit_byte);
    restart_clock(*run);
    const std::uint64_t before = run->input.delivered;
    close_input_after_queued(*run);
    return when_ended<void>(std::move(run),
                            [expected = std::move(expected), before](Run &r) -> Result<void> {
                                auto result = expected_output(r, expected);
                                if (result)
                                    return result;
                                Error error = result.error();
                                error.outcome = after_commit(r, error, r.input.delivered > before);
                                return error;
                            });
}

Task<void> abandon_run(RunOwner run, Token token)
{
    set_input(*run, {});
    // Only closing standard input is asked of it: the grace bounds that.
    run->timing.deadline = Clock::now() + std::min(run->timing.timeout, run->timing.grace);
    close_input_after_queued(*run);
    return when_ended<void>(std::move(run), [token](Run &r) -> Result<void> {
        if (ended_with_token(r, token))
            return {};
        if (clean_success(r))
            return unexpected_output(r, "it published although no commit byte came");
        return failure(r);
    });
}

} // namespace detail

} // namespace qel
