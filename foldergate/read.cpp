// The revision digest and "read".
//
// A file is trusted only by what its open descriptor shows, before and
// after its bytes have gone out: a link added, the file removed or grown
// past the cap while it was sent turns the run into a failure, and the
// host uses standard output only with status 0.
#include "foldergate.h"
#include "platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <dirent.h>

#include <array>
#include <cstdio>
#include <cstring>

namespace {

// One getdents64 on the parent needs no more than this.
constexpr std::size_t entries_size = 1024;

// The same tests before and after sending: what was opened must still be
// a regular file with one link and within the cap.
void check_opened(int fd)
{
    struct stat st;
    if (platform::fstat(fd, &st) != 0 || !platform::single_regular(st))
        fail(tokens::unsafe_file);
    if (static_cast<unsigned long long>(st.st_size) > size_cap)
        fail(tokens::file_too_large);
}

// Reads fd from its first byte to its end, at most size_cap bytes: each
// piece goes into context when one is given, and to standard output with
// send set.
void read_capped(int fd, platform::CC_SHA256_CTX *context, bool send)
{
    // Static, not on the stack: one buffer for the process, never more.
    static std::array<unsigned char, chunk_size> chunk;
    if (lseek(fd, 0, SEEK_SET) < 0)
        fail(tokens::io_failed);
    unsigned long long total = 0;
    for (;;) {
        ssize_t count = ::read(fd, chunk.data(), chunk.size());
        if (count < 0)
            fail(tokens::io_failed);
        if (count == 0)
            break;
        // Counted on what was read, not on the size seen earlier, so a
        // file that grows meanwhile is still stopped before any byte past
        // the cap is digested or sent.
        total += static_cast<unsigned long long>(count);
        if (total > size_cap)
            fail(tokens::file_too_large);
        std::size_t length = static_cast<std::size_t>(count);
        if (context != nullptr)
            platform::CC_SHA256_Update(context, chunk.data(), static_cast<platform::CC_LONG>(length));
        if (send && std::fwrite(chunk.data(), 1, length, stdout) != length)
            fail(tokens::io_failed);
    }
}

} // namespace

void compute_revision(int fd, char revision[revision_text_size])
{
    platform::CC_SHA256_CTX context;
    platform::CC_SHA256_Init(&context);
    read_capped(fd, &context, false);
    std::array<unsigned char, platform::CC_SHA256_DIGEST_LENGTH> digest;
    platform::CC_SHA256_Final(digest.data(), &context);
    encode_hex(digest.data(), digest.size(), revision);
    revision[2 * digest.size()] = '\0';
}

namespace {

// One link at the end does not prove the file stayed in the folder: it may
// have got a name outside and lost the one inside, and Linux lowers the
// count before it drops the name, so for a moment a file being unlinked
// shows one link and its old path. A count of 1 while another name exists
// means an unlink of the opened name was already under way; if the file
// still reports its place in `parent`, that unlink runs in `parent`, since a
// name cannot move out of a directory while it is being unlinked there.
// Reading `parent`'s entries takes `parent`'s lock, so the unlink has
// finished once the read returns, and a dropped name never comes back:
// after it the path must still be exactly where the file was opened.
void check_in_place(int fd, const char *opened_path)
{
    static std::array<char, entries_size> entries;
    getdents64(parent, entries.data(), entries.size());
    std::array<char, platform::MAXPATHLEN> now;
    if (platform::fcntl(fd, platform::F_GETPATH, now.data()) != 0 ||
        std::strcmp(now.data(), opened_path) != 0)
        fail(tokens::unsafe_file);
}

} // namespace

void read_file(const char *leaf)
{
    // Where the file is opened, as the guard has just tested it.
    std::array<char, platform::MAXPATHLEN> opened_path;
    descriptor_path(parent, leaf, opened_path.data());
    // O_NONBLOCK: a FIFO or device must not hold the open; its type is
    // refused on the descriptor right after.
    int fd = platform::openat(parent, leaf, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        fail(tokens::file_unavailable);
    check_opened(fd);
    // The path the system reports for the opened file, which may differ
    // from the one built from parent and leaf.
    protect_descriptor(fd, nullptr);
    // Sent as it is read, under the same cap as a revision.
    read_capped(fd, nullptr, true);
    // The exit would flush without telling anyone whether the last bytes
    // arrived; status 0 must mean the whole file was sent, and the tests
    // after sending cover the whole time the bytes were going out.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        fail(tokens::io_failed);
    check_opened(fd);
    check_in_place(fd, opened_path.data());
}
