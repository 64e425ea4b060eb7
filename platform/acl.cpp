// Extended access control lists, mapped onto POSIX.1e lists.
//
// An object's extended list is its access list followed by its default
// list (directories only), and is absent when the access list says no more
// than the permission bits and there is no default list. Every POSIX entry
// grants, so every entry reads as an allow entry.
#include "platform.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// libacl defines ACL_FIRST_ENTRY and friends as macros, so this file spells
// the layer's own constants only above this point.
namespace {
constexpr int layer_first_entry = platform::ACL_FIRST_ENTRY;
constexpr int layer_next_entry = platform::ACL_NEXT_ENTRY;
constexpr platform::acl_type_t layer_extended = platform::ACL_TYPE_EXTENDED;
constexpr platform::acl_tag_t layer_allow = platform::ACL_EXTENDED_ALLOW;
} // namespace

#include <acl/libacl.h>
#include <sys/acl.h>

// Lists and texts are both released by acl_free, so each allocation
// carries a header that tells them apart.
enum class block_kind : unsigned { list = 0x6c697374, text = 0x74657874 };

struct alignas(16) block_header {
    block_kind kind;
};

struct platform::acl_list {
    ::acl_t access;   // null in a new empty list
    ::acl_t defaults; // null when there is no default list
    int part;         // entry stepping: 0 access, 1 defaults, 2 done
    bool begun;       // stepping has started; until then NEXT means FIRST
};

