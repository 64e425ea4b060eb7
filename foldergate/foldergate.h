// What the parts of foldergate share: its vocabulary of error tokens and
// limits, the process-wide state that cleanup reaches from fail and from
// the signal handler, and each file's functions under that file's name.
// main.cpp holds main, the road every run follows; each operation is
// carried out in the file named for it.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <csignal>
#include <cstddef>
#include <cstdio>

namespace tokens {
inline constexpr char invalid_request[] = "invalid_request";
inline constexpr char folder_changed[] = "folder_changed";
inline constexpr char invalid_path[] = "invalid_path";
inline constexpr char folder_unavailable[] = "folder_unavailable";
inline constexpr char io_failed[] = "io_failed";
inline constexpr char protected_path[] = "protected_path";
inline constexpr char file_unavailable[] = "file_unavailable";
inline constexpr char unsafe_file[] = "unsafe_file";
inline constexpr char file_too_large[] = "file_too_large";
inline constexpr char filename_exists[] = "filename_exists";
inline constexpr char revision_conflict[] = "revision_conflict";
inline constexpr char permissions_preservation_failed[] = "permissions_preservation_failed";
inline constexpr char staging_failed[] = "staging_failed";
inline constexpr char invalid_content[] = "invalid_content";
inline constexpr char access_revoked[] = "access_revoked";
inline constexpr char publish_failed[] = "publish_failed";
inline constexpr char sync_failed[] = "sync_failed";
} // namespace tokens

// Every file foldergate reads, edits or writes: 16 MiB, inclusive.
inline constexpr unsigned long long size_cap = 16777216;
inline constexpr std::size_t chunk_size = 65536;
inline constexpr std::size_t staging_name_size = 80;
// Staging directories begin so; listings hide every such name.
inline constexpr char staging_prefix[] = ".qel-operation-";
inline constexpr std::size_t staging_prefix_length = sizeof staging_prefix - 1;
// A revision: 64 lowercase hexadecimal digits and the terminating NUL.
inline constexpr std::size_t revision_text_size = 65;

enum class publication { create, edit, replace };

namespace platform {
struct acl_list; // what platform.h's acl_t points to
} // namespace platform

// ---- failure.cpp: how a run ends early ----

// Descriptors start at -1; cleanup acts only on what has been set. What
// the signal handler reads is sig_atomic_t: each store is whole in memory
// before the next instruction can be interrupted.
extern volatile std::sig_atomic_t parent;
extern volatile std::sig_atomic_t staging_dir;
// The staging directory's name, valid only while staging_named is 1: the
// name is written first and the flag raised after it, behind signal fences,
// so the handler never sees half a name.
extern char staging_name[staging_name_size];
extern volatile std::sig_atomic_t staging_named;

[[noreturn]] void fail(const char *token);
// Async-signal-safe: removes what has been staged, by name.
void cleanup();
// The handler of every signal that ends a run through cleanup, installed
// once the argument vector is read.
void install_handlers();

// ---- walk.cpp: the walk, the relative-path rules and the guard ----

// The host's protected paths, from the end of the argument vector.
extern int protected_count;
extern char **protected_paths;

// How a walk opens each directory: readable, or (the walks again at
// commit, which only prove identities) as O_PATH, which the confinement
// does not govern.
enum class walk_open { readable, path_only };

// Walks path below fd one component at a time without following links,
// and returns the descriptor of the directory it names. fd is consumed:
// the caller must not use or close it afterwards (it is what is returned
// when the path has no components).
int walk_consuming(int fd, const char *path, walk_open kind = walk_open::readable);

// From here on every walk records the identity of each directory it
// opens, for the guard; only runs that use protected paths pay for it.
void record_walks();

// Finds what each protected path names, by the same kind of walk as the
// folder's: ENOENT leaves the path to its spelling, ENOTDIR refuses it
// with invalid_request, any other failure is io_failed.
void resolve_protected_paths();

// fd's own path, with leaf appended when given, into path (MAXPATHLEN
// bytes).
void descriptor_path(int fd, const char *leaf, char *path);

// Replaces the protected paths by their canonical copies; one that can
// never match is refused with invalid_request.
void check_protected_paths();

// Fails with protected_path when fd's own path, with leaf appended when
// given, lies at or below a protected path, or when fd's object or any
// directory the walks passed through is one that a protected path names.
void protect_descriptor(int fd, const char *leaf);

