// What the parts of savegate share: its vocabulary of error tokens and
// limits, the process-wide state that cleanup reaches from fail and from
// the signal handler, and each file's functions under that file's name.
// main.cpp holds main, the road every run follows: it chooses the mode,
// walks to the folder and proves it, and hands over to the mode's file.
#pragma once

#include <sys/stat.h>

#include <csignal>
#include <cstddef>

// Every word savegate can say on standard error, in one place.
namespace tokens {
inline constexpr char invalid_request[] = "invalid_request";
inline constexpr char invalid_filename[] = "invalid_filename";
inline constexpr char invalid_temporary[] = "invalid_temporary";
inline constexpr char invalid_folder[] = "invalid_folder";
inline constexpr char folder_unavailable[] = "folder_unavailable";
inline constexpr char unsafe_folder_permissions[] = "unsafe_folder_permissions";
inline constexpr char folder_changed[] = "folder_changed";
inline constexpr char invalid_size[] = "invalid_size";
inline constexpr char staging_changed[] = "staging_changed";
inline constexpr char staging_failed[] = "staging_failed";
inline constexpr char disk_full[] = "disk_full";
inline constexpr char write_failed[] = "write_failed";
inline constexpr char size_mismatch[] = "size_mismatch";
inline constexpr char hash_mismatch[] = "hash_mismatch";
inline constexpr char quarantine_failed[] = "quarantine_failed";
inline constexpr char cancelled[] = "cancelled";
inline constexpr char filename_exists[] = "filename_exists";
inline constexpr char publish_failed[] = "publish_failed";
inline constexpr char sync_failed[] = "sync_failed";
inline constexpr char receipt_missing[] = "receipt_missing";
inline constexpr char receipt_mismatch[] = "receipt_mismatch";
} // namespace tokens

// A delivery: 100 MiB, inclusive.
inline constexpr unsigned long long delivery_cap = 104857600;
inline constexpr std::size_t chunk_size = 65536;
// Lowercase hexadecimal SHA-256.
inline constexpr std::size_t digest_length = 64;
// In a write's digest position: the digest follows the content on
// standard input, 64 lowercase hexadecimal digits and a newline.
inline constexpr char trailing_digest[] = "trailing";
// The name of the one file inside a staging directory.
inline constexpr char payload_name[] = "payload";
// What every temporary name, the staging directory's, begins with; sweep
// looks at these names alone.
inline constexpr char temporary_prefix[] = ".qel-delivery-";
inline constexpr std::size_t temporary_prefix_length = sizeof temporary_prefix - 1;

// ---- failure.cpp: how a run ends early ----

// Descriptors start at -1. Read by the signal handler, hence sig_atomic_t:
// every store is whole in memory before the next instruction can be
// interrupted.
extern volatile std::sig_atomic_t root_fd;
extern volatile std::sig_atomic_t staging_fd;
// The staging directory has been shown to be this run's own; never cleared.
extern volatile std::sig_atomic_t staging_owned;
// The staging directory's name inside root_fd (the argument itself), valid
// only while staging_named is 1: set with name_staging, which writes the
// name before it raises the flag, behind signal fences.
extern const char *staging_name;
extern volatile std::sig_atomic_t staging_named;

[[noreturn]] void fail(const char *token);
void cleanup();
void name_staging(const char *name);
void forget_staging();
// The handler of SIGTERM, SIGINT, SIGHUP and SIGPIPE, installed once
// staging has begun.
void install_handlers();

// ---- arguments.cpp: the names and numbers the host passes ----

// The file-name rule: one visible component.
bool valid_filename(const char *name);
// The temporary-name rule: a hidden ".qel-delivery-" name, one component.
bool valid_temporary(const char *name);
// Whether a file is the one the host names by the device and inode numbers
// of the argument vector.
bool matches_argument_numbers(const struct stat &record, const char *device, const char *inode);

// ---- walk.cpp: the trusted walk ----

// How the walk opens each directory: readable, or (the walk again at
// commit, which only proves the folder's identity) as O_PATH, which the
// confinement does not govern.
enum class walk_open { readable, path_only };

// The descriptor of the folder at the absolute path, walked from "/"
// without following links through trusted directories only. Returns only
// on success.
int walk_trusted(const char *path, walk_open kind = walk_open::readable);

// ---- deliver.cpp: "write" ----

// Returns only when the data from fd's position to its end is exactly
// size bytes whose lowercase hexadecimal SHA-256 is expected.
void digest_file(int fd, unsigned long long size, const char *expected);

// A write's expected digest is null when it follows the content on
// standard input.
void write_delivery(char **argv, unsigned long long size, const char *expected);

// ---- receipt.cpp: "verify" and "cleanup" ----

void verify_receipt(char **argv, unsigned long long size, const char *expected);
void cleanup_staging(char **argv);

// ---- sweep.cpp: "sweep" ----

// Removes the staging directories in the folder that no live run holds and
// prints what it removed, how many a failed call stopped and how many it
// left.
void sweep_folder();
