// foldergate: one operation inside a granted folder per run.
//
// The host passes everything in the argument vector, content and the
// commit byte on standard input; results go to standard output, and a
// failure is one token on standard error with status 1.
#include "foldergate.h"
#include "platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>

namespace {

constexpr int minimum_arguments = 10;

// The folder must still be the one the host was granted: same device,
// same inode.
void check_identity(int folder, const char *device, const char *inode, struct stat *record)
{
    if (platform::fstat(folder, record) != 0 ||
        !platform::same_object(*record, platform::decimal(device), platform::decimal(inode)))
        fail(tokens::folder_changed);
}

// What an operation still does once its folder is proved. A publication
// writes, makes, moves and removes only in the target's parent, held by a
// second layer once the parent has been walked and guarded; its walk again
// from "/" at commit opens with O_PATH and needs nothing. A word that names
// no operation only walks on, to be refused once its path has passed every
// test.
unsigned confinement(const char *operation)
{
    if (std::strcmp(operation, "read") == 0)
        return platform::CONFINE_LIST | platform::CONFINE_READ;
    if (std::strcmp(operation, "create") == 0 || std::strcmp(operation, "edit") == 0 ||
        std::strcmp(operation, "replace") == 0)
        return platform::CONFINE_LIST | platform::CONFINE_READ | platform::CONFINE_WRITE |
               platform::CONFINE_MAKE | platform::CONFINE_MOVE | platform::CONFINE_REMOVE_LATER;
    // A sweep opens each left-over payload to lock it (for writing, or
    // reading where its mode allows no more) and removes it and its
    // directory.
    if (std::strcmp(operation, "sweep") == 0)
        return platform::CONFINE_LIST | platform::CONFINE_READ | platform::CONFINE_WRITE |
               platform::CONFINE_REMOVE;
    return platform::CONFINE_LIST;
}

bool publication_named(const char *operation, publication *kind)
{
    for (auto [word, named] : {std::pair{"create", publication::create},
                               std::pair{"edit", publication::edit},
                               std::pair{"replace", publication::replace}}) {
        if (std::strcmp(operation, word) == 0) {
            *kind = named;
            return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    // Before anything is read or opened. With 0, 1 or 2 still closed there
    // may be nowhere to write a token: the run ends without one.
    platform::Hardening hardened = platform::harden_process();
    if (hardened == platform::Hardening::standard_descriptors_closed)
        _exit(1);
    if (hardened != platform::Hardening::done)
        fail(tokens::io_failed);
    argc = platform::hex_arguments(argc, argv);
    if (argc < minimum_arguments)
        fail(tokens::invalid_request);
    protected_count = argc - minimum_arguments;
    protected_paths = argv + minimum_arguments;
    install_handlers();
    // "check" reads no protected path; every other word holds them by
    // identity too, which needs the directories every walk passes through.
    if (protected_count > 0 && std::strcmp(argv[1], "check") != 0)
        record_walks();

    // A failed open goes to the walk untested: it fails there, or at the
    // identity check for a folder path without components.
    int root = platform::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int folder = walk_consuming(root, argv[2]);
    struct stat folder_record;
    check_identity(folder, argv[3], argv[4], &folder_record);

    const char *operation = argv[1];
    if (std::strcmp(operation, "check") == 0) {
        std::puts("OK");
        return 0;
    }
    check_protected_paths();
    resolve_protected_paths();
    // From here on the kernel holds the run to the folder just proved,
    // whatever a later call gets wrong.
    if (platform::confine(folder, confinement(operation)) < 0)
        fail(tokens::io_failed);

    char *relative = validate_relative(argv[5]);
    // "list" walks the whole relative path itself: it names a directory.
    // "listall" is the same listing in one run, its entries written as
    // they are read.
    const bool whole = std::strcmp(operation, "listall") == 0;
    if (whole || std::strcmp(operation, "list") == 0) {
        list_directory(folder, relative, argv[8], argv[9], whole);
        return 0;
    }
    // So does "sweep": it cleans the directory the path names.
    if (std::strcmp(operation, "sweep") == 0) {
        sweep_directory(folder, relative);
        return 0;
    }
    split_path target = walk_to_parent(folder, relative);
    publication kind;
    const bool publishing = publication_named(operation, &kind);
    if (publishing) {
        // Everything a publication writes lies in the parent, held there
        // before anything else is done, the guard included: until this
        // layer removal is held nowhere. The staging directory goes with
        // the parent if that is moved away while the host decides; its
        // removal must follow.
        constexpr unsigned in_parent = platform::CONFINE_WRITE | platform::CONFINE_MAKE |
                                       platform::CONFINE_MOVE | platform::CONFINE_REMOVE;
        if (platform::confine_beneath(parent, in_parent, -1) < 0)
            fail(tokens::io_failed);
    }
    protect_descriptor(parent, target.leaf);
    if (std::strcmp(operation, "read") == 0) {
        read_file(target.leaf);
        return 0;
    }
    if (publishing) {
        publish(kind, &folder_record, argv[2], target, argv[6], argv[7]);
        return 0;
    }
    // Unknown words are reported only after the path has passed every test.
    fail(tokens::invalid_request);
}
