// The file-system and process services that foldergate and savegate rely
// on, under the names the programs use for them. Every call of this family goes through
// here, never straight to the C library: several of these services do not
// exist on Linux under these names, and the ones that do need a contract
// added (a symbolic link refused by the event-only open, a path query that
// never truncates, access control lists mapped from POSIX.1e).
//
// The layer never prints and never exits; it returns results and errno as
// the service it stands in for would. The Linux headers that collide with
// these names (libacl, OpenSSL) stay out of this header.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <csignal>

#include <cstddef>
#include <cstdint>

namespace platform {

// Size of the buffer that F_GETPATH fills, terminating NUL included.
inline constexpr std::size_t MAXPATHLEN = 1024;

// Open flag: a descriptor on the object itself, for fstat, access control
// lists and F_GETPATH, without access to its data. A bit no Linux open
// flag uses; the layer strips it before the kernel sees the flags.
inline constexpr int O_EVTONLY = 0x10000000;

// fcntl command: the absolute path by which the file system now reaches
// the descriptor's object, into a buffer of MAXPATHLEN bytes.
inline constexpr int F_GETPATH = 50;

// renameatx_np flag: fail with EEXIST instead of replacing the target.
inline constexpr unsigned int RENAME_EXCL = 0x4;

int open(const char *path, int flags, mode_t mode = 0);
int openat(int dirfd, const char *path, int flags, mode_t mode = 0);
int fstat(int fd, struct stat *st);
int fstatat(int dirfd, const char *path, struct stat *st, int flags);
// With F_GETPATH, arg is the MAXPATHLEN-byte buffer; other commands are
// passed through with arg as their argument.
int fcntl(int fd, int cmd, void *arg);

// st_dev as the unsigned 64-bit number printed to and read from hosts
// (what `stat -c %d` prints); there is nothing to widen on Linux.
std::uint64_t device_number(dev_t dev);

// Whether a status record is of the object that these numbers name, as
// hosts print and pass them: device_number of st_dev, and st_ino.
bool same_object(const struct stat &st, std::uint64_t device, std::uint64_t inode);
// Whether two status records are of one object.
bool same_object(const struct stat &a, const struct stat &b);
// Whether a status record is of a regular file with exactly one link: a
// file that no other name reaches.
bool single_regular(const struct stat &st);

// The id of the mount through which the descriptor reaches its object
// (statx's stx_mnt_id, the first field of /proc/self/mountinfo): two
// descriptors with one id are on one mount. 0 with *id set; -1 with errno,
// ENOSYS (or EINVAL) where the kernel gives no mount id.
int mount_id(int fd, std::uint64_t *id);

// What /proc/self/mountinfo says of one mount: the file system (its
// major:minor, the same for every mount of it, where st_dev differs
// between btrfs subvolumes), the tree of it that the mount shows (its
// path from the file system's root) and where it is mounted.
struct mount_record {
    bool found; // false: the table has no mount of that id
    unsigned long major;
    unsigned long minor;
    char root[MAXPATHLEN];
    char point[MAXPATHLEN];
};

// The mount table, /proc/self/mountinfo, open for mount_records: opened
// before the run is confined, which would refuse the open later. The
// descriptor, or -1 with errno.
int open_mount_table();

// The records of the mounts whose ids are given, in that order, from one
// reading of the table open at `table`, from its start. A mount the table
// does not show (one whose mount point lies outside the process's root) is
// not found. 0 once the table is read; -1 with errno: the seek's or the
// read's, EINVAL for a line it cannot parse, ENAMETOOLONG for a path of a
// requested mount that does not fit, ENOMEM.
int mount_records(int table, const std::uint64_t *ids, std::size_t count, mount_record *records);

int renameatx_np(int fromfd, const char *from, int tofd, const char *to,
                 unsigned int flags);

// Stores user attribute `name`; position and options must be 0.
int fsetxattr(int fd, const char *name, const void *value, std::size_t size,
              std::uint32_t position, int options);

void arc4random_buf(void *buf, std::size_t size);

// Extended access control lists. A list is absent (acl_get_fd_np returns
// null with errno ENOENT) when the object has only its permission bits.
using acl_t = struct acl_list *;
using acl_entry_t = void *;
using acl_type_t = int;
using acl_tag_t = int;
inline constexpr acl_type_t ACL_TYPE_EXTENDED = 0x100;
inline constexpr int ACL_FIRST_ENTRY = 0;
inline constexpr int ACL_NEXT_ENTRY = -1;
inline constexpr acl_tag_t ACL_EXTENDED_ALLOW = 1;
inline constexpr acl_tag_t ACL_EXTENDED_DENY = 2;

acl_t acl_init(int count);
acl_t acl_get_fd_np(int fd, acl_type_t type);
int acl_set_fd_np(int fd, acl_t acl, acl_type_t type);
// 0 while an entry is delivered, non-zero when none is left.
int acl_get_entry(acl_t acl, int entry_id, acl_entry_t *entry);
int acl_get_tag_type(acl_entry_t entry, acl_tag_t *tag);
// Equal lists give identical texts; free the text with acl_free.
char *acl_to_text(acl_t acl, ssize_t *length);
// Releases a list or a text.
int acl_free(void *object);

// SHA-256 (FIPS 180-4).
using CC_LONG = std::uint32_t;
inline constexpr std::size_t CC_SHA256_DIGEST_LENGTH = 32;
struct CC_SHA256_CTX {
    alignas(8) unsigned char opaque[128];
};
int CC_SHA256_Init(CC_SHA256_CTX *ctx);
int CC_SHA256_Update(CC_SHA256_CTX *ctx, const void *data, CC_LONG length);
int CC_SHA256_Final(unsigned char *digest, CC_SHA256_CTX *ctx);

// What a sweep of the directory open at `dir` compares every entry with:
// the directory's mount, whether removals there can succeed at all, and
// the program's guard. The guard is called on the descriptor of each
// staging directory and of its payload before anything is removed: 0 it
// may go, 1 it is protected (left as it is), -1 the guard cannot tell
// (failed). Null: no guard.
using SweepGuard = int (*)(int fd);
struct SweepScope {
    int dir = -1;
    std::uint64_t mount = 0;
    // False where nothing could be removed whole: the kernel gives no
    // mount id to prove an entry on the directory's mount, or the
    // directory cannot be written; every entry is then left.
    bool removable = false;
    SweepGuard guard = nullptr;
};
// 0 with the scope set; -1 with errno when the directory's mount or its
// permissions cannot be read.
int sweep_scope(int dir, SweepGuard guard, SweepScope *scope);

// A staging directory that a publication killed by an unhandled signal
// left in the swept directory: removed with its payload when no live run
// holds the payload's lock and it is provably what a publication makes
// (on the swept directory's mount, the runner's own, mode 0700, empty or
// holding only a regular payload with one link on that mount, passed by
// the guard); otherwise left exactly as it is. Everything is checked
// before anything is removed. `failed`: a call failed for a reason that
// says nothing about the entry (an I/O error, no memory, no descriptor
// left), before anything was removed or, at worst, with the directory
// emptied of its payload and not yet removed. `gone`: nothing of that
// name was there to remove (its run, or another sweep, removed it).
enum class Swept { removed, left, failed, gone };
Swept remove_staging(const SweepScope &scope, const char *name);

// The run's side of that: the payload just made, locked until the run
// exits, so that no sweep removes it under a live run. 0 once held, and
// where the file system refuses locks (a sweep, refused too, leaves the
// directory alone); -1 when the lock cannot be taken or a sweep that came
// first has removed the payload, leaving it without a link.
int hold_staging(int payload);

// The argument vector as given, or, when argv[1] is "--hex", every later
// argument decoded in place from lowercase hexadecimal (two digits a byte)
// and moved down by one, "--hex" dropped. Returns the count of the vector
// the program then runs with; -1 when an argument is not an even number of
// lowercase hexadecimal digits or decodes to a NUL byte.
int hex_arguments(int argc, char **argv);

// A number of the argument vector: strtoull in base 10, no further
// validation (the programs check what each number may be).
unsigned long long decimal(const char *text);

// The hardening every run does first, before it reads or opens anything:
// the process made undumpable (any process of the same user may attach
// to a dumpable one and read its memory and descriptors through /proc,
// and a core dump would hold the user's content), descriptors 0 to 2 made
// sure of (a closed one gets /dev/null, so that no later open takes its
// number and a line meant for the host lands in a file), and every other
// descriptor closed (a host may leave some open across exec; none is the
// run's to use or to hand on). Stops at the first step that fails, and
// says which, with errno where a call set it.
enum class Hardening { done, still_dumpable, standard_descriptors_closed, inherited_descriptors_open };
Hardening harden_process();

// The signals that end a run through the program's cleanup: a host's
// time-out (SIGTERM), a terminal's interrupt or hang-up (SIGINT, SIGHUP),
// a reader of standard output that is gone (SIGPIPE). handle_signals
// installs the program's handler for each, as signal() does on glibc but
// said outright: restarted calls, the handler kept, its own signal blocked
// while it runs. hold_signals blocks all of them until the process ends: 0
// once held, -1 with errno otherwise.
void handle_signals(void (*handler)(int));
int hold_signals();
// block_signals blocks all of them for a while, saving the mask it
// replaces into *saved; restore_signals sets that mask again, and a signal
// that came meanwhile is delivered then, to what handles it by then. Each
// 0, or -1 with errno.
int block_signals(sigset_t *saved);
int restore_signals(const sigset_t *saved);

// An exclusive lock on the open file fd, held until the descriptor's last
// close (process exit): waits while another open of the file holds one,
// and a handled signal still interrupts the wait. 0 once held; -1 with
// errno otherwise (ENOLCK or EOPNOTSUPP where the file system refuses
// locks).
int lock_file(int fd);

// Kernel confinement: what a run still needs beneath its folder once the
// folder's identity is proved. Everything else that the kernel can refuse
// (file data outside read or written, names outside made, removed or
// renamed, the network, signals and abstract sockets outside the run) it
// refuses from then on. Metadata calls through descriptors (chmod, chown,
// attributes and so lists, stat, O_PATH opens) stay unrestricted.
inline constexpr unsigned CONFINE_LIST = 1 << 0;   // open directories, read their entries
inline constexpr unsigned CONFINE_READ = 1 << 1;   // open files for reading
inline constexpr unsigned CONFINE_WRITE = 1 << 2;  // open files for writing
inline constexpr unsigned CONFINE_MAKE = 1 << 3;   // make directories and regular files
inline constexpr unsigned CONFINE_REMOVE = 1 << 4; // remove files and directories
inline constexpr unsigned CONFINE_MOVE = 1 << 5;   // rename from one directory into another
// Removal is not held by this confinement but by a later confine_beneath.
inline constexpr unsigned CONFINE_REMOVE_LATER = 1 << 7;
inline constexpr unsigned CONFINE_REMOVE_FILES = 1 << 8; // remove files, not directories

// Confines the calling process for the rest of its life to `needs` beneath
// the directory open at `folder`. Returns 1 once confined; 0 when the
// kernel offers no confinement that can grant `needs` (the process goes on
// exactly as before); -1 with errno when it offers one but setting it up
// failed.
int confine(int folder, unsigned needs);

// After confine: a further layer, from then on allowing `needs` only
// beneath the directory open at `dir`, wherever it is moved (an access must
// be allowed by every layer that handles it, so the effect is "beneath
// `dir`" within what the first layer grants). Every layer refuses moving a
// file from one directory into another unless it grants that: it is
// granted beneath `dir`, and beneath `moves_into` too when that is 0 or
// more. Returns as confine does; 0 when the first confinement did not take
// place.
int confine_beneath(int dir, unsigned needs, int moves_into);

} // namespace platform
