// The sweep mode: removes from the granted folder the staging directories
// that writes killed by an unhandled signal left behind, without the
// numbers of their STAGING lines.
//
// A write takes an exclusive lock on its payload right after making it and
// holds it until it exits, so a payload whose lock can be taken at once
// belongs to no live run. Only what a write itself makes is removed: a
// directory with the temporary-name prefix, the effective user's own,
// permission bits 0700, empty or holding nothing but a regular payload
// with one link. Everything else with that prefix is left as it is and
// counted. Every look and every removal is relative to the walked folder's
// descriptor or to one opened from it, and follows no link.
#include "savegate.h"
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

constexpr char staging_prefix[] = ".qel-delivery-";
constexpr std::size_t staging_prefix_length = sizeof staging_prefix - 1;
// Enough for one getdents64 of a few entries; longer directories take
// several.
constexpr std::size_t entries_size = 4096;

enum class swept { removed, left, gone };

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
            if (std::strcmp(entry->d_name, payload_name) != 0)
                return -1;
            found = 1;
        }
    }
}

bool single_regular(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The payload, open and locked, or -1. A live run holds its lock, and a
// file system that refuses locks leaves the directory alone too. Opened
// for writing, which an exclusive lock needs on network file systems; read
// only where its mode allows no more, which local locks accept.
int take_payload(int dir)
{
    struct stat seen;
    if (platform::fstatat(dir, payload_name, &seen, AT_SYMLINK_NOFOLLOW) != 0 ||
        !single_regular(seen))
        return -1;
    int fd = platform::openat(dir, payload_name,
                              O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES)
        fd = platform::openat(dir, payload_name,
                              O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat opened;
    bool ours = platform::fstat(fd, &opened) == 0 && same_file(opened, seen) &&
                single_regular(opened) && flock(fd, LOCK_EX | LOCK_NB) == 0;
    // The name must still lead to the file locked: only that one may go.
    if (ours)
        ours = platform::fstatat(dir, payload_name, &seen, AT_SYMLINK_NOFOLLOW) == 0 &&
               same_file(seen, opened);
    if (!ours) {
        close(fd);
        return -1;
    }
    return fd;
}

swept sweep_opened(const char *name, int dir)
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
        if (fd < 0 && !(platform::fstatat(dir, payload_name, &gone, AT_SYMLINK_NOFOLLOW) != 0 &&
                        errno == ENOENT))
            return swept::left;
        // Removed while the lock is held: a run can no longer take it.
        if (fd >= 0) {
            int removed = unlinkat(dir, payload_name, 0);
            close(fd);
            if (removed != 0)
                return swept::left;
        }
    }
    // Succeeds only on an empty directory: a run that made one and has just
    // put its payload there keeps it, and one that has not yet done so
    // fails when it tries.
    if (unlinkat(root_fd, name, AT_REMOVEDIR) != 0)
        return errno == ENOENT ? swept::gone : swept::left;
    return swept::removed;
}

// One directory with the prefix. One that vanished meanwhile was removed
// by its own run or another sweep, and is not counted.
swept sweep_one(const char *name)
{
    int dir = platform::openat(root_fd, name, O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return errno == ENOENT ? swept::gone : swept::left;
    swept result = sweep_opened(name, dir);
    close(dir);
    return result;
}

// The name byte for byte in lowercase hexadecimal, as foldergate lists
// names: any byte a name may hold arrives intact. A directory entry's name
// is at most 255 bytes on Linux.
void print_removed(const char *name)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::array<char, 2 * sizeof(dirent::d_name) + 1> text;
    std::size_t length = 0;
    for (const unsigned char *byte = reinterpret_cast<const unsigned char *>(name);
         *byte != 0 && length + 2 < text.size(); byte++) {
        text[length++] = hex[*byte >> 4];
        text[length++] = hex[*byte & 0xf];
    }
    text[length] = '\0';
    std::printf("REMOVED %s\n", text.data());
}

} // namespace

void sweep_folder()
{
    // A descriptor of its own for the stream: root_fd stays the folder
    // that the removals are relative to.
    int fd = platform::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *stream = fd < 0 ? nullptr : fdopendir(fd);
    if (stream == nullptr)
        fail(tokens::folder_unavailable);
    unsigned long long left = 0;
    for (;;) {
        errno = 0;
        struct dirent *entry = readdir(stream);
        if (entry == nullptr) {
            if (errno != 0)
                fail(tokens::folder_unavailable);
            break;
        }
        if (std::strncmp(entry->d_name, staging_prefix, staging_prefix_length) != 0)
            continue;
        swept result = sweep_one(entry->d_name);
        if (result == swept::left)
            left++;
        else if (result == swept::removed)
            print_removed(entry->d_name);
    }
    closedir(stream);
    std::printf("LEFT %llu\n", left);
}
