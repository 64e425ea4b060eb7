// What a publication killed by an unhandled signal left: its staging
// directory, removed once no live run holds it.
//
// A publication takes an exclusive lock on its payload right after making
// it and holds it until it exits, so a payload whose lock can be taken at
// once belongs to no live run. Only what a publication itself makes is
// removed: a directory of the runner's own, permission bits 0700, empty or
// holding nothing but a regular payload with one link. Every look and
// every removal is relative to the parent's descriptor or to one opened
// from it, and follows no link.
#include "platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace platform {

namespace {

constexpr char payload[] = "payload";
// Enough for one getdents64 of a few entries; longer directories take
// several.
constexpr std::size_t entries_size = 4096;

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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
    bool ours = platform::fstat(fd, &opened) == 0 && same_file(opened, seen) &&
                single_regular(opened) && flock(fd, LOCK_EX | LOCK_NB) == 0;
    // The name must still lead to the file locked: only that one may go.
    if (ours)
        ours = platform::fstatat(dir, payload, &seen, AT_SYMLINK_NOFOLLOW) == 0 &&
               same_file(seen, opened);
    if (!ours) {
        close(fd);
        return -1;
    }
    return fd;
}

Swept sweep_opened(int parent, const char *name, int dir)
{
    struct stat st;
    if (platform::fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 0777) != 0700)
        return Swept::left;
    int held = contents(dir);
    if (held < 0)
        return Swept::left;
    if (held == 1) {
        int fd = take_payload(dir);
        // A payload that is gone meanwhile went with its run's own
        // cleanup or publication: what remains is an empty directory.
        struct stat gone;
        if (fd < 0 && !(platform::fstatat(dir, payload, &gone, AT_SYMLINK_NOFOLLOW) != 0 &&
                        errno == ENOENT))
            return Swept::left;
        // Removed while the lock is held: a run can no longer take it.
        if (fd >= 0) {
            int removed = unlinkat(dir, payload, 0);
            close(fd);
            if (removed != 0)
                return Swept::left;
        }
    }
    // Succeeds only on an empty directory: a run that made one and has just
    // put its payload there keeps it, and one that has not yet done so
    // fails when it tries.
    if (unlinkat(parent, name, AT_REMOVEDIR) != 0)
        return errno == ENOENT ? Swept::gone : Swept::left;
    return Swept::removed;
}

} // namespace

int hold_staging(int payload)
{
    if (flock(payload, LOCK_EX | LOCK_NB) != 0 && errno != ENOLCK && errno != EOPNOTSUPP)
        return -1;
    struct stat st;
    if (platform::fstat(payload, &st) != 0 || st.st_nlink == 0)
        return -1;
    return 0;
}

Swept remove_staging(int parent, const char *name)
{
    int dir = platform::openat(parent, name, O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return errno == ENOENT ? Swept::gone : Swept::left;
    Swept result = sweep_opened(parent, name, dir);
    close(dir);
    return result;
}

} // namespace platform
