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

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

volatile std::sig_atomic_t root_fd = -1;
volatile std::sig_atomic_t staging_fd = -1;
volatile std::sig_atomic_t staging_owned = 0;
const char *temporary = nullptr;
volatile std::sig_atomic_t temporary_set = 0;

namespace {

constexpr char success_line[] = "SAVED";
constexpr std::size_t name_limit = 240;
constexpr char temporary_prefix[] = ".qel-delivery-";
constexpr std::size_t temporary_prefix_length = sizeof temporary_prefix - 1;

enum class mode { check, cleanup, write, verify, sweep };

[[noreturn]] void interrupted(int signal_number)
{
    cleanup();
    _exit(128 + signal_number);
}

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

// What both name rules refuse: nothing, too long, a control byte, a
// separator of either platform, DEL. Bytes from 0x80 up pass untested.
bool plain_component(const char *name)
{
    std::size_t length = std::strlen(name);
    if (length == 0 || length > name_limit)
        return false;
    for (const unsigned char *byte = reinterpret_cast<const unsigned char *>(name); *byte != 0;
         byte++)
        if (*byte < 0x20 || *byte == '/' || *byte == '\\' || *byte == 0x7f)
            return false;
    return true;
}

// A file name never begins with a dot, so it can never be "." or "..",
// never be hidden, and never equal a temporary name.
bool valid_filename(const char *name)
{
    return plain_component(name) && name[0] != '.';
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

unsigned long long number(const char *text)
{
    return std::strtoull(text, nullptr, 10);
}

bool matches_argument_numbers(const struct stat &record, const char *device, const char *inode)
{
    return platform::same_object(record, number(device), number(inode));
}

bool valid_temporary(const char *name)
{
    return plain_component(name) && std::strcmp(name, ".") != 0 &&
           std::strcmp(name, "..") != 0 &&
           std::strncmp(name, temporary_prefix, temporary_prefix_length) == 0;
}

// Async-signal-safe: unlinkat only, results ignored. The payload is
// removed only from a directory shown to be this run's own; the directory
// removal needs no such proof, since it succeeds only on an empty one.
void cleanup()
{
    if (staging_fd >= 0 && staging_owned != 0)
        unlinkat(staging_fd, payload_name, 0);
    if (root_fd >= 0 && temporary_set != 0) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        unlinkat(root_fd, temporary, AT_REMOVEDIR);
    }
}

void set_temporary(const char *name)
{
    temporary = name;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    temporary_set = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void clear_temporary()
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    temporary_set = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// What ends a write through cleanup once its staging directory exists: a
// host's time-out, a terminal's interrupt or hang-up, and a reader of
// standard output that is gone before it has the STAGING or READY numbers
// that cleanup mode would need.
void install_handlers()
{
    platform::handle_signals(interrupted);
}

[[noreturn]] void fail(const char *token)
{
    cleanup();
    std::fprintf(stderr, "%s\n", token);
    std::exit(1);
}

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
        root_fd = directory(argv[2]);
        check_folder(argv[3], argv[4]);
    } else if (selected == mode::sweep) {
        root_fd = directory(argv[2]);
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
        root_fd = directory(argv[2]);
        check_folder(argv[3], argv[4]);
        confine(platform::CONFINE_LIST | platform::CONFINE_REMOVE);
        cleanup_staging(argv);
    } else {
        // Write and verify share their start; the digest and the size are
        // always their last two arguments.
        if (!valid_filename(argv[5]))
            fail(tokens::invalid_filename);
        root_fd = directory(argv[2]);
        check_folder(argv[3], argv[4]);
        confine(selected == mode::write ? write_needs : platform::CONFINE_READ);
        unsigned long long size = number(argv[argc - 1]);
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
