/*
 * Builds and inspects the real files that tests work on, and turns failed system calls into gtest
 * failures naming the call, the path and errno. The helpers that create entries make the entry
 * first, then set its exact mode where it has one, and hand it to the test user last. TempDir
 * leans on remove_tree, which walks the directory through entries, while the device and inode
 * texts come from driver::identify. The last helpers build argument and command texts for the
 * programs and for the shell.
 */
#include "support/fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace support {

namespace {

// A program that outlives its time-out fails the test that ran it, even
// one that forgot to look at timed_out. This file is linked into every
// test binary: program() and TempDir live here.
void fail_on_timeout(const std::string &what) { ADD_FAILURE() << what; }
[[maybe_unused]] const driver::TimeoutHook installed = driver::set_timeout_hook(fail_on_timeout);

// Reads errno, so `ok` must come straight from the failing call with nothing in between that could
// change it.
bool report(bool ok, const char *what, const std::string &path)
{
    if (!ok)
        ADD_FAILURE() << what << " " << path << ": " << std::strerror(errno);
    return ok;
}

// New entries belong to the user the programs run as.
bool give_to_test_user(const std::string &path)
{
    if (!driver::drops_privileges())
        return true;
    // lchown, not chown: for an entry from make_symlink, chown would change the target's owner
    // instead of the link's.
    return report(lchown(path.c_str(), driver::test_uid, driver::test_gid) == 0, "lchown", path);
}

} // namespace

std::string program(const char *built, mode_t mode)
{
    // A repeated call with the same program and mode gets the copy made earlier.
    const std::string copy = driver::install(built, mode);
    if (copy.empty())
        ADD_FAILURE() << "cannot install a runnable copy of " << built;
    return copy;
}

TempDir::TempDir()
{
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char name[] = "/tmp/qel-test-XXXXXX";
    // On failure `path` stays empty, which tells the destructor that there is nothing to remove.
    if (!report(mkdtemp(name) != nullptr, "mkdtemp", name))
        return;
    path = name;
    give_to_test_user(path);
}

TempDir::~TempDir()
{
    if (!path.empty())
        remove_tree(path);
}

std::string TempDir::operator/(std::string_view name) const
{
    return path + "/" + std::string(name);
}

void remove_tree(const std::string &path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) < 0)
        return;
    // lstat shows a link to a directory as a link, so it is unlinked here and its target is left
    // alone.
    if (!S_ISDIR(st.st_mode)) {
        unlink(path.c_str());
        return;
    }
    chmod(path.c_str(), 0700); // a test may have left it unreadable
    // entries returns a finished list, so no directory stream is open while names disappear. The
    // children go first because rmdir takes only an empty directory.
    for (const std::string &name : entries(path))
        remove_tree(path + "/" + name);
    rmdir(path.c_str());
}

bool write_file(const std::string &path, std::string_view content, mode_t mode)
{
    // O_EXCL makes an existing name a failure, even a dangling link. The umask can cut the mode
    // given here, so fchmod sets the real one below.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (!report(fd >= 0, "create", path))
        return false;
    bool ok = true;
    // One write may take only part of the content, so the loop goes on from `done`. Empty content
    // skips it and leaves an empty file.
    for (std::size_t done = 0; ok && done < content.size();) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        ok = report(n > 0, "write", path);
        done += ok ? static_cast<std::size_t>(n) : 0;
    }
    ok = ok && report(fchmod(fd, mode) == 0, "fchmod", path);
    close(fd);
    return ok && give_to_test_user(path);
}

bool make_dir(const std::string &path, mode_t mode)
{
    return report(mkdir(path.c_str(), 0700) == 0, "mkdir", path) &&
           report(chmod(path.c_str(), mode) == 0, "chmod", path) && give_to_test_user(path);
}

bool make_symlink(const std::string &target, const std::string &path)
{
    // The target is stored as text and not looked up, so a dangling link can be made.
    return report(symlink(target.c_str(), path.c_str()) == 0, "symlink", path) &&
           give_to_test_user(path);
}

