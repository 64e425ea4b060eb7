// "sweep": removes, in one directory inside the granted folder, the
// staging directories that publications killed by an unhandled signal left
// behind.
//
// A publication takes an exclusive lock on its payload right after making
// it and holds it until it exits, so a payload whose lock can be taken at
// once belongs to no live run. Only what a publication itself makes is
// removed: a directory of the exact staging form, the runner's own,
// permission bits 0700, empty or holding nothing but a regular payload
// with one link. Everything else of that form is left as it is and counted.
// Every look and every removal is relative to a descriptor the walk
// produced and follows no link, so nothing outside the directory given is
// ever touched.
#include "foldergate.h"
#include "platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr char payload[] = "payload";
constexpr std::size_t random_digits = 32;
// Enough for one getdents64 of a few entries; longer directories take
// several.
constexpr std::size_t entries_size = 4096;

enum class swept { removed, left, gone };

bool staging_form(const char *name)
{
    if (std::strncmp(name, staging_prefix, staging_prefix_length) != 0)
        return false;
    const char *digits = name + staging_prefix_length;
    std::size_t count = 0;
    for (; digits[count] != '\0'; count++) {
        char c = digits[count];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return count == random_digits;
}

// What the staging directory holds: 0 nothing, 1 only the payload, -1
// anything else or what cannot be read.
int contents(int dir)
{
    static std::array<char, entries_size> entries;
    int found = 0;
    for (;;) {
        ssize_t length = getdents64(dir, entries.data(), entries.size());
        if (length < 0)
            return -1;
        if (length == 0)
            return found;
        for (ssize_t at = 0; at < length;) {
            const auto *entry = reinterpret_cast<const struct dirent64 *>(entries.data() + at);
            at += entry->d_reclen;
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            if (std::strcmp(entry->d_name, payload) != 0)
                return -1;
            found = 1;
        }
    }
}

bool single_regular(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

// The payload, open and locked, or -1. A live run holds its lock, and a
// file system that refuses locks leaves the directory alone too. Opened
// for writing, which an exclusive lock needs on network file systems; read
// only where a umask took the owner's write bit, which local locks accept.
int take_payload(int dir)
{
    struct stat seen;
    if (platform::fstatat(dir, payload, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !single_regular(seen))
        return -1;
    int fd = platform::openat(dir, payload, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES)
        fd = platform::openat(dir, payload, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat opened;
    bool ours = platform::fstat(fd, &opened) == 0 && same_object(opened, seen) &&
                single_regular(opened) && flock(fd, LOCK_EX | LOCK_NB) == 0;
    // The name must still lead to the file locked: only that one may go.
    if (ours)
        ours = platform::fstatat(dir, payload, &seen, AT_SYMLINK_NOFOLLOW) == 0 &&
               same_object(seen, opened);
    if (!ours) {
        close(fd);
        return -1;
    }
    return fd;
}

swept sweep_opened(int folder, const char *name, int dir)
{
    struct stat st;
    if (platform::fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 0777) != 0700)
        return swept::left;
    int held = contents(dir);
    if (held < 0)
        return swept::left;
    if (held == 1) {
        int fd = take_payload(dir);
        // A payload that is gone meanwhile went with its run's own
        // cleanup or publication: what remains is an empty directory.
        struct stat gone;
        if (fd < 0 && !(platform::fstatat(dir, payload, &gone, AT_SYMLINK_NOFOLLOW) != 0 &&
                        errno == ENOENT))
            return swept::left;
        // Removed while the lock is held: a run can no longer take it.
        if (fd >= 0) {
            int removed = unlinkat(dir, payload, 0);
            close(fd);
            if (removed != 0)
                return swept::left;
        }
    }
    // Succeeds only on an empty directory: a run that made one and has just
    // put its payload there keeps it, and one that has not yet done so
    // fails when it tries.
    if (unlinkat(folder, name, AT_REMOVEDIR) != 0)
        return errno == ENOENT ? swept::gone : swept::left;
    return swept::removed;
}

// One directory of the staging form. One that vanished meanwhile was
// removed by its own run or another sweep, and is not counted.
swept sweep_one(int folder, const char *name)
{
    int dir = platform::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return errno == ENOENT ? swept::gone : swept::left;
    swept result = sweep_opened(folder, name, dir);
    close(dir);
    return result;
}

} // namespace

void sweep_directory(int folder, const char *relative)
{
    int fd = directory(folder, relative);
    protect_descriptor(fd, nullptr);
    DIR *stream = fdopendir(fd);
    if (stream == nullptr)
        fail(tokens::folder_unavailable);
    unsigned long long left = 0;
    for (;;) {
        errno = 0;
        struct dirent *entry = readdir(stream);
        if (entry == nullptr) {
            if (errno != 0)
                fail(tokens::io_failed);
            break;
        }
        if (!staging_form(entry->d_name))
            continue;
        swept result = sweep_one(dirfd(stream), entry->d_name);
        if (result == swept::left)
            left++;
        if (result != swept::removed)
            continue;
        if (std::fputs("REMOVED ", stdout) == EOF || !print_hex(stdout, entry->d_name) ||
            std::putchar('\n') == EOF)
            fail(tokens::io_failed);
    }
    closedir(stream);
    // The exit would flush without telling anyone whether the lines arrived.
    if (std::printf("LEFT %llu\n", left) < 0 || std::puts("OK") == EOF ||
        std::fflush(stdout) != 0 || std::ferror(stdout))
        fail(tokens::io_failed);
}
