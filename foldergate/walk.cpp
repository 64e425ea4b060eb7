// The folder walk, the relative-path rules and the protected-path guard.
//
// The operating system never resolves more than one component for us:
// each directory is opened from the descriptor of the one before with
// O_NOFOLLOW, so no symbolic link anywhere on a path is ever followed.
#include "foldergate.h"
#include "platform.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>

namespace {

// Kept reachable until process exit: the checked relative path, and the
// working copy of a walk that failed part way.
char *relative_copy;
char *walk_copy;

bool dot_or_dot_dot(const char *component)
{
    return std::strcmp(component, ".") == 0 || std::strcmp(component, "..") == 0;
}

// Repeated and trailing slashes name the same directory, so they must not
// weaken the guard: the copy has each run of '/' as one and none at the
// end, and a path of slashes alone is the root. One that can never match
// what the kernel reports (empty, relative, "." or "..") would protect
// nothing, silently: it is refused.
char *canonical_protected(const char *path)
{
    if (path[0] != '/')
        fail(tokens::invalid_request);
    char *copy = static_cast<char *>(std::malloc(std::strlen(path) + 1));
    if (copy == nullptr)
        fail(tokens::io_failed);
    std::size_t length = 0;
    for (const char *at = path; *at != '\0';) {
        if (*at == '/') {
            while (*at == '/')
                at++;
            copy[length++] = '/';
            continue;
        }
        std::size_t size = std::strcspn(at, "/");
        if ((size == 1 && at[0] == '.') || (size == 2 && at[0] == '.' && at[1] == '.'))
            fail(tokens::invalid_request);
        std::memcpy(copy + length, at, size);
        length += size;
        at += size;
    }
    if (length > 1 && copy[length - 1] == '/')
        length--;
    copy[length] = '\0';
    return copy;
}

} // namespace

void check_protected_paths()
{
    auto copies = static_cast<char **>(std::calloc(static_cast<std::size_t>(protected_count) + 1,
                                                   sizeof(char *)));
    if (copies == nullptr)
        fail(tokens::io_failed);
    for (int i = 0; i < protected_count; i++)
        copies[i] = canonical_protected(protected_paths[i]);
    protected_paths = copies;
}

int directory(int fd, const char *path)
{
    walk_copy = strdup(path);
    if (walk_copy == nullptr)
        fail(tokens::io_failed);
    char *save = nullptr;
    for (char *component = strtok_r(walk_copy, "/", &save); component != nullptr;
         component = strtok_r(nullptr, "/", &save)) {
        if (dot_or_dot_dot(component))
            fail(tokens::invalid_path);
        int next = platform::openat(fd, component, O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        if (next < 0)
            fail(tokens::folder_unavailable);
        fd = next;
    }
    std::free(walk_copy);
    walk_copy = nullptr;
    return fd;
}

void descriptor_path(int fd, const char *leaf, char *path)
{
    if (platform::fcntl(fd, platform::F_GETPATH, path) != 0)
        fail(tokens::io_failed);
    if (leaf != nullptr && leaf[0] != '\0') {
        std::size_t length = std::strlen(path);
        std::size_t leaf_length = std::strlen(leaf);
        // Room for a separator and the terminating NUL, also for "/".
        if (length + leaf_length >= platform::MAXPATHLEN - 1)
            fail(tokens::invalid_path);
        if (length > 1)
            path[length++] = '/';
        std::memcpy(path + length, leaf, leaf_length + 1);
    }
}

void protect_descriptor(int fd, const char *leaf)
{
    std::array<char, platform::MAXPATHLEN> candidate;
    descriptor_path(fd, leaf, candidate.data());
    for (int i = 0; i < protected_count; i++) {
        const char *path = protected_paths[i];
        std::size_t length = std::strlen(path);
        if (length == 1 && path[0] == '/')
            fail(tokens::protected_path);
        // Component-wise from the start, ASCII case ignored: equal, or
        // continued by a further component.
        if (strncasecmp(candidate.data(), path, length) == 0 &&
            (candidate[length] == '/' || candidate[length] == '\0'))
            fail(tokens::protected_path);
    }
}

char *validate_relative(const char *relative)
{
    relative_copy = strdup(relative);
    if (relative_copy == nullptr)
        fail(tokens::invalid_path);
    if (relative_copy[0] == '/' || std::strstr(relative_copy, "//") != nullptr)
        fail(tokens::invalid_path);
    char *components = strdup(relative_copy);
    if (components == nullptr)
        fail(tokens::invalid_path);
    char *save = nullptr;
    for (char *component = strtok_r(components, "/", &save); component != nullptr;
         component = strtok_r(nullptr, "/", &save)) {
        if (dot_or_dot_dot(component)) {
            std::free(components);
            fail(tokens::invalid_path);
        }
    }
    std::free(components);
    return relative_copy;
}

split_path split_relative(int folder, char *relative)
{
    split_path split{nullptr, relative};
    char *slash = std::strrchr(relative, '/');
    if (slash != nullptr) {
        *slash = '\0';
        split.directory_part = relative;
        split.leaf = slash + 1;
        parent = directory(folder, relative);
    } else {
        parent = folder;
    }
    if (split.leaf[0] == '\0')
        fail(tokens::invalid_path);
    protect_descriptor(parent, split.leaf);
    return split;
}
