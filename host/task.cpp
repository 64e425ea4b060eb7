// A Task: the host's handle on a call, stepped by the host's loop or
// driven to its end by a blocking call.
#include "internal.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace qel {

namespace detail {

template <class T>
void JobDeleter<T>::operator()(Job<T> *job) const noexcept
{
    delete job;
}

// The host watches the single descriptor `poll`: an epoll set reads as ready when something in it
// is, so the run's own set can be nested in it beside `due`.
std::optional<Error> open_job(Fd &poll, Fd &due, int &nested, const Run *run)
{
    // A count of one: the first step is due before anything else happens.
    poll = Fd(epoll_create1(EPOLL_CLOEXEC));
    due = Fd(eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC));
    epoll_event event{};
    // Level-triggered, so `due` keeps waking the host for as long as its count is above zero.
    event.events = EPOLLIN;
    bool made = poll.fd >= 0 && due.fd >= 0 &&
                epoll_ctl(poll.fd, EPOLL_CTL_ADD, due.fd, &event) == 0;
    if (made && run) {
        made = epoll_ctl(poll.fd, EPOLL_CTL_ADD, run->polling.poll.fd, &event) == 0;
        nested = made ? run->polling.poll.fd : -1;
    }
    if (made)
        return std::nullopt;
    // Saved first, since closing the descriptors may overwrite errno.
    const int error = errno;
    poll.close();
    due.close();
    return system_error(error, "the task's descriptor");
}

void close_job(int poll, int due, int &nested)
{
    // The run's set has to leave, or its later events would still show through `poll`.
    if (nested >= 0)
        epoll_ctl(poll, EPOLL_CTL_DEL, nested, nullptr);
    nested = -1;
    const std::uint64_t one = 1;
    // Nothing reads `due` after this, because step() returns early once done, so it stays
    // readable.
    [[maybe_unused]] const ssize_t n = write(due, &one, sizeof one);
}
} // namespace detail

// ---- tasks ----

template <class T>
Task<T>::Task() noexcept = default;
template <class T>
Task<T>::Task(Task &&) noexcept = default;
template <class T>
Task<T> &Task<T>::operator=(Task &&) noexcept = default;
template <class T>
Task<T>::~Task() = default;

template <class T>
bool Task<T>::done() const noexcept
{
    // A task without a job counts as done, so a loop stepping it stops and result() gives the
    // reason.
    return !job_ || job_->result.has_value();
}

template <class T>
int Task<T>::fd() const noexcept
{
    return job_ ? job_->poll.fd : -1;
}

template <class T>
bool Task<T>::step() noexcept
{
    if (done())
        return true;
    std::uint64_t count = 0;
    // Takes the count back to zero (1 to 0 on the first step); on later steps the non-blocking
    // read just fails instead of hanging.
    [[maybe_unused]] const ssize_t n = read(job_->due.fd, &count, sizeof count);
    try {
        detail::advance(*job_->run);
        // `next` judges the run as advance() left it. Once it gives a result it may have handed
        // the run on, so the run is armed only without one.
        job_->result = job_->next(*job_);
        if (!job_->result)
            detail::arm(*job_->run);
    } catch (const std::bad_alloc &) {
        job_->result.emplace(detail::system_error(ENOMEM, "out of memory"));
    }
    // Reached with a result only on the step that ends the call, so close_job runs once.
    if (done())
        detail::close_job(job_->poll.fd, job_->due.fd, job_->nested);
    return done();
}

template <class T>
Result<T> Task<T>::result() noexcept
{
    return detail::shielded([&]() -> Result<T> {
        if (!job_)
            return starved_ ? detail::system_error(ENOMEM, "out of memory")
                            : detail::invalid_argument("the task holds no call");
        if (!job_->result)
            return detail::invalid_argument("the call is not done");
        Result<T> taken = std::move(*job_->result);
        // An Error replaces the moved-out value: done() stays true and a second call gets this
        // message.
        job_->result.emplace(detail::invalid_argument("the result was already taken"));
        return taken;
    });
}

// The members are defined in this file, so each result type needs a line here and one for its
// JobDeleter below, or users of it fail to link.
template class Task<void>;
template class Task<foldergate::Page>;
template class Task<foldergate::Listed>;
template class Task<foldergate::File>;
template class Task<foldergate::Streamed>;
template class Task<foldergate::Pending>;
template class Task<savegate::Pending>;
template class Task<Swept>;
template struct detail::JobDeleter<void>;
template struct detail::JobDeleter<foldergate::Page>;
template struct detail::JobDeleter<foldergate::Listed>;
template struct detail::JobDeleter<foldergate::File>;
template struct detail::JobDeleter<foldergate::Streamed>;
template struct detail::JobDeleter<foldergate::Pending>;
template struct detail::JobDeleter<savegate::Pending>;
template struct detail::JobDeleter<Swept>;

} // namespace qel
