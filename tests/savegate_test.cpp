// savegate driven the way a host drives it: one process per operation,
// exact argument vectors, content and the commit byte on standard input.
// Every case asserts standard output, standard error, the exit status and
// what is left in the folder afterwards.
#include "operations.h"
#include "run.h"
#include "fault.h"
#include "support/expect.h"
#include "support/fixture.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace sg = driver::savegate;
using Names = std::vector<std::string>;

const std::string hello_digest = driver::sha256_hex("hello");
const std::string short_digest(63, 'a');

// The granted folder is a directory inside the test's own temporary
// directory, so that a test can move it, replace it or put things beside it.
struct Fixture {
    support::TempDir dir;
    std::string folder;
    sg::Invocation gate;
    Fixture() : folder(dir / "granted")
    {
        EXPECT_TRUE(support::make_dir(folder, 0700));
        gate = {support::savegate(), support::folder(folder), {}};
    }
    std::string operator/(const std::string &name) const { return folder + "/" + name; }
};

driver::Result run_mode(const sg::Invocation &gate, const std::string &word, const Names &rest,
                        const std::string &input = {})
{
    return driver::run(gate.program, sg::arguments(gate, word, rest), input, gate.options);
}

Names write_arguments(const sg::Delivery &d)
{
    return {d.name, d.temporary, d.digest, std::to_string(d.size)};
}

// A host that sends everything at once, commit byte included, and closes
// its end: for runs that are meant to end before or at the commit byte.
driver::Result write_at_once(const sg::Invocation &gate, const sg::Delivery &d, const std::string &after)
{
    return run_mode(gate, "write", write_arguments(d), d.content + after);
}

std::vector<std::string> lines_of(const std::string &out)
{
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t nl; (nl = out.find('\n', from)) != std::string::npos; from = nl + 1)
        lines.push_back(out.substr(from, nl - from));
    return lines;
}

// How far a write got on standard output.
enum class Reached { nothing, staging, ready, saved };

// The standard output of a write that got as far as `reached`: the staging
// directory and the payload on the folder's device, the payload with the
// receipt's numbers when the test knows them from stat. The staging
// directory's inode is the one printed; tests that can stat the directory
// while it exists compare it separately.
std::string write_output(const std::string &out, Reached reached, const std::string &dev,
                         const std::optional<sg::Numbers> &receipt = std::nullopt)
{
    std::vector<std::string> lines = lines_of(out);
    auto printed = [&](std::size_t i, const char *keyword) {
        std::optional<sg::Numbers> numbers;
        if (i < lines.size())
            numbers = sg::parse_numbers(lines[i], keyword);
        return numbers ? numbers->ino : std::string("<inode>");
    };
    std::string expected;
    if (reached >= Reached::staging)
        expected += "STAGING " + dev + " " + printed(0, "STAGING") + "\n";
    if (reached >= Reached::ready)
        expected += receipt ? "READY " + receipt->dev + " " + receipt->ino + "\n"
                            : "READY " + dev + " " + printed(1, "READY") + "\n";
    if (reached == Reached::saved)
        expected += "SAVED\n";
    return expected;
}

void expect_write(const driver::Result &r, Reached reached, const std::string &token,
                  const std::string &dev, const std::string &what,
                  const std::optional<sg::Numbers> &receipt = std::nullopt)
{
    const std::string out = write_output(r.out, reached, dev, receipt);
    if (token.empty())
        support::expect_success(r, out, what);
    else
        support::expect_refused_after(r, out, token, what);
}

sg::Numbers numbers_of(const std::string &path)
{
    return {support::device_of(path), support::inode_of(path)};
}

std::string quarantine_of(const std::string &path)
{
    driver::Result r = support::shell("getfattr --only-values -n user.com.apple.quarantine " +
                                      support::quote(path));
    return r.exited && r.status == 0 ? r.out : "<none: " + r.err + ">";
}

bool has_access_list(const std::string &path)
{
    driver::Result r = support::shell("getfacl -c -s " + support::quote(path));
    return !r.out.empty();
}

// Waits until a file has reached `size` bytes; false after the time-out.
bool wait_size(const std::string &path, std::size_t size)
{
    for (auto until = driver::Clock::now() + 10s; driver::Clock::now() < until;) {
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) == size)
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// ---- modes and arguments ----

// The count chooses the mode and the word must match it exactly; any
// other count is refused without looking at argument 1. Each well-formed
// run is given arguments that end it at a known point.
TEST(Modes, CountAndWordSelectTheMode)
{
    Fixture f;
    const Names words = {"check", "cleanup", "write", "verify", "CHECK", "Write", "verify ", ""};
    struct Mode {
        const char *word;
        std::size_t count;
        Names rest;
        std::string token; // empty: "SAVED"
    } modes[] = {
        {"check", 5, {}, ""},
        {"cleanup", 8, {".qel-delivery-absent", "1", "1"}, ""},
        {"write", 9, {"f", ".qel-delivery-w", short_digest, "0"}, "invalid_size"},
        {"verify", 10, {"f", "1", "1", short_digest, "0"}, "invalid_size"},
    };
    for (std::size_t count = 1; count <= 11; count++) {
        for (const std::string &word : words) {
            Names argv = sg::arguments(f.gate, word, {});
            const Mode *selected = nullptr;
            for (const Mode &m : modes)
                if (m.word == word && m.count == count)
                    selected = &m;
            if (selected)
                argv.insert(argv.end(), selected->rest.begin(), selected->rest.end());
            argv.resize(count, "x");
            std::string what = "'" + word + "' with " + std::to_string(count) + " arguments";
            driver::Result r = driver::run(f.gate.program, argv);
            if (selected && selected->token.empty())
                support::expect_success(r, "SAVED\n", what);
            else
                support::expect_refused(r, selected ? selected->token : "invalid_request", what);
        }
    }
    EXPECT_EQ(support::entries(f.folder), Names{});
}

// The hexadecimal form names any bytes, for hosts that can pass only
// text; the count that selects the mode is the decoded vector's.
TEST(Modes, HexadecimalForm)
{
    Fixture f;
    const std::string name = "caf\xe9 \xff\xfe";
    sg::Delivery d = sg::delivery(name, ".qel-delivery-h", "hello");
    driver::Result r = driver::run(f.gate.program, support::hex_form(sg::arguments(f.gate, "write", write_arguments(d))),
                                   "helloC", f.gate.options);
    EXPECT_TRUE(r.exited && r.status == 0) << driver::describe(r);
    EXPECT_EQ(support::read_file(f / name), "hello");
    support::expect_success(driver::run(f.gate.program, support::hex_form(sg::arguments(f.gate, "check", {}))), "SAVED\n", "check");
    Names check = support::hex_form(sg::arguments(f.gate, "check", {}));
    for (const char *bad : {"6", "6A", "zz", "00"}) {
        Names argv = check;
        argv[2] = bad;
        support::expect_refused(driver::run(f.gate.program, argv), "invalid_request", std::string("folder path '") + bad + "'");
    }
    check.push_back("");
    support::expect_refused(driver::run(f.gate.program, check), "invalid_request", "one argument more than check");
    EXPECT_EQ(support::entries(f.folder), Names{name});
}

