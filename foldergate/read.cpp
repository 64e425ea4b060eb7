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

#include <array>
#include <cstdio>

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

bool single_regular(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

// The same tests before and after sending: what was opened must still be
// a regular file with one link and within the cap.
void check_opened(int fd)
{
    struct stat st;
    if (platform::fstat(fd, &st) != 0 || !single_regular(st))
        fail(tokens::unsafe_file);
    if (static_cast<unsigned long long>(st.st_size) > size_cap)
        fail(tokens::file_too_large);
}

} // namespace

void hash(int fd, char revision[revision_text_size], int copy)
{
    // Static, not on the stack: one buffer for the process, never more.
    static std::array<unsigned char, chunk_size> chunk;
    platform::CC_SHA256_CTX context;
    platform::CC_SHA256_Init(&context);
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
        platform::CC_SHA256_Update(&context, chunk.data(), static_cast<platform::CC_LONG>(length));
        if (copy != 0 && std::fwrite(chunk.data(), 1, length, stdout) != length)
            fail(tokens::io_failed);
    }
    std::array<unsigned char, platform::CC_SHA256_DIGEST_LENGTH> digest;
    platform::CC_SHA256_Final(digest.data(), &context);
    for (std::size_t i = 0; i < digest.size(); i++) {
        revision[2 * i] = hex_digits[digest[i] >> 4];
        revision[2 * i + 1] = hex_digits[digest[i] & 0xf];
    }
    revision[2 * digest.size()] = '\0';
}

void read_file(const char *leaf)
{
    // O_NONBLOCK: a FIFO or device must not hold the open; its type is
    // refused on the descriptor right after.
    int fd = platform::openat(parent, leaf, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        fail(tokens::file_unavailable);
    check_opened(fd);
    // The path the system reports for the opened file, which may differ
    // from the one built from parent and leaf.
    protect_descriptor(fd, nullptr);
    std::array<char, revision_text_size> revision;
    hash(fd, revision.data(), 1);
    // The exit would flush without telling anyone whether the last bytes
    // arrived; status 0 must mean the whole file was sent, and the tests
    // after sending cover the whole time the bytes were going out.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        fail(tokens::io_failed);
    check_opened(fd);
}
