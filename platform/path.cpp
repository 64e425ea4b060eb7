// Opens, status and what status records show, and the descriptor-to-path
// query.
#include "platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {

namespace {

constexpr char deleted_suffix[] = " (deleted)";
constexpr std::size_t deleted_length = sizeof deleted_suffix - 1;

// O_PATH opens the object itself and grants no access to its data; only
// the flags that still mean something with it are kept.
int open_event_only(int dirfd, const char *path, int flags)
{
    int kept = O_PATH | (flags & (O_NOFOLLOW | O_CLOEXEC | O_DIRECTORY));
    int fd = ::openat(dirfd, path, kept);
    if (fd < 0)
        return -1;
    // With O_NOFOLLOW, O_PATH opens a final symbolic link instead of
    // refusing it; the contract is a refusal.
    struct stat st;
    int saved = 0;
    if (::fstat(fd, &st) != 0)
        saved = errno;
    else if (S_ISLNK(st.st_mode))
        saved = ELOOP;
    if (saved == 0)
        return fd;
    ::close(fd);
    errno = saved;
    return -1;
}

bool ends_deleted(const char *path, std::size_t length)
{
    return length >= deleted_length &&
           std::memcmp(path + length - deleted_length, deleted_suffix,
                       deleted_length) == 0;
}

// The path by which the file system now reaches fd's object, never
// truncated, never a path that leads elsewhere.
int get_path(int fd, char *out)
{
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // One byte more than the caller's buffer, to see a path that does not
    // fit instead of silently cutting it.
    std::array<char, MAXPATHLEN + 1> path;
    ssize_t length = ::readlink(link, path.data(), path.size());
    if (length < 0)
        return -1;
    if (static_cast<std::size_t>(length) >= MAXPATHLEN) {
        errno = ENAMETOOLONG;
        return -1;
    }
    path[static_cast<std::size_t>(length)] = '\0';
    // Pipes, sockets and anonymous objects are reported as "type:[n]":
    // no path reaches them.
    if (path[0] != '/') {
        errno = ENOENT;
        return -1;
    }
    // The kernel marks an unlinked name with this suffix, also while the
    // object lives on under another link; a real name may end so too. Only
    // the very object at that path makes the path good, and, unless it is a
    // directory, only with one link as that lookup sees it: whoever may link
    // the object can unlink the opened name and link a twin "... (deleted)"
    // beside it, and the object, still reachable elsewhere, must not pass
    // as the twin.
    if (ends_deleted(path.data(), static_cast<std::size_t>(length))) {
        struct stat by_fd, by_path;
        if (::fstat(fd, &by_fd) != 0)
            return -1;
        if (::fstatat(AT_FDCWD, path.data(), &by_path, AT_SYMLINK_NOFOLLOW) != 0 ||
            by_fd.st_dev != by_path.st_dev || by_fd.st_ino != by_path.st_ino ||
            (!S_ISDIR(by_path.st_mode) && by_path.st_nlink != 1)) {
            errno = ENOENT;
            return -1;
        }
    }
    std::memcpy(out, path.data(), static_cast<std::size_t>(length) + 1);
    return 0;
}

} // namespace

int open(const char *path, int flags, mode_t mode)
{
    return platform::openat(AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, mode_t mode)
{
    if (flags & O_EVTONLY)
        return open_event_only(dirfd, path, flags);
    return ::openat(dirfd, path, flags, mode);
}

int fstat(int fd, struct stat *st)
{
    return ::fstat(fd, st);
}

int fstatat(int dirfd, const char *path, struct stat *st, int flags)
{
    return ::fstatat(dirfd, path, st, flags);
}

int fcntl(int fd, int cmd, void *arg)
{
    if (cmd == F_GETPATH)
        return get_path(fd, static_cast<char *>(arg));
    return ::fcntl(fd, cmd, arg);
}

std::uint64_t device_number(dev_t dev)
{
    static_assert(sizeof(dev_t) == sizeof(std::uint64_t));
    return static_cast<std::uint64_t>(dev);
}

bool same_object(const struct stat &st, std::uint64_t device, std::uint64_t inode)
{
    return device_number(st.st_dev) == device && static_cast<std::uint64_t>(st.st_ino) == inode;
}

bool same_object(const struct stat &a, const struct stat &b)
{
    return same_object(a, device_number(b.st_dev), static_cast<std::uint64_t>(b.st_ino));
}

bool single_regular(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

} // namespace platform
