// The folder walk, the relative-path rules and the protected-path guard.
//
// The operating system never resolves more than one component for us:
// each directory is opened from the descriptor of the one before with
// O_NOFOLLOW, so no symbolic link anywhere on a path is ever followed.
#include "foldergate.h"
#include "platform.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

int protected_count = 0;
char **protected_paths = nullptr;

namespace {

// Kept reachable until process exit: the checked relative path, and the
// working copy of a walk that failed part way.
char *relative_copy;
char *walk_copy;

struct identity {
    dev_t dev;
    ino_t ino;
    std::uint64_t mount; // the mount it was reached through
    const char *path;    // a protected object's canonical path; null for the walks'
};

// What the protected paths name, by device and inode, found once at
// start-up: a second name of the same object (a bind mount, another
// spelling on a case-insensitive volume) is refused like the first. A
// protected path with nothing there when the run starts is held by its
// spelling alone.
identity *resolved;
int resolved_count;
// The mount "/" was reached through: in a chroot the mount table does not
// show it, and its tree holds all that a run can name.
std::uint64_t root_mount;
// The mount table, opened while the run may still open it.
int mount_table = -1;

// Every directory the walks open while protected paths are in force:
// what the guard tests was reached through all of them, and none may be a
// protected object. Their number is bounded by the paths' lengths.
bool recording;
identity *passed;
std::size_t passed_count;
std::size_t passed_room;

bool dot_or_dot_dot(const char *component)
{
    return std::strcmp(component, ".") == 0 || std::strcmp(component, "..") == 0;
}

// A staging directory belongs to the run that made it: a path through one
// would read what a live run staged, or write into it what that run then
// publishes as its own. Anyone who can list the folder sees the names.
bool is_staging_name(const char *component)
{
    return std::strncmp(component, staging_prefix, staging_prefix_length) == 0;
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

// Where the kernel cannot say which mount a directory is on, the guard
// cannot see a walk enter a tree below a protected directory.
std::uint64_t mount_of(int fd)
{
    std::uint64_t mount = 0;
    if (platform::mount_id(fd, &mount) != 0)
        fail(tokens::io_failed);
    return mount;
}

void record(int fd)
{
    struct stat st;
    if (platform::fstat(fd, &st) != 0)
        fail(tokens::io_failed);
    std::uint64_t mount = mount_of(fd);
    if (passed_count == passed_room) {
        std::size_t room = passed_room == 0 ? 16 : 2 * passed_room;
        auto grown = static_cast<identity *>(std::realloc(passed, room * sizeof *passed));
        if (grown == nullptr)
            fail(tokens::io_failed);
        passed = grown;
        passed_room = room;
    }
    passed[passed_count++] = {st.st_dev, st.st_ino, mount, nullptr};
}

bool is_protected_object(dev_t dev, ino_t ino)
{
    for (int i = 0; i < resolved_count; i++)
        if (resolved[i].dev == dev && resolved[i].ino == ino)
            return true;
    return false;
}

// A directory that the resolution walks hold open, under its name in the
// path that opened it: the next protected path, walked from "/" as well,
// goes on below the leading components it shares with the last one
// instead of opening them again. Depth 0 is "/" itself. Bounded, so that
// a long path cannot exhaust the descriptors.
struct held_directory {
    const char *name;
    int fd;
};
constexpr std::size_t held_limit = 64;
held_directory held[held_limit];
std::size_t held_count;
// The paths' writable copies, reachable until resolution ends.
char **resolution_copies;

// The same kind of walk as the folder's: one component at a time, never
// following a link, so that a symbolic link as last component is itself
// the object named. O_PATH needs only search permission, opens no device,
// and is not governed by the confinement. `copy` is the path's own
// writable copy; it outlives the walk, since held names point into it.
void resolve(char *copy, const char *path)
{
    char *save = nullptr;
    char *component = strtok_r(copy, "/", &save);
    char *following = component != nullptr ? strtok_r(nullptr, "/", &save) : nullptr;
    std::size_t depth = 0;
    while (component != nullptr && following != nullptr && depth + 1 < held_count &&
           std::strcmp(held[depth + 1].name, component) == 0) {
        depth++;
        component = following;
        following = strtok_r(nullptr, "/", &save);
    }
    while (held_count > depth + 1)
        close(held[--held_count].fd);
    int current = held[depth].fd;
    bool owned = false; // current is not held: closed once the walk moves on
    while (component != nullptr) {
        int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (following != nullptr ? O_DIRECTORY : 0);
        int next = platform::openat(current, component, flags);
        int error = errno;
        if (owned)
            close(current);
        if (next < 0) {
            // Nothing there to reach: the spelling alone holds it.
            if (error == ENOENT)
                return;
            // A link or a file on the way: no path the kernel reports can
            // ever contain this one, so it would protect nothing. Anything
            // else leaves the protection unknown, and the run cannot go on.
            fail(error == ENOTDIR ? tokens::invalid_request : tokens::io_failed);
        }
        if (following == nullptr) {
            current = next;
            owned = true;
            break;
        }
        if (!owned && held_count < held_limit)
            held[held_count++] = {component, next};
        else
            owned = true;
        current = next;
        component = following;
        following = strtok_r(nullptr, "/", &save);
    }
    struct stat st;
    if (platform::fstat(current, &st) != 0)
        fail(tokens::io_failed);
    // The programs never follow a link, so a protected link names only
    // the link, and what it points to would stay open: a protection that
    // protects nothing is refused like the others that can never match.
    if (S_ISLNK(st.st_mode))
        fail(tokens::invalid_request);
    std::uint64_t mount = mount_of(current);
    if (owned)
        close(current);
    resolved[resolved_count++] = {st.st_dev, st.st_ino, mount, path};
}

// Whether the tree at `tree` (a path from its file system's root) is
// `top` or lies below it; ASCII case ignored, as the spelling guard does.
bool at_or_below(const char *tree, const char *top)
{
    std::size_t length = std::strlen(top);
    if (length == 1 && top[0] == '/')
        return true;
    return strncasecmp(tree, top, length) == 0 && (tree[length] == '/' || tree[length] == '\0');
}

// Where a protected object lies in its file system: the tree its mount
// shows, and below it the rest of its path past the mount point. False
// when the mount point does not begin the path (the table changed since
// the object was found).
bool place_in_file_system(const char *path, const platform::mount_record &mount, char *tree)
{
    const char *rest = path;
    std::size_t point = std::strlen(mount.point);
    if (!(point == 1 && mount.point[0] == '/')) {
        if (strncasecmp(path, mount.point, point) != 0 || (path[point] != '/' && path[point] != '\0'))
            return false;
        rest = path + point;
    }
    std::size_t root = std::strlen(mount.root);
    if (root == 1 && mount.root[0] == '/')
        root = 0;
    std::size_t rest_length = std::strlen(rest);
    if (root + rest_length + 2 > platform::MAXPATHLEN)
        return false;
    std::memcpy(tree, mount.root, root);
    std::memcpy(tree + root, rest, rest_length + 1);
    if (tree[0] == '\0')
        std::strcpy(tree, "/");
    return true;
}

std::size_t add_mount(std::uint64_t *ids, std::size_t count, std::uint64_t mount)
{
    for (std::size_t i = 0; i < count; i++)
        if (ids[i] == mount)
            return count;
    ids[count] = mount;
    return count + 1;
}

// What the table said of each mount the guard has asked about: a mount's
// file system and the tree it shows never change, so the table is read
// again only for a mount not yet known. The walks again at commit forget
// them, since a mount's id passes to a new mount once the old one is gone,
// and the host's wait leaves time for that.
std::uint64_t *known_ids;
platform::mount_record *known_records;
std::size_t known_count;

const platform::mount_record *known(std::uint64_t mount)
{
    for (std::size_t i = 0; i < known_count; i++)
        if (known_ids[i] == mount)
            return &known_records[i];
    return nullptr;
}

// The table's records of every mount in ids, read once for those not yet
// known.
void learn_mounts(const std::uint64_t *ids, std::size_t count)
{
    std::size_t missing = 0;
    for (std::size_t i = 0; i < count; i++)
        if (known(ids[i]) == nullptr)
            missing++;
    if (missing == 0)
        return;
    auto grown_ids = static_cast<std::uint64_t *>(
        std::realloc(known_ids, (known_count + missing) * sizeof *known_ids));
    if (grown_ids == nullptr)
        fail(tokens::io_failed);
    known_ids = grown_ids;
    auto grown_records = static_cast<platform::mount_record *>(
        std::realloc(known_records, (known_count + missing) * sizeof *known_records));
    if (grown_records == nullptr)
        fail(tokens::io_failed);
    known_records = grown_records;
    std::size_t added = known_count;
    for (std::size_t i = 0; i < count; i++)
        if (known(ids[i]) == nullptr)
            known_ids[known_count++] = ids[i];
    if (platform::mount_records(mount_table, known_ids + added, known_count - added,
                                known_records + added) != 0)
        fail(tokens::io_failed);
}

// One protected object against every mount the walks entered: refused
// when a mount of its file system shows a tree at or below it.
void protect_object_from_mounts(const identity &object, const std::uint64_t *ids,
                                std::size_t walked)
{
    const platform::mount_record &own = *known(object.mount);
    std::array<char, platform::MAXPATHLEN> tree;
    bool placed = own.found && place_in_file_system(object.path, own, tree.data());
    // Unplaced is only right for the mount of "/" in a chroot, which the
    // table does not show.
    if (!placed && (own.found || object.mount != root_mount))
        fail(tokens::io_failed);
    for (std::size_t w = 0; w < walked; w++) {
        const platform::mount_record &seen = *known(ids[w]);
        if (!seen.found) {
            if (ids[w] == root_mount)
                continue;
            fail(tokens::io_failed);
        }
        // Its file system's number as the table gives it is unknown: its
        // device number is the closest the kernel says.
        if (!placed) {
            if (seen.major == major(object.dev) && seen.minor == minor(object.dev))
                fail(tokens::io_failed);
            continue;
        }
        if (seen.major == own.major && seen.minor == own.minor && at_or_below(seen.root, tree.data()))
            fail(tokens::protected_path);
    }
}

// A walk that enters another mount can reach what lies below a protected
// directory without passing through the directory itself (a bind mount of
// one of its subdirectories): no identity above shows it, the mount table
// does. It is read only when the walks and the protected objects are on
// more than one mount, so a run on one mount pays a statx a directory and
// nothing more.
void protect_from_mounts(std::uint64_t object_mount)
{
    std::size_t room = passed_count + 1 + static_cast<std::size_t>(resolved_count);
    auto ids = static_cast<std::uint64_t *>(std::calloc(room, sizeof(std::uint64_t)));
    if (ids == nullptr)
        fail(tokens::io_failed);
    std::size_t walked = add_mount(ids, 0, object_mount);
    for (std::size_t i = 0; i < passed_count; i++)
        walked = add_mount(ids, walked, passed[i].mount);
    std::size_t count = walked;
    for (int i = 0; i < resolved_count; i++)
        count = add_mount(ids, count, resolved[i].mount);
    if (count > 1) {
        learn_mounts(ids, count);
        for (int i = 0; i < resolved_count; i++)
            protect_object_from_mounts(resolved[i], ids, walked);
    }
    std::free(ids);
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

void record_walks()
{
    recording = true;
}

void resolve_protected_paths()
{
    if (protected_count == 0)
        return;
    resolved = static_cast<identity *>(
        std::calloc(static_cast<std::size_t>(protected_count) + 1, sizeof *resolved));
    resolution_copies = static_cast<char **>(
        std::calloc(static_cast<std::size_t>(protected_count) + 1, sizeof(char *)));
    if (resolved == nullptr || resolution_copies == nullptr)
        fail(tokens::io_failed);
    int root = platform::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0)
        fail(tokens::io_failed);
    root_mount = mount_of(root);
    mount_table = platform::open_mount_table();
    if (mount_table < 0)
        fail(tokens::io_failed);
    held[held_count++] = {"", root};
    for (int i = 0; i < protected_count; i++) {
        resolution_copies[i] = strdup(protected_paths[i]);
        if (resolution_copies[i] == nullptr)
            fail(tokens::io_failed);
        resolve(resolution_copies[i], protected_paths[i]);
    }
    while (held_count > 0)
        close(held[--held_count].fd);
    for (int i = 0; i < protected_count; i++)
        std::free(resolution_copies[i]);
    std::free(resolution_copies);
    resolution_copies = nullptr;
}

int walk_consuming(int fd, const char *path, walk_open kind)
{
    walk_copy = strdup(path);
    if (walk_copy == nullptr)
        fail(tokens::io_failed);
    if (kind == walk_open::path_only)
        known_count = 0;
    // A failed open of "/" is left to the first component or to the
    // identity check, as without protected paths.
    if (recording && fd >= 0)
        record(fd);
    int flags = (kind == walk_open::path_only ? O_PATH : O_RDONLY) | O_NOFOLLOW | O_DIRECTORY |
                O_CLOEXEC;
    char *save = nullptr;
    for (char *component = strtok_r(walk_copy, "/", &save); component != nullptr;
         component = strtok_r(nullptr, "/", &save)) {
        if (dot_or_dot_dot(component))
            fail(tokens::invalid_path);
        int next = platform::openat(fd, component, flags);
        close(fd);
        if (next < 0)
            fail(tokens::folder_unavailable);
        fd = next;
        if (recording)
            record(fd);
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

namespace {

// Whether the candidate path lies at or below a protected path by its
// spelling: component-wise from the start, ASCII case ignored, equal or
// continued by a further component.
bool spelled_protected(const char *candidate)
{
    for (int i = 0; i < protected_count; i++) {
        const char *path = protected_paths[i];
        std::size_t length = std::strlen(path);
        if (length == 1 && path[0] == '/')
            return true;
        if (strncasecmp(candidate, path, length) == 0 &&
            (candidate[length] == '/' || candidate[length] == '\0'))
            return true;
    }
    return false;
}

} // namespace

int sweep_guard(int fd)
{
    if (protected_count == 0)
        return 0;
    std::array<char, platform::MAXPATHLEN> candidate;
    if (platform::fcntl(fd, platform::F_GETPATH, candidate.data()) != 0)
        return -1;
    if (spelled_protected(candidate.data()))
        return 1;
    if (resolved_count == 0)
        return 0;
    struct stat st;
    if (platform::fstat(fd, &st) != 0)
        return -1;
    return is_protected_object(st.st_dev, st.st_ino) ? 1 : 0;
}

void protect_descriptor(int fd, const char *leaf)
{
    std::array<char, platform::MAXPATHLEN> candidate;
    descriptor_path(fd, leaf, candidate.data());
    if (spelled_protected(candidate.data()))
        fail(tokens::protected_path);
    if (resolved_count == 0)
        return;
    // By identity: the object itself, or any directory the walks passed
    // through to reach it, is one that a protected path names.
    struct stat st;
    if (platform::fstat(fd, &st) != 0)
        fail(tokens::io_failed);
    if (is_protected_object(st.st_dev, st.st_ino))
        fail(tokens::protected_path);
    for (std::size_t i = 0; i < passed_count; i++)
        if (is_protected_object(passed[i].dev, passed[i].ino))
            fail(tokens::protected_path);
    protect_from_mounts(mount_of(fd));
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
        if (dot_or_dot_dot(component) || is_staging_name(component)) {
            std::free(components);
            fail(tokens::invalid_path);
        }
    }
    std::free(components);
    return relative_copy;
}

split_path walk_to_parent(int folder, char *relative)
{
    split_path split{nullptr, relative};
    char *slash = std::strrchr(relative, '/');
    if (slash != nullptr) {
        *slash = '\0';
        split.directory_part = relative;
        split.leaf = slash + 1;
        parent = walk_consuming(folder, relative);
    } else {
        parent = folder;
    }
    if (split.leaf[0] == '\0')
        fail(tokens::invalid_path);
    return split;
}