// When a run has several faults, the first in the order of the start is
// reported: the file name before the walk, the walk before the identity,
// the identity before the size, the size and digest length before the
// temporary name; in cleanup mode the temporary name before the walk.
TEST(Modes, FirstFaultIsReported)
{
    Fixture f;
    ASSERT_TRUE(support::make_symlink("granted", f.dir / "link"));
    ASSERT_TRUE(support::make_dir(f.dir / "open", 0777));
    const std::string good = f.gate.folder.path, bad_ino = "1";
    struct Case {
        const char *what;
        std::string path, ino, word;
        Names rest;
        std::string token;
    } cases[] = {
        {"name before walk", "relative", bad_ino, "verify", {"..", "1", "1", short_digest, "-1"}, "invalid_filename"},
        {"name before identity", good, bad_ino, "write", {".f", "x", short_digest, "-1"}, "invalid_filename"},
        {"walk before identity", "relative", bad_ino, "check", {}, "invalid_folder"},
        {"link before identity", f.dir / "link", bad_ino, "verify", {"f", "1", "1", short_digest, "-1"}, "folder_unavailable"},
        {"safety before identity", f.dir / "open", bad_ino, "check", {}, "unsafe_folder_permissions"},
        {"identity before size", good, bad_ino, "verify", {"f", "1", "1", short_digest, "-1"}, "folder_changed"},
        {"size before temporary", good, "", "write", {"f", "x", hello_digest, "104857601"}, "invalid_size"},
        {"digest length before temporary", good, "", "write", {"f", "x/y", short_digest, "5"}, "invalid_size"},
        {"temporary before staging", good, "", "write", {"f", "qel-delivery-x", hello_digest, "5"}, "invalid_temporary"},
        {"size before receipt", good, "", "verify", {"f", "1", "1", hello_digest, "104857601"}, "invalid_size"},
        {"cleanup: temporary before walk", "relative", bad_ino, "cleanup", {"x", "1", "1"}, "invalid_temporary"},
        {"cleanup: walk before identity", "relative", bad_ino, "cleanup", {".qel-delivery-x", "1", "1"}, "invalid_folder"},
        {"cleanup: identity before staging", good, bad_ino, "cleanup", {".qel-delivery-x", "1", "1"}, "folder_changed"},
        {"count before everything", "relative", bad_ino, "cleanup", {"x", "1"}, "invalid_request"},
    };
    for (const Case &c : cases) {
        sg::Invocation gate = f.gate;
        gate.folder.path = c.path;
        if (!c.ino.empty())
            gate.folder.ino = c.ino;
        support::expect_refused(run_mode(gate, c.word, c.rest, "helloC"), c.token, c.what);
    }
    EXPECT_EQ(support::entries(f.folder), Names{});
}

// The file-name rule, applied by write and verify alike before the walk.
// A name that passes reaches the next test: verify's lookup of the file,
// write's digest-length test.
TEST(Names, FileNameRule)
{
    Fixture f;
    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {std::string(240, 'a'), true},
        {std::string(241, 'a'), false},
        {"", false},
        {".", false},
        {"..", false},
        {".x", false},
        {"..x", false},
        {".qel-delivery-x", false},
        {" x", true},
        {"x ", true},
        {" ", true},
        {"a b", true},
        {"x.", true},
        {"\x01x", false},
        {"x\x1f", false},
        {"a\tb", false},
        {"a\nb", false},
        {"a/b", false},
        {"/", false},
        {"a\\b", false},
        {"a\x7f", false},
        {"\xc3\xa9", true},
        {"\xff", true},
        {"\x80", true},
        {"payload", true},
    };
    for (const Case &c : cases) {
        std::string what = "file name '" + c.name + "'";
        support::expect_refused(run_mode(f.gate, "verify", {c.name, "1", "1", hello_digest, "5"}),
                                c.valid ? "receipt_missing" : "invalid_filename", what + " (verify)");
        support::expect_refused(run_mode(f.gate, "write", {c.name, ".qel-delivery-x", short_digest, "5"}, "helloC"),
                                c.valid ? "invalid_size" : "invalid_filename", what + " (write)");
    }
    EXPECT_EQ(support::entries(f.folder), Names{});
}

// The temporary-name rule, applied by cleanup before its walk and by write
// after the shared start. A name that passes is a staging directory: an
// absent one is nothing to clean up, and a write publishes through it.
TEST(Names, TemporaryNameRule)
{
    Fixture f;
    const std::string prefix = ".qel-delivery-";
    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {prefix, true},
        {prefix + "x", true},
        {prefix + std::string(226, 'x'), true}, // 240 bytes
        {prefix + std::string(227, 'x'), false},
        {prefix + "\xc3\xa9", true},
        {prefix + "\xff", true},
        {prefix + " ", true},
        {prefix + ".", true},
        {"qel-delivery-x", false},
        {".qel-delivery", false},               // 13 bytes
        {".qel-deliveryx", false},
        {".QEL-delivery-x", false},
        {"x" + prefix, false},
        {prefix + "a/b", false},
        {prefix + "a\\b", false},
        {prefix + "\x01", false},
        {prefix + "\x1f", false},
        {prefix + "\x7f", false},
        {"", false},
        {".", false},
        {"..", false},
    };
    int published = 0;
    Names files;
    for (const Case &c : cases) {
        std::string what = "temporary name '" + c.name + "'";
        if (c.valid)
            support::expect_success(run_mode(f.gate, "cleanup", {c.name, "1", "1"}), "SAVED\n", what + " (cleanup)");
        else
            support::expect_refused(run_mode(f.gate, "cleanup", {c.name, "1", "1"}), "invalid_temporary",
                                    what + " (cleanup)");
        std::string file = "f";
        file += std::to_string(published);
        sg::Delivery d = sg::delivery(file, c.name, "");
        driver::Result r = write_at_once(f.gate, d, "C");
        if (c.valid) {
            expect_write(r, Reached::saved, "", f.gate.folder.dev, what + " (write)",
                         numbers_of(f / file));
            files.push_back(file);
            published++;
        } else {
            support::expect_refused(r, "invalid_temporary", what + " (write)");
        }
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(support::entries(f.folder), files);
}

// Numbers are read as strtoull reads base 10: leading white space and a
// sign accepted, trailing text ignored, no digits read as 0, a minus
// negating modulo 2^64, too many digits saturating.
TEST(Numbers, FolderIdentityForms)
{
    Fixture f;
    for (const support::NumberForm &c : support::number_forms(f.gate.folder)) {
        sg::Invocation gate = f.gate;
        gate.folder.dev = c.dev;
        gate.folder.ino = c.ino;
        std::string what = "dev '" + c.dev + "' ino '" + c.ino + "'";
        if (c.matches)
            support::expect_success(sg::check(gate), "SAVED\n", what);
        else
            support::expect_refused(sg::check(gate), "folder_changed", what);
    }
}

// The declared size is at most 100 MiB after conversion; the digest is
// only measured here. A size that passes reaches the receipt test.
TEST(Numbers, SizeAndDigestLength)
{
    Fixture f;
    const std::string upper(64, 'A');
    struct Case {
        std::string size, digest, token;
    } cases[] = {
        {"104857600", hello_digest, "receipt_missing"},
        {"104857601", hello_digest, "invalid_size"},
        {"-1", hello_digest, "invalid_size"},
        {"18446744073709551616", hello_digest, "invalid_size"},
        {"", hello_digest, "receipt_missing"},
        {"abc", hello_digest, "receipt_missing"},
        {"12abc", hello_digest, "receipt_missing"},
        {"5", short_digest, "invalid_size"},
        {"5", hello_digest + "a", "invalid_size"},
        {"5", "", "invalid_size"},
        {"5", upper, "receipt_missing"},
        // The digest after the content is write's alone.
        {"5", "trailing", "invalid_size"},
    };
    for (const Case &c : cases)
        support::expect_refused(run_mode(f.gate, "verify", {"missing", "1", "1", c.digest, c.size}), c.token,
                                "size '" + c.size + "' digest '" + c.digest + "'");

    // What the converted size is shows on a real file of 12 bytes.
    const std::string twelve = "twelve bytes";
    sg::Written w = sg::write(f.gate, sg::delivery("twelve", ".qel-delivery-t", twelve));
    ASSERT_EQ(w.result.status, 0) << driver::describe(w.result);
    ASSERT_TRUE(w.receipt);
    for (const char *size : {"12abc", " 12", "+12", "012"})
        support::expect_success(run_mode(f.gate, "verify",
                                         {"twelve", w.receipt->dev, w.receipt->ino, driver::sha256_hex(twelve), size}), "SAVED\n",
                                std::string("size '") + size + "'");
    sg::Written empty = sg::write(f.gate, sg::delivery("empty", ".qel-delivery-e", ""));
    ASSERT_TRUE(empty.receipt) << driver::describe(empty.result);
    for (const char *size : {"", "abc", "-0"})
        support::expect_success(run_mode(f.gate, "verify",
                                         {"empty", empty.receipt->dev, empty.receipt->ino, driver::sha256_hex(""), size}), "SAVED\n",
                                std::string("size '") + size + "' of an empty file");
}

