// The engine: a run from its descriptors to its end, stepped without
// blocking. Each step moves what is ready, watches the clock (SIGTERM at
// the time-out, SIGKILL after the grace) and reaps; the poll set then
// watches exactly what the run waits for.
#include "internal.h"

#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

namespace qel::detail {

namespace {

// The run's own descriptors, no child yet; an Error when the kernel
// refuses them. The clock starts here, with the caller's time-out and
// grace.
Result<RunOwner> open_run(const Options &options)
{
    RunOwner run(new Run);
    run->timing.timeout = options.timeout;
    run->timing.grace = options.grace;
    run->polling.poll = Fd(epoll_create1(EPOLL_CLOEXEC));
    run->polling.timer = Fd(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    run->polling.wake = Fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (run->polling.poll.fd < 0 || run->polling.timer.fd < 0 || run->polling.wake.fd < 0)
        return not_started(errno, "epoll");
    for (int fd : {run->polling.timer.fd, run->polling.wake.fd}) {
        epoll_event event{};
        event.events = EPOLLIN;
        if (epoll_ctl(run->polling.poll.fd, EPOLL_CTL_ADD, fd, &event) < 0)
            return not_started(errno, "epoll_ctl");
    }
    run->timing.deadline = Clock::now() + run->timing.timeout;
    return run;
}

} // namespace

void follow(Run &run, const Streaming &streaming)
{
    run.following.progress = streaming.progress;
    run.following.stop = streaming.stop;
    if (!run.following.stop.stop_possible())
        return;
    // A stop may come from any thread: it only wakes the poll set, and
    // the next step acts on it.
    const int wake = run.polling.wake.fd;
    run.following.on_stop.emplace(run.following.stop, std::function<void()>([wake] {
                                      const std::uint64_t one = 1;
                                      [[maybe_unused]] const ssize_t n =
                                          write(wake, &one, sizeof one);
                                  }));
}

void stop_following(Run &run)
{
    run.following.on_stop.reset();
    run.following.stop = {};
    run.following.progress = nullptr;
}

Result<RunOwner> start_run(Program program, const std::string &path,
                           const std::vector<std::string> &arguments, const Options &options,
                           std::size_t output_limit)
{
    auto run = open_run(options);
    if (!run)
        return run.error();
    (*run)->program = program;
    (*run)->output.limit = output_limit;
    if (auto error = start_child(**run, path, arguments, options)) {
        // It started, but its pipes cannot be made non-blocking: it is
        // ended before the error returns.
        if (alive(**run)) {
            abandon_for_violation(**run, "cannot make its pipes non-blocking");
            close_input_after_queued(**run);
            end_blocking(**run);
        }
        return std::move(*error);
    }
    restart_clock(**run);
    return run;
}

namespace {

enum Slot { slot_pidfd, slot_in, slot_out, slot_err, slot_sink, slot_source };

void watch_clock(Run &run)
{
    const auto now = Clock::now();
    if (!alive(run)) {
        // Only the caller's descriptor is left, and it stopped taking bytes.
        if (sink_waiting(run) && now >= run.timing.deadline) {
            run.output.sink->error = ETIMEDOUT;
            run.output.sink->buffer.clear();
            run.output.sink->written = 0;
        }
        return;
    }
    if (run.child.state == State::running && now >= run.timing.deadline) {
        run.timing.timed_out = true;
        terminate(run);
    }
    if (run.child.state == State::terminating && now >= *run.timing.kill_at)
        force_kill(run);
    if (run.child.state == State::killed && now >= *run.timing.kill_at + run.timing.grace)
        give_up(run);
}

// When the clock next has something to do.
std::optional<Clock::time_point> next_alarm(const Run &run)
{
    switch (run.child.state) {
    case State::running:
        return run.timing.deadline;
    case State::terminating:
        return *run.timing.kill_at;
    case State::killed:
        return *run.timing.kill_at + run.timing.grace;
    default:
        return sink_waiting(run) ? std::optional(run.timing.deadline) : std::nullopt;
    }
}

void arm_timer(Run &run)
{
    const auto alarm = next_alarm(run);
    if (alarm == run.polling.armed)
        return;
    itimerspec when{};
    if (alarm) {
        const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(
            alarm->time_since_epoch());
        // 0 would disarm: an alarm already due rings at once.
        const auto at = std::max<std::chrono::nanoseconds::rep>(since.count(), 1);
        when.it_value.tv_sec = static_cast<time_t>(at / 1000000000);
        when.it_value.tv_nsec = static_cast<long>(at % 1000000000);
    }
    timerfd_settime(run.polling.timer.fd, TFD_TIMER_ABSTIME, &when, nullptr);
    run.polling.armed = alarm;
}

// The poll set watches `fd` for `events` (none: not at all).
void watch(Run &run, Slot slot, int fd, unsigned events)
{
    Watch &watched = run.polling.watches[slot];
    if (events == 0)
        fd = -1;
    if (watched.fd == fd && watched.events == events) {
        run.polling.ready_again = run.polling.ready_again || (fd >= 0 && watched.unpollable);
        return;
    }
    // A pipe end of ours that was closed has left the set by itself; the
    // host's descriptors stay open and are taken out.
    if (watched.fd >= 0 && !watched.unpollable)
        epoll_ctl(run.polling.poll.fd, EPOLL_CTL_DEL, watched.fd, nullptr);
    watched = Watch{};
    if (fd < 0)
        return;
    epoll_event event{};
    event.events = events;
    watched.fd = fd;
    watched.events = events;
    if (epoll_ctl(run.polling.poll.fd, EPOLL_CTL_ADD, fd, &event) < 0) {
        // A regular file: epoll refuses it, and it is always ready.
        watched.unpollable = true;
        run.polling.ready_again = true;
    }
}

// The poll set watches exactly what the run waits for, so that a loop
// polling it wakes only when a step has work.
void watch_all(Run &run)
{
    constexpr unsigned in = EPOLLIN, out = EPOLLOUT, none = 0;
    watch(run, slot_pidfd, alive(run) ? run.child.pidfd.fd : -1, in);
    // A regular file cannot be polled: its thread wakes the run instead,
    // and while it reads there is nothing to send.
    const bool file_source = run.input.stream && run.input.stream->reach == Reach::file;
    const bool file_sink = run.output.sink && run.output.sink->reach == Reach::file;
    const bool source_empty = run.input.stream && run.input.sent == run.input.queued.size();
    const bool source_waits =
        source_empty && (!file_source || offload_busy(run.input.stream->offloaded));
    // Nothing to send until the digest's thread has taken a piece more,
    // or, after the last, all: it wakes the run.
    const bool whole = run.input.stream && run.input.stream->taken == run.input.stream->length;
    const bool hashing = source_empty && run.input.trail_digest &&
                         (whole ? digest_pending(run.input.digesting)
                                : digest_full(run.input.digesting));
    watch(run, slot_in, run.input.pipe.fd,
          more_to_send(run) && !source_waits && !hashing ? out : none);
    const bool source_open = run.input.stream && run.input.pipe.fd >= 0 && !file_source;
    watch(run, slot_source, source_open ? run.input.stream->fd : -1,
          more_to_send(run) && source_waits && !hashing ? in : none);
    watch(run, slot_out, run.output.pipe.fd, sink_waiting(run) ? none : in);
    watch(run, slot_err, run.output.error_pipe.fd, in);
    watch(run, slot_sink, run.output.sink && !file_sink ? run.output.sink->fd : -1,
          sink_waiting(run) ? out : none);
}

// Once it is reaped, everything the program wrote is in the pipes.
void collect(Run &run)
{
    if (!reap(run))
        return;
    run.input.pipe.close();
    drain(run, run.output.error_pipe, false);
    drain(run, run.output.pipe, true);
}

void drain_counter(int fd)
{
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = read(fd, &count, sizeof count);
}

} // namespace

void advance(Run &run)
{
    drain_counter(run.polling.wake.fd);
    drain_counter(run.polling.timer.fd);
    run.polling.ready_again = false;
    if (!run.following.stopped && run.following.stop.stop_requested()) {
        // The program sees its content end, or its decision never come, and
        // removes what it staged.
        run.following.stopped = true;
        run.input.close_after_queued = true;
        set_input(run, {});
        run.input.pipe.close();
        if (run.output.sink)
            terminate(run);
    }
    watch_clock(run);
    // After the reaping, what is left in the pipes still goes to the sink.
    if (run.child.state != State::not_started && run.child.state != State::given_up) {
        send_input(run);
        if (sink_waiting(run))
            send_sink(run);
        if (!sink_waiting(run))
            read_some(run, run.output.pipe, true);
        read_some(run, run.output.error_pipe, false);
        collect(run);
    }
    watch_clock(run);
}

void arm(Run &run)
{
    watch_all(run);
    arm_timer(run);
    if (run.polling.ready_again) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(run.polling.wake.fd, &one, sizeof one);
    }
}

void await(const Run &run)
{
    pollfd p{run.polling.poll.fd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

void end_blocking(Run &run)
{
    if (ended(run))
        return;
    block_until(&run, [&run] {
        advance(run);
        arm(run);
        return ended(run);
    });
}

bool ended(const Run &run)
{
    if (run.child.state == State::given_up)
        return true;
    return run.child.state == State::reaped && run.output.pipe.fd < 0 &&
           run.output.error_pipe.fd < 0 && !sink_waiting(run);
}

void restart_clock(Run &run)
{
    run.timing.deadline = Clock::now() + run.timing.timeout;
}

namespace {

// What the host handed the run is let go at once, in the dropping thread:
// its bytes, its descriptors (out of the poll set), its callbacks. Closing
// standard input abandons a waiting publication: the program removes what
// it staged and ends. It gets the grace period for that, not a whole
// time-out; then SIGTERM, SIGKILL and giving up.
void let_go(Run &run)
{
    stop_following(run);
    set_input(run, {});
    run.output.sink = nullptr;
    close_input_after_queued(run);
    run.input.pipe.close();
    run.timing.deadline = std::min(run.timing.deadline, Clock::now() + run.timing.grace);
    arm(run);
}

void end_and_delete(Run *run)
{
    end_blocking(*run);
    delete run;
}

} // namespace

void RunDeleter::operator()(Run *run) const noexcept
{
    if (!alive(*run)) {
        delete run;
        return;
    }
    let_go(*run);
    try {
        std::thread(end_and_delete, run).detach();
    } catch (...) {
        // No thread can be made: this one waits, bounded by the graces.
        end_and_delete(run);
    }
}

} // namespace qel::detail
