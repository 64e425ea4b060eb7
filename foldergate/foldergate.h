// What the parts of foldergate share: the process-wide state that cleanup
// reaches from fail and from the signal handler, and the walk and guard
// that every operation runs on its descriptors.
#pragma once

#include <sys/stat.h>

#include <cstddef>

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
} // namespace tokens

// Every file foldergate reads, edits or writes: 16 MiB, inclusive.
inline constexpr unsigned long long size_cap = 16777216;
inline constexpr std::size_t chunk_size = 65536;
inline constexpr std::size_t temporary_size = 80;

// Descriptors start at -1; cleanup acts only on what has been set.
extern int parent;
extern int staging_dir;
extern int stage;
extern int protected_count;
extern char **protected_paths;
extern char temporary[temporary_size];

[[noreturn]] void fail(const char *token);
void cleanup();

// Argument numbers: strtoull in base 10, no further validation.
unsigned long long number(const char *text);

// The descriptor of the directory that path names below fd, walked one
// component at a time without following links. Consumes fd.
int directory(int fd, const char *path);

// Fails with protected_path when fd's own path, with leaf appended when
// given, lies at or below a protected path.
void protect_descriptor(int fd, const char *leaf);

// The relative path, checked once and kept as a private copy to the end
// of the run.
char *validate_relative(const char *relative);

// Cuts the checked copy into directory part and leaf, walks the directory
// part from folder into `parent` and guards the leaf. Returns the leaf.
char *split_relative(int folder, char *relative);
