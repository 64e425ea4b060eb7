// The sweep mode: removes from the granted folder the staging directories
// that writes killed by an unhandled signal left behind, without the
// numbers of their STAGING lines.
//
// Every name with the temporary-name prefix is looked at; which go and
// which are left (and counted) platform::remove_staging decides, by the
// write's payload lock and the folder's mount. Every look and every
// removal is relative to the walked folder's descriptor or to one opened
// from it, and follows no link. An entry that a failed call stopped is
// counted apart.
#include "savegate.h"
#include "platform.h"

#include <dirent.h>
#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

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
    platform::SweepScope scope;
    if (platform::sweep_scope(root_fd, nullptr, &scope) != 0)
        fail(tokens::folder_unavailable);
    unsigned long long failed = 0;
    unsigned long long left = 0;
    for (;;) {
        errno = 0;
        struct dirent *entry = readdir(stream);
        if (entry == nullptr) {
            if (errno != 0)
                fail(tokens::folder_unavailable);
            break;
        }
        if (std::strncmp(entry->d_name, temporary_prefix, temporary_prefix_length) != 0)
            continue;
        platform::Swept result = platform::remove_staging(scope, entry->d_name);
        if (result == platform::Swept::failed)
            failed++;
        else if (result == platform::Swept::left)
            left++;
        else if (result == platform::Swept::removed)
            print_removed(entry->d_name);
    }
    closedir(stream);
    std::printf("FAILED %llu\n", failed);
    std::printf("LEFT %llu\n", left);
}
