// The operation behind a Task and the ways a call makes one (task.cpp).
#pragma once

#include "engine.h"

namespace qel::detail {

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
    const Job<T> *job = Access::job(task);
    block_until(job ? job->run.get() : nullptr, [&task] { return task.step(); });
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

// The same over a run just started with all its input queued: standard
// input closes once that is sent. A run that could not start is the
// task's result at once.
template <class T>
Task<T> run_to_end(Result<RunOwner> run, std::function<Result<T>(Run &)> make)
{
    if (!run)
        return done_task<T>(run.error());
    close_input_after_queued(**run);
    return when_ended<T>(std::move(*run), std::move(make));
}

// `shielded` (basics.h) for a call that makes a Task: out of memory
// becomes a Task already done with that Error, or, with no memory even
// for that, a starved Task whose result says so.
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
