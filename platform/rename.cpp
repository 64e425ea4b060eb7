// The atomic rename, exclusive or replacing.
#include "platform.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>

namespace platform {

int renameatx_np(int fromfd, const char *from, int tofd, const char *to,
                 unsigned int flags)
{
    if (flags != 0 && flags != RENAME_EXCL) {
        errno = EINVAL;
        return -1;
    }
    // A file system that refuses RENAME_NOREPLACE reports EINVAL; falling
    // back to a plain rename could replace a file, so the failure stands.
    return ::renameat2(fromfd, from, tofd, to,
                       flags == RENAME_EXCL ? RENAME_NOREPLACE : 0);
}

} // namespace platform
