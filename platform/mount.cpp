// Which mount a descriptor's object is reached through.
#include "platform.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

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

} // namespace platform
