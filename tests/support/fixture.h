// Fixtures for tests that drive foldergate and savegate: real folders
// under /tmp, real files, real processes.
//
// When the test process runs as root, the programs run as driver::test_uid
// (run.h); everything made here then belongs to that user too, as it would
// in a folder that a real user granted. The helpers report a failure with
// ADD_FAILURE and return false or an empty value, so a test can go on to
// its other checks or stop with ASSERT_TRUE.
#pragma once

#include "operations.h"
#include "run.h"

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// As the programs are installed, test_uid can run them but not read them,
// so they are undumpable from execve on. A sanitizer build's runtime reads
// its options through /proc/self/environ, which the user of such a process
// cannot open: its copies stay readable.
#ifdef __SANITIZE_ADDRESS__
inline constexpr mode_t program_mode = 0755;
#else
inline constexpr mode_t program_mode = 0711;
#endif

// A copy of a built program that test_uid can run (driver::install).
std::string program(const char *built, mode_t mode = program_mode);

#ifdef QEL_FOLDERGATE
inline std::string foldergate() { return program(QEL_FOLDERGATE); }
#endif
#ifdef QEL_SAVEGATE
inline std::string savegate() { return program(QEL_SAVEGATE); }
#endif

// A fresh directory under /tmp (mode 0700, made by mkdtemp), removed with
// everything in it when the value goes.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    // path + "/" + name
    std::string operator/(std::string_view name) const;
};

// Removes a tree without following links, whatever the modes inside it.
void remove_tree(const std::string &path);

// Each makes a new entry owned by test_uid (when root); the mode is set
// exactly, whatever the umask.
bool write_file(const std::string &path, std::string_view content, mode_t mode = 0644);
bool make_dir(const std::string &path, mode_t mode = 0755);
bool make_symlink(const std::string &target, const std::string &path);

// Changes the owner of the entry itself (a link is not followed).
bool set_owner(const std::string &path, uid_t uid, gid_t gid);

std::optional<std::string> read_file(const std::string &path);
// Lends owner read permission, for its scope, to a regular file the test
// user owns but may not read (a write-only file), so that its content and
// user attributes read back as root reads them anyway; the mode is put
// back at the end. Only between runs: lending changes the change time.
struct ReadLent {
    explicit ReadLent(const std::string &path);
    ~ReadLent();
    ReadLent(const ReadLent &) = delete;
    ReadLent &operator=(const ReadLent &) = delete;
    std::string path;
    mode_t mode = 0;
    bool lent = false;
};
// Whether anything, a dangling link included, has that name.
bool exists(const std::string &path);
// The names in a directory, sorted, without "." and "..".
std::vector<std::string> entries(const std::string &dir);

// The same argument vector in the programs' hexadecimal form: argv[0],
// "--hex", then every other argument as lowercase hexadecimal.
std::vector<std::string> hex_form(const std::vector<std::string> &argv);

// st_dev and st_ino of the entry itself as `stat -c %d` and `%i` print them.
std::string device_of(const std::string &path);
std::string inode_of(const std::string &path);
// The folder with its identity as it is now (driver::identify).
driver::GrantedFolder folder(const std::string &path);

// Texts a host might pass for a folder's device and inode numbers, and
// whether strtoull in base 10 reads them as the folder's own: white space
// and a sign accepted, trailing text ignored, no digits read as 0, a minus
// negating modulo 2^64, too many digits saturating.
struct NumberForm {
    std::string dev, ino;
    bool matches;
};
std::vector<NumberForm> number_forms(const driver::GrantedFolder &folder);

// Runs a command line with /bin/sh -c as the test process's own user
// (setfacl, getfacl, getfattr, ...).
driver::Result shell(const std::string &command);
// `text` as one word for shell: single-quoted.
std::string quote(std::string_view text);

} // namespace support
