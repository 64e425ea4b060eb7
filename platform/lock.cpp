// The lock that runs publishing over one existing file take in turn.
#include "platform.h"

#include <sys/file.h>

namespace platform {

int lock_file(int fd)
{
    return flock(fd, LOCK_EX);
}

} // namespace platform
