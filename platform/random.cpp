// Unpredictable bytes; glibc's arc4random_buf never fails.
#include "platform.h"

#include <stdlib.h>

namespace platform {

void arc4random_buf(void *buf, std::size_t size)
{
    ::arc4random_buf(buf, size);
}

} // namespace platform