namespace platform {

namespace {

void *allocate(block_kind kind, std::size_t size)
{
    void *memory = std::malloc(sizeof(block_header) + size);
    if (memory == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    static_cast<block_header *>(memory)->kind = kind;
    return static_cast<char *>(memory) + sizeof(block_header);
}

block_header *header_of(void *object)
{
    return reinterpret_cast<block_header *>(static_cast<char *>(object) -
                                            sizeof(block_header));
}

acl_t new_list(::acl_t access, ::acl_t defaults)
{
    void *memory = allocate(block_kind::list, sizeof(acl_list));
    if (memory == nullptr)
        return nullptr;
    return new (memory) acl_list{access, defaults, 0, false};
}

void proc_path(int fd, char (&path)[32])
{
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
}

bool unsupported(int error)
{
    return error == ENOTSUP || error == EOPNOTSUPP;
}

// An O_PATH descriptor gives no access to attributes, so lists are read
// and written through the descriptor's /proc entry where it refuses.
::acl_t read_access(int fd)
{
    ::acl_t access = ::acl_get_fd(fd);
    if (access == nullptr && errno == EBADF) {
        char path[32];
        proc_path(fd, path);
        access = ::acl_get_file(path, ACL_TYPE_ACCESS);
    }
    return access;
}

// A directory without a default list reads back as a list of no entries.
int read_defaults(int fd, ::acl_t *defaults)
{
    char path[32];
    proc_path(fd, path);
    *defaults = ::acl_get_file(path, ACL_TYPE_DEFAULT);
    if (*defaults == nullptr)
        return unsupported(errno) ? 0 : -1;
    if (::acl_entries(*defaults) <= 0) {
        ::acl_free(*defaults);
        *defaults = nullptr;
    }
    return 0;
}

int write_access(int fd, ::acl_t access)
{
    if (::acl_set_fd(fd, access) == 0)
        return 0;
    if (errno != EBADF)
        return -1;
    char path[32];
    proc_path(fd, path);
    return ::acl_set_file(path, ACL_TYPE_ACCESS, access);
}

// Nothing to remove, or no list support at all, is success.
int remove_attribute(int fd, const char *name)
{
    int result = ::fremovexattr(fd, name);
    if (result != 0 && errno == EBADF) {
        char path[32];
        proc_path(fd, path);
        result = ::removexattr(path, name);
    }
    if (result != 0 && (errno == ENODATA || unsupported(errno)))
        return 0;
    return result;
}

int write_defaults(int fd, ::acl_t defaults)
{
    if (defaults == nullptr)
        return remove_attribute(fd, "system.posix_acl_default");
    char path[32];
    proc_path(fd, path);
    return ::acl_set_file(path, ACL_TYPE_DEFAULT, defaults);
}

// Steps through one part; 1 delivered, 0 exhausted, -1 failure (libacl's).
int step(::acl_t part, int id, acl_entry_t *entry)
{
    if (part == nullptr)
        return 0;
    ::acl_entry_t found;
    int result = ::acl_get_entry(part, id, &found);
    if (result == 1)
        *entry = found;
    return result;
}

char *part_text(::acl_t part, const char *prefix)
{
    return ::acl_to_any_text(part, prefix, '\n', TEXT_NUMERIC_IDS);
}

} // namespace

acl_t acl_init(int count)
{
    if (count < 0) {
        errno = EINVAL;
        return nullptr;
    }
    return new_list(nullptr, nullptr);
}

acl_t acl_get_fd_np(int fd, acl_type_t type)
{
    if (type != layer_extended) {
        errno = EINVAL;
        return nullptr;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return nullptr;
    ::acl_t access = read_access(fd);
    if (access == nullptr) {
        if (unsupported(errno))
            errno = ENOENT;
        return nullptr;
    }
    ::acl_t defaults = nullptr;
    if (S_ISDIR(st.st_mode) && read_defaults(fd, &defaults) != 0) {
        int saved = errno;
        ::acl_free(access);
        errno = saved;
        return nullptr;
    }
    if (defaults == nullptr && ::acl_equiv_mode(access, nullptr) == 0) {
        ::acl_free(access);
        errno = ENOENT;
        return nullptr;
    }
    acl_t list = new_list(access, defaults);
    if (list == nullptr) {
        ::acl_free(access);
        if (defaults != nullptr)
            ::acl_free(defaults);
        errno = ENOMEM;
    }
    return list;
}

int acl_set_fd_np(int fd, acl_t acl, acl_type_t type)
{
    if (acl == nullptr || type != layer_extended) {
        errno = EINVAL;
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return -1;
    bool directory = S_ISDIR(st.st_mode);
    if (acl->defaults != nullptr && !directory) {
        errno = EINVAL;
        return -1;
    }
    int result = acl->access == nullptr
                     ? remove_attribute(fd, "system.posix_acl_access")
                     : write_access(fd, acl->access);
    if (result == 0 && directory)
        result = write_defaults(fd, acl->defaults);
    return result;
}

int acl_get_entry(acl_t acl, int entry_id, acl_entry_t *entry)
{
    if (acl == nullptr || entry == nullptr ||
        (entry_id != layer_first_entry && entry_id != layer_next_entry)) {
        errno = EINVAL;
        return -1;
    }
    if (entry_id == layer_first_entry || !acl->begun) {
        acl->part = 0;
        entry_id = layer_first_entry;
    }
    acl->begun = true;
    while (acl->part < 2) {
        ::acl_t part = acl->part == 0 ? acl->access : acl->defaults;
        int result = step(part, entry_id == layer_first_entry ? ACL_FIRST_ENTRY
                                                                : ACL_NEXT_ENTRY,
                          entry);
        if (result == 1)
            return 0;
        if (result < 0)
            return -1;
        acl->part += 1;
        entry_id = layer_first_entry;
    }
    errno = EINVAL;
    return -1;
}

int acl_get_tag_type(acl_entry_t entry, acl_tag_t *tag)
{
    if (entry == nullptr || tag == nullptr) {
        errno = EINVAL;
        return -1;
    }
    *tag = layer_allow;
    return 0;
}

char *acl_to_text(acl_t acl, ssize_t *length)
{
    if (acl == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    char *access = nullptr, *defaults = nullptr;
    if (acl->access != nullptr && (access = part_text(acl->access, nullptr)) == nullptr)
        return nullptr;
    if (acl->defaults != nullptr &&
        (defaults = part_text(acl->defaults, "default:")) == nullptr) {
        ::acl_free(access);
        return nullptr;
    }
    std::size_t first = access ? std::strlen(access) : 0;
    std::size_t second = defaults ? std::strlen(defaults) : 0;
    std::size_t separator = first > 0 && second > 0 ? 1 : 0;
    char *text = static_cast<char *>(allocate(block_kind::text, first + separator + second + 1));
    if (text != nullptr) {
        if (first > 0)
            std::memcpy(text, access, first);
        if (separator)
            text[first] = '\n';
        if (second > 0)
            std::memcpy(text + first + separator, defaults, second);
        text[first + separator + second] = '\0';
        if (length != nullptr)
            *length = static_cast<ssize_t>(first + separator + second);
    }
    if (access != nullptr)
        ::acl_free(access);
    if (defaults != nullptr)
        ::acl_free(defaults);
    return text;
}

int acl_free(void *object)
{
    if (object == nullptr) {
        errno = EINVAL;
        return -1;
    }
    block_header *header = header_of(object);
    if (header->kind == block_kind::list) {
        acl_list *list = static_cast<acl_list *>(object);
        if (list->access != nullptr)
            ::acl_free(list->access);
        if (list->defaults != nullptr)
            ::acl_free(list->defaults);
        list->~acl_list();
    } else if (header->kind != block_kind::text) {
        errno = EINVAL;
        return -1;
    }
    std::free(header);
    return 0;
}

} // namespace platform