// ---- the trusted walk ----

// The folder path is walked from "/" one component at a time, never
// following a link; empty components are skipped; "." and ".." are refused.
TEST(Walk, FolderPaths)
{
    Fixture f;
    const std::string &top = f.dir.path;
    ASSERT_TRUE(support::make_dir(f.dir / "a"));
    ASSERT_TRUE(support::make_dir(f.dir / "a/..."));
    ASSERT_TRUE(support::make_dir(f.dir / "a/.../.x", 0700));
    ASSERT_TRUE(support::make_symlink("granted", f.dir / "link"));
    ASSERT_TRUE(support::make_symlink("..", f.dir / "granted/up"));
    ASSERT_TRUE(support::write_file(f.dir / "file", "x"));
    struct Case {
        std::string path;   // as passed
        std::string target; // whose identity the host holds
        std::string token;  // empty: "SAVED"
    } cases[] = {
        {f.folder, f.folder, ""},
        {"/" + top + "//granted//", f.folder, ""},
        {top + "/a/.../.x", top + "/a/.../.x", ""},
        {"relative/path", f.folder, "invalid_folder"},
        {top.substr(1) + "/granted", f.folder, "invalid_folder"},
        {"", f.folder, "invalid_folder"},
        {top + "/./granted", f.folder, "invalid_folder"},
        {top + "/a/../granted", f.folder, "invalid_folder"},
        {f.folder + "/.", f.folder, "invalid_folder"},
        {"/../tmp", "/tmp", "invalid_folder"},
        {top + "/missing/..", f.folder, "folder_unavailable"}, // in order: missing first
        {top + "/link", f.folder, "folder_unavailable"},
        {f.folder + "/up/granted", f.folder, "folder_unavailable"},
        {top + "/file", f.folder, "folder_unavailable"},
        {top + "/file/x", f.folder, "folder_unavailable"},
        {top + "/" + std::string(256, 'n'), f.folder, "folder_unavailable"},
        {"/", "/", "unsafe_folder_permissions"}, // "/" is root's, the folder must be ours
        {"///", "/", "unsafe_folder_permissions"},
    };
    for (const Case &c : cases) {
        sg::Invocation gate = f.gate;
        gate.folder = support::folder(c.target);
        gate.folder.path = c.path;
        support::expect_refused_or_success(sg::check(gate), c.token, "SAVED\n", "'" + c.path + "'");
    }
}

// Group or other write permission on any directory of the path lets
// another user swap what lies below, unless the sticky bit keeps them to
// their own entries; an access list that grants anything lets a further
// user in. The owner's own bits and the set-id bits do not matter.
TEST(Walk, PermissionsOnThePath)
{
    struct Case {
        const char *what;
        mode_t ancestor, folder;
        const char *acl; // setfacl arguments, applied to {A} ancestor or {F} folder
        std::string token;
    } cases[] = {
        {"private", 0700, 0700, nullptr, ""},
        {"sticky world-writable ancestor", 01777, 0700, nullptr, ""},
        {"sticky group-writable ancestor", 01770, 0700, nullptr, ""},
        {"world-writable ancestor", 0777, 0700, nullptr, "unsafe_folder_permissions"},
        {"group-writable ancestor", 0775, 0700, nullptr, "unsafe_folder_permissions"},
        {"other-writable ancestor", 0757, 0700, nullptr, "unsafe_folder_permissions"},
        {"sticky world-writable folder", 0755, 01777, nullptr, ""},
        {"world-writable folder", 0755, 0777, nullptr, "unsafe_folder_permissions"},
        {"group-writable folder", 0755, 0770, nullptr, "unsafe_folder_permissions"},
        {"other-writable folder", 0755, 0702, nullptr, "unsafe_folder_permissions"},
        {"folder without owner write", 0755, 0500, nullptr, ""},
        {"set-group-id folder", 0755, 02750, nullptr, ""},
        {"allow entry on the ancestor", 0755, 0700, "-m u:50003:rx {A}", "unsafe_folder_permissions"},
        {"allow entry on the folder", 0755, 0700, "-m g:50003:r {F}", "unsafe_folder_permissions"},
        {"default list on the folder", 0755, 0700, "-d -m u:50003:rx {F}", "unsafe_folder_permissions"},
        {"minimal list written out", 0755, 0700, "-m u::rwx,g::r-x,o::--- {F}", ""},
        {"entries removed again", 0755, 0700, "-m u:50003:rx {F} && setfacl -b {F}", ""},
    };
    for (const Case &c : cases) {
        Fixture f;
        std::string ancestor = f.dir / "ancestor", folder = ancestor + "/folder";
        ASSERT_TRUE(support::make_dir(ancestor, c.ancestor));
        ASSERT_TRUE(support::make_dir(folder, c.folder));
        if (c.acl) {
            std::string command = std::string("setfacl ") + c.acl;
            for (auto [mark, path] : {std::pair{"{A}", ancestor}, std::pair{"{F}", folder}})
                for (std::size_t at; (at = command.find(mark)) != std::string::npos;)
                    command.replace(at, 3, support::quote(path));
            driver::Result set = support::shell(command);
            ASSERT_EQ(set.status, 0) << command << ": " << set.err;
        }
        sg::Invocation gate = f.gate;
        gate.folder = support::folder(folder);
        support::expect_refused_or_success(sg::check(gate), c.token, "SAVED\n", c.what);
    }
}

// Only root or the effective user may own a directory on the way, and the
// folder itself must be the effective user's.
TEST(Walk, OwnersOnThePath)
{
    if (!driver::drops_privileges())
        GTEST_SKIP() << "needs root to give directories to other users";
    struct Case {
        const char *what;
        uid_t ancestor, folder;
        std::string token;
    } cases[] = {
        {"root's ancestor", 0, driver::test_uid, ""},
        {"another user's ancestor", driver::other_uid, driver::test_uid, "unsafe_folder_permissions"},
        {"root's folder", driver::test_uid, 0, "unsafe_folder_permissions"},
        {"another user's folder", driver::test_uid, driver::other_uid, "unsafe_folder_permissions"},
    };
    for (const Case &c : cases) {
        Fixture f;
        std::string ancestor = f.dir / "ancestor", folder = ancestor + "/folder";
        ASSERT_TRUE(support::make_dir(ancestor, 0755));
        ASSERT_TRUE(support::make_dir(folder, 0755));
        ASSERT_TRUE(support::set_owner(ancestor, c.ancestor, c.ancestor));
        ASSERT_TRUE(support::set_owner(folder, c.folder, c.folder));
        sg::Invocation gate = f.gate;
        gate.folder = support::folder(folder);
        support::expect_refused_or_success(sg::check(gate), c.token, "SAVED\n", c.what);
    }
}

