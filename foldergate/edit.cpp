// "edit" and "replace": the existing file, examined before anything is
// staged and again after the commit byte, and its protection carried over
// to the staged file.
//
// The file is pinned by device and inode from the first no-follow look on:
// the watch descriptor, for "edit" the revision descriptor, and the lock
// descriptor taken at commit must name that same object, and at commit the
// leaf must still be it, unchanged in owner, group, mode and list (and,
// for "edit", content). Nothing is ever written through any of them, so a
// refusal leaves the file as it was. All stay open to process exit.
#include "foldergate.h"
#include "platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace {

constexpr mode_t mode_bits = 0xFFFF;
constexpr mode_t permission_bits = 07777;

// Lists and texts read for a comparison live here so that a failure
// between making and freeing one leaves it reachable.
platform::acl_t acl_read;
std::array<char *, 2> acl_texts;

// An absent list is an empty one.
platform::acl_t read_acl(int fd)
{
    errno = 0;
    platform::acl_t list = platform::acl_get_fd_np(fd, platform::ACL_TYPE_EXTENDED);
    if (list == nullptr && errno == ENOENT)
        list = platform::acl_init(0);
    if (list == nullptr)
        fail(tokens::permissions_preservation_failed);
    return list;
}

void free_acl(platform::acl_t *list)
{
    platform::acl_free(*list);
    *list = nullptr;
}

// Equal lists give identical texts; both are made before either is
// judged.
int acl_equal(platform::acl_t a, platform::acl_t b)
{
    ssize_t length_a = 0, length_b = 0;
    acl_texts[0] = platform::acl_to_text(a, &length_a);
    acl_texts[1] = platform::acl_to_text(b, &length_b);
    if (acl_texts[0] == nullptr || acl_texts[1] == nullptr)
        fail(tokens::permissions_preservation_failed);
    int equal = length_a == length_b &&
                std::memcmp(acl_texts[0], acl_texts[1], static_cast<std::size_t>(length_a)) == 0;
    for (char *&text : acl_texts) {
        platform::acl_free(text);
        text = nullptr;
    }
    return equal;
}

