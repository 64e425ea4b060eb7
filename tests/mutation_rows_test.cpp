// Rows for decisions that no other case pinned down: each one fails when
// the check it names is dropped, weakened or reordered. The programs run
// the way a host runs them, on real folders.
#include "operations.h"
#include "fault.h"
#include "run.h"
#include "support/expect.h"
#include "support/fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

namespace fg = driver::foldergate;
namespace sg = driver::savegate;

// The guard compares the full path of what a request names; granted "/",
// that path is "/" and the leaf with no second separator.
TEST(GuardRows, ProtectedPathsAgainstTheRootFolder)
{
    const fg::Invocation root{support::foldergate(), support::folder("/"), {}, {}};
    struct Row {
        std::vector<std::string> protect;
        std::string token;
    } rows[] = {
        {{"/qel-absent-leaf"}, "protected_path"},
        {{"/QEL-ABSENT-LEAF/"}, "protected_path"},
        {{"/qel-absent"}, "file_unavailable"},
    };
    for (const Row &row : rows) {
        fg::Invocation gate = root;
        gate.protected_paths = row.protect;
        support::expect_refused(fg::read(gate, "qel-absent-leaf"), row.token, row.protect[0]);
    }
}

// Only "/" itself protects everything; every other one-character path is
// relative, could never match and is refused.
TEST(GuardRows, OneCharacterProtectedPaths)
{
    support::TempDir dir;
    ASSERT_TRUE(support::write_file(dir / "a", "a\n"));
    for (const char *path : {"a", "x", "."}) {
        fg::Invocation gate{support::foldergate(), support::folder(dir.path), {path}, {}};
        driver::Result r = fg::read(gate, "a");
        support::expect_refused(r, "invalid_request", path);
    }
}

// The savegate folder: a directory of the test user's own, closed to
// others, inside the test's temporary directory.
struct Delivered {
    support::TempDir dir;
    std::string folder;
    sg::Invocation gate;
    Delivered() : folder(dir / "granted")
    {
        EXPECT_TRUE(support::make_dir(folder, 0700));
        gate = {support::savegate(), support::folder(folder), {}};
    }
};

sg::Numbers numbers_of(const std::string &path)
{
    return {support::device_of(path), support::inode_of(path)};
}

// A receipt names a regular file: anything else under the name fails
// however well its own numbers match, before a byte is read from it.
TEST(ReceiptRows, OwnNumbersOfWhatIsNoFile)
{
    Delivered d;
    ASSERT_TRUE(support::make_dir(d.folder + "/dir", 0700));
    ASSERT_EQ(mkfifo((d.folder + "/fifo").c_str(), 0600), 0);
    if (driver::drops_privileges()) {
        ASSERT_TRUE(support::set_owner(d.folder + "/fifo", driver::test_uid, driver::test_gid));
    }
    const std::string empty = driver::sha256_hex("");
    for (const char *name : {"dir", "fifo"}) {
        driver::Result r = sg::verify(d.gate, name, numbers_of(d.folder + "/" + name), empty, 0);
        support::expect_refused(r, "receipt_mismatch", name);
    }
}

// Reading back stops at the first byte past the declared size: a saved
// file made enormous (sparse, so no disk is used) fails at once instead
// of being read to its end.
TEST(ReceiptRows, GrownFileFailsWithoutBeingReadThrough)
{
    Delivered d;
    sg::Written w = sg::write(d.gate, sg::delivery("report.txt", ".qel-delivery-1", "report\n"));
    ASSERT_EQ(w.result.status, 0) << driver::describe(w.result);
    ASSERT_TRUE(w.receipt.has_value());
    ASSERT_EQ(truncate((d.folder + "/report.txt").c_str(), 1LL << 40), 0);
    sg::Invocation gate = d.gate;
    gate.options.timeout = std::chrono::milliseconds(15000);
    driver::Result r = sg::verify(gate, "report.txt", *w.receipt, driver::sha256_hex("report\n"), 7);
    EXPECT_FALSE(r.timed_out) << "read the whole grown file";
    support::expect_refused(r, "size_mismatch", "grown to 1 TiB");
}

// The staging directory must have exactly mode 0700: one of our own with
// wider bits, put in place of the one just made, is refused before
// anything is staged in it, and nothing is published.
TEST(StagingRows, WriteRefusesOwnDirectoryWithWiderMode)
{
    const uid_t uid = driver::drops_privileges() ? driver::test_uid : getuid();
    const gid_t gid = driver::drops_privileges() ? driver::test_gid : getgid();
    for (mode_t mode : {0755, 0750, 0701, 0710}) {
        Delivered d;
        char swap[64];
        std::snprintf(swap, sizeof swap, "%u:%u:%o:0", static_cast<unsigned>(uid),
                      static_cast<unsigned>(gid), static_cast<unsigned>(mode));
        driver::Result r;
        {
            fault::Scope scope({.swap = swap});
            r = sg::write(d.gate, sg::delivery("report.txt", ".qel-delivery-1", "report\n")).result;
        }
        const std::string what = "mode " + std::to_string(mode);
        support::expect_refused(r, "staging_failed", what);
        EXPECT_FALSE(support::exists(d.folder + "/report.txt")) << what;
    }
}

} // namespace
