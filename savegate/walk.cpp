// The trusted walk: from "/" to the granted folder, one component at a
// time, never following a link, and only through directories that no
// other user can change.
//
// Each directory is tested on the descriptor it was opened as, before the
// next component is looked at, and the next open is relative to that same
// descriptor: the directory that passed is the one walked through. Only
// root or the effective user may own a directory on the way, since an
// owner can always change its modes and entries; the folder itself must be
// the effective user's.
#include "savegate.h"
#include "platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Kept reachable until process exit when a walk fails part way.
char *walk_copy;

bool only_deny_entries(platform::acl_t list)
{
    platform::acl_entry_t entry;
    for (int id = platform::ACL_FIRST_ENTRY; platform::acl_get_entry(list, id, &entry) == 0;
         id = platform::ACL_NEXT_ENTRY) {
        platform::acl_tag_t tag;
        if (platform::acl_get_tag_type(entry, &tag) != 0 || tag != platform::ACL_EXTENDED_DENY)
            return false;
    }
    return true;
}

void safe_permissions(int fd, bool final_directory)
{
    struct stat record;
    if (platform::fstat(fd, &record) != 0)
        fail(tokens::folder_unavailable);
    uid_t self = geteuid();
    if (record.st_uid != 0 && record.st_uid != self)
        fail(tokens::unsafe_folder_permissions);
    if (final_directory && record.st_uid != self)
        fail(tokens::unsafe_folder_permissions);
    // With the sticky bit others may add entries but never remove or
    // rename ours.
    if ((record.st_mode & S_ISVTX) == 0 && (record.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        fail(tokens::unsafe_folder_permissions);
    // Any entry that grants something gives a further user a way in; only
    // an absent list is known to grant nothing, so an unreadable one fails.
    errno = 0;
    platform::acl_t list = platform::acl_get_fd_np(fd, platform::ACL_TYPE_EXTENDED);
    if (list == nullptr) {
        if (errno == ENOENT)
            return;
        fail(tokens::unsafe_folder_permissions);
    }
    bool safe = only_deny_entries(list);
    platform::acl_free(list);
    if (!safe)
        fail(tokens::unsafe_folder_permissions);
}

bool dot_or_dot_dot(const char *component)
{
    return std::strcmp(component, ".") == 0 || std::strcmp(component, "..") == 0;
}

} // namespace

int walk_trusted(const char *path, walk_open kind)
{
    if (path[0] != '/')
        fail(tokens::invalid_folder);
    int opened = kind == walk_open::path_only ? O_PATH : O_RDONLY;
    int fd = platform::open("/", opened | O_DIRECTORY | O_CLOEXEC);
    walk_copy = strdup(path);
    if (fd < 0 || walk_copy == nullptr)
        fail(tokens::folder_unavailable);
    safe_permissions(fd, false);
    char *save = nullptr;
    for (char *component = strtok_r(walk_copy, "/", &save); component != nullptr;
         component = strtok_r(nullptr, "/", &save)) {
        if (dot_or_dot_dot(component))
            fail(tokens::invalid_folder);
        int next = platform::openat(fd, component, opened | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        if (next < 0)
            fail(tokens::folder_unavailable);
        safe_permissions(next, false);
        fd = next;
    }
    std::free(walk_copy);
    walk_copy = nullptr;
    // Tested again as the folder: it must be the effective user's own.
    safe_permissions(fd, true);
    return fd;
}
