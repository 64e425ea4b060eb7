// What the argument vector holds beyond the mode: the name rules for a
// file name and a temporary name, and the device and inode numbers by
// which the host names a folder, a staging directory or a saved file.
#include "savegate.h"
#include "platform.h"

#include <cstring>

namespace {

constexpr std::size_t name_limit = 240;

// What both name rules refuse: nothing, too long, a control byte, a
// separator of either platform, DEL. Bytes from 0x80 up pass untested.
bool plain_component(const char *name)
{
    std::size_t length = std::strlen(name);
    if (length == 0 || length > name_limit)
        return false;
    for (const unsigned char *byte = reinterpret_cast<const unsigned char *>(name); *byte != 0;
         byte++)
        if (*byte < 0x20 || *byte == '/' || *byte == '\\' || *byte == 0x7f)
            return false;
    return true;
}

} // namespace

// A file name never begins with a dot, so it can never be "." or "..",
// never be hidden, and never equal a temporary name.
bool valid_filename(const char *name)
{
    return plain_component(name) && name[0] != '.';
}

bool valid_temporary(const char *name)
{
    return plain_component(name) && std::strcmp(name, ".") != 0 &&
           std::strcmp(name, "..") != 0 &&
           std::strncmp(name, temporary_prefix, temporary_prefix_length) == 0;
}

bool matches_argument_numbers(const struct stat &record, const char *device, const char *inode)
{
    return platform::same_object(record, platform::decimal(device), platform::decimal(inode));
}
