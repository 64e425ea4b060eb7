// Extended attributes: user attributes live in Linux's "user." namespace.
#include "platform.h"

#include <linux/limits.h>
#include <sys/xattr.h>

#include <array>
#include <cerrno>
#include <cstdio>

namespace platform {

int fsetxattr(int fd, const char *name, const void *value, std::size_t size,
              std::uint32_t position, int options)
{
    if (position != 0 || options != 0) {
        errno = EINVAL;
        return -1;
    }
    std::array<char, XATTR_NAME_MAX + 1> full;
    int length = std::snprintf(full.data(), full.size(), "user.%s", name);
    // snprintf returns the length before any cut, so a name over 250 bytes (255 less the five of
    // "user.") fails here instead of setting a different, shortened attribute.
    if (length < 0 || static_cast<std::size_t>(length) >= full.size()) {
        errno = ERANGE;
        return -1;
    }
    // Zero flags create the attribute or replace its value; size alone bounds the value, which
    // needs no terminating NUL.
    return ::fsetxattr(fd, full.data(), value, size, 0);
}

} // namespace platform
