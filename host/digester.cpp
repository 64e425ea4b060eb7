// The digest of content that savegate takes after it, made beside the
// send: a thread of the run's own hashes each piece while the run writes
// the same bytes to the program, so that the host's one pass costs no
// more than the program's intake. The thread owns the pieces handed to it
// (the run reads them, never changes them, until it takes one back as a
// spare for a later read) and a duplicate of the run's wake event, so the
// run can let go of it at any moment; it then ends at its next piece.
#include "internal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <deque>
#include <thread>
#include <vector>

namespace qel::detail {

// Pieces may wait for the thread: the run reads and sends the next while
// the thread hashes the last, and a thread scheduled late does not hold
// the send.
constexpr std::size_t waiting_limit = 2;

struct Digester {
    std::mutex lock;
    std::condition_variable asked;
    std::deque<std::string> waiting; // pieces not yet hashed, in order
    std::vector<std::string> spare;  // hashed pieces, buffers for the next reads
    bool hashing = false;            // the front copy is being hashed
    bool abandoned = false;          // the run let go: end
    Hasher hasher;
    Fd wake;
};

namespace {

void serve(std::shared_ptr<Digester> digester)
{
    std::unique_lock held(digester->lock);
    for (;;) {
        digester->asked.wait(held, [&] { return digester->abandoned || !digester->waiting.empty(); });
        if (digester->abandoned)
            return;
        // The front piece stays where it is until it is popped: the run
        // may still be sending it.
        digester->hashing = true;
        std::string &piece = digester->waiting.front();
        held.unlock();
        digester->hasher.update(piece);
        held.lock();
        digester->hashing = false;
        digester->spare.push_back(std::move(digester->waiting.front()));
        digester->waiting.pop_front();
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t woken = write(digester->wake.fd, &one, sizeof one);
    }
}

// With every signal blocked: no handler of the host's runs on it.
bool start_thread(const std::shared_ptr<Digester> &digester)
{
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    bool started = true;
    try {
        std::thread(serve, digester).detach();
    } catch (...) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return started;
}

} // namespace

Digesting::~Digesting()
{
    if (!shared)
        return;
    std::lock_guard held(shared->lock);
    shared->abandoned = true;
    shared->asked.notify_one();
}

bool digest_full(const Digesting &digesting)
{
    if (!digesting.shared)
        return false;
    std::lock_guard held(digesting.shared->lock);
    return digesting.shared->waiting.size() >= waiting_limit;
}

bool digest_pending(const Digesting &digesting)
{
    if (!digesting.shared)
        return false;
    std::lock_guard held(digesting.shared->lock);
    return !digesting.shared->waiting.empty();
}

std::string_view digest_piece(Digesting &digesting, int wake, std::string &piece, std::size_t size)
{
    if (!digesting.shared && !digesting.inline_only) {
        auto digester = std::make_shared<Digester>();
        digester->wake = Fd(fcntl(wake, F_DUPFD_CLOEXEC, 3));
        if (digester->wake.fd >= 0 && start_thread(digester))
            digesting.shared = std::move(digester);
        else
            digesting.inline_only = true;
    }
    piece.resize(size);
    // No thread to be had: the run hashes the piece itself.
    if (!digesting.shared) {
        digesting.hasher.update(piece);
        return piece;
    }
    Digester &digester = *digesting.shared;
    std::lock_guard held(digester.lock);
    digester.waiting.push_back(std::move(piece));
    piece = std::string();
    digester.asked.notify_one();
    // A deque keeps its elements in place as it grows and shrinks at its
    // ends, and the thread moves a piece only once it is hashed.
    return digester.waiting.back();
}

void digest_spare(Digesting &digesting, std::string &buffer)
{
    if (!digesting.shared || !buffer.empty())
        return;
    std::lock_guard held(digesting.shared->lock);
    if (digesting.shared->spare.empty())
        return;
    buffer = std::move(digesting.shared->spare.back());
    digesting.shared->spare.pop_back();
}

Digest digest_result(Digesting &digesting)
{
    if (!digesting.shared)
        return digesting.hasher.finish();
    std::lock_guard held(digesting.shared->lock);
    return digesting.shared->hasher.finish();
}

} // namespace qel::detail
