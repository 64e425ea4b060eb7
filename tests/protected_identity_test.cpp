// Protected paths held by the identity of what they name: a second name of
// a protected directory (here a bind mount; a case-insensitive volume gives
// the same through another spelling) is refused like the first, and the
// rules for protected paths that cannot be resolved when the run starts.
//
// The bind mounts are made as root in the test process's own mount
// namespace, which the programs inherit. In a chroot "/" cannot be made
// private, so the scratch directory is bound onto itself and that mount
// made private; it is unmounted before the directory is removed.
#include "operations.h"
#include "run.h"
#include "support/expect.h"
#include "support/fixture.h"
#include "support/mounts.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace fg = driver::foldergate;

const std::string pin = "1234\n";

// A folder of the test user's own: Private holds pin.txt, Keys holds the
// protected file pin.txt and a file beside it.
struct Tree {
    support::TempDir dir;
    std::string folder = dir / "folder";
    fg::Invocation gate;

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

using support::Mounts;

enum class Op { list, read, create, edit, replace, sweep };

driver::Result run(const fg::Invocation &gate, Op op, const std::string &path)
{
    switch (op) {
    case Op::list:
        return fg::list(gate, path, 0, 10);
    case Op::read:
        return fg::read(gate, path);
    case Op::create:
        return fg::create(gate, path, "new\n");
    case Op::edit:
        return fg::edit(gate, path, "new\n", driver::sha256_hex(pin));
    case Op::replace:
        return fg::replace(gate, path, "new\n");
    case Op::sweep:
        return driver::run(gate.program, fg::arguments(gate, {"sweep", path}), {}, gate.options);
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
    case Op::sweep:
        return "sweep";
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
        fg::Invocation gate = tree.gate;
        gate.protected_paths = {tree.folder + "/" + row.protect};
        const driver::Result refused = run(gate, row.op, row.path);
        EXPECT_EQ(refused.status, row.token.empty() ? 0 : 1) << what << ": " << driver::describe(refused);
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
// unknown and fails the run. A symbolic link as last component would name
// only the link, never followed, and is refused too.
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
        {"link", Op::read, "Private/pin.txt", "invalid_request"},
    };
    for (const Row &row : rows) {
        const std::string what = std::string(name(row.op)) + " " + row.path + " under " + row.protect;
        fg::Invocation gate = tree.gate;
        gate.protected_paths = {f + "/" + row.protect};
        const driver::Result result = run(gate, row.op, row.path);
        EXPECT_EQ(result.status, row.token.empty() ? 0 : 1) << what << ": " << driver::describe(result);
        EXPECT_EQ(result.err, row.token.empty() ? "" : row.token + "\n") << what;
    }
    EXPECT_FALSE(support::exists(f + "/Later.txt"));
    EXPECT_FALSE(support::exists(f + "/later.txt"));

    if (!driver::drops_privileges())
        GTEST_SKIP() << "needs root to make a directory the test user may not search";
    ASSERT_TRUE(support::make_dir(f + "/Closed", 0700));
    ASSERT_TRUE(support::set_owner(f + "/Closed", driver::other_uid, driver::other_gid));
    fg::Invocation gate = tree.gate;
    gate.protected_paths = {f + "/Closed/pin.txt"};
    const driver::Result closed = fg::read(gate, "Private/pin.txt");
    EXPECT_EQ(closed.status, 1) << driver::describe(closed);
    EXPECT_EQ(closed.err, "io_failed\n");
    EXPECT_EQ(closed.out, "");
}

// A protected path whose last component is a symbolic link would protect
// only the link, which no operation follows, and leave open what it points
// to: every operation but "check" refuses it before touching anything,
// whatever the link points to, and "check" reads no protected path.
TEST(ProtectedIdentity, LinkAsLastComponentRefused)
{
    Tree tree;
    const std::string &f = tree.folder;
    ASSERT_TRUE(support::make_symlink("Private", f + "/to-directory") &&
                support::make_symlink("Private/pin.txt", f + "/to-file") &&
                support::make_symlink("nowhere", f + "/dangling"));
    const Op ops[] = {Op::list, Op::read, Op::create, Op::edit, Op::replace, Op::sweep};
    for (const std::string link : {"to-directory", "to-file", "dangling"}) {
        fg::Invocation gate = tree.gate;
        gate.protected_paths = {f + "/Keys", f + "/" + link};
        for (Op op : ops) {
            const std::string path = op == Op::create ? "Private/new.txt"
                                     : op == Op::list || op == Op::sweep ? "Private"
                                                                         : "Private/pin.txt";
            const std::string what = std::string(name(op)) + " " + path + " under " + link;
            const driver::Result result = run(gate, op, path);
            support::expect_refused(result, "invalid_request", what);
        }
        const driver::Result unknown =
            driver::run(gate.program, fg::arguments(gate, {"READ", "Private/pin.txt"}));
        EXPECT_EQ(unknown.err, "invalid_request\n") << link << ": " << driver::describe(unknown);
        const driver::Result checked = fg::check(gate);
        EXPECT_EQ(checked.status, 0) << link << ": " << driver::describe(checked);
        EXPECT_EQ(checked.out, "OK\n") << link;
    }
    EXPECT_EQ(support::read_file(f + "/Private/pin.txt"), pin);
    EXPECT_EQ(support::entries(f + "/Private"), std::vector<std::string>{"pin.txt"});
}

// A bind mount of a directory below a protected one (and of a file below
// it) elsewhere in the folder reaches what the protected directory holds
// without passing through it: the mount shows a tree at or below the
// protected directory of the same file system, and every guard refuses it.
// A tree beside the protected one (a name that only begins the same) and a
// protected directory elsewhere leave the same mounts open.
TEST(ProtectedIdentity, TreeBelowByBindMount)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a mount namespace and bind mounts";
    Tree tree;
    const std::string &f = tree.folder;
    Mounts mounts(tree.dir.path);
    ASSERT_EQ(mounts.error, "");
    ASSERT_TRUE(support::make_dir(f + "/Keys/sub") && support::make_dir(f + "/Keys/sub/deeper") &&
                support::write_file(f + "/Keys/sub/pin.txt", pin) &&
                support::write_file(f + "/Keys/sub/deeper/pin.txt", pin) &&
                support::make_dir(f + "/Keys-beside") &&
                support::write_file(f + "/Keys-beside/open.txt", "open\n") &&
                support::make_dir(f + "/Inner") && support::make_dir(f + "/Beside") &&
                support::write_file(f + "/loose.txt", "placeholder\n"));
    ASSERT_TRUE(mounts.bind(f + "/Keys/sub", f + "/Inner"));
    ASSERT_TRUE(mounts.bind(f + "/Keys/sub/pin.txt", f + "/loose.txt"));
    ASSERT_TRUE(mounts.bind(f + "/Keys-beside", f + "/Beside"));
    struct Row {
        Op op;
        std::string path;
        std::string token; // empty: the operation goes through
    } rows[] = {
        {Op::list, "Inner", "protected_path"},
        {Op::list, "Inner/deeper", "protected_path"},
        {Op::read, "Inner/pin.txt", "protected_path"},
        {Op::read, "Inner/deeper/pin.txt", "protected_path"},
        {Op::create, "Inner/new.txt", "protected_path"},
        {Op::edit, "Inner/pin.txt", "protected_path"},
        {Op::replace, "Inner/pin.txt", "protected_path"},
        {Op::replace, "Inner/deeper/pin.txt", "protected_path"},
        {Op::sweep, "Inner", "protected_path"},
        {Op::read, "loose.txt", "protected_path"},
        {Op::replace, "loose.txt", "protected_path"},
        {Op::list, "Beside", ""},
        {Op::read, "Beside/open.txt", ""},
    };
    const auto unchanged = [&](const std::string &what) {
        EXPECT_EQ(support::read_file(f + "/Keys/sub/pin.txt"), pin) << what;
        EXPECT_EQ(support::read_file(f + "/Keys/sub/deeper/pin.txt"), pin) << what;
        EXPECT_EQ(support::entries(f + "/Keys/sub"), (std::vector<std::string>{"deeper", "pin.txt"}))
            << what;
        EXPECT_EQ(support::entries(f + "/Keys/sub/deeper"), std::vector<std::string>{"pin.txt"}) << what;
    };
    for (const Row &row : rows) {
        const std::string what = std::string(name(row.op)) + " " + row.path;
        fg::Invocation gate = tree.gate;
        gate.protected_paths = {f + "/Keys"};
        const driver::Result result = run(gate, row.op, row.path);
        EXPECT_EQ(result.status, row.token.empty() ? 0 : 1) << what << ": " << driver::describe(result);
        EXPECT_EQ(result.err, row.token.empty() ? "" : row.token + "\n") << what;
        EXPECT_EQ(result.out.find(pin), std::string::npos) << what;
        unchanged(what);
    }
    // The mounts reach the protected content when nothing, or only
    // something elsewhere on the same file system, is protected.
    fg::Invocation elsewhere = tree.gate;
    elsewhere.protected_paths = {f + "/Private"};
    for (const fg::Invocation &gate : {tree.gate, elsewhere}) {
        EXPECT_EQ(fg::read(gate, "Inner/pin.txt").out, pin);
        EXPECT_EQ(fg::read(gate, "Inner/deeper/pin.txt").out, pin);
        EXPECT_EQ(fg::read(gate, "loose.txt").out, pin);
    }
}

