// "list": one page of a directory inside the granted folder; "listall":
// every entry after the offset in one run, one pass.
//
// No state survives between runs, so every run reads the directory from
// its first entry and counts eligible entries up to the offset. Entries go
// out through standard output's buffer as they are read: a directory of
// any size costs the run no memory beyond the current entry. Only what
// the host may act on is shown: directories and regular files with one
// link, each examined itself, never through a link; the staging
// directories of running publications stay hidden.
#include "foldergate.h"
#include "platform.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr unsigned long long largest_page = 200;

bool hidden(const char *name)
{
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 ||
           std::strncmp(name, staging_prefix, staging_prefix_length) == 0;
}

// The type letter of an eligible entry, or 0.
char eligible(const struct stat &st)
{
    if (S_ISDIR(st.st_mode))
        return 'd';
    if (platform::single_regular(st))
        return 'f';
    return 0;
}

// Names go out byte for byte in hexadecimal, so spaces, newlines and
// bytes that are not text cannot break the line format. No length limit:
// a file system reached through FUSE may give names past NAME_MAX.
void print_entry(char type, const struct stat &st, const char *name)
{
    if (std::printf("ENTRY %c %lld ", type, static_cast<long long>(st.st_size)) < 0 ||
        !print_hex(stdout, name) || std::putchar('\n') == EOF)
        fail(tokens::io_failed);
}

// The last line of every successful run. The exit would flush without
// telling anyone whether the page arrived, so it is flushed here.
void print_page(unsigned long long next, int more)
{
    std::printf("PAGE %zu %d\n", static_cast<std::size_t>(next), more);
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        fail(tokens::io_failed);
}

} // namespace

DIR *open_entries(int folder, const char *relative)
{
    int fd = walk_consuming(folder, relative);
    protect_descriptor(fd, nullptr);
    DIR *stream = fdopendir(fd);
    if (stream == nullptr)
        fail(tokens::folder_unavailable);
    return stream;
}

struct dirent *next_entry(DIR *stream)
{
    errno = 0;
    struct dirent *entry = readdir(stream);
    if (entry == nullptr && errno != 0)
        fail(tokens::io_failed);
    return entry;
}

void list_directory(int folder, const char *relative, const char *offset_text,
                    const char *page_size_text, bool whole)
{
    DIR *stream = open_entries(folder, relative);
    // Tested only now, so a bad page size is reported only for a
    // directory that could be opened.
    unsigned long long offset = platform::decimal(offset_text);
    unsigned long long page_size = platform::decimal(page_size_text);
    if (page_size < 1 || page_size > largest_page)
        fail(tokens::invalid_request);

    unsigned long long index = 0;
    unsigned long long printed = 0;
    for (;;) {
        struct dirent *entry = next_entry(stream);
        if (entry == nullptr) {
            print_page(offset + printed, 0);
            closedir(stream);
            return;
        }
        if (hidden(entry->d_name))
            continue;
        // An entry removed since it was read, or one we may not examine,
        // is passed over like any ineligible one.
        struct stat st;
        if (platform::fstatat(dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        char type = eligible(st);
        if (type == 0)
            continue;
        if (index < offset) {
            index++;
            continue;
        }
        // The more flag is set only once a further eligible entry exists.
        if (!whole && printed == page_size) {
            print_page(offset + page_size, 1);
            closedir(stream);
            return;
        }
        print_entry(type, st, entry->d_name);
        printed++;
        index++;
    }
}