// The same tests for one entry a sweep is about to remove, fd being that
// entry (the walks to its directory were guarded already): 0 when it is
// not protected, 1 when it is, -1 when its path or identity cannot be
// read. Never fails the run.
int sweep_guard(int fd);

// The relative path, checked once and kept as a private copy to the end
// of the run.
char *validate_relative(const char *relative);

// The checked copy cut at its last '/'.
struct split_path {
    const char *directory_part; // null when the path has no '/'
    const char *leaf;
};

// Cuts the checked copy into directory part and leaf, walks the directory
// part from folder (consumed) and sets `parent` to the directory reached
// (to folder itself when the path has no '/'), then refuses an empty
// leaf. The caller guards the leaf.
split_path walk_to_parent(int folder, char *relative);

// ---- hex.cpp ----

// Lowercase hexadecimal of count bytes into out, which holds 2 * count.
void encode_hex(const unsigned char *bytes, std::size_t count, char *out);
// The same for a name of any length, written to stream; false when the
// stream refuses it.
bool print_hex(std::FILE *stream, const char *name);

// ---- read.cpp: the revision digest and "read" ----

// Reads fd from its first byte to its end, at most size_cap bytes, and
// writes the content's SHA-256 into revision as lowercase hexadecimal.
void compute_revision(int fd, char revision[revision_text_size]);

// "read": the leaf in `parent`, sent whole on standard output.
void read_file(const char *leaf);

// ---- list.cpp: "list" and "listall", and the entries a sweep reads ----

// The directory at relative below folder (consumed), walked and guarded,
// as a stream of its entries; one that cannot be read that way is
// folder_unavailable.
DIR *open_entries(int folder, const char *relative);

// The stream's next entry, or null at its end; a failed read is io_failed.
struct dirent *next_entry(DIR *stream);

// "list": one page of the directory at relative below folder (consumed),
// offset and page size as the host passed them.
// With `whole` the page size is checked as for a page but bounds nothing:
// every eligible entry after the offset, and a page line with more 0.
void list_directory(int folder, const char *relative, const char *offset, const char *page_size,
                    bool whole);

// ---- sweep.cpp ----

// "sweep": removes the staging directories that no live run holds in the
// directory at relative below folder (consumed), and prints what it
// removed, how many a failed call stopped and how many it left.
void sweep_directory(int folder, const char *relative);

// ---- publish.cpp: "create", "edit" and "replace" ----

// "create", "edit" and "replace": stages the content from standard input,
// waits for the host's commit byte and renames the staged file over the
// leaf once the folder (as recorded at start-up) and `parent` are found
// again.
void publish(publication kind, const struct stat *folder_record, const char *folder_path,
             split_path target, const char *length, const char *revision);

// ---- edit.cpp: the existing file of "edit" and "replace" ----

// The existing file as examined before staging, pinned by device and inode
// from the first no-follow look on: what the checks at commit compare
// with, and what is carried over to the staged payload. Its descriptors
// stay open to process exit.
struct examined_file {
    struct stat snapshot;   // the leaf's first no-follow look
    bool editing;           // "edit": the content must still be the host's revision
    const char *revision;   // the host's revision, compared by "edit" only
    int watch;              // the file itself, event-only where it may be
    int revision_fd;        // "edit": the file open for reading; -1 for "replace"
    platform::acl_list *acl; // its list (an acl_t), freed once carried over
};

// The existing file of "edit" and "replace", before staging: found is the
// leaf snapshot (null when none could be taken); "edit" also compares the
// host's revision.
examined_file examine_target(publication kind, const char *leaf, const struct stat *found,
                             const char *revision);

// Right before "READY": the old file's owner and group given to the
// staged payload as a trial, so that a transfer the kernel refuses is
// refused before the user confirms.
void try_owner(const examined_file &file, int payload);

// Right after the commit byte, before anything is checked again: waits for
// the existing file's exclusive lock, held to the end of the run, so that
// runs publishing over one file take turns from their checks to their
// renames; refuses a file that is no longer the one examined.
void lock_target(const examined_file &file, const char *leaf);

// After the commit byte: the existing file is re-verified, and its owner,
// group, mode and list are given to the staged payload and read back.
void carry_over(examined_file &file, const char *leaf, int payload);
