// Protected paths held by the identity of what they name: a second name of
// a protected directory (here a bind mount; a case-insensitive volume gives
// the same through another spelling) is refused like the first, and the
// rules for protected paths that cannot be resolved when the run starts.
//
// The bind mounts are made as root in the test process's own mount
// namespace, which the programs inherit. In a chroot "/" cannot be made
// private, so the scratch directory is bound onto itself and that mount
// made private; it is unmounted before the directory is removed.
#include "client.h"
#include "run.h"
#include "support/fixture.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace fg = host::foldergate;

const std::string pin = "1234\n";

// A folder of the test user's own: Private holds pin.txt, Keys holds the
// protected file pin.txt and a file beside it.
struct Tree {
    support::TempDir dir;
    std::string folder = dir / "folder";
    fg::Gate gate;

    Tree()
    {
        EXPECT_TRUE(support::make_dir(folder) && support::make_dir(folder + "/Private") &&
                    support::write_file(folder + "/Private/pin.txt", pin) &&
                    support::make_dir(folder + "/Keys") &&
                    support::write_file(folder + "/Keys/pin.txt", pin) &&
                    support::write_file(folder + "/Keys/open.txt", "open\n"));
        gate = {support::foldergate(), support::folder(folder), {}, {}};
    }
};

// Binds made here live in this process's mount namespace only, and go
// before the scratch directory does.
struct Mounts {
    std::vector<std::string> points;
    std::string error;

    explicit Mounts(const std::string &scratch)
    {
        if (unshare(CLONE_NEWNS) != 0) {
            error = std::string("unshare: ") + std::strerror(errno);
            return;
        }
        // Fails in a chroot, where "/" is no mount point; the bind below
        // is made private in any case.
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        if (!bind(scratch, scratch) || mount(nullptr, scratch.c_str(), nullptr, MS_PRIVATE, nullptr) != 0)
            error = error.empty() ? std::string("private scratch: ") + std::strerror(errno) : error;
    }
    ~Mounts()
    {
        for (auto it = points.rbegin(); it != points.rend(); ++it)
            umount2(it->c_str(), MNT_DETACH);
    }
    Mounts(const Mounts &) = delete;
    Mounts &operator=(const Mounts &) = delete;

    bool bind(const std::string &from, const std::string &to)
    {
        if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            error = "bind " + from + " at " + to + ": " + std::strerror(errno);
            return false;
        }
        points.push_back(to);
        return true;
    }
};

enum class Op { list, read, create, edit, replace };

host::Result run(const fg::Gate &gate, Op op, const std::string &path)
{
    switch (op) {
    case Op::list:
        return fg::list(gate, path, 0, 10);
    case Op::read:
        return fg::read(gate, path);
    case Op::create:
        return fg::create(gate, path, "new\n");
    case Op::edit:
        return fg::edit(gate, path, "new\n", host::sha256_hex(pin));
    case Op::replace:
        return fg::replace(gate, path, "new\n");
    }
    return {};
}

const char *name(Op op)
{
    switch (op) {
    case Op::list:
        return "list";
    case Op::read:
        return "read";
    case Op::create:
        return "create";
    case Op::edit:
        return "edit";
    case Op::replace:
        return "replace";
    }
    return "?";
}

