// The modes that follow a write: verify proves a saved file is still the
// very file that was saved and still holds the delivered content; cleanup
// removes the staging directory of a write that did not finish.
#include "savegate.h"
#include "platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

void verify_receipt(char **argv, unsigned long long size, const char *expected)
{
    // Non-blocking, so a FIFO or device under the name cannot hold the
    // run; its type is tested on the descriptor.
    int fd = platform::openat(root_fd, argv[5], O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        fail(errno == ENOENT ? tokens::receipt_missing : tokens::receipt_mismatch);
    struct stat record;
    if (platform::fstat(fd, &record) != 0)
        fail(tokens::receipt_mismatch);
    // Further hard links do not matter: the receipt names the file itself,
    // so a copy with the same content under the name fails here.
    if ((record.st_mode & S_IFMT) != S_IFREG || !matches_argument_numbers(record, argv[6], argv[7]))
        fail(tokens::receipt_mismatch);
    digest_file(fd, size, expected);
    close(fd);
}

void cleanup_staging(char **argv)
{
    const char *staging = argv[5];
    staging_fd = platform::openat(root_fd, staging, O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (staging_fd < 0) {
        if (errno == ENOENT)
            return;
        fail(tokens::staging_changed);
    }
    // The numbers of the STAGING line are the only proof that this is the
    // directory the write made; until they match nothing is removed.
    struct stat record;
    if (platform::fstat(staging_fd, &record) != 0 || !matches_argument_numbers(record, argv[6], argv[7]))
        fail(tokens::folder_changed);
    staging_owned = 1;
    name_staging(staging);
    cleanup();
}
