// foldergate: one operation inside a granted folder per run.
//
// The host passes everything in the argument vector, content and the
// commit byte on standard input; results go to standard output, and a
// failure is one token on standard error with status 1.
#include "foldergate.h"
#include "platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int parent = -1;
int staging_dir = -1;
int stage = -1;
int protected_count = 0;
char **protected_paths = nullptr;
char temporary[temporary_size];

namespace {

constexpr int minimum_arguments = 10;

// Async-signal-safe: unlinkat only. Removing by name means a staging
// directory that was never created costs one failed call.
void remove_staged()
{
    if (staging_dir >= 0)
        unlinkat(staging_dir, "payload", 0);
    if (parent >= 0 && temporary[0] != '\0')
        unlinkat(parent, temporary, AT_REMOVEDIR);
}

[[noreturn]] void interrupted(int signal_number)
{
    remove_staged();
    _exit(128 + signal_number);
}

void install_handlers()
{
    signal(SIGTERM, interrupted);
    signal(SIGINT, interrupted);
    signal(SIGPIPE, interrupted);
}

// The folder must still be the one the host was granted: same device,
// same inode.
void check_identity(int folder, const char *device, const char *inode, struct stat *record)
{
    if (platform::fstat(folder, record) != 0)
        fail(tokens::folder_changed);
    if (platform::device_number(record->st_dev) != number(device))
        fail(tokens::folder_changed);
    if (static_cast<unsigned long long>(record->st_ino) != number(inode))
        fail(tokens::folder_changed);
}

} // namespace

void cleanup()
{
    remove_staged();
}

[[noreturn]] void fail(const char *token)
{
    cleanup();
    std::fprintf(stderr, "%s\n", token);
    std::exit(1);
}

unsigned long long number(const char *text)
{
    return std::strtoull(text, nullptr, 10);
}

int main(int argc, char **argv)
{
    if (argc < minimum_arguments)
        fail(tokens::invalid_request);
    protected_count = argc - minimum_arguments;
    protected_paths = argv + minimum_arguments;
    install_handlers();

    // A failed open goes to the walk untested: it fails there, or at the
    // identity check for a folder path without components.
    int root = platform::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int folder = directory(root, argv[2]);
    struct stat folder_record;
    check_identity(folder, argv[3], argv[4], &folder_record);

    const char *operation = argv[1];
    if (std::strcmp(operation, "check") == 0) {
        std::puts("OK");
        return 0;
    }

    char *relative = validate_relative(argv[5]);
    // "list" walks the whole relative path itself: it names a directory.
    if (std::strcmp(operation, "list") == 0) {
        list_directory(folder, relative, argv[8], argv[9]);
        return 0;
    }
    char *leaf = split_relative(folder, relative);
    if (std::strcmp(operation, "read") == 0) {
        read_file(leaf);
        return 0;
    }
    if (std::strcmp(operation, "create") == 0 || std::strcmp(operation, "edit") == 0 ||
        std::strcmp(operation, "replace") == 0) {
        // The split left the directory part in the copy when it found a
        // '/'; without one the parent is the folder itself.
        publish(operation, &folder_record, argv[2], leaf != relative ? relative : nullptr, leaf,
                argv[6], argv[7]);
        return 0;
    }
    // Unknown words are reported only after the path has passed every test.
    fail(tokens::invalid_request);
}
