// Staged publication: "create", "edit" and "replace".
//
// Nothing at the target's name changes before the one atomic rename at the
// end. The content is staged in a fresh private directory beside the
// target, sealed and flushed, announced with "READY", and moved into place
// only after the host's commit byte and a fresh walk from "/" have shown
// that the folder and the parent are still the directories the run began
// with. `staging_name` and `staging_dir` are set in an order that lets cleanup,
// from fail or from the signal handler, remove whatever has been staged.
#include "foldergate.h"
#include "platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t random_size = 16;
constexpr char payload_name[] = "payload";
constexpr char quarantine_name[] = "com.apple.quarantine";
constexpr char quarantine_value[] = "0081;00000000;qel;";
constexpr std::size_t quarantine_size = sizeof quarantine_value - 1;
constexpr char commit_byte = 'C';
// The longest name Linux gives a directory entry.
constexpr std::size_t name_max = 255;

constexpr std::size_t name_length = staging_prefix_length + 2 * random_size;
// One getdents64 of a fresh directory needs no more than this.
constexpr std::size_t entries_size = 1024;
static_assert(name_length < staging_name_size, "the staging name and its NUL fit `staging_name`");

// The name goes into `staging_name` before the directory exists, so that a
// signal at any later instant finds something to remove. The handler must
// never see half a name: the flag is raised only once the name is whole.
void name_staging()
{
    std::array<unsigned char, random_size> bytes;
    platform::arc4random_buf(bytes.data(), bytes.size());
    std::memcpy(staging_name, staging_prefix, staging_prefix_length);
    encode_hex(bytes.data(), bytes.size(), staging_name + staging_prefix_length);
    staging_name[name_length] = '\0';
    std::atomic_signal_fence(std::memory_order_seq_cst);
    staging_named = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Dropped before the run fails over a directory that is not its own, so
// that cleanup never removes another user's directory by that name.
void forget_staging()
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    staging_named = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

bool empty_directory(int fd)
{
    static std::array<char, entries_size> entries;
    ssize_t length = getdents64(fd, entries.data(), entries.size());
    if (length < 0)
        return false;
    for (ssize_t at = 0; at < length;) {
        const auto *entry = reinterpret_cast<const struct dirent64 *>(entries.data() + at);
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            return false;
        at += entry->d_reclen;
    }
    return true;
}

// Between mkdirat and openat the name is open to anyone who may write the
// parent: a directory put there in place of ours would receive `payload`,
// and its owner could swap the file before the rename. Only what mkdirat
// makes passes: a directory of our own, closed to group and others, empty.
void check_staging(int fd, struct stat *record)
{
    if (platform::fstat(fd, record) != 0 || !S_ISDIR(record->st_mode) ||
        record->st_uid != geteuid() || (record->st_mode & 077) != 0 || !empty_directory(fd)) {
        forget_staging();
        fail(tokens::staging_failed);
    }
}

// Drops every entry, inherited ones included, so that only the owner (and
// the permission bits) decide who reaches what is staged.
void clear_acl(int fd)
{
    platform::acl_t empty = platform::acl_init(0);
    if (empty == nullptr)
        fail(tokens::staging_failed);
    int result = platform::acl_set_fd_np(fd, empty, platform::ACL_TYPE_EXTENDED);
    platform::acl_free(empty);
    if (result != 0)
        fail(tokens::staging_failed);
}

// A private directory beside the target, so that the final rename stays
// within one directory's file system and no other user can touch `payload`
// while the host decides.
int make_staging(bool creating)
{
    name_staging();
    if (mkdirat(parent, staging_name, 0700) != 0)
        fail(tokens::staging_failed);
    int fd = platform::openat(parent, staging_name, O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        fail(tokens::staging_failed);
    struct stat record;
    check_staging(fd, &record);
    staging_dir = fd;
    // From here on "create" removes files only in the staging directory,
    // wherever the parent goes, and still moves the payload up into the
    // parent. "edit" and "replace" cannot be held so: their rename removes
    // the file it replaces, in the parent. The staging directory's own
    // removal is a right on the parent, and stays there.
    if (creating && platform::confine_beneath(staging_dir, platform::CONFINE_REMOVE_FILES, parent) < 0)
        fail(tokens::staging_failed);
    // The directory may have inherited entries from the parent's default
    // list, and the umask may have narrowed its mode: both are set anew.
    // The set-group-ID bit inherited from the parent stays, so `payload`
    // takes the folder's group as any new file there does; the mode is
    // changed only when it differs, since a change by a user outside the
    // directory's group clears that bit.
    clear_acl(staging_dir);
    mode_t mode = 0700 | (record.st_mode & S_ISGID);
    if ((record.st_mode & 07777) != mode && fchmod(staging_dir, mode) != 0)
        fail(tokens::staging_failed);
    int payload = platform::openat(staging_dir, payload_name,
                                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (payload < 0)
        fail(tokens::staging_failed);
    if (platform::hold_staging(payload) != 0)
        fail(tokens::staging_failed);
    clear_acl(payload);
    return payload;
}

void write_all(int payload, const char *bytes, std::size_t count)
{
    while (count > 0) {
        ssize_t written = write(payload, bytes, count);
        if (written <= 0)
            fail(tokens::io_failed);
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
}

// Exactly the announced length and not one byte more: the byte after the
// content is the commit byte, and it is read only after "READY".
void take_content(int payload, const char *announced)
{
    unsigned long long remaining = platform::decimal(announced);
    if (remaining > size_cap)
        fail(tokens::file_too_large);
    // One buffer for the whole content, never more.
    static std::array<char, chunk_size> buffer;
    while (remaining > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<unsigned long long>(remaining, buffer.size()));
        ssize_t got = read(STDIN_FILENO, buffer.data(), want);
        if (got <= 0)
            fail(tokens::invalid_content);
        write_all(payload, buffer.data(), static_cast<std::size_t>(got));
        remaining -= static_cast<unsigned long long>(got);
    }
}

void seal(int payload)
{
    if (platform::fsetxattr(payload, quarantine_name, quarantine_value, quarantine_size, 0, 0) != 0)
        fail(tokens::staging_failed);
    if (fsync(payload) != 0)
        fail(tokens::staging_failed);
}

// Anything but the one byte 'C', end of input included, abandons the run.
void wait_for_commit()
{
    std::puts("READY");
    std::fflush(stdout);
    char byte = 0;
    if (read(STDIN_FILENO, &byte, 1) != 1 || byte != commit_byte)
        fail(tokens::access_revoked);
}

// The host decided at its leisure, and the folder or a directory on the
// way may have been moved and replaced meanwhile: walk again from "/" and
// demand the very directories the run started with. `parent` itself stays
// in use; the new walk only proves that its path still leads to it, so it
// opens with O_PATH, which the confinement does not govern: nothing outside
// the folder need be readable.
void find_again(const struct stat *folder_record, const char *folder_path,
                const char *directory_part)
{
    int root = platform::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    int folder = walk_consuming(root, folder_path, walk_open::path_only);
    struct stat found;
    if (platform::fstat(folder, &found) != 0 || !platform::same_object(found, *folder_record))
        fail(tokens::folder_changed);
    int again = directory_part != nullptr
                    ? walk_consuming(folder, directory_part, walk_open::path_only)
                    : folder;
    struct stat held;
    if (platform::fstat(parent, &held) != 0 || platform::fstat(again, &found) != 0 ||
        !platform::same_object(held, found))
        fail(tokens::folder_changed);
    close(again);
}

// Exclusive for "create": a file that appeared at the leaf while the host
// decided is never overwritten. The rename's errno decides the token and
// must be read before cleanup's own calls can change it.
void move_into_place(const char *leaf, bool creating)
{
    unsigned int flags = creating ? platform::RENAME_EXCL : 0;
    // From here on the run ends as it would without a signal, with its
    // line or its token: a status of 128 plus a signal must always mean
    // that nothing was published. A signal still pending at the exit goes
    // with the process; with SIGPIPE held, a lost "OK" is a failed write.
    if (platform::hold_signals() != 0)
        fail(tokens::publish_failed);
    if (platform::renameatx_np(staging_dir, payload_name, parent, leaf, flags) != 0) {
        int error = errno;
        fail(error == EEXIST ? tokens::filename_exists : tokens::publish_failed);
    }
    // Published: what remains is an empty directory, removed as cleanup
    // would. Signals are held from the rename on, so none can end the run
    // now with a status that says nothing was published.
    unlinkat(staging_dir, payload_name, 0);
    unlinkat(parent, staging_name, AT_REMOVEDIR);
    forget_staging();
    // The staged file was flushed, its new name was not: until the parent
    // is, a power loss could bring the old file back or lose the new one.
    // The file stays published whatever the flush says.
    if (fsync(parent) != 0)
        fail(tokens::sync_failed);
}

} // namespace

void publish(publication kind, const struct stat *folder_record, const char *folder_path,
             split_path target, const char *length, const char *revision)
{
    bool creating = kind == publication::create;
    const char *leaf = target.leaf;

    // Not followed: a symbolic link at the leaf, even a dangling one, is
    // something that exists.
    struct stat snapshot;
    bool found = platform::fstatat(parent, leaf, &snapshot, AT_SYMLINK_NOFOLLOW) == 0;
    examined_file existing{};
    if (creating) {
        // A failed look-up of any kind goes on: the exclusive rename is the
        // final guard.
        if (found)
            fail(tokens::filename_exists);
    } else {
        existing = examine_target(kind, leaf, found ? &snapshot : nullptr, revision);
    }

    // A name that could only fail at the rename is refused before anything
    // is staged.
    if (std::strlen(leaf) > name_max)
        fail(tokens::invalid_path);

    int payload = make_staging(creating);
    take_content(payload, length);
    seal(payload);
    if (!creating)
        try_owner(existing, payload);
    wait_for_commit();

    if (!creating)
        lock_target(existing, leaf);
    find_again(folder_record, folder_path, target.directory_part);
    protect_descriptor(parent, leaf);
    if (!creating)
        carry_over(existing, leaf, payload);
    // For "edit" and "replace" this also commits the owner, mode and list
    // just given to the staged file.
    if (fsync(payload) != 0)
        fail(tokens::staging_failed);
    move_into_place(leaf, creating);
    std::puts("OK");
}