// Every mode walks before it acts: none of them touches an unsafe folder.
TEST(Walk, EveryModeRefusesAnUnsafeFolder)
{
    Fixture f;
    ASSERT_TRUE(support::make_dir(f / ".qel-delivery-old", 0700));
    ASSERT_TRUE(support::write_file(f / ".qel-delivery-old/payload", "x"));
    ASSERT_TRUE(support::write_file(f / "saved", "hello"));
    ASSERT_EQ(chmod(f.folder.c_str(), 0777), 0);
    sg::Numbers old = numbers_of(f / ".qel-delivery-old"), saved = numbers_of(f / "saved");
    support::expect_refused(sg::check(f.gate), "unsafe_folder_permissions", "check");
    support::expect_refused(sg::cleanup(f.gate, ".qel-delivery-old", old), "unsafe_folder_permissions", "cleanup");
    support::expect_refused(sg::verify(f.gate, "saved", saved, hello_digest, 5), "unsafe_folder_permissions", "verify");
    support::expect_refused(write_at_once(f.gate, sg::delivery("new", ".qel-delivery-new", "hello"), "C"),
                            "unsafe_folder_permissions", "write");
    EXPECT_EQ(support::entries(f.folder), (Names{".qel-delivery-old", "saved"}));
    EXPECT_EQ(support::entries(f / ".qel-delivery-old"), Names{"payload"});
}

// ---- write ----