// The event-only open needs no access to the data, so "replace" works on
// a file that may be written but not read; where it is refused, a
// write-only open (never written through, never truncating) stands in.
int open_watch(const struct stat &snapshot, const char *leaf)
{
    int watch = platform::openat(parent, leaf, platform::O_EVTONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (watch < 0 && errno == EACCES)
        watch = platform::openat(parent, leaf, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (watch < 0)
        fail(tokens::revision_conflict);
    struct stat st;
    if (platform::fstat(watch, &st) != 0 || !platform::same_object(st, snapshot))
        fail(tokens::revision_conflict);
    return watch;
}

void check_revision(const examined_file &file)
{
    std::array<char, revision_text_size> revision;
    compute_revision(file.revision_fd, revision.data());
    if (std::strcmp(revision.data(), file.revision) != 0)
        fail(tokens::revision_conflict);
}

// "edit" goes ahead only over the content the host has seen.
void open_revision(examined_file &file, const char *leaf)
{
    file.revision_fd = platform::openat(parent, leaf, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (file.revision_fd < 0)
        fail(tokens::unsafe_file);
    struct stat st;
    if (platform::fstat(file.revision_fd, &st) != 0 || !platform::single_regular(st))
        fail(tokens::unsafe_file);
    if (static_cast<unsigned long long>(st.st_size) > size_cap)
        fail(tokens::file_too_large);
    if (!platform::same_object(st, file.snapshot))
        fail(tokens::revision_conflict);
    check_revision(file);
}

// The file's mode, its attributes, a read-only mount or a running program
// may refuse writing; a local lock needs only a read descriptor (a network
// one needs writing, hence the first try), and a lease another process
// holds for reading refuses only writers.
bool writing_refused(int error)
{
    return error == EACCES || error == EPERM || error == EROFS || error == ETXTBSY ||
           error == EWOULDBLOCK;
}

// Never truncating, never waiting at the open (a lease), never taking a
// terminal: nothing is read or written through it.
int open_for_lock(const char *leaf)
{
    constexpr int flags = O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    int fd = platform::openat(parent, leaf, O_WRONLY | flags);
    if (fd < 0 && writing_refused(errno))
        fd = platform::openat(parent, leaf, O_RDONLY | flags);
    return fd;
}

// At commit: still the very file, unchanged in everything that is carried
// over, or the host's decision was about another file.
void reverify(const examined_file &file, const char *leaf)
{
    const struct stat &snapshot = file.snapshot;
    struct stat st;
    if (platform::fstatat(parent, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0)
        fail(tokens::revision_conflict);
    if (!platform::same_object(st, snapshot) || !platform::single_regular(st))
        fail(tokens::revision_conflict);
    if (st.st_uid != snapshot.st_uid || st.st_gid != snapshot.st_gid ||
        ((st.st_mode ^ snapshot.st_mode) & mode_bits) != 0)
        fail(tokens::revision_conflict);
    acl_read = read_acl(file.watch);
    if (!acl_equal(file.acl, acl_read))
        fail(tokens::revision_conflict);
    free_acl(&acl_read);
    if (file.editing)
        check_revision(file);
}

// Owner first: a change of owner may clear mode bits, and the list must
// come last because setting it rewrites the group bits from its mask.
// Then everything is read back, since a platform may accept a change and
// store something else.
void transfer(examined_file &file, int payload)
{
    const struct stat &snapshot = file.snapshot;
    if (fchown(payload, snapshot.st_uid, snapshot.st_gid) != 0)
        fail(tokens::permissions_preservation_failed);
    if (fchmod(payload, snapshot.st_mode & permission_bits) != 0)
        fail(tokens::permissions_preservation_failed);
    if (platform::acl_set_fd_np(payload, file.acl, platform::ACL_TYPE_EXTENDED) != 0)
        fail(tokens::permissions_preservation_failed);

    acl_read = read_acl(payload);
    struct stat st;
    if (platform::fstat(payload, &st) != 0 || st.st_uid != snapshot.st_uid ||
        st.st_gid != snapshot.st_gid ||
        (st.st_mode & permission_bits) != (snapshot.st_mode & permission_bits) ||
        !acl_equal(file.acl, acl_read))
        fail(tokens::permissions_preservation_failed);
    free_acl(&acl_read);
    free_acl(&file.acl);
}

} // namespace

examined_file examine_target(publication kind, const char *leaf, const struct stat *found,
                             const char *revision)
{
    // The look was not followed, so a symbolic link is refused here too.
    if (found == nullptr || !platform::single_regular(*found))
        fail(tokens::unsafe_file);
    examined_file file{*found, kind == publication::edit, revision, -1, -1, nullptr};
    file.watch = open_watch(file.snapshot, leaf);
    // The file's own path, not only the one built from the parent.
    protect_descriptor(file.watch, nullptr);
    file.acl = read_acl(file.watch);
    // A staged file carrying these bits would run with its owner's rights
    // under content the host wrote: never carried over.
    if (file.snapshot.st_mode & (S_ISUID | S_ISGID))
        fail(tokens::permissions_preservation_failed);
    if (file.editing)
        open_revision(file, leaf);
    return file;
}

// The kernel decides who may give a file which owner and group (a
// capability, membership of the group, a group the file already has), so
// its rules are asked, not restated.
void try_owner(const examined_file &file, int payload)
{
    if (fchown(payload, file.snapshot.st_uid, file.snapshot.st_gid) != 0)
        fail(tokens::permissions_preservation_failed);
}

// Two runs over one file that both passed their checks would both rename,
// and the first one's content would be lost without an error: the lock
// makes them take turns from the checks to the rename, and the one that
// waited finds the file replaced. The O_PATH watch descriptor cannot carry
// a lock, so a new descriptor must be proved to be the examined file. A
// file the runner may neither read nor write, and a file system that
// refuses locks, leave the run unlocked. The wait happens before any
// signal is held, so a host's SIGTERM still ends it.
void lock_target(const examined_file &file, const char *leaf)
{
    // Never closed: it holds the file's lock to process exit.
    int lock_fd = open_for_lock(leaf);
    if (lock_fd < 0 && errno == EACCES)
        return;
    struct stat st;
    if (lock_fd < 0 || platform::fstat(lock_fd, &st) != 0 || !platform::same_object(st, file.snapshot))
        fail(tokens::revision_conflict);
    if (platform::lock_file(lock_fd) != 0 && errno != ENOLCK && errno != EOPNOTSUPP)
        fail(tokens::publish_failed);
    // The lock holds the object, not the name: the run that held it before
    // may have renamed another file over it.
    if (platform::fstatat(parent, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !platform::same_object(st, file.snapshot) || !platform::single_regular(st))
        fail(tokens::revision_conflict);
}

void carry_over(examined_file &file, const char *leaf, int payload)
{
    reverify(file, leaf);
    transfer(file, payload);
}
