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

Fd::Fd(Fd &&other) noexcept : fd(std::exchange(other.fd, -1)) {}

Fd &Fd::operator=(Fd &&other) noexcept
{
    if (this != &other) {
        close();
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

Fd::~Fd() { close(); }

void Fd::close() noexcept
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

Result<RunOwner> prepare(const Options &options)
{
    RunOwner run(new Run);
    run->timeout = options.timeout;
    run->grace = options.grace;
    run->poll = Fd(epoll_create1(EPOLL_CLOEXEC));
    run->timer = Fd(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    run->wake = Fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (run->poll.fd < 0 || run->timer.fd < 0 || run->wake.fd < 0)
        return not_started(errno, "epoll");
    for (int fd : {run->timer.fd, run->wake.fd}) {
        epoll_event event{};
        event.events = EPOLLIN;
        if (epoll_ctl(run->poll.fd, EPOLL_CTL_ADD, fd, &event) < 0)
            return not_started(errno, "epoll_ctl");
    }
    run->deadline = Clock::now() + run->timeout;
    return run;
}

void follow(Run &run, const Streaming &streaming)
{
    run.progress = streaming.progress;
    run.stop = streaming.stop;
    if (!run.stop.stop_possible())
        return;
    // A stop may come from any thread: it only wakes the poll set, and
    // the next step acts on it.
    const int wake = run.wake.fd;
    run.on_stop.emplace(run.stop, std::function<void()>([wake] {
                            const std::uint64_t one = 1;
                            [[maybe_unused]] const ssize_t n = write(wake, &one, sizeof one);
                        }));
}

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

bool sink_waiting(const Run &run) { return run.sink && !run.sink->buffer.empty(); }

void start_termination(Run &run)
{
    if (run.kill_at)
        return;
    // A stopped program would hold SIGTERM pending and never clean up.
    signal_child(run, SIGTERM);
    signal_child(run, SIGCONT);
    run.kill_at = Clock::now() + run.grace;
}

namespace {

enum Slot { slot_pidfd, slot_in, slot_out, slot_err, slot_sink, slot_source };

void watch_clock(Run &run)
{
    const auto now = Clock::now();
    if (!run.started || run.reaped || run.given_up) {
        // Only the caller's descriptor is left, and it stopped taking bytes.
        if (sink_waiting(run) && now >= run.deadline) {
            run.sink->error = ETIMEDOUT;
            run.sink->buffer.clear();
            run.sink->written = 0;
        }
        return;
    }
    if (!run.kill_at && now >= run.deadline) {
        run.timed_out = true;
        start_termination(run);
    }
    if (run.kill_at && !run.killed && now >= *run.kill_at) {
        run.killed = true;
        signal_child(run, SIGKILL);
    }
    if (run.killed && now >= *run.kill_at + run.grace)
        give_up(run);
}

// When the clock next has something to do.
std::optional<Clock::time_point> next_alarm(const Run &run)
{
    if (!run.started || run.reaped || run.given_up)
        return sink_waiting(run) || run.host_wait ? std::optional(run.deadline) : std::nullopt;
    if (!run.kill_at)
        return run.deadline;
    return run.killed ? *run.kill_at + run.grace : *run.kill_at;
}

void arm_timer(Run &run)
{
    const auto alarm = next_alarm(run);
    if (alarm == run.armed)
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
    timerfd_settime(run.timer.fd, TFD_TIMER_ABSTIME, &when, nullptr);
    run.armed = alarm;
}

// The poll set watches `fd` for `events` (none: not at all).
void watch(Run &run, Slot slot, int fd, unsigned events)
{
    Watch &watched = run.watches[slot];
    if (events == 0)
        fd = -1;
    if (watched.fd == fd && watched.events == events) {
        run.busy = run.busy || (fd >= 0 && watched.unpollable);
        return;
    }
    // A pipe end of ours that was closed has left the set by itself; the
    // host's descriptors stay open and are taken out.
    if (watched.fd >= 0 && !watched.unpollable)
        epoll_ctl(run.poll.fd, EPOLL_CTL_DEL, watched.fd, nullptr);
    watched = Watch{};
    if (fd < 0)
        return;
    epoll_event event{};
    event.events = events;
    watched.fd = fd;
    watched.events = events;
    if (epoll_ctl(run.poll.fd, EPOLL_CTL_ADD, fd, &event) < 0) {
        // A regular file: epoll refuses it, and it is always ready.
        watched.unpollable = true;
        run.busy = true;
    }
}

// The poll set watches exactly what the run waits for, so that a loop
// polling it wakes only when a step has work.
void watch_all(Run &run)
{
    const bool live = run.started && !run.reaped && !run.given_up;
    constexpr unsigned in = EPOLLIN, out = EPOLLOUT, none = 0;
    watch(run, slot_pidfd, live ? run.pidfd.fd : -1, in);
    // A regular file cannot be polled: its thread wakes the run instead,
    // and while it reads there is nothing to send.
    const bool file_source = run.stream && run.stream->reach == Reach::file;
    const bool file_sink = run.sink && run.sink->reach == Reach::file;
    const bool source_empty = run.stream && run.sent == run.input.size();
    const bool source_waits =
        source_empty && (!file_source || offload_busy(run.stream->offloaded));
    // Nothing to send until the digest's thread has taken a piece more,
    // or, after the last, all: it wakes the run.
    const bool whole = run.stream && run.stream->taken == run.stream->length;
    const bool hashing = source_empty && run.trail_digest &&
                         (whole ? digest_pending(run.digesting) : digest_full(run.digesting));
    watch(run, slot_in, run.in.fd,
          more_to_send(run) && !source_waits && !hashing ? out : none);
    watch(run, slot_source, run.stream && run.in.fd >= 0 && !file_source ? run.stream->fd : -1,
          more_to_send(run) && source_waits && !hashing ? in : none);
    watch(run, slot_out, run.out.fd, sink_waiting(run) ? none : in);
    watch(run, slot_err, run.err.fd, in);
    watch(run, slot_sink, run.sink && !file_sink ? run.sink->fd : -1,
          sink_waiting(run) ? out : none);
}

void drain_counter(int fd)
{
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = read(fd, &count, sizeof count);
}

} // namespace

void advance(Run &run)
{
    drain_counter(run.wake.fd);
    drain_counter(run.timer.fd);
    run.busy = false;
    run.host_wait = false;
    if (!run.cancelled && run.stop.stop_requested()) {
        // The program sees its content end, or its decision never come, and
        // removes what it staged.
        run.cancelled = true;
        run.close_after_input = true;
        queue(run, {});
        run.stream = nullptr;
        run.in.close();
        if (run.sink)
            start_termination(run);
    }
    watch_clock(run);
    if (run.started && !run.given_up) {
        send_input(run);
        if (sink_waiting(run))
            send_sink(run);
        if (!sink_waiting(run))
            read_some(run, run.out, true);
        read_some(run, run.err, false);
        reap(run);
    }
    watch_clock(run);
}

void arm(Run &run)
{
    watch_all(run);
    arm_timer(run);
    if (run.busy) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(run.wake.fd, &one, sizeof one);
    }
}

void await(const Run &run)
{
    pollfd p{run.poll.fd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

bool ended(const Run &run)
{
    if (run.given_up)
        return true;
    return run.reaped && run.out.fd < 0 && run.err.fd < 0 && !sink_waiting(run);
}

std::optional<std::string> take_line(Run &run)
{
    const std::size_t newline = run.output.find('\n', run.scanned);
    if (newline == std::string::npos)
        return std::nullopt;
    std::string line = run.output.substr(run.scanned, newline - run.scanned);
    run.scanned = newline + 1;
    return line;
}

void queue(Run &run, std::string_view bytes)
{
    run.input = bytes;
    run.sent = 0;
    run.stream = nullptr;
}

void queue(Run &run, Stream &stream)
{
    run.input = {};
    run.sent = 0;
    run.stream = &stream;
}

bool input_taken(const Run &run)
{
    int unread = 0;
    return !more_to_send(run) && run.in.fd >= 0 && ioctl(run.in.fd, FIONREAD, &unread) == 0 &&
           unread == 0;
}

bool stream_failed(const Run &run)
{
    return run.stream && (run.stream->error != 0 || run.stream->torn);
}

void finish(Run &run) { run.close_after_input = true; }

void settle(Run &run)
{
    run.on_stop.reset();
    run.stop = {};
    run.progress = nullptr;
    run.stream = nullptr;
}

void restart_clock(Run &run)
{
    run.deadline = Clock::now() + run.timeout;
}

void refuse(Run &run, std::string why)
{
    if (run.violation.empty())
        run.violation = std::move(why);
    queue(run, {});
    run.in.close();
    start_termination(run);
}

namespace {

// What the host handed the run is let go at once, in the dropping thread:
// its bytes, its descriptors (out of the poll set), its callbacks. Closing
// standard input abandons a waiting publication: the program removes what
// it staged and ends. It gets the grace period for that, not a whole
// time-out; then SIGTERM, SIGKILL and giving up.
void let_go(Run &run)
{
    run.on_stop.reset();
    run.stop = {};
    run.progress = nullptr;
    queue(run, {});
    run.sink = nullptr;
    finish(run);
    run.in.close();
    run.deadline = std::min(run.deadline, Clock::now() + run.grace);
    arm(run);
}

void end_and_delete(Run *run)
{
    while (!ended(*run)) {
        advance(*run);
        arm(*run);
        if (!ended(*run))
            await(*run);
    }
    delete run;
}

} // namespace

void RunDeleter::operator()(Run *run) const noexcept
{
    if (!run->started || run->reaped || run->given_up) {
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
