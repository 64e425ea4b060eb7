// A staged run: its handshake, the lines in order, the last after all its
// input; then the host's decision on it (staged.cpp).
#pragma once

#include "outcome.h"

namespace qel::detail {

// A staged run's handshake: the program prints `lines` in order, the
// last only once it has taken all its input (a failed input stream fails
// the run before that one). A line out of place is a violation; a stop,
// a violation or an early end fails the run, and its end says why.
struct Handshake {
    struct Line {
        std::function<bool(Run &, std::string_view)> take; // it fits: taken
        std::string_view out_of_place;                     // the violation else
    };
    std::vector<Line> lines;
    std::size_t next = 0;
    bool failing = false;
};

enum class Heard { waiting, all, failing };
Heard hear_lines(Handshake &handshake, Run &run);

// One step of a staged run: once every line is heard, `ready` makes what
// holds the run for the host's decision, and the caller's bytes and
// callbacks are let go; once it failed, its end.
template <class P>
std::optional<Result<P>> staged_step(Handshake &handshake, Job<P> &job,
                                     const std::function<P(Run &)> &ready)
{
    Run &run = *job.run;
    const Heard heard = hear_lines(handshake, run);
    if (heard == Heard::waiting)
        return std::nullopt;
    if (heard == Heard::all) {
        P pending = ready(run);
        set_input(run, {});
        stop_following(run);
        Access::run(pending) = std::move(job.run);
        return Result<P>(std::move(pending));
    }
    close_input_after_queued(run);
    if (!ended(run))
        return std::nullopt;
    return Result<P>(failure(run));
}

// A decision asked of a Pending already decided: its run was handed on.
template <class P>
std::optional<Error> already_decided(const P &pending, std::string_view what)
{
    if (pending.waiting())
        return std::nullopt;
    return invalid_argument("the " + std::string(what) + " was already decided");
}

// The host's decision on a staged run. A commit sends the commit byte and
// the whole output must then be `expected`; an abandon closes standard
// input and the program must confirm with `token` that it removed what it
// staged. Each is a new step with its own time-out.
Task<void> commit_run(RunOwner run, std::string expected);
Task<void> abandon_run(RunOwner run, Token token);

} // namespace qel::detail
