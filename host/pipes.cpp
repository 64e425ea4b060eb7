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

} // namespace

namespace {

void report(Run &run, std::uint64_t done, std::uint64_t total)
{
    if (run.progress)
        run.progress(done, total);
}

// One piece more of the host's descriptor, once the last one is sent.
void refill(Run &run)
{
    Stream &stream = *run.stream;
    if (run.sent < run.input.size() || stream.taken == stream.length || stream.error != 0)
        return;
    // The digest's thread is behind by as many pieces as it takes; a
    // buffer it has hashed takes the next read.
    if (run.trail_digest && digest_full(run.digesting))
        return;
    if (run.trail_digest)
        digest_spare(run.digesting, stream.piece);
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(piece_size, stream.length - stream.taken));
    // The last piece is sent; its buffer may go to the file's thread.
    run.input = {};
    run.sent = 0;
    const ssize_t n = read_stream(stream, run.wake.fd, stream.taken, stream.piece, want);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        // The program sees its content end early and removes what it
        // staged; the host learns why from the call.
        stream.error = n < 0 ? errno : ENODATA;
        run.in.close();
        return;
    }
    stream.taken += static_cast<std::uint64_t>(n);
    run.input = std::string_view(stream.piece.data(), static_cast<std::size_t>(n));
    run.sent = 0;
    if (run.trail_digest)
        run.input = digest_piece(run.digesting, run.wake.fd, stream.piece,
                                 static_cast<std::size_t>(n));
}

} // namespace

bool more_to_send(const Run &run)
{
    if (run.sent < run.input.size())
        return true;
    if (!run.stream || run.stream->error != 0)
        return false;
    return run.stream->taken < run.stream->length ||
           (run.trail_digest && !run.trailed && !run.stream->torn);
}

namespace {

// Once its last byte has gone, a seekable descriptor's file must still be
// the one whose first byte went: else what was sent may mix two versions,
// and the program is told to drop it (its input ends before the decision).
void check_unchanged(Run &run)
{
    Stream &stream = *run.stream;
    if (!stream.before || stream.sent < stream.length)
        return;
    struct stat st {};
    if (fstat(stream.fd, &st) < 0)
        stream.error = errno;
    else
        stream.torn = !same_file(*stream.before, snapshot_of(st));
    if (stream.error != 0 || stream.torn)
        run.in.close();
}

// Writes what standard input's pipe takes now of the queued bytes.
std::size_t write_queued(Run &run)
{
    std::size_t moved = 0;
    while (run.in.fd >= 0 && run.sent < run.input.size()) {
        const ssize_t n = quiet_write(run.in.fd, run.input.data() + run.sent,
                                      std::min(run.input.size() - run.sent, piece_size));
        if (n > 0) {
            if (run.content_digest)
                run.content_digest->update({run.input.data() + run.sent, static_cast<std::size_t>(n)});
            run.sent += static_cast<std::size_t>(n);
            moved += static_cast<std::size_t>(n);
            run.delivered += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            break;
        // The program stopped reading; its status will say why.
        run.in.close();
    }
    return moved;
}

// The digest goes only after the last byte, and only once the file has
// been found unchanged: a torn source never gets a matching digest.
bool queue_trailer(Run &run)
{
    Stream &stream = *run.stream;
    if (!run.trail_digest || run.trailed || run.in.fd < 0 || stream.sent < stream.length ||
        stream.error != 0 || stream.torn || run.sent < run.input.size() ||
        digest_pending(run.digesting))
        return false;
    run.trailed = digest_result(run.digesting);
    run.trailer = std::string(run.trailed->text()) + "\n";
    run.input = run.trailer;
    run.sent = 0;
    return true;
}

} // namespace

void send_input(Run &run)
{
    if (run.in.fd >= 0 && run.stream)
        refill(run);
    const std::size_t moved = write_queued(run);
    if (run.stream && moved > 0 && !run.trailed) {
        run.stream->sent += moved;
        check_unchanged(run);
        report(run, run.stream->sent, run.stream->length);
    }
    if (run.stream && queue_trailer(run))
        write_queued(run);
    if (run.close_after_input && !more_to_send(run))
        run.in.close();
}

namespace {

// Writes what the host's descriptor takes now.
void write_sink(Run &run)
{
    Sink &sink = *run.sink;
    while (sink.written < sink.buffer.size()) {
        const ssize_t n = host_write(sink, run.wake.fd, sink.buffer.data() + sink.written,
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
        refuse(run, "the content could not be written to the caller's descriptor");
        return;
    }
    sink.buffer.clear();
    sink.written = 0;
}

} // namespace

void send_sink(Run &run)
{
    const std::uint64_t before = run.sink->delivered;
    write_sink(run);
    if (run.sink->delivered != before)
        report(run, run.sink->delivered, 0);
}

namespace {

// Output beyond the protocol's bound is dropped (and the run refused), so
// a program that floods its pipe can neither exhaust memory nor block.
void take_output(Run &run, const char *data, std::size_t size)
{
    if (!run.violation.empty())
        return;
    if (run.sink) {
        Sink &sink = *run.sink;
        if (sink.error != 0)
            return;
        if (size > run.output_limit - std::min<std::uint64_t>(sink.count, run.output_limit)) {
            refuse(run, "more content than the size limit");
            return;
        }
        sink.count += size;
        sink.hasher.update({data, size});
        sink.buffer.append(data, size);
        send_sink(run);
        return;
    }
    if (size > run.output_limit - std::min(run.output.size(), run.output_limit)) {
        refuse(run, "more output than the protocol allows");
        return;
    }
    run.output.append(data, size);
}

void take_errors(Run &run, const char *data, std::size_t size)
{
    if (size > error_limit - std::min(run.errors.size(), error_limit)) {
        refuse(run, "more on standard error than one token");
        return;
    }
    run.errors.append(data, size);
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

} // namespace qel::detail