// A delivery is staged in a private directory, announced with the staging
// directory's numbers, read back and checked, sealed, announced with the
// payload's numbers, and published under its name by the commit byte. The
// numbers are those that stat shows, and the receipt stays with the file.
TEST(Write, PublishesTheVerifiedContent)
{
    Fixture f;
    const std::string content = "hello";
    sg::Delivery d = sg::delivery("report.txt", ".qel-delivery-1", content);
    const std::string staging = f / d.temporary;
    long before = static_cast<long>(time(nullptr));
    driver::Session s = sg::start_write(f.gate, d);
    driver::Wait ready = driver::wait_prefix(s, "READY ", 10s);
    ASSERT_TRUE(ready.found) << driver::describe(s.result);
    ASSERT_EQ(ready.lines.size(), 2u);
    std::optional<sg::Numbers> staged = sg::parse_numbers(ready.lines[0], "STAGING");
    std::optional<sg::Numbers> receipt = sg::parse_numbers(ready.line, "READY");
    ASSERT_TRUE(staged && receipt) << s.result.out;

    // While the host decides: one private directory holding the sealed payload.
    EXPECT_EQ(staged->dev, support::device_of(staging));
    EXPECT_EQ(staged->ino, support::inode_of(staging));
    EXPECT_EQ(receipt->dev, support::device_of(staging + "/payload"));
    EXPECT_EQ(receipt->ino, support::inode_of(staging + "/payload"));
    EXPECT_EQ(support::entries(f.folder), Names{d.temporary});
    EXPECT_EQ(support::entries(staging), Names{"payload"});
    struct stat st {};
    ASSERT_EQ(stat(staging.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(support::read_file(staging + "/payload"), content);

    driver::send(s, "C");
    driver::Result r = driver::finish(s);
    long after = static_cast<long>(time(nullptr));
    expect_write(r, Reached::saved, "", f.gate.folder.dev, "commit", numbers_of(f / d.name));
    EXPECT_EQ(ready.lines[0] + "\n", r.out.substr(0, ready.lines[0].size() + 1));
    EXPECT_EQ(support::entries(f.folder), Names{d.name});
    EXPECT_EQ(support::read_file(f / d.name), content);
    ASSERT_EQ(stat((f / d.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u);
    if (driver::drops_privileges()) {
        EXPECT_EQ(st.st_uid, driver::test_uid);
    }
    EXPECT_FALSE(has_access_list(f / d.name));

    // "0081;" the time in lowercase hexadecimal without leading zeros ";qel;"
    std::string value = quarantine_of(f / d.name);
    ASSERT_TRUE(value.starts_with("0081;") && value.ends_with(";qel;")) << value;
    std::string hex = value.substr(5, value.size() - 10);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << value;
    EXPECT_NE(hex[0], '0') << value;
    long stamp = std::stol(hex, nullptr, 16);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
}

// Content of any size up to the limit arrives in chunks; names at the
// edges of the file-name rule are published as given.
TEST(Write, ContentAndNames)
{
    Fixture f;
    std::string big;
    for (std::size_t i = 0; i < 3 * 65536 + 123; i++)
        big += static_cast<char>((i * 7919) >> 3);
    struct Case {
        std::string name, content;
    } cases[] = {
        {"empty", ""},
        {"one", "x"},
        {"chunks.bin", big},
        {"nul\xc3\xa9", std::string("a\0b\nC", 5)},
        {std::string(240, 'n'), "long name"},
        {" spaced ", "spaces"},
        {"\xff", "high byte"},
    };
    Names names;
    for (const Case &c : cases) {
        sg::Written w = sg::write(f.gate, sg::delivery(c.name, ".qel-delivery-c", c.content));
        expect_write(w.result, Reached::saved, "", f.gate.folder.dev, "'" + c.name + "'",
                     numbers_of(f / c.name));
        EXPECT_EQ(support::read_file(f / c.name), c.content) << c.name;
        names.push_back(c.name);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(support::entries(f.folder), names);
}

// What arrives on standard input decides: exactly the declared size is
// content, and the byte right after it is the commit byte. A size of 0
// reads nothing before READY. Every refusal leaves the folder as it was.
TEST(Write, InputDecides)
{
    struct Case {
        const char *what;
        std::string content;    // sent before `after`
        std::uint64_t size;     // declared
        std::string digest;     // empty: the content's
        std::string after;      // sent after the content, then input closes
        Reached reached;
        std::string token;      // empty: saved
        std::string published;  // the file's content when saved
    } cases[] = {
        {"size 0, commit", "", 0, driver::sha256_hex(""), "C", Reached::saved, "", ""},
        {"size 0, no commit", "", 0, driver::sha256_hex(""), "", Reached::ready, "cancelled", ""},
        {"size 0 against data", "", 0, driver::sha256_hex(""), "hello", Reached::ready, "cancelled", ""},
        {"one byte short", "hell", 5, hello_digest, "", Reached::staging, "size_mismatch", ""},
        {"nothing sent", "", 5, hello_digest, "", Reached::staging, "size_mismatch", ""},
        {"surplus, first is C", "hello", 5, hello_digest, "Cxyz", Reached::saved, "", "hello"},
        {"surplus, first is not C", "hello", 5, hello_digest, "xC", Reached::ready, "cancelled", ""},
        {"lowercase c", "hello", 5, hello_digest, "c", Reached::ready, "cancelled", ""},
        {"NUL byte", "hello", 5, hello_digest, std::string(1, '\0'), Reached::ready, "cancelled", ""},
        {"input closed at READY", "hello", 5, hello_digest, "", Reached::ready, "cancelled", ""},
        {"digest in capitals", "hello", 5, "UPPER", "C", Reached::staging, "hash_mismatch", ""},
        {"other content", "hellO", 5, hello_digest, "C", Reached::staging, "hash_mismatch", ""},
        {"digest of 64 non-hex bytes", "hello", 5, std::string(64, 'z'), "C", Reached::staging, "hash_mismatch", ""},
    };
    for (const Case &c : cases) {
        Fixture f;
        std::string digest = c.digest;
        if (digest == "UPPER") {
            digest = hello_digest;
            for (char &ch : digest)
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
        sg::Delivery d{"f", ".qel-delivery-in", digest, c.size, c.content};
        driver::Result r = write_at_once(f.gate, d, c.after);
        expect_write(r, c.reached, c.token, f.gate.folder.dev, c.what,
                     c.token.empty() ? std::optional(numbers_of(f / "f")) : std::nullopt);
        if (c.token.empty()) {
            EXPECT_EQ(support::entries(f.folder), Names{"f"}) << c.what;
            EXPECT_EQ(support::read_file(f / "f"), c.published) << c.what;
        } else {
            EXPECT_EQ(support::entries(f.folder), Names{}) << c.what;
        }
    }
}

// With "trailing" in the digest position the digest follows the content:
// exactly 64 lowercase hexadecimal digits and a newline, compared with the
// stored content's as an argument is, and the byte after it is the commit
// byte. Input that ends early, within the content or the trailer, is
// size_mismatch; any other trailer is hash_mismatch. Nothing is left by a
// refusal.
TEST(Write, TrailingDigest)
{
    const std::string upper = [] {
        std::string text = hello_digest;
        for (char &ch : text)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return text;
    }();
    struct Case {
        const char *what;
        std::string content;
        std::uint64_t size;
        std::string after; // the trailer and what follows it, then input closes
        Reached reached;
        std::string token;
    } cases[] = {
        {"commit", "hello", 5, hello_digest + "\nC", Reached::saved, ""},
        {"size 0, commit", "", 0, driver::sha256_hex("") + "\nC", Reached::saved, ""},
        {"surplus after the trailer, first is C", "hello", 5, hello_digest + "\nCxy", Reached::saved, ""},
        {"no commit", "hello", 5, hello_digest + "\n", Reached::ready, "cancelled"},
        {"not the commit byte", "hello", 5, hello_digest + "\nx", Reached::ready, "cancelled"},
        {"wrong digest", "hello", 5, driver::sha256_hex("hellO") + "\nC", Reached::staging, "hash_mismatch"},
        {"other content", "hellO", 5, hello_digest + "\nC", Reached::staging, "hash_mismatch"},
        {"in capitals", "hello", 5, upper + "\nC", Reached::staging, "hash_mismatch"},
        {"short trailer", "hello", 5, hello_digest.substr(1) + "\nC", Reached::staging, "hash_mismatch"},
        {"long trailer", "hello", 5, hello_digest + "0\nC", Reached::staging, "hash_mismatch"},
        {"no newline", "hello", 5, hello_digest + "C", Reached::staging, "hash_mismatch"},
        {"carriage return", "hello", 5, hello_digest + "\r\nC", Reached::staging, "hash_mismatch"},
        {"input ends within the trailer", "hello", 5, hello_digest.substr(0, 40), Reached::staging, "size_mismatch"},
        {"input ends before the newline", "hello", 5, hello_digest, Reached::staging, "size_mismatch"},
        {"no trailer", "hello", 5, "", Reached::staging, "size_mismatch"},
        {"content one byte short", "hell", 5, "", Reached::staging, "size_mismatch"},
    };
    for (const Case &c : cases) {
        Fixture f;
        sg::Delivery d{"f", ".qel-delivery-tr", "trailing", c.size, c.content};
        driver::Result r = write_at_once(f.gate, d, c.after);
        expect_write(r, c.reached, c.token, f.gate.folder.dev, c.what,
                     c.token.empty() ? std::optional(numbers_of(f / "f")) : std::nullopt);
        if (c.token.empty()) {
            EXPECT_EQ(support::entries(f.folder), Names{"f"}) << c.what;
            EXPECT_EQ(support::read_file(f / "f"), c.content) << c.what;
        } else {
            EXPECT_EQ(support::entries(f.folder), Names{}) << c.what;
        }
    }
}

// The staging name belongs to whatever already carries it: the write
// refuses before it owns anything, and the entry stays as it was.
TEST(Write, ExistingTemporaryNameIsLeftAlone)
{
    const std::string name = ".qel-delivery-taken";
    struct Case {
        const char *what;
        std::function<bool(const Fixture &)> make;
        Names left; // in the folder
        Names inside; // of the taken entry, when a directory
    } cases[] = {
        {"empty directory", [&](const Fixture &f) { return support::make_dir(f / name, 0700); }, {name}, {}},
        {"directory with payload",
         [&](const Fixture &f) {
             return support::make_dir(f / name, 0700) && support::write_file(f / name + "/payload", "old");
         },
         {name}, {"payload"}},
        {"file", [&](const Fixture &f) { return support::write_file(f / name, "old"); }, {name}, {}},
        {"dangling link", [&](const Fixture &f) { return support::make_symlink("nowhere", f / name); }, {name}, {}},
        {"link to a directory",
         [&](const Fixture &f) {
             return support::make_dir(f / "dir") && support::make_symlink("dir", f / name);
         },
         {name, "dir"}, {}},
    };
    for (const Case &c : cases) {
        Fixture f;
        ASSERT_TRUE(c.make(f)) << c.what;
        Names left = c.left;
        std::sort(left.begin(), left.end());
        support::expect_refused(write_at_once(f.gate, sg::delivery("f", name, "hello"), "C"), "staging_failed", c.what);
        EXPECT_EQ(support::entries(f.folder), left) << c.what;
        if (!c.inside.empty()) {
            EXPECT_EQ(support::entries(f / name), c.inside) << c.what;
            EXPECT_EQ(support::read_file(f / name + "/payload"), "old") << c.what;
        }
    }
}

// The staging directory's mode is tested, never repaired: a file-creation
// mask that takes an owner bit away makes the write fail, with nothing left.
TEST(Write, MaskThatTakesOwnerBitsFails)
{
    for (mode_t mask : {0077, 0277, 0177}) {
        Fixture f;
        sg::Invocation gate = f.gate;
        gate.options.umask = mask;
        driver::Result r = write_at_once(gate, sg::delivery("f", ".qel-delivery-m", "hello"), "C");
        std::string what = "umask " + std::to_string(mask);
        if (mask == 0077)
            expect_write(r, Reached::saved, "", f.gate.folder.dev, what, numbers_of(f / "f"));
        else
            support::expect_refused(r, "staging_failed", what);
        EXPECT_EQ(support::entries(f.folder), mask == 0077 ? Names{"f"} : Names{}) << what;
    }
}

// The staging directory must have exactly mode 0700: one of our own with
// wider bits, put in place of the one just made, is refused before
// anything is staged in it, and nothing is published.
TEST(Write, RefusesOwnStagingDirectoryWithWiderMode)
{
    const uid_t uid = driver::drops_privileges() ? driver::test_uid : getuid();
    const gid_t gid = driver::drops_privileges() ? driver::test_gid : getgid();
    for (mode_t mode : {0755, 0750, 0701, 0710}) {
        Fixture f;
        char swap[64];
        std::snprintf(swap, sizeof swap, "%u:%u:%o:0", static_cast<unsigned>(uid),
                      static_cast<unsigned>(gid), static_cast<unsigned>(mode));
        driver::Result r;
        {
            fault::Scope scope({.swap = swap});
            r = sg::write(f.gate, sg::delivery("report.txt", ".qel-delivery-1", "report\n")).result;
        }
        const std::string what = "mode " + std::to_string(mode);
        support::expect_refused(r, "staging_failed", what);
        EXPECT_FALSE(support::exists(f / "report.txt")) << what;
    }
}

// The host may take any time to decide; what happens to the folder meanwhile
// is found at commit: the name is taken only by an exclusive rename, and the
// folder is walked again and identified.
TEST(Write, ChangesWhileTheHostDecides)
{
    struct Case {
        const char *what;
        bool exists_at_start; // "f" already there before the write starts
        std::function<void(const Fixture &)> act;
        std::string token;
        Names left;       // in the folder path afterwards
        Names moved_left; // in the original folder, when it was moved away
    } cases[] = {
        {"name exists from the start", true, [](const Fixture &) {}, "filename_exists", {"f"}, {}},
        {"name created meanwhile", false,
         [](const Fixture &f) { EXPECT_TRUE(support::write_file(f / "f", "theirs")); },
         "filename_exists", {"f"}, {}},
        {"name created as a link meanwhile", false,
         [](const Fixture &f) { EXPECT_TRUE(support::make_symlink("nowhere", f / "f")); },
         "filename_exists", {"f"}, {}},
        {"folder swapped", false,
         [](const Fixture &f) {
             EXPECT_EQ(rename(f.folder.c_str(), (f.dir / "moved").c_str()), 0);
             EXPECT_TRUE(support::make_dir(f.folder, 0700));
         },
         "folder_changed", {}, {}},
        {"folder replaced by a link to it", false,
         [](const Fixture &f) {
             EXPECT_EQ(rename(f.folder.c_str(), (f.dir / "moved").c_str()), 0);
             EXPECT_TRUE(support::make_symlink("moved", f.folder));
         },
         "folder_unavailable", {}, {}},
        {"folder made world-writable", false,
         [](const Fixture &f) { EXPECT_EQ(chmod(f.folder.c_str(), 0777), 0); },
         "unsafe_folder_permissions", {}, {}},
        {"ancestor given an allow entry", false,
         [](const Fixture &f) {
             EXPECT_EQ(support::shell("setfacl -m u:50003:rx " + support::quote(f.dir.path)).status, 0);
         },
         "unsafe_folder_permissions", {}, {}},
        {"folder moved and moved back", false,
         [](const Fixture &f) {
             EXPECT_EQ(rename(f.folder.c_str(), (f.dir / "moved").c_str()), 0);
             EXPECT_EQ(rename((f.dir / "moved").c_str(), f.folder.c_str()), 0);
         },
         "", {"f"}, {}},
    };
    for (const Case &c : cases) {
        Fixture f;
        if (c.exists_at_start) {
            ASSERT_TRUE(support::write_file(f / "f", "theirs"));
        }
        sg::Delivery d = sg::delivery("f", ".qel-delivery-wait", "hello");
        driver::Session s = sg::start_write(f.gate, d);
        driver::Wait ready = driver::wait_prefix(s, "READY ", 10s);
        ASSERT_TRUE(ready.found) << c.what << ": " << driver::describe(s.result);
        c.act(f);
        driver::send(s, "C");
        driver::Result r = driver::finish(s);
        std::optional<sg::Numbers> receipt;
        if (c.token.empty())
            receipt = numbers_of(f / "f");
        expect_write(r, c.token.empty() ? Reached::saved : Reached::ready, c.token,
                     f.gate.folder.dev, c.what, receipt);
        // The payload and its directory are gone from the folder the run
        // staged in, wherever that folder is now.
        EXPECT_EQ(support::entries(f.folder), c.left) << c.what;
        if (support::exists(f.dir / "moved")) {
            EXPECT_EQ(support::entries(f.dir / "moved"), c.moved_left) << c.what;
        }
        if (c.token == "filename_exists") {
            struct stat st {};
            EXPECT_EQ(lstat((f / "f").c_str(), &st), 0);
            if (S_ISREG(st.st_mode)) {
                EXPECT_EQ(support::read_file(f / "f"), "theirs") << c.what;
            }
        }
        if (c.token.empty()) {
            EXPECT_EQ(support::read_file(f / "f"), "hello") << c.what;
        }
    }
}

// SIGTERM, SIGINT and SIGHUP end a write as normal exits, 143, 130 and
// 129, with nothing on standard error, once the staging directory exists:
// while the content arrives and while the host decides. Nothing is left
// behind.
TEST(Write, SignalsLeaveNothing)
{
    struct Case {
        const char *what;
        int signal;
        bool during_intake;
    } cases[] = {
        {"SIGTERM while waiting", SIGTERM, false},
        {"SIGINT while waiting", SIGINT, false},
        {"SIGTERM during intake", SIGTERM, true},
        {"SIGINT during intake", SIGINT, true},
        {"SIGHUP while waiting", SIGHUP, false},
        {"SIGHUP during intake", SIGHUP, true},
    };
    for (const Case &c : cases) {
        Fixture f;
        sg::Delivery d = sg::delivery("f", ".qel-delivery-sig", "hello");
        Reached reached = Reached::ready;
        if (c.during_intake) {
            d.size = 10; // the rest never comes
            reached = Reached::staging;
        }
        driver::Session s = sg::start_write(f.gate, d);
        if (c.during_intake) {
            ASSERT_TRUE(driver::wait_prefix(s, "STAGING ", 10s).found) << driver::describe(s.result);
            ASSERT_TRUE(wait_size(f / d.temporary + "/payload", 5)) << c.what;
        } else {
            ASSERT_TRUE(driver::wait_prefix(s, "READY ", 10s).found) << driver::describe(s.result);
        }
        EXPECT_TRUE(driver::send_signal(s, c.signal));
        driver::Result r = driver::finish(s);
        EXPECT_TRUE(r.exited) << c.what << ": " << driver::describe(r);
        EXPECT_EQ(r.status, 128 + c.signal) << c.what;
        EXPECT_EQ(r.err, "") << c.what;
        EXPECT_EQ(r.out, write_output(r.out, reached, f.gate.folder.dev)) << c.what;
        EXPECT_EQ(support::entries(f.folder), Names{}) << c.what;
    }
}

// A handled signal that comes while the staging directory is being made,
// from mkdirat to the last call before the handlers are in place, waits
// for them: the write ends through cleanup as it would later on, and
// leaves nothing.
TEST(Write, SignalsWhileStagingLeaveNothing)
{
    const struct {
        const char *name;
        int number;
    } signals[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}, {"SIGPIPE", SIGPIPE}};
    // The directory just made; its default list just removed.
    for (const char *call : {"mkdirat:1", "fremovexattr:2"}) {
        for (const auto &signal : signals) {
            const std::string what = std::string(signal.name) + " after " + call;
            Fixture f;
            driver::Result r;
            {
                fault::Scope scope({.faults = std::string(call) + ":raise=" + signal.name});
                r = write_at_once(f.gate, sg::delivery("f", ".qel-delivery-early", "hello"), "C");
            }
            EXPECT_TRUE(r.exited) << what << ": " << driver::describe(r);
            EXPECT_EQ(r.status, 128 + signal.number) << what;
            EXPECT_EQ(r.err, "") << what;
            EXPECT_EQ(r.out, "") << what;
            EXPECT_EQ(support::entries(f.folder), Names{}) << what;
        }
    }
}

// The process's state letter in /proc/PID/stat, '?' when it is gone.
char state_of(pid_t pid)
{
    const std::string stat = support::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

bool wait_stopped(pid_t pid)
{
    for (int i = 0; i < 5000; i++) {
        if (state_of(pid) == 'T')
            return true;
        usleep(1000);
    }
    return false;
}

// A host that dies or stops reading before it has the STAGING or READY
// numbers could never have the staging directory removed: the write ends
// with 141 and removes it itself.
TEST(Write, ReaderGoneLeavesNothing)
{
    for (bool before_staging : {true, false}) {
        const std::string what = before_staging ? "before STAGING" : "before READY";
        Fixture f;
        sg::Delivery d = sg::delivery("f", ".qel-delivery-pipe", "helloworld");
        d.content = "hello"; // the rest only once the reader is gone
        driver::Session s;
        {
            // Stopped once its staging directory exists, before it prints.
            fault::Scope scope({.faults = before_staging ? "mkdirat:1:raise=SIGSTOP" : ""});
            s = sg::start_write(f.gate, d);
        }
        if (before_staging) {
            ASSERT_TRUE(wait_stopped(s.child.pid)) << what;
            driver::close_stdout(s);
            kill(s.child.pid, SIGCONT);
        } else {
            ASSERT_TRUE(driver::wait_prefix(s, "STAGING ", 10s).found) << driver::describe(s.result);
            ASSERT_TRUE(wait_size(f / d.temporary + "/payload", 5)) << what;
            driver::close_stdout(s);
            driver::send(s, "world");
        }
        driver::Result r = driver::finish(s);
        EXPECT_TRUE(r.exited) << what << ": " << driver::describe(r);
        EXPECT_EQ(r.status, 141) << what;
        EXPECT_EQ(r.err, "") << what;
        EXPECT_EQ(r.out, before_staging ? "" : write_output(r.out, Reached::staging, f.gate.folder.dev))
            << what;
        EXPECT_EQ(support::entries(f.folder), Names{}) << what;
    }
}

// A handled signal that arrives once the file is in place changes nothing:
// the write finishes as without it, so that 128 plus a signal always means
// that nothing was published.
TEST(Write, SignalsAfterTheRenameAreHeld)
{
    for (const char *signal : {"SIGTERM", "SIGINT", "SIGHUP", "SIGPIPE"}) {
        Fixture f;
        sg::Written w;
        {
            fault::Scope scope({.faults = std::string("renameat2:1:raise=") + signal});
            w = sg::write(f.gate, sg::delivery("f", ".qel-delivery-held", "hello"));
        }
        expect_write(w.result, Reached::saved, "", f.gate.folder.dev, signal);
        EXPECT_EQ(support::read_file(f / "f"), "hello") << signal;
        EXPECT_EQ(support::entries(f.folder), Names{"f"}) << signal;
    }
}

// A full disk while the content arrives: "disk_full", and the space is
// given back.
TEST(Write, FullDiskLeavesNothing)
{
    if (!driver::drops_privileges())
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    support::TempDir dir;
    const std::string small = dir / "small";
    ASSERT_TRUE(support::make_dir(small, 0700));
    const std::string owner = std::to_string(driver::test_uid);
    driver::Result mounted = support::shell("mount -t tmpfs -o size=256k,mode=0700,uid=" + owner +
                                            ",gid=" + std::to_string(driver::test_gid) + " qel-small " +
                                            support::quote(small));
    if (mounted.status != 0)
        GTEST_SKIP() << "cannot mount a tmpfs: " << mounted.err;
    struct Unmount {
        std::string path;
        ~Unmount() { support::shell("umount " + support::quote(path)); }
    } unmount{small};

    sg::Invocation gate = {support::savegate(), support::folder(small), {}};
    std::string content(1 << 20, 'z');
    driver::Result r = write_at_once(gate, sg::delivery("f", ".qel-delivery-full", content), "C");
    expect_write(r, Reached::staging, "disk_full", gate.folder.dev, "1 MiB into 256 KiB");
    EXPECT_EQ(support::entries(small), Names{});

    // The same folder takes a delivery that fits.
    sg::Written w = sg::write(gate, sg::delivery("f", ".qel-delivery-fits", "hello"));
    expect_write(w.result, Reached::saved, "", gate.folder.dev, "5 bytes", numbers_of(small + "/f"));
}

// ---- cleanup ----

// A write killed while it waited leaves its staging directory with the
// payload; cleanup with the numbers of its STAGING line removes both.
TEST(Cleanup, RemovesTheDebrisOfAKilledWrite)
{
    Fixture f;
    sg::Delivery d = sg::delivery("f", ".qel-delivery-killed", "hello");
    driver::Session s = sg::start_write(f.gate, d);
    driver::Wait ready = driver::wait_prefix(s, "READY ", 10s);
    ASSERT_TRUE(ready.found) << driver::describe(s.result);
    std::optional<sg::Numbers> staging = sg::parse_numbers(ready.lines.at(0), "STAGING");
    ASSERT_TRUE(staging);
    EXPECT_TRUE(driver::send_signal(s, SIGKILL));
    driver::Result killed = driver::finish(s);
    EXPECT_TRUE(killed.signaled && killed.signal == SIGKILL) << driver::describe(killed);
    EXPECT_EQ(support::entries(f.folder), Names{d.temporary});
    EXPECT_EQ(support::entries(f / d.temporary), Names{"payload"});

    // Another name or other numbers remove nothing.
    support::expect_refused(sg::cleanup(f.gate, d.temporary, {staging->dev, f.gate.folder.ino}), "folder_changed",
                            "the folder's numbers");
    support::expect_success(sg::cleanup(f.gate, ".qel-delivery-other", *staging), "SAVED\n", "another name");
    EXPECT_EQ(support::entries(f / d.temporary), Names{"payload"});

    support::expect_success(sg::cleanup(f.gate, d.temporary, *staging), "SAVED\n", "its own numbers");
    EXPECT_EQ(support::entries(f.folder), Names{});
    support::expect_success(sg::cleanup(f.gate, d.temporary, *staging), "SAVED\n", "again");
}

// Only the directory the write announced is cleaned up, and only by name
// without following a link; a failing cleanup removes nothing.
TEST(Cleanup, OnlyTheAnnouncedDirectory)
{
    const std::string name = ".qel-delivery-x";
    struct Case {
        const char *what;
        std::function<bool(const Fixture &)> make;
        std::string numbers_of; // whose numbers the host passes; empty: "1 1"
        std::string token;      // empty: "SAVED"
        Names left;             // in the folder
        Names inside;           // in the entry that carries the name, or in "target"
    } cases[] = {
        {"no longer exists", [](const Fixture &) { return true; }, "", "", {}, {}},
        {"empty", [&](const Fixture &f) { return support::make_dir(f / name, 0700); }, name, "", {}, {}},
        {"with payload",
         [&](const Fixture &f) {
             return support::make_dir(f / name, 0700) && support::write_file(f / name + "/payload", "x");
         },
         name, "", {}, {}},
        {"with other entries",
         [&](const Fixture &f) {
             return support::make_dir(f / name, 0700) && support::write_file(f / name + "/payload", "x") &&
                    support::write_file(f / name + "/other", "y");
         },
         name, "", {name}, {"other"}},
        {"a link to a directory",
         [&](const Fixture &f) {
             return support::make_dir(f / "target", 0700) && support::write_file(f / "target/payload", "x") &&
                    support::make_symlink("target", f / name);
         },
         "target", "staging_changed", {name, "target"}, {"payload"}},
        {"a file", [&](const Fixture &f) { return support::write_file(f / name, "x"); }, name,
         "staging_changed", {name}, {}},
        {"a different directory",
         [&](const Fixture &f) {
             return support::make_dir(f / name, 0700) && support::write_file(f / name + "/payload", "x") &&
                    support::make_dir(f / "announced", 0700);
         },
         "announced", "folder_changed", {name, "announced"}, {"payload"}},
        // Nothing inside, so only the numbers can keep the directory.
        {"a different directory, the named one empty",
         [&](const Fixture &f) {
             return support::make_dir(f / name, 0700) && support::make_dir(f / "announced", 0700);
         },
         "announced", "folder_changed", {name, "announced"}, {}},
        {"the folder's numbers",
         [&](const Fixture &f) {
             return support::make_dir(f / name, 0700) && support::write_file(f / name + "/payload", "x");
         },
         ".", "folder_changed", {name}, {"payload"}},
    };
    for (const Case &c : cases) {
        Fixture f;
        ASSERT_TRUE(c.make(f)) << c.what;
        sg::Numbers numbers{"1", "1"};
        if (!c.numbers_of.empty())
            numbers = numbers_of(c.numbers_of == "." ? f.folder : f / c.numbers_of);
        driver::Result r = sg::cleanup(f.gate, name, numbers);
        support::expect_refused_or_success(r, c.token, "SAVED\n", c.what);
        Names left = c.left;
        std::sort(left.begin(), left.end());
        EXPECT_EQ(support::entries(f.folder), left) << c.what;
        if (!c.inside.empty()) {
            EXPECT_EQ(support::entries(support::exists(f / "target") ? f / "target" : f / name), c.inside)
                << c.what;
        }
    }
}

// ---- verify ----

// A saved file verifies while it is the very file that was saved, with
// exactly the delivered content; verify changes nothing.
TEST(Verify, TheSavedFileItself)
{
    struct Case {
        const char *what;
        std::function<void(const Fixture &)> change;
        std::string token; // empty: "SAVED"
        std::optional<std::string> content; // of "f" afterwards, when a file
    } cases[] = {
        {"unchanged", [](const Fixture &) {}, "", "hello"},
        {"second hard link",
         [](const Fixture &f) { EXPECT_EQ(link((f / "f").c_str(), (f / "g").c_str()), 0); }, "", "hello"},
        {"renamed back and forth",
         [](const Fixture &f) {
             EXPECT_EQ(rename((f / "f").c_str(), (f / "g").c_str()), 0);
             EXPECT_EQ(rename((f / "g").c_str(), (f / "f").c_str()), 0);
         },
         "", "hello"},
        {"deleted", [](const Fixture &f) { EXPECT_EQ(unlink((f / "f").c_str()), 0); }, "receipt_missing",
         std::nullopt},
        {"replaced by an identical copy",
         [](const Fixture &f) {
             EXPECT_TRUE(support::write_file(f / "copy", "hello", 0600));
             EXPECT_EQ(rename((f / "copy").c_str(), (f / "f").c_str()), 0);
         },
         "receipt_mismatch", "hello"},
        {"appended to",
         [](const Fixture &f) { EXPECT_EQ(support::shell("printf x >> " + support::quote(f / "f")).status, 0); },
         "size_mismatch", "hellox"},
        {"truncated",
         [](const Fixture &f) { EXPECT_EQ(truncate((f / "f").c_str(), 4), 0); }, "size_mismatch", "hell"},
        {"overwritten in place",
         [](const Fixture &f) {
             EXPECT_EQ(support::shell("printf HELLO | dd of=" + support::quote(f / "f") +
                                      " conv=notrunc status=none").status, 0);
         },
         "hash_mismatch", "HELLO"},
        {"a FIFO under the name",
         [](const Fixture &f) {
             EXPECT_EQ(unlink((f / "f").c_str()), 0);
             EXPECT_EQ(mkfifo((f / "f").c_str(), 0600), 0);
             if (driver::drops_privileges()) {
                 EXPECT_TRUE(support::set_owner(f / "f", driver::test_uid, driver::test_gid));
             }
         },
         "receipt_mismatch", std::nullopt},
        {"a link to the saved file under the name",
         [](const Fixture &f) {
             EXPECT_EQ(rename((f / "f").c_str(), (f / "g").c_str()), 0);
             EXPECT_TRUE(support::make_symlink("g", f / "f"));
         },
         "receipt_mismatch", std::nullopt},
        // The saved file is kept under another name, so its inode cannot
        // be reused for the directory.
        {"a directory under the name",
         [](const Fixture &f) {
             EXPECT_EQ(rename((f / "f").c_str(), (f / "kept").c_str()), 0);
             EXPECT_TRUE(support::make_dir(f / "f"));
         },
         "receipt_mismatch", std::nullopt},
    };
    for (const Case &c : cases) {
        Fixture f;
        sg::Written w = sg::write(f.gate, sg::delivery("f", ".qel-delivery-v", "hello"));
        ASSERT_EQ(w.result.status, 0) << driver::describe(w.result);
        ASSERT_TRUE(w.receipt);
        c.change(f);
        driver::Result r = sg::verify(f.gate, "f", *w.receipt, hello_digest, 5);
        support::expect_refused_or_success(r, c.token, "SAVED\n", c.what);
        if (c.content) {
            EXPECT_EQ(support::read_file(f / "f"), *c.content) << c.what;
        }
    }
}

// The host's receipt, digest and size must all agree with the file.
TEST(Verify, WhatTheHostClaims)
{
    Fixture f;
    sg::Written w = sg::write(f.gate, sg::delivery("f", ".qel-delivery-v", "hello"));
    ASSERT_TRUE(w.receipt) << driver::describe(w.result);
    const sg::Numbers receipt = *w.receipt;
    std::string upper = hello_digest;
    for (char &ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        const char *what;
        sg::Numbers receipt;
        std::string digest;
        std::uint64_t size;
        std::string token;
    } cases[] = {
        {"as saved", receipt, hello_digest, 5, ""},
        {"other inode", {receipt.dev, std::to_string(std::stoull(receipt.ino) + 1)}, hello_digest, 5, "receipt_mismatch"},
        {"other device", {std::to_string(std::stoull(receipt.dev) + 1), receipt.ino}, hello_digest, 5, "receipt_mismatch"},
        {"the folder's numbers", {f.gate.folder.dev, f.gate.folder.ino}, hello_digest, 5, "receipt_mismatch"},
        {"shorter size", receipt, hello_digest, 4, "size_mismatch"},
        {"longer size", receipt, hello_digest, 6, "size_mismatch"},
        {"digest in capitals", receipt, upper, 5, "hash_mismatch"},
        {"digest of other content", receipt, driver::sha256_hex("hellO"), 5, "hash_mismatch"},
    };
    for (const Case &c : cases) {
        driver::Result r = sg::verify(f.gate, "f", c.receipt, c.digest, c.size);
        support::expect_refused_or_success(r, c.token, "SAVED\n", c.what);
    }
    EXPECT_EQ(support::entries(f.folder), Names{"f"});
}

// A saved file the user can no longer read cannot be proven.
TEST(Verify, UnreadableFile)
{
    if (!driver::drops_privileges() && geteuid() == 0)
        GTEST_SKIP() << "root reads a file of mode 0000";
    Fixture f;
    sg::Written w = sg::write(f.gate, sg::delivery("f", ".qel-delivery-v", "hello"));
    ASSERT_TRUE(w.receipt) << driver::describe(w.result);
    ASSERT_EQ(chmod((f / "f").c_str(), 0), 0);
    support::expect_refused(sg::verify(f.gate, "f", *w.receipt, hello_digest, 5), "receipt_mismatch", "mode 0000");
}

// A receipt names a regular file: anything else under the name fails
// however well its own numbers match, before a byte is read from it.
TEST(Verify, OwnNumbersOfWhatIsNoFile)
{
    Fixture f;
    ASSERT_TRUE(support::make_dir(f / "dir", 0700));
    ASSERT_EQ(mkfifo((f / "fifo").c_str(), 0600), 0);
    if (driver::drops_privileges()) {
        ASSERT_TRUE(support::set_owner(f / "fifo", driver::test_uid, driver::test_gid));
    }
    const std::string empty = driver::sha256_hex("");
    for (const char *name : {"dir", "fifo"}) {
        driver::Result r = sg::verify(f.gate, name, numbers_of(f / name), empty, 0);
        support::expect_refused(r, "receipt_mismatch", name);
    }
}

// Reading back stops at the first byte past the declared size: a saved
// file made enormous (sparse, so no disk is used) fails at once instead
// of being read to its end.
TEST(Verify, GrownFileFailsWithoutBeingReadThrough)
{
    Fixture f;
    sg::Written w = sg::write(f.gate, sg::delivery("report.txt", ".qel-delivery-1", "report\n"));
    ASSERT_EQ(w.result.status, 0) << driver::describe(w.result);
    ASSERT_TRUE(w.receipt.has_value());
    ASSERT_EQ(truncate((f / "report.txt").c_str(), 1LL << 40), 0);
    sg::Invocation gate = f.gate;
    gate.options.timeout = std::chrono::milliseconds(15000);
    driver::Result r = sg::verify(gate, "report.txt", *w.receipt, driver::sha256_hex("report\n"), 7);
    EXPECT_FALSE(r.timed_out) << "read the whole grown file";
    support::expect_refused(r, "size_mismatch", "grown to 1 TiB");
}

} // namespace
