// What a publication killed by an unhandled signal left: its staging
// directory, removed once no live run holds it.
//
// A publication takes an exclusive lock on its payload right after making
// it and holds it until it exits, so a payload whose lock can be taken at
// once belongs to no live run. Only what a publication itself makes is
// removed: a directory of the runner's own on the swept directory's mount,
// permission bits 0700, empty or holding nothing but a regular payload
// with one link on that mount, that the program's guard passes. Every look
// and every removal is relative to the parent's descriptor or to one
// opened from it, and follows no link; a directory on another mount (a
// bind mount given a staging name) is never entered.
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

// What a failed call says of the entry: that it went, or that it is not
// (or not only) a dead run's own, so it stays. Any other error (an I/O
// error, no memory, no descriptor left) says nothing of the entry.
Swept judged(int error)
{
    if (error == ENOENT)
        return Swept::gone;
    if (error == ELOOP || error == ENOTDIR || error == EACCES || error == EPERM ||
        error == EWOULDBLOCK || error == ENOLCK || error == EOPNOTSUPP || error == ENOTEMPTY ||
        error == EEXIST || error == EBUSY || error == EXDEV || error == EROFS)
        return Swept::left;
    return Swept::failed;
}

// The same, for a call on what lies inside the entry: its vanishing
// means nothing for the entry itself.
Swept judged_inside(int error)
{
    return error == ENOENT ? Swept::left : judged(error);
}

// Whether fd's object lies on the swept directory's mount.
Swept on_mount(int fd, const SweepScope &scope)
{
    std::uint64_t id = 0;
    if (mount_id(fd, &id) != 0)
        return Swept::failed;
    return id == scope.mount ? Swept::removed : Swept::left;
}

// What the guard says; Swept::removed when it lets fd go.
Swept guarded(int fd, const SweepScope &scope)
{
    if (scope.guard == nullptr)
        return Swept::removed;
    int verdict = scope.guard(fd);
    return verdict == 0 ? Swept::removed : verdict > 0 ? Swept::left : Swept::failed;
}

// What the staging directory holds: 0 nothing, 1 only the payload, 2
// anything else; -1 with errno when it cannot be read. Opened from the
// event-only descriptor, which cannot be read, at the very object it
// holds: "." crosses no mount.
int contents(int handle)
{
    int dir = platform::openat(handle, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return -1;
    static std::array<char, entries_size> entries;
    int found = 0;
    for (;;) {
        ssize_t length = getdents64(dir, entries.data(), entries.size());
        if (length <= 0) {
            int error = errno;
            close(dir);
            errno = error;
            return length < 0 ? -1 : found;
        }
        for (ssize_t at = 0; at < length;) {
            const auto *entry = reinterpret_cast<const struct dirent64 *>(entries.data() + at);
            at += entry->d_reclen;
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            if (std::strcmp(entry->d_name, payload) != 0) {
                close(dir);
                return 2;
            }
            found = 1;
        }
    }
}

// The payload, open and locked in *fd, with Swept::removed; otherwise what
// stops its removal. A live run holds its lock, and a file system that
// refuses locks leaves the directory alone too. Opened for writing, which
// an exclusive lock needs on network file systems; read only where a umask
// took the owner's write bit, which local locks accept.
Swept take_payload(int dir, const SweepScope &scope, int *fd)
{
    struct stat seen;
    if (platform::fstatat(dir, payload, &seen, AT_SYMLINK_NOFOLLOW) != 0)
        return judged_inside(errno);
    if (!single_regular(seen))
        return Swept::left;
    *fd = platform::openat(dir, payload, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (*fd < 0 && errno == EACCES)
        *fd = platform::openat(dir, payload, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (*fd < 0)
        return judged_inside(errno);
    struct stat opened;
    if (platform::fstat(*fd, &opened) != 0)
        return Swept::failed;
    if (!same_object(opened, seen) || !single_regular(opened))
        return Swept::left;
    // A file mounted over the name is not the directory's own.
    if (Swept mounted = on_mount(*fd, scope); mounted != Swept::removed)
        return mounted;
    if (flock(*fd, LOCK_EX | LOCK_NB) != 0)
        return judged_inside(errno);
    // The name must still lead to the file locked: only that one may go.
    if (platform::fstatat(dir, payload, &seen, AT_SYMLINK_NOFOLLOW) != 0)
        return judged_inside(errno);
    if (!same_object(seen, opened))
        return Swept::left;
    return guarded(*fd, scope);
}

bool payload_gone(int dir)
{
    struct stat st;
    return platform::fstatat(dir, payload, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// Every test on the directory open (event-only) at `dir`, and on its
// payload, before the first removal.
Swept sweep_opened(const SweepScope &scope, const char *name, int dir)
{
    if (Swept mounted = on_mount(dir, scope); mounted != Swept::removed)
        return mounted;
    struct stat st;
    if (platform::fstat(dir, &st) != 0)
        return Swept::failed;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 0777) != 0700)
        return Swept::left;
    if (Swept allowed = guarded(dir, scope); allowed != Swept::removed)
        return allowed;
    int held = contents(dir);
    if (held < 0)
        return judged(errno);
    if (held == 2)
        return Swept::left;
    if (held == 1) {
        int fd = -1;
        Swept taken = take_payload(dir, scope, &fd);
        Swept unlinked = taken;
        // Removed while the lock is held: a run can no longer take it.
        if (taken == Swept::removed && unlinkat(dir, payload, 0) != 0 && errno != ENOENT)
            unlinked = judged_inside(errno);
        if (fd >= 0)
            close(fd);
        // A payload that is gone meanwhile went with its run's own
        // cleanup or publication: what remains is an empty directory.
        if (taken != Swept::removed && !payload_gone(dir))
            return taken;
        if (taken == Swept::removed && unlinked != Swept::removed)
            return unlinked;
    }
    // Succeeds only on an empty directory: a run that made one and has just
    // put its payload there keeps it, and one that has not yet done so
    // fails when it tries.
    if (unlinkat(scope.dir, name, AT_REMOVEDIR) != 0)
        return judged(errno);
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

int sweep_scope(int dir, SweepGuard guard, SweepScope *scope)
{
    *scope = {dir, 0, false, guard};
    if (mount_id(dir, &scope->mount) != 0)
        return errno == ENOSYS || errno == EINVAL ? 0 : -1;
    // Removing a staging directory needs the right to change the swept
    // one: without it every payload removed would leave its directory
    // behind, emptied.
    if (faccessat(dir, "", W_OK | X_OK, AT_EACCESS | AT_EMPTY_PATH) != 0)
        return errno == EACCES || errno == EROFS || errno == EPERM ? 0 : -1;
    scope->removable = true;
    return 0;
}

Swept remove_staging(const SweepScope &scope, const char *name)
{
    if (!scope.removable)
        return Swept::left;
    // Event-only: a directory on another mount is looked at, not entered.
    int dir = platform::openat(scope.dir, name, O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return judged(errno);
    Swept result = sweep_opened(scope, name, dir);
    close(dir);
    return result;
}

} // namespace platform
