// Moving bytes through a run's pipes: its input from the caller's bytes
// or a host descriptor, its output into memory or a host descriptor, its
// standard error kept for the token.
#include "internal.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace qel::detail {

namespace {

constexpr std::size_t chunk_size = 65536;
// Longer than any token line of either program.
constexpr std::size_t error_limit = 256;

bool more_queued(const Run &run) { return run.input.sent < run.input.queued.size(); }

void report(Run &run, std::uint64_t done, std::uint64_t total)
{
    if (run.following.progress)
        run.following.progress(done, total);
}

// One piece more of the host's descriptor, once the last one is sent.
void refill(Run &run)
{
    InputStream &stream = *run.input.stream;
    if (more_queued(run) || stream.taken == stream.length || stream.error != 0)
        return;
    // The digest's thread is behind by as many pieces as it takes; a
    // buffer it has hashed takes the next read.
    if (run.input.trail_digest && digest_full(run.input.digesting))
        return;
    if (run.input.trail_digest)
        digest_spare(run.input.digesting, stream.piece);
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(piece_size, stream.length - stream.taken));
    // The last piece is sent; its buffer may go to the file's thread.
    run.input.queued = {};
    run.input.sent = 0;
    const ssize_t n = read_stream(stream, run.polling.wake.fd, stream.taken, stream.piece, want);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        // The program sees its content end early and removes what it
        // staged; the host learns why from the call.
        stream.error = n < 0 ? errno : ENODATA;
        run.input.pipe.close();
        return;
    }
    stream.taken += static_cast<std::uint64_t>(n);
    run.input.queued = std::string_view(stream.piece.data(), static_cast<std::size_t>(n));
    run.input.sent = 0;
    if (run.input.trail_digest)
        run.input.queued = digest_piece(run.input.digesting, run.polling.wake.fd, stream.piece,
                                        static_cast<std::size_t>(n));
}

} // namespace

bool more_to_send(const Run &run)
{
    if (run.input.sent < run.input.queued.size())
        return true;
    if (!run.input.stream || run.input.stream->error != 0)
        return false;
    return run.input.stream->taken < run.input.stream->length ||
           (run.input.trail_digest && !run.input.trailed && !run.input.stream->torn);
}