// A bind mount of a protected directory elsewhere in the folder, and of a
// protected file's directory: the second name is refused at every guard
// that the first is, while what lies beside a protected file stays open.
// Each row's control, without protected paths, shows the second name does
// reach the object.
TEST(ProtectedIdentity, SecondNameByBindMount)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a mount namespace and bind mounts";
    Tree tree;
    Mounts mounts(tree.dir.path);
    ASSERT_EQ(mounts.error, "");
    ASSERT_TRUE(support::make_dir(tree.folder + "/Shared") && support::make_dir(tree.folder + "/Mirror"));
    ASSERT_TRUE(mounts.bind(tree.folder + "/Private", tree.folder + "/Shared"));
    ASSERT_TRUE(mounts.bind(tree.folder + "/Keys", tree.folder + "/Mirror"));
    struct Row {
        Op op;
        std::string path;
        std::string protect; // below the folder
        std::string token;   // empty: the operation goes through
    } rows[] = {
        {Op::list, "Shared", "Private", "protected_path"},
        {Op::read, "Shared/pin.txt", "Private", "protected_path"},
        {Op::create, "Shared/new.txt", "Private", "protected_path"},
        {Op::edit, "Shared/pin.txt", "Private", "protected_path"},
        {Op::replace, "Shared/pin.txt", "Private", "protected_path"},
        {Op::read, "Mirror/pin.txt", "Keys/pin.txt", "protected_path"},
        {Op::edit, "Mirror/pin.txt", "Keys/pin.txt", "protected_path"},
        {Op::replace, "Mirror/pin.txt", "Keys/pin.txt", "protected_path"},
        {Op::list, "Mirror", "Keys/pin.txt", ""},
        {Op::read, "Mirror/open.txt", "Keys/pin.txt", ""},
    };
    for (const Row &row : rows) {
        const std::string what = std::string(name(row.op)) + " " + row.path + " under " + row.protect;
        fg::Gate gate = tree.gate;
        gate.protected_paths = {tree.folder + "/" + row.protect};
        const host::Result refused = run(gate, row.op, row.path);
        EXPECT_EQ(refused.status, row.token.empty() ? 0 : 1) << what << ": " << host::describe(refused);
        EXPECT_EQ(refused.err, row.token.empty() ? "" : row.token + "\n") << what;
        if (!row.token.empty()) {
            EXPECT_EQ(refused.out.find(pin), std::string::npos) << what;
            EXPECT_EQ(support::read_file(tree.folder + "/Private/pin.txt"), pin) << what;
            EXPECT_EQ(support::read_file(tree.folder + "/Keys/pin.txt"), pin) << what;
            EXPECT_EQ(support::entries(tree.folder + "/Private"), std::vector<std::string>{"pin.txt"}) << what;
            EXPECT_EQ(support::entries(tree.folder + "/Keys"), (std::vector<std::string>{"open.txt", "pin.txt"}))
                << what;
        }
    }
    // The second names reach the protected objects when nothing is protected.
    EXPECT_EQ(fg::read(tree.gate, "Shared/pin.txt").out, pin);
    EXPECT_EQ(fg::read(tree.gate, "Mirror/pin.txt").out, pin);
}

// What cannot be resolved when the run starts: nothing there (ENOENT
// anywhere) leaves the spelling alone to hold it; a file or symbolic link
// on the way (ENOTDIR) could never be reported by the kernel and refuses
// the request; any other failure (EACCES here) leaves the protection
// unknown and fails the run. A symbolic link as last component is itself
// the object named, never followed.
TEST(ProtectedIdentity, PathsThatCannotBeResolved)
{
    Tree tree;
    const std::string &f = tree.folder;
    ASSERT_TRUE(support::make_symlink("Private", f + "/link"));
    struct Row {
        std::string protect; // below the folder
        Op op;
        std::string path;
        std::string token; // empty: the operation goes through
    } rows[] = {
        {"Missing/pin.txt", Op::read, "Private/pin.txt", ""},
        {"Private/missing.txt", Op::read, "Private/pin.txt", ""},
        {"Later.txt", Op::create, "Later.txt", "protected_path"}, // the spelling still holds
        {"Later.txt", Op::create, "later.txt", "protected_path"},
        {"link/pin.txt", Op::read, "Private/pin.txt", "invalid_request"},
        {"Keys/pin.txt/x", Op::read, "Private/pin.txt", "invalid_request"},
        {"Keys/pin.txt/x", Op::list, "", "invalid_request"},
        {"link", Op::read, "Private/pin.txt", ""},
    };
    for (const Row &row : rows) {
        const std::string what = std::string(name(row.op)) + " " + row.path + " under " + row.protect;
        fg::Gate gate = tree.gate;
        gate.protected_paths = {f + "/" + row.protect};
        const host::Result result = run(gate, row.op, row.path);
        EXPECT_EQ(result.status, row.token.empty() ? 0 : 1) << what << ": " << host::describe(result);
        EXPECT_EQ(result.err, row.token.empty() ? "" : row.token + "\n") << what;
    }
    EXPECT_FALSE(support::exists(f + "/Later.txt"));
    EXPECT_FALSE(support::exists(f + "/later.txt"));

    if (!host::drops_privileges())
        GTEST_SKIP() << "needs root to make a directory the test user may not search";
    ASSERT_TRUE(support::make_dir(f + "/Closed", 0700));
    ASSERT_TRUE(support::set_owner(f + "/Closed", host::other_uid, host::other_gid));
    fg::Gate gate = tree.gate;
    gate.protected_paths = {f + "/Closed/pin.txt"};
    const host::Result closed = fg::read(gate, "Private/pin.txt");
    EXPECT_EQ(closed.status, 1) << host::describe(closed);
    EXPECT_EQ(closed.err, "io_failed\n");
    EXPECT_EQ(closed.out, "");
}

} // namespace
