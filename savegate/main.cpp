// savegate: saves delivered content into a granted folder under a new
// name, proves a saved file unchanged, removes what an interrupted save
// left behind, and confirms a folder. One mode per run.
//
// The mode is chosen by the number of arguments, and the word must agree
// with it. Results go to standard output; a failure is one token on
// standard error with status 1.
#include "savegate.h"
#include "platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr char success_line[] = "SAVED";

enum class mode { check, cleanup, write, verify, sweep };

mode select_mode(int argc, char **argv)
{
    // argv[1] is read only once the count says there is one.
    if (argc == 8 && std::strcmp(argv[1], "cleanup") == 0)
        return mode::cleanup;
    if (argc == 5 && std::strcmp(argv[1], "check") == 0)
        return mode::check;
    // Count 5 is check's, so a sweep has one argument more, reserved and
    // empty.
    if (argc == 6 && std::strcmp(argv[1], "sweep") == 0 && argv[5][0] == '\0')
        return mode::sweep;
    if (argc == 9 && std::strcmp(argv[1], "write") == 0)
        return mode::write;
    if (argc == 10 && std::strcmp(argv[1], "verify") == 0)
        return mode::verify;
    fail(tokens::invalid_request);
}

void check_folder(const char *device, const char *inode)
{
    struct stat record;
    if (platform::fstat(root_fd, &record) != 0 || !matches_argument_numbers(record, device, inode))
        fail(tokens::folder_changed);
}

// From here on the kernel holds the run to the folder just proved,
// whatever a later call gets wrong.
void confine(unsigned needs)
{
    if (platform::confine(root_fd, needs) < 0)
        fail(tokens::folder_unavailable);
}

// A write makes its staging directory and payload, reads the payload back,
// moves the payload up into the folder and removes the staging directory;
// its walk again from "/" at commit opens with O_PATH and needs nothing.
// Removing files is held to the staging directory by a second layer once
// that is made.
constexpr unsigned write_needs = platform::CONFINE_LIST | platform::CONFINE_READ |
                                 platform::CONFINE_WRITE | platform::CONFINE_MAKE |
                                 platform::CONFINE_REMOVE | platform::CONFINE_MOVE;

} // namespace

int main(int argc, char **argv)
{
    // Before anything is read or opened. With 0, 1 or 2 still closed there
    // may be nowhere to write a token: the run ends without one.
    platform::Hardening hardened = platform::harden_process();
    if (hardened == platform::Hardening::standard_descriptors_closed)
        _exit(1);
    if (hardened != platform::Hardening::done)
        fail(tokens::folder_unavailable);
    argc = platform::hex_arguments(argc, argv);
    if (argc < 0)
        fail(tokens::invalid_request);
    mode selected = select_mode(argc, argv);

    if (selected == mode::check) {
        root_fd = walk_trusted(argv[2]);
        check_folder(argv[3], argv[4]);
    } else if (selected == mode::sweep) {
        root_fd = walk_trusted(argv[2]);
        check_folder(argv[3], argv[4]);
        // Each left-over payload is opened to be locked (for writing, or
        // reading where its mode allows no more) and removed with its
        // directory.
        confine(platform::CONFINE_LIST | platform::CONFINE_READ | platform::CONFINE_WRITE |
                platform::CONFINE_REMOVE);
        sweep_folder();
    } else if (selected == mode::cleanup) {
        // Tested before the walk: a bad name must never reach a folder.
        if (!valid_temporary(argv[5]))
            fail(tokens::invalid_temporary);
        root_fd = walk_trusted(argv[2]);
        check_folder(argv[3], argv[4]);
        confine(platform::CONFINE_LIST | platform::CONFINE_REMOVE);
        cleanup_staging(argv);
    } else {
        // Write and verify share their start; the digest and the size are
        // always their last two arguments.
        if (!valid_filename(argv[5]))
            fail(tokens::invalid_filename);
        root_fd = walk_trusted(argv[2]);
        check_folder(argv[3], argv[4]);
        confine(selected == mode::write ? write_needs : platform::CONFINE_READ);
        unsigned long long size = platform::decimal(argv[argc - 1]);
        if (size > delivery_cap)
            fail(tokens::invalid_size);
        const char *expected = argv[argc - 2];
        // A write may take its digest after the content instead, for a
        // host that computes it as it sends.
        const bool trailing =
            selected == mode::write && std::strcmp(expected, trailing_digest) == 0;
        if (!trailing && std::strlen(expected) != digest_length)
            fail(tokens::invalid_size);
        if (selected == mode::write)
            write_delivery(argv, size, trailing ? nullptr : expected);
        else
            verify_receipt(argv, size, expected);
    }

    std::puts(success_line);
    return 0;
}
