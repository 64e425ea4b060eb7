// Which mount a descriptor's object is reached through, and what the
// mount table says of a mount.
#include "platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {

int mount_id(int fd, std::uint64_t *id)
{
    struct statx stx;
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_MNT_ID, &stx) != 0)
        return -1;
    // A kernel older than the field answers without it: no id to compare.
    if ((stx.stx_mask & STATX_MNT_ID) == 0) {
        errno = ENOSYS;
        return -1;
    }
    *id = stx.stx_mnt_id;
    return 0;
}

namespace {

constexpr std::size_t first_room = 16384;

// The whole table, read from its start again (which makes the kernel
// take it anew), NUL-terminated, in a buffer the caller frees; null with
// errno on failure.
char *read_table(int fd)
{
    if (::lseek(fd, 0, SEEK_SET) != 0)
        return nullptr;
    std::size_t room = first_room;
    std::size_t length = 0;
    char *table = static_cast<char *>(std::malloc(room));
    int error = table == nullptr ? ENOMEM : 0;
    while (error == 0) {
        if (room - length < 2) {
            char *grown = static_cast<char *>(std::realloc(table, 2 * room));
            if (grown == nullptr) {
                error = ENOMEM;
                break;
            }
            table = grown;
            room *= 2;
        }
        ssize_t got = ::read(fd, table + length, room - length - 1);
        if (got < 0)
            error = errno;
        else if (got == 0)
            break;
        else
            length += static_cast<std::size_t>(got);
    }
    if (error != 0) {
        std::free(table);
        errno = error;
        return nullptr;
    }
    table[length] = '\0';
    return table;
}

// The field that starts at `at` and ends at the next space, with the
// table's octal escapes (\040 for a space, \134 for a backslash, ...)
// undone, into out (MAXPATHLEN bytes). The end of the field, or null.
const char *path_field(const char *at, char *out, int *error)
{
    std::size_t length = 0;
    while (*at != ' ' && *at != '\n' && *at != '\0') {
        char c = *at++;
        if (c == '\\' && at[0] >= '0' && at[0] <= '3' && at[1] >= '0' && at[1] <= '7' &&
            at[2] >= '0' && at[2] <= '7') {
            c = static_cast<char>((at[0] - '0') * 64 + (at[1] - '0') * 8 + (at[2] - '0'));
            at += 3;
        }
        if (length + 1 >= MAXPATHLEN) {
            *error = ENAMETOOLONG;
            return nullptr;
        }
        out[length++] = c;
    }
    out[length] = '\0';
    return at;
}

// "ID PARENT MAJOR:MINOR ROOT POINT ..." into the records of the id it
// names, if requested. 0, or an errno value.
int parse_line(const char *line, const std::uint64_t *ids, std::size_t count,
               mount_record *records)
{
    char *end = nullptr;
    std::uint64_t id = std::strtoull(line, &end, 10);
    if (end == line || *end != ' ')
        return EINVAL;
    bool requested = false;
    for (std::size_t i = 0; i < count; i++)
        requested = requested || ids[i] == id;
    if (!requested)
        return 0;
    const char *at = std::strchr(end + 1, ' '); // past the parent's id
    if (at == nullptr)
        return EINVAL;
    mount_record record{};
    record.found = true;
    record.major = std::strtoul(at + 1, &end, 10);
    if (*end != ':')
        return EINVAL;
    record.minor = std::strtoul(end + 1, &end, 10);
    if (*end != ' ')
        return EINVAL;
    int error = 0;
    at = path_field(end + 1, record.root, &error);
    if (at == nullptr)
        return error;
    if (*at != ' ')
        return EINVAL;
    at = path_field(at + 1, record.point, &error);
    if (at == nullptr)
        return error;
    for (std::size_t i = 0; i < count; i++)
        if (ids[i] == id)
            records[i] = record;
    return 0;
}

} // namespace

int open_mount_table()
{
    return ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
}

int mount_records(int table_fd, const std::uint64_t *ids, std::size_t count,
                  mount_record *records)
{
    for (std::size_t i = 0; i < count; i++)
        records[i].found = false;
    char *table = read_table(table_fd);
    if (table == nullptr)
        return -1;
    int error = 0;
    for (char *line = table; *line != '\0' && error == 0;) {
        char *newline = std::strchr(line, '\n');
        if (newline != nullptr)
            *newline = '\0';
        error = parse_line(line, ids, count, records);
        line = newline != nullptr ? newline + 1 : line + std::strlen(line);
    }
    std::free(table);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

} // namespace platform