namespace {

// Once its last byte has gone, a seekable descriptor's file must still be
// the one whose first byte went: else what was sent may mix two versions,
// and the program is told to drop it (its input ends before the decision).
void check_unchanged(Run &run)
{
    InputStream &stream = *run.input.stream;
    if (!stream.before || stream.sent < stream.length)
        return;
    struct stat st {};
    if (fstat(stream.fd, &st) < 0)
        stream.error = errno;
    else
        stream.torn = !unchanged(*stream.before, snapshot_of(st));
    if (stream.error != 0 || stream.torn)
        run.input.pipe.close();
}

// Writes what standard input's pipe takes now of the queued bytes.
std::size_t write_queued(Run &run)
{
    std::size_t moved = 0;
    while (run.input.pipe.fd >= 0 && run.input.sent < run.input.queued.size()) {
        const std::string_view rest = run.input.queued.substr(run.input.sent);
        const ssize_t n =
            quiet_write(run.input.pipe.fd, rest.data(), std::min(rest.size(), piece_size));
        if (n > 0) {
            if (run.input.digest)
                run.input.digest->update(rest.substr(0, static_cast<std::size_t>(n)));
            run.input.sent += static_cast<std::size_t>(n);
            moved += static_cast<std::size_t>(n);
            run.input.delivered += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            break;
        // The program stopped reading; its status will say why.
        run.input.pipe.close();
    }
    return moved;
}

// The digest goes only after the last byte, and only once the file has
// been found unchanged: a torn source never gets a matching digest.
bool queue_trailer(Run &run)
{
    InputStream &stream = *run.input.stream;
    if (!run.input.trail_digest || run.input.trailed || run.input.pipe.fd < 0 ||
        stream.sent < stream.length || stream.error != 0 || stream.torn || more_queued(run) ||
        digest_pending(run.input.digesting))
        return false;
    run.input.trailed = digest_result(run.input.digesting);
    run.input.trailer = std::string(run.input.trailed->text()) + "\n";
    run.input.queued = run.input.trailer;
    run.input.sent = 0;
    return true;
}

} // namespace

void send_input(Run &run)
{
    if (run.input.pipe.fd >= 0 && run.input.stream)
        refill(run);
    const std::size_t moved = write_queued(run);
    if (run.input.stream && moved > 0 && !run.input.trailed) {
        run.input.stream->sent += moved;
        check_unchanged(run);
        report(run, run.input.stream->sent, run.input.stream->length);
    }
    if (run.input.stream && queue_trailer(run))
        write_queued(run);
    if (run.input.close_after_queued && !more_to_send(run))
        run.input.pipe.close();
}

namespace {

// Writes what the host's descriptor takes now.
void write_sink(Run &run)
{
    OutputSink &sink = *run.output.sink;
    while (sink.written < sink.buffer.size()) {
        const ssize_t n = host_write(sink, run.polling.wake.fd, sink.buffer.data() + sink.written,
                                     sink.buffer.size() - sink.written);
        if (n > 0) {
            sink.written += static_cast<std::size_t>(n);
            sink.delivered += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        sink.error = n < 0 ? errno : EIO;
        sink.buffer.clear();
        sink.written = 0;
        abandon_for_violation(run, "the content could not be written to the caller's descriptor");
        return;
    }
    sink.buffer.clear();
    sink.written = 0;
}

} // namespace

bool sink_waiting(const Run &run) { return run.output.sink && !run.output.sink->buffer.empty(); }

void send_sink(Run &run)
{
    const std::uint64_t before = run.output.sink->delivered;
    write_sink(run);
    if (run.output.sink->delivered != before)
        report(run, run.output.sink->delivered, 0);
}

namespace {

// Output beyond the protocol's bound is dropped (and the run abandoned), so
// a program that floods its pipe can neither exhaust memory nor block.
void take_output(Run &run, const char *data, std::size_t size)
{
    if (!run.protocol_violation.empty())
        return;
    if (run.output.sink) {
        OutputSink &sink = *run.output.sink;
        if (sink.error != 0)
            return;
        if (size > run.output.limit - std::min<std::uint64_t>(sink.received, run.output.limit)) {
            abandon_for_violation(run, "more content than the size limit");
            return;
        }
        sink.received += size;
        sink.hasher.update({data, size});
        sink.buffer.append(data, size);
        send_sink(run);
        return;
    }
    if (size > run.output.limit - std::min(run.output.bytes.size(), run.output.limit)) {
        abandon_for_violation(run, "more output than the protocol allows");
        return;
    }
    run.output.bytes.append(data, size);
}

void take_errors(Run &run, const char *data, std::size_t size)
{
    if (size > error_limit - std::min(run.output.errors.size(), error_limit)) {
        abandon_for_violation(run, "more on standard error than one token");
        return;
    }
    run.output.errors.append(data, size);
}

// Bytes read from standard output or standard error.
void take(Run &run, bool is_output, const char *data, std::size_t size)
{
    if (is_output)
        take_output(run, data, size);
    else
        take_errors(run, data, size);
}

} // namespace

// One read; the end of the stream or a failure closes it.
void read_some(Run &run, Fd &fd, bool is_output)
{
    if (fd.fd < 0)
        return;
    std::array<char, chunk_size> buffer;
    const ssize_t n = read(fd.fd, buffer.data(), buffer.size());
    if (n > 0) {
        take(run, is_output, buffer.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        fd.close();
    }
}

// After the exit everything the program wrote is in the pipe already; it
// starts no process that could hold the pipe open, but a stop at "nothing
// more for now" keeps a stray one from holding us.
void drain(Run &run, Fd &fd, bool is_output)
{
    std::array<char, chunk_size> buffer;
    while (fd.fd >= 0) {
        const ssize_t n = read(fd.fd, buffer.data(), buffer.size());
        if (n > 0) {
            take(run, is_output, buffer.data(), static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            fd.close();
        }
    }
}

// ---- what the programs' code asks of the input and output ----

std::optional<std::string> take_line(Run &run)
{
    const std::size_t newline = run.output.bytes.find('\n', run.output.scanned);
    if (newline == std::string::npos)
        return std::nullopt;
    std::string line = run.output.bytes.substr(run.output.scanned, newline - run.output.scanned);
    run.output.scanned = newline + 1;
    return line;
}

void set_input(Run &run, std::string_view bytes)
{
    run.input.queued = bytes;
    run.input.sent = 0;
    run.input.stream = nullptr;
}

void set_input(Run &run, InputStream &stream)
{
    run.input.queued = {};
    run.input.sent = 0;
    run.input.stream = &stream;
}

bool input_taken(const Run &run)
{
    int unread = 0;
    return !more_to_send(run) && run.input.pipe.fd >= 0 &&
           ioctl(run.input.pipe.fd, FIONREAD, &unread) == 0 && unread == 0;
}

bool stream_failed(const Run &run)
{
    return run.input.stream && (run.input.stream->error != 0 || run.input.stream->torn);
}

void close_input_after_queued(Run &run) { run.input.close_after_queued = true; }

void abandon_for_violation(Run &run, std::string why)
{
    if (run.protocol_violation.empty())
        run.protocol_violation = std::move(why);
    set_input(run, {});
    run.input.pipe.close();
    terminate(run);
}

} // namespace qel::detail
