// A host's regular file, read or written without holding the caller. The
// kernel is asked first for what it can do without waiting (RWF_NOWAIT);
// what it cannot do so (data not cached, or a file system that cannot
// say "not now", as FUSE and a buffered write on ext4 answer with
// EOPNOTSUPP) is done by a thread of the file's own, one call at a time.
// A file system may also never answer (a FUSE server that hangs, a hard
// NFS mount whose server went away): that thread owns a duplicate of the
// descriptor, its buffer and a duplicate of the run's wake event, so the
// run can end while a call is stuck; once the call returns, the thread
// frees all of it.
#include "internal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace qel::detail {

struct Offload {
    std::mutex lock;
    std::condition_variable asked;
    enum class State { idle, asked, running, returned } state = State::idle;
    bool abandoned = false; // the run let go: end once nothing is running
    Fd fd;                  // a duplicate of the host's descriptor
    Fd wake;                // a duplicate of the run's wake event
    // The call asked for; the run touches none of it while it runs.
    bool writing = false;
    off_t at = -1; // -1: at the file's own offset
    std::size_t size = 0;
    std::string buffer;
    ssize_t result = 0;
    int error = 0;
};

namespace {

ssize_t call(Offload &offload)
{
    char *data = offload.buffer.data();
    if (offload.writing)
        return offload.at < 0 ? write(offload.fd.fd, data, offload.size)
                              : pwrite(offload.fd.fd, data, offload.size, offload.at);
    return offload.at < 0 ? read(offload.fd.fd, data, offload.size)
                          : pread(offload.fd.fd, data, offload.size, offload.at);
}

void serve(std::shared_ptr<Offload> offload)
{
    std::unique_lock held(offload->lock);
    for (;;) {
        offload->asked.wait(held, [&] {
            return offload->abandoned || offload->state == Offload::State::asked;
        });
        if (offload->abandoned)
            return;
        offload->state = Offload::State::running;
        held.unlock();
        ssize_t n;
        do
            n = call(*offload);
        while (n < 0 && errno == EINTR);
        const int error = errno;
        held.lock();
        offload->result = n;
        offload->error = error;
        offload->state = Offload::State::returned;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t woken = write(offload->wake.fd, &one, sizeof one);
    }
}

// The thread, with every signal blocked: no handler of the host's runs
// on it, and a write past a file size limit gives EFBIG, not SIGXFSZ.
int start_thread(const std::shared_ptr<Offload> &offload)
{
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int error = 0;
    try {
        std::thread(serve, offload).detach();
    } catch (const std::system_error &failed) {
        // EAGAIN would read as "under way".
        error = failed.code().value() == EAGAIN ? ENOMEM : failed.code().value();
    } catch (...) {
        error = ENOMEM;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return error;
}

int offload_for(Offloaded &offloaded, int fd, int wake)
{
    auto offload = std::make_shared<Offload>();
    offload->fd = Fd(fcntl(fd, F_DUPFD_CLOEXEC, 3));
    offload->wake = Fd(fcntl(wake, F_DUPFD_CLOEXEC, 3));
    if (offload->fd.fd < 0 || offload->wake.fd < 0)
        return errno;
    if (const int error = start_thread(offload))
        return error;
    offloaded.shared = std::move(offload);
    return 0;
}

// The call on the file's thread: its result once it has returned, else
// EAGAIN, asking for it first if nothing is under way. A read's buffer is
// the thread's until it returns (`buffer` is empty meanwhile), so that no
// second one is held; a write's bytes are copied. A result for other
// bytes than these (the run moved on) is dropped.
ssize_t offloaded_call(Offloaded &offloaded, int fd, int wake, bool writing, off_t at,
                       std::string &buffer, const char *data, std::size_t size)
{
    if (!offloaded.shared) {
        if (const int error = offload_for(offloaded, fd, wake)) {
            errno = error;
            return -1;
        }
    }
    Offload &offload = *offloaded.shared;
    std::lock_guard held(offload.lock);
    if (offload.state == Offload::State::returned) {
        offload.state = Offload::State::idle;
        if (!offload.writing)
            buffer = std::move(offload.buffer);
        // A write's bytes are a prefix of what is to be written now.
        const bool same = offload.writing == writing && offload.at == at &&
                          (writing ? offload.size <= size : offload.size == size);
        if (same) {
            errno = offload.error;
            return offload.result;
        }
    }
    if (offload.state == Offload::State::idle) {
        offload.writing = writing;
        offload.at = at;
        offload.size = size;
        if (writing) {
            offload.buffer.assign(data, size);
        } else {
            offload.buffer = std::move(buffer);
            buffer = std::string();
            offload.buffer.resize(size);
        }
        offload.state = Offload::State::asked;
        offload.asked.notify_one();
    }
    errno = EAGAIN;
    return -1;
}

// Without waiting when the kernel can; EAGAIN (not cached) and EOPNOTSUPP
// (it cannot tell) go to the thread, and after an EOPNOTSUPP it is not
// asked again.
ssize_t nowait_call(Offloaded &offloaded, int fd, bool writing, off_t at, char *data,
                    std::size_t size)
{
    if (!offloaded.nowait || offload_busy(offloaded)) {
        errno = EAGAIN;
        return -1;
    }
    iovec piece{data, size};
    const ssize_t n = writing ? pwritev2(fd, &piece, 1, at, RWF_NOWAIT)
                              : preadv2(fd, &piece, 1, at, RWF_NOWAIT);
    if (n < 0 && errno == EOPNOTSUPP) {
        offloaded.nowait = false;
        errno = EAGAIN;
    }
    return n;
}

} // namespace

Offloaded::~Offloaded()
{
    if (!shared)
        return;
    // Unless a call is running, the thread touches nothing more: its
    // descriptors close here and now, not whenever it next runs.
    Fd fd, wake;
    std::lock_guard held(shared->lock);
    shared->abandoned = true;
    if (shared->state != Offload::State::running) {
        fd = std::move(shared->fd);
        wake = std::move(shared->wake);
    }
    shared->asked.notify_one();
}

bool offload_busy(const Offloaded &offloaded)
{
    if (!offloaded.shared)
        return false;
    std::lock_guard held(offloaded.shared->lock);
    return offloaded.shared->state != Offload::State::idle;
}

ssize_t file_read(Offloaded &offloaded, int fd, int wake, off_t at, std::string &buffer,
                  std::size_t size)
{
    if (offloaded.nowait && !offload_busy(offloaded)) {
        buffer.resize(size);
        const ssize_t n = nowait_call(offloaded, fd, false, at, buffer.data(), size);
        if (n >= 0 || errno != EAGAIN)
            return n;
    }
    return offloaded_call(offloaded, fd, wake, false, at, buffer, nullptr, size);
}

ssize_t file_write(Offloaded &offloaded, int fd, int wake, const char *data, std::size_t size)
{
    const ssize_t n = nowait_call(offloaded, fd, true, -1, const_cast<char *>(data), size);
    if (n >= 0 || errno != EAGAIN)
        return n;
    std::string unused;
    return offloaded_call(offloaded, fd, wake, true, -1, unused, data, size);
}

} // namespace qel::detail
