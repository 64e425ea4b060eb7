// "sweep": removes, in one directory inside the granted folder, the
// staging directories that publications killed by an unhandled signal left
// behind.
//
// Only names of the exact staging form are looked at; which of them go
// and which are left (and counted) platform::remove_staging decides, by
// the publication's payload lock, the directory's mount and the guard on
// protected paths. Every look and every removal is relative to a
// descriptor the walk produced and follows no link, so nothing outside the
// directory given is ever touched. An entry that a failed call stopped is
// counted apart.
#include "foldergate.h"
#include "platform.h"

#include <dirent.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t random_digits = 32;

bool staging_form(const char *name)
{
    if (std::strncmp(name, staging_prefix, staging_prefix_length) != 0)
        return false;
    const char *digits = name + staging_prefix_length;
    std::size_t count = 0;
    for (; digits[count] != '\0'; count++) {
        char c = digits[count];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return count == random_digits;
}

} // namespace

void sweep_directory(int folder, const char *relative)
{
    DIR *stream = open_entries(folder, relative);
    platform::SweepScope scope;
    if (platform::sweep_scope(dirfd(stream), sweep_guard, &scope) != 0)
        fail(tokens::io_failed);
    unsigned long long failed = 0;
    unsigned long long left = 0;
    while (struct dirent *entry = next_entry(stream)) {
        if (!staging_form(entry->d_name))
            continue;
        platform::Swept result = platform::remove_staging(scope, entry->d_name);
        if (result == platform::Swept::failed)
            failed++;
        if (result == platform::Swept::left)
            left++;
        if (result != platform::Swept::removed)
            continue;
        if (std::fputs("REMOVED ", stdout) == EOF || !print_hex(stdout, entry->d_name) ||
            std::putchar('\n') == EOF)
            fail(tokens::io_failed);
    }
    closedir(stream);
    // The exit would flush without telling anyone whether the lines arrived.
    if (std::printf("FAILED %llu\n", failed) < 0 || std::printf("LEFT %llu\n", left) < 0 ||
        std::puts("OK") == EOF || std::fflush(stdout) != 0 || std::ferror(stdout))
        fail(tokens::io_failed);
}
