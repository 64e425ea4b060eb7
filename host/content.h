// The host's descriptors a run takes its content from or streams it to
// (content.cpp), and the threads that serve them (offload.cpp,
// digester.cpp).
#pragma once

#include "basics.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <memory>

namespace qel::detail {

// How a host descriptor is read or written without blocking and without
// touching the flags of the host's open file description.
enum class Reach {
    file,   // regular file or block device: never waits, epoll refuses it
    socket, // MSG_DONTWAIT
    other,  // pipe, FIFO, terminal: RWF_NOWAIT, or a readiness check first
};

// The run's side of the thread that reads or writes a host's regular file
// for it (offload.cpp). Letting go leaves a call under way to finish on
// that thread, which then frees what it holds.
struct Offload;
struct Offloaded {
    std::shared_ptr<Offload> shared;
    bool nowait = true; // RWF_NOWAIT is worth asking for
    Offloaded() = default;
    Offloaded(const Offloaded &) = delete;
    Offloaded &operator=(const Offloaded &) = delete;
    ~Offloaded();
};

// A read or write of the host's regular file `fd` that never holds the
// caller: bytes moved, or -1 with errno, EAGAIN while the file's thread is
// at it (it writes the run's `wake` event once it returns: call again with
// the same arguments for the result). A read fills `buffer`, made `size`
// long, which the thread holds while it reads (it is empty meanwhile);
// `at` < 0 reads at the file's offset, and a write is always made there.
ssize_t file_read(Offloaded &offloaded, int fd, int wake, off_t at, std::string &buffer,
                  std::size_t size);
ssize_t file_write(Offloaded &offloaded, int fd, int wake, const char *data, std::size_t size);

// A call of the file's thread is under way, or its result not yet taken.
bool offload_busy(const Offloaded &offloaded);

// The run's side of the thread that hashes content beside the send
// (digester.cpp): letting go ends the thread at its next piece.
struct Digester;
struct Digesting {
    std::shared_ptr<Digester> shared;
    bool inline_only = false; // no thread could be had: hashed here
    Hasher hasher;            // then this holds the digest
    Digesting() = default;
    Digesting(const Digesting &) = delete;
    Digesting &operator=(const Digesting &) = delete;
    ~Digesting();
};

// Hands the first `size` bytes of `piece` to the thread, which writes the
// run's `wake` each time it has hashed a piece; only while it is not full.
// `piece` is left empty (or, hashed here, as it was): the bytes are where
// the view returned shows them, unchanged until the run takes that buffer
// back with digest_spare, which it does only for a read after them.
std::string_view digest_piece(Digesting &digesting, int wake, std::string &piece, std::size_t size);
// A buffer of a hashed piece into an empty `buffer`, when one is spare.
void digest_spare(Digesting &digesting, std::string &buffer);
// It holds as many pieces as it waits for: the next must wait.
bool digest_full(const Digesting &digesting);
// A piece handed over is not hashed yet.
bool digest_pending(const Digesting &digesting);
// The digest of every piece handed over; only once none is pending.
Digest digest_result(Digesting &digesting);

// Where a read streams its output's content instead of holding it. Of
// the content, `received` counts what came from the program and
// `delivered` what went on to fd; of the buffer, `written` what went.
struct OutputSink {
    int fd = -1;
    Reach reach = Reach::other;
    Offloaded offloaded; // a regular file's thread
    std::string buffer;  // received, not yet written to fd
    std::size_t written = 0;
    std::uint64_t received = 0;
    std::uint64_t delivered = 0;
    int error = 0; // errno of a failed write to fd
    Hasher hasher; // of what was received
};

// What a host's file was when its content began to be read: a rewrite
// changes its size or times (as coarse as the file system's clock), a
// replacement of what the descriptor reads its numbers.
struct Snapshot {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
};

// Content taken from a host descriptor a piece at a time: `length` bytes
// from its offset (seekable: read with pread, the host's offset stays) or
// the next `length` bytes of a pipe or socket. Of the content, `taken`
// counts what was read from fd and `sent` what of that went on to the
// program: sent <= taken <= length.
struct InputStream {
    int fd = -1;
    Reach reach = Reach::other;
    bool positioned = false;
    std::uint64_t offset = 0; // where the content begins, when positioned
    std::uint64_t length = 0;
    std::uint64_t taken = 0;
    std::uint64_t sent = 0;
    std::string piece;        // the fixed buffer
    int error = 0;            // errno of a failed read; ENODATA: it ended early
    std::optional<Snapshot> before; // a seekable descriptor's file, before its first byte
    bool torn = false;              // that file was no longer the same after its last byte
    Offloaded offloaded;            // a regular file's thread
};

// A piece of `stream` at `at` into `buffer`, made `size` long: bytes
// read, 0 at its end, -1 with errno (EAGAIN: nothing yet; a regular
// file's thread holds the buffer and writes the run's `wake` once it has
// read).
ssize_t read_stream(InputStream &stream, int wake, std::uint64_t at, std::string &buffer,
                    std::size_t size);

// write(2) to a pipe that never raises SIGPIPE in the calling thread,
// whatever its disposition: a reader that has gone gives EPIPE.
ssize_t quiet_write(int fd, const char *data, std::size_t size);

// A write to the sink's descriptor that never waits: a full pipe or
// socket, or a regular file while its thread writes, gives EAGAIN.
ssize_t host_write(OutputSink &sink, int wake, const char *data, std::size_t size);

Snapshot snapshot_of(const struct stat &st);
// Of one object (device and inode), with the same size and times: not
// replaced and, as far as the file system's clock shows, not rewritten.
bool unchanged(const Snapshot &a, const Snapshot &b);

// How `fd` can be reached; empty with errno when it cannot be examined.
std::optional<Reach> reach_of(int fd);

// `length` bytes of content on the host's descriptor `fd`; an Error when
// it cannot be read from.
Result<std::shared_ptr<InputStream>> content_stream(int fd, std::uint64_t length);

} // namespace qel::detail
