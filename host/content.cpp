// The host's descriptors a run reads its content from or writes it to,
// reached without blocking and without touching their flags.
#include "internal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qel::detail {

namespace {

Reach reach_of(const struct stat &st)
{
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))
        return Reach::file;
    if (S_ISSOCK(st.st_mode))
        return Reach::socket;
    return Reach::other;
}

bool same_time(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

Snapshot snapshot_of(const struct stat &st)
{
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool unchanged(const Snapshot &a, const Snapshot &b)
{
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           same_time(a.modified, b.modified) && same_time(a.changed, b.changed);
}

std::optional<Reach> reach_of(int fd)
{
    struct stat st {};
    if (fstat(fd, &st) < 0)
        return std::nullopt;
    return reach_of(st);
}

Result<std::shared_ptr<InputStream>> content_stream(int fd, std::uint64_t length)
{
    if (fd < 0)
        return invalid_argument("no descriptor to stream the content from");
    struct stat st {};
    if (fstat(fd, &st) < 0)
        return system_error(errno, "the content's descriptor");
    auto stream = std::make_shared<InputStream>();
    stream->fd = fd;
    stream->reach = reach_of(st);
    stream->length = length;
    const off_t offset = lseek(fd, 0, SEEK_CUR);
    stream->positioned = offset >= 0;
    stream->offset = offset >= 0 ? static_cast<std::uint64_t>(offset) : 0;
    // A file the host changes while it is read would be published as
    // neither version: what it is now is compared once the last byte has
    // gone.
    if (stream->positioned)
        stream->before = snapshot_of(st);
    return stream;
}

namespace {

bool pipe_signal_pending()
{
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

// A write to a pipe whose reader has gone raises SIGPIPE in the writing
// thread, which would end a host that keeps the default disposition. It is
// blocked here and, if this write raised it, taken back, so that the host
// sees EPIPE and its own disposition never matters.
template <class Write>
ssize_t quietly(Write write_once)
{
    sigset_t pipe_signal, old;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
    const bool was_pending = pipe_signal_pending();
    const ssize_t n = write_once();
    const int error = errno;
    if (!was_pending && pipe_signal_pending()) {
        const timespec zero{};
        sigtimedwait(&pipe_signal, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    return n;
}

bool ready_now(int fd, short events)
{
    pollfd p{fd, events, 0};
    return poll(&p, 1, 0) > 0;
}

} // namespace

// A write to the host's descriptor that never waits, leaving the flags of
// its open file description as the host set them: a full pipe or socket
// gives EAGAIN, and so does a regular file while its thread writes; the
// run's time-out bounds how long either may last.
ssize_t host_write(OutputSink &sink, int wake, const char *data, std::size_t size)
{
    const int fd = sink.fd;
    switch (sink.reach) {
    case Reach::file:
        return file_write(sink.offloaded, fd, wake, data, size);
    case Reach::socket: {
        const ssize_t n = send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0 || errno != ENOTSOCK)
            return n;
        break;
    }
    case Reach::other:
        break;
    }
    iovec piece{const_cast<char *>(data), size};
    const ssize_t n = quietly([&] { return pwritev2(fd, &piece, 1, -1, RWF_NOWAIT); });
    if (n >= 0 || errno != EOPNOTSUPP)
        return n;
    // A kernel without RWF_NOWAIT here: a pipe that polls writable takes
    // PIPE_BUF bytes without waiting.
    if (!ready_now(fd, POLLOUT)) {
        errno = EAGAIN;
        return -1;
    }
    return quietly([&] { return write(fd, data, std::min<std::size_t>(size, PIPE_BUF)); });
}

ssize_t quiet_write(int fd, const char *data, std::size_t size)
{
    return quietly([&] { return write(fd, data, size); });
}

ssize_t read_stream(InputStream &stream, int wake, std::uint64_t at, std::string &into,
                    std::size_t size)
{
    if (stream.reach == Reach::file)
        return file_read(stream.offloaded, stream.fd, wake,
                         stream.positioned ? static_cast<off_t>(stream.offset + at) : -1, into,
                         size);
    into.resize(size);
    char *buffer = into.data();
    if (stream.positioned)
        return pread(stream.fd, buffer, size, static_cast<off_t>(stream.offset + at));
    if (stream.reach == Reach::socket) {
        const ssize_t n = recv(stream.fd, buffer, size, MSG_DONTWAIT);
        if (n >= 0 || errno != ENOTSOCK)
            return n;
    }
    iovec piece{buffer, size};
    const ssize_t n = preadv2(stream.fd, &piece, 1, -1, RWF_NOWAIT);
    if (n >= 0 || errno != EOPNOTSUPP)
        return n;
    if (!ready_now(stream.fd, POLLIN)) {
        errno = EAGAIN;
        return -1;
    }
    return read(stream.fd, buffer, size);
}

} // namespace qel::detail