// An overlay whose lower layer is a protected directory: the kernel's
// mount table gives the overlay its own file system and shows no tree of
// the protected directory's, so what the layer holds is read through it.
// This is the limit both manual pages' threat models state; the protected
// directory itself stays refused.
TEST(ProtectedIdentity, OverlayLayersAreNotSeen)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a mount namespace and an overlay";
    Tree tree;
    const std::string &f = tree.folder;
    Mounts mounts(tree.dir.path);
    ASSERT_EQ(mounts.error, "");
    ASSERT_TRUE(support::make_dir(tree.dir / "upper") && support::make_dir(tree.dir / "work") &&
                support::make_dir(f + "/Layered"));
    if (!mounts.overlay(f + "/Keys", tree.dir / "upper", tree.dir / "work", f + "/Layered"))
        GTEST_SKIP() << "the kernel makes no overlay here: " << mounts.error;
    fg::Invocation gate = tree.gate;
    gate.protected_paths = {f + "/Keys"};
    const driver::Result through = fg::read(gate, "Layered/pin.txt");
    EXPECT_EQ(through.status, 0) << driver::describe(through);
    EXPECT_EQ(through.out, pin);
    const driver::Result direct = fg::read(gate, "Keys/pin.txt");
    EXPECT_EQ(direct.err, "protected_path\n") << driver::describe(direct);
}

} // namespace