bool set_owner(const std::string &path, uid_t uid, gid_t gid)
{
    return report(lchown(path.c_str(), uid, gid) == 0, "lchown", path);
}

std::optional<std::string> read_file(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(file), {});
}

ReadLent::ReadLent(const std::string &path) : path(path)
{
    struct stat st {};
    // Lends only where it is needed: root reads the file anyway, and only the owner may change the
    // mode. Refusing links matters because chmod would follow one.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        geteuid() == 0 || (st.st_mode & S_IRUSR) != 0)
        return;
    // Drops the file type bits: st_mode 0100200 gives 0200, which is lent as 0600 and later put
    // back as 0200.
    mode = st.st_mode & 07777;
    lent = report(chmod(path.c_str(), mode | S_IRUSR) == 0, "chmod", path);
}

ReadLent::~ReadLent()
{
    if (lent)
        report(chmod(path.c_str(), mode) == 0, "chmod", path);
}

bool exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *stream = opendir(dir.c_str());
    // A directory that cannot be opened looks the same as an empty one.
    if (!stream)
        return names;
    while (const dirent *entry = readdir(stream)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(stream);
    std::sort(names.begin(), names.end());
    return names;
}

std::string device_of(const std::string &path)
{
    const auto found = driver::identify(path);
    report(found.has_value(), "lstat", path);
    return found ? found->dev : std::string();
}

std::vector<std::string> hex_form(const std::vector<std::string> &argv)
{
    static const char digits[] = "0123456789abcdef";
    // {"p", "a", "/x"} becomes {"p", "--hex", "61", "2f78"}. An empty argument stays an empty
    // string, so later positions do not shift.
    std::vector<std::string> out{argv.empty() ? std::string() : argv[0], "--hex"};
    for (std::size_t i = 1; i < argv.size(); i++) {
        std::string encoded;
        for (unsigned char byte : argv[i]) {
            encoded += digits[byte >> 4];
            encoded += digits[byte & 0xf];
        }
        out.push_back(encoded);
    }
    return out;
}

std::string inode_of(const std::string &path)
{
    const auto found = driver::identify(path);
    report(found.has_value(), "lstat", path);
    return found ? found->ino : std::string();
}

driver::GrantedFolder folder(const std::string &path)
{
    const auto found = driver::identify(path);
    report(found.has_value(), "lstat", path);
    // After a failed lstat the path is kept with empty numbers.
    return found.value_or(driver::GrantedFolder{path, {}, {}});
}

driver::Result shell(const std::string &command)
{
    driver::Options options;
    // Only skips the change to the test user; it gives no rights the test process lacks.
    options.as_root = true;
    return driver::run("/bin/sh", {"sh", "-c", command}, {}, options);
}

std::string quote(std::string_view text)
{
    std::string quoted = "'";
    // A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote
    // and reopens them: it's becomes 'it'\''s'.
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Needs a folder with both numbers filled in, since stoull throws on empty text. They must also be
// non-zero, or the forms without digits, which read as 0, would match after all.
std::vector<NumberForm> number_forms(const driver::GrantedFolder &folder)
{
    const std::string &dev = folder.dev, &ino = folder.ino;
    // -(2^64 - dev) wraps round to dev itself.
    std::string negated = std::to_string(0ULL - std::stoull(dev));
    // For dev 42 this gives -18446744073709551574, which strtoull reads as 42.
    negated.insert(negated.begin(), '-');
    return {
        {dev, ino, true},
        {" " + dev, "\t" + ino, true},
        {"+" + dev, "+" + ino, true},
        {dev + "x", ino + " 7", true},
        {"000" + dev, "0" + ino, true},
        {negated, ino, true},
        {"abc", ino, false},
        {"x" + dev, ino, false},
        {"", ino, false},
        {dev, "", false},
        {"99999999999999999999999", ino, false},
        {dev, std::to_string(std::stoull(ino) + 1), false},
    };
}

} // namespace support
