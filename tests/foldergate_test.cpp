// foldergate's start-up: the argument vector, the walk to the granted
// folder, its identity, the relative-path rules and the protected-path
// guard, and "check". An unknown operation word is refused only after all
// of these have passed, so "List" (not "list") shows what they let through.
#include "operations.h"
#include "run.h"
#include "support/expect.h"
#include "support/fixture.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fg = driver::foldergate;

const char passed[] = "invalid_request"; // what an unknown word gets once all else passed

struct Fixture {
    support::TempDir dir;
    fg::Invocation gate;
    Fixture() { gate = {support::foldergate(), support::folder(dir.path), {}, {}}; }
};

driver::Result run_word(const fg::Invocation &gate, const std::string &word, const std::string &path)
{
    return driver::run(gate.program, fg::arguments(gate, {word, path}));
}

std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Fewer than ten entries is refused before anything is opened, whatever
// the word; ten is enough for "check".
TEST(Arguments, FewerThanTenAreRefusedForEveryWord)
{
    Fixture f;
    std::vector<std::string> full = fg::arguments(f.gate, {"check"});
    ASSERT_EQ(full.size(), 10u);
    for (const char *word : {"check", "list", "read", "create", "edit", "replace", "bogus"}) {
        full[1] = word;
        for (std::size_t count = 1; count < 10; count++) {
            std::vector<std::string> argv(full.begin(), full.begin() + static_cast<long>(count));
            support::expect_refused(driver::run(f.gate.program, argv), "invalid_request",
                                    std::string(word) + " with " + std::to_string(count) + " entries");
        }
    }
    full[1] = "check";
    support::expect_success(driver::run(f.gate.program, full), "OK\n", "ten entries");
}

// The hexadecimal form names any bytes, for hosts that can pass only
// text; a vector that is not one is refused before anything is opened.
TEST(Arguments, HexadecimalForm)
{
    Fixture f;
    const std::string name = std::string("bad\xff\xfe\nline") + std::string(245, 'n');
    ASSERT_EQ(name.size(), 255u);
    ASSERT_TRUE(support::make_dir(f.dir / "d\xe9"));
    ASSERT_TRUE(support::write_file(f.dir / ("d\xe9/" + name), "bytes"));
    driver::Result read = driver::run(f.gate.program, support::hex_form(fg::arguments(f.gate, {"read", "d\xe9/" + name})));
    EXPECT_TRUE(read.exited && read.status == 0) << driver::describe(read);
    EXPECT_EQ(read.out, "bytes");
    fg::Invocation guarded = f.gate;
    guarded.protected_paths = {f.dir / "d\xe9"};
    support::expect_refused(driver::run(f.gate.program, support::hex_form(fg::arguments(guarded, {"read", "d\xe9/" + name}))),
                            "protected_path", "a protected path in hexadecimal");
    support::expect_success(driver::run(f.gate.program, support::hex_form(fg::arguments(f.gate, {"check"}))), "OK\n", "check");

    std::vector<std::string> good = support::hex_form(fg::arguments(f.gate, {"read", "d\xe9/" + name}));
    struct Case {
        std::size_t position;
        std::string argument;
        std::string what;
    } cases[] = {
        {5, "6", "an odd count of digits"},
        {5, "6A", "a capital digit"},
        {5, "6g", "a letter that is no digit"},
        {5, "6100", "a NUL byte"},
        {2, "2d2d686578", "--hex twice"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = good;
        argv[c.position] = c.argument;
        support::expect_refused(driver::run(f.gate.program, argv), "invalid_request", c.what);
    }
    support::expect_refused(driver::run(f.gate.program, {f.gate.program, "--hex"}), "invalid_request", "nothing after --hex");
    // Only the first argument selects the form: elsewhere it is text.
    support::expect_refused(run_word(f.gate, "read", "--hex"), "file_unavailable", "--hex as a path");
}

// Device and inode are compared as converted numbers, never as text.
TEST(Arguments, NumberForms)
{
    Fixture f;
    for (const support::NumberForm &c : support::number_forms(f.gate.folder)) {
        fg::Invocation gate = f.gate;
        gate.folder.dev = c.dev;
        gate.folder.ino = c.ino;
        std::string what = "dev '" + c.dev + "' ino '" + c.ino + "'";
        if (c.matches)
            support::expect_success(fg::check(gate), "OK\n", what);
        else
            support::expect_refused(fg::check(gate), "folder_changed", what);
    }
}

// The folder path is walked one component at a time without following any
// link; empty components are skipped; "." and ".." are refused as names.
TEST(Walk, FolderPaths)
{
    Fixture f;
    const std::string &top = f.dir.path;
    ASSERT_TRUE(support::make_dir(f.dir / "real"));
    ASSERT_TRUE(support::make_dir(f.dir / "real/sub"));
    ASSERT_TRUE(support::make_symlink("real", f.dir / "link"));
    ASSERT_TRUE(support::write_file(f.dir / "file", "x"));
    ASSERT_TRUE(support::make_dir(f.dir / "locked", 0));
    struct Case {
        std::string path;   // as passed
        std::string target; // whose identity the host holds
        std::string token;  // empty: "OK"
    } cases[] = {
        {top + "/real", top + "/real", ""},
        {"/" + top + "//real//", top + "/real", ""},
        {top.substr(1) + "/real", top + "/real", ""}, // no leading slash
        {"", "/", ""},
        {"/", "/", ""},
        {"///", "/", ""},
        {top + "/link", top + "/real", "folder_unavailable"},
        {top + "/link/sub", top + "/real/sub", "folder_unavailable"},
        {top + "/file", top + "/real", "folder_unavailable"},
        {top + "/missing", top + "/real", "folder_unavailable"},
        {top + "/missing/..", top + "/real", "folder_unavailable"}, // in order: missing first
        {top + "/./real", top + "/real", "invalid_path"},
        {top + "/real/..", top, "invalid_path"},
        {top + "/real/.", top + "/real", "invalid_path"},
    };
    for (const Case &c : cases) {
        fg::Invocation gate = f.gate;
        gate.folder = support::folder(c.target);
        gate.folder.path = c.path;
        support::expect_refused_or_success(fg::check(gate), c.token, "OK\n", "'" + c.path + "'");
    }
    if (!driver::drops_privileges() && geteuid() == 0)
        GTEST_SKIP() << "a directory without permissions opens for root";
    fg::Invocation gate = f.gate;
    gate.folder = support::folder(f.dir / "locked");
    support::expect_refused(fg::check(gate), "folder_unavailable", "mode 0000 folder");
}

// Only a relative path that stays inside the folder, names no "." or ".."
// and ends in a leaf gets past start-up; the directory part is walked
// without following links before the leaf is looked at.
TEST(Walk, RelativePaths)
{
    Fixture f;
    ASSERT_TRUE(support::make_dir(f.dir / "a"));
    ASSERT_TRUE(support::make_dir(f.dir / "a/b"));
    ASSERT_TRUE(support::write_file(f.dir / "file", "x"));
    ASSERT_TRUE(support::make_symlink("a", f.dir / "link"));
    struct Case {
        std::string path;
        std::string token;
    } cases[] = {
        {"/a", "invalid_path"},
        {"a//b", "invalid_path"},
        {".", "invalid_path"},
        {"..", "invalid_path"},
        {"a/./b", "invalid_path"},
        {"a/..", "invalid_path"},
        {"a/../b", "invalid_path"},
        {"../x", "invalid_path"},
        {"", "invalid_path"},
        {"a/b/", "invalid_path"},             // empty leaf, after a/b was walked
        {"missing/", "folder_unavailable"},   // the walk fails before the empty leaf is seen
        {"missing/x", "folder_unavailable"},
        {"file/x", "folder_unavailable"},
        {"link/x", "folder_unavailable"},
        {"a/link/x", "folder_unavailable"},
        {"..a", passed},
        {"...", passed},
        {".hidden", passed},
        {"a/b/new", passed},
        {".qel-operation-0123", "invalid_path"},
        {"a/.qel-operation-0123/x", "invalid_path"},
        {".qel-operation-", "invalid_path"},
        {".qel-operation", passed},
        {".QEL-OPERATION-x", passed},
        {"link", passed},                     // the leaf itself is not opened here
        {"with space", passed},
        {"caf\xc3\xa9/x", "folder_unavailable"},
        {"caf\xc3\xa9", passed},
    };
    for (const Case &c : cases)
        support::expect_refused(run_word(f.gate, "List", c.path), c.token, "'" + c.path + "'");
}

// The guard refuses a candidate path that equals or lies below a protected
// path, compared from the start, component-wise, ASCII case ignored.
TEST(Guard, ProtectedPaths)
{
    Fixture f;
    const std::string &top = f.dir.path;
    std::string upper = top;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    ASSERT_TRUE(support::make_dir(f.dir / "Secret"));
    ASSERT_TRUE(support::make_dir(f.dir / "Secrets"));
    struct Case {
        std::string path;
        std::vector<std::string> protect; // {F}: the folder, {U}: the folder in capitals
        bool refused;
    } cases[] = {
        {"Secret", {"{F}/Secret"}, true},
        {"Secret/f.txt", {"{F}/Secret"}, true},
        {"Secret/f.txt", {"{U}/SECRET"}, true},
        {"secret", {"{F}/Secret"}, true},         // the leaf is compared as given
        {"Secrets/f.txt", {"{F}/Secret"}, false}, // not a component boundary
        {"Secret", {"{F}/Secrets"}, false},
        {"Secret", {"{F}/Sec"}, false},
        {"x", {"{F}/Secret"}, false},             // above the protected path
        {"x", {"{F}"}, true},
        {"Secret/f.txt", {"/elsewhere", "{F}/Secret"}, true},
        {"Secret/f.txt", {"{F}/Secret/"}, true},  // a trailing slash names the same directory
        {"Secret/f.txt", {"{F}/Secret//"}, true},
        {"Secret", {"{F}/Secret/"}, true},
        {"x", {"/"}, true},
        {"x", {"//"}, true},                      // slashes alone are the root
        {"\xc3\xa9", {"{F}/\xc3\x89"}, false},    // é is not É: bytes above 127 are not folded
        {"\xc3\x89", {"{F}/\xc3\x89"}, true},
        {"Secret/f.txt", {}, false},
    };
    for (const Case &c : cases) {
        fg::Invocation gate = f.gate;
        std::string what = "'" + c.path + "' under";
        for (const std::string &p : c.protect) {
            std::string full = replace_all(replace_all(replace_all(p, "{F}", top), "{U}", upper), "{R}", top.substr(1));
            gate.protected_paths.push_back(full);
            what += " '" + full + "'";
        }
        support::expect_refused(run_word(gate, "List", c.path), c.refused ? "protected_path" : passed, what);
    }
    // "check" reads neither the relative path nor the protected paths.
    fg::Invocation gate = f.gate;
    gate.protected_paths = {top, "/"};
    support::expect_success(fg::check(gate), "OK\n", "check under a protected folder");
}

// The guard compares the full path of what a request names; granted "/",
// that path is "/" and the leaf with no second separator.
TEST(Guard, ProtectedPathsAgainstTheRootFolder)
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

// A protected path is compared in canonical form, repeated '/' as one; a
// spelling that could never match what the kernel reports (empty,
// relative, "." or "..") is refused before anything else looks at the
// protected paths or the relative path, instead of protecting nothing.
TEST(Guard, ProtectedPathSpellings)
{
    Fixture f;
    const std::string &top = f.dir.path;
    ASSERT_TRUE(support::make_dir(f.dir / "Private"));
    ASSERT_TRUE(support::write_file(f.dir / "Private/pin.txt", "1234"));
    struct Case {
        std::vector<std::string> protect; // {F}: the folder, {R}: the folder without its '/'
        std::string token;                // empty: the file is sent
    } cases[] = {
        {{"{F}/Private"}, "protected_path"},
        {{"{F}//Private"}, "protected_path"},
        {{"/{F}///Private//"}, "protected_path"},
        {{"{F}/Private/"}, "protected_path"},
        {{"{F}/./Private"}, "invalid_request"},
        {{"{F}/Private/../Private"}, "invalid_request"},
        {{"{F}/Private/."}, "invalid_request"},
        {{"{F}/Private/.."}, "invalid_request"},
        {{"{R}/Private"}, "invalid_request"},
        {{"Private"}, "invalid_request"},
        {{""}, "invalid_request"},
        {{"."}, "invalid_request"},
        {{"{F}/Other", "Private"}, "invalid_request"},
        {{"{F}/Private", ""}, "invalid_request"}, // refused before any guard
        {{"{F}/.Private"}, ""},                   // a name beginning with '.' is a name
        {{"{F}/Privat"}, ""},
    };
    for (const Case &c : cases) {
        fg::Invocation gate = f.gate;
        std::string what = "read under";
        for (const std::string &p : c.protect) {
            std::string full = replace_all(replace_all(p, "{F}", top), "{R}", top.substr(1));
            gate.protected_paths.push_back(full);
            what += " '" + full + "'";
        }
        driver::Result result = fg::read(gate, "Private/pin.txt");
        support::expect_refused_or_success(result, c.token, "1234", what);
    }
    // Before the relative path's own rules, for every word but "check".
    fg::Invocation gate = f.gate;
    gate.protected_paths = {""};
    support::expect_refused(run_word(gate, "List", "/x"), "invalid_request", "an invalid relative path");
    support::expect_refused(fg::list(gate, "Private", 0, 10), "invalid_request", "list");
    support::expect_success(fg::check(gate), "OK\n", "check reads no protected path");
}

// Only "/" itself protects everything; every other one-character path is
// relative, could never match and is refused.
TEST(Guard, OneCharacterProtectedPaths)
{
    Fixture f;
    ASSERT_TRUE(support::write_file(f.dir / "a", "a\n"));
    for (const char *path : {"a", "x", "."}) {
        fg::Invocation gate = f.gate;
        gate.protected_paths = {path};
        support::expect_refused(fg::read(gate, "a"), "invalid_request", path);
    }
}

// The candidate path must fit the 1024-byte path buffer with a separator
// and its NUL: reported path plus leaf below 1023 bytes.
TEST(Guard, CandidateLengthLimit)
{
    Fixture f;
    std::size_t room = 1022 - f.dir.path.size();
    support::expect_refused(run_word(f.gate, "List", std::string(room, 'x')), passed, "1022 bytes");
    support::expect_refused(run_word(f.gate, "List", std::string(room + 1, 'x')), "invalid_path", "1023 bytes");

    // The same limit under the root, where no separator is added.
    fg::Invocation root = f.gate;
    root.folder = support::folder("/");
    support::expect_refused(run_word(root, "List", std::string(1021, 'x')), passed, "/ and 1021 bytes");
    support::expect_refused(run_word(root, "List", std::string(1022, 'x')), "invalid_path", "/ and 1022 bytes");
}

// When a run has several faults, the first in the start-up order is the
// one reported.
TEST(Order, FirstFaultIsReported)
{
    Fixture f;
    ASSERT_TRUE(support::make_dir(f.dir / "real"));
    ASSERT_TRUE(support::make_symlink("real", f.dir / "link"));
    const std::string &top = f.dir.path;
    struct Case {
        std::string folder, ino, word, path;
        std::vector<std::string> protect;
        std::string token;
    } cases[] = {
        {top + "/link", "1", "List", "/x", {"/"}, "folder_unavailable"}, // walk before identity
        {top + "/./real", "1", "List", "/x", {"/"}, "invalid_path"},     // "." in the folder path
        {top, "1", "List", "/x", {"/"}, "folder_changed"},               // identity before the relative path
        {top, "", "List", "/x", {"/"}, "invalid_path"},                  // rules before the guard
        {top, "", "List", "missing/", {"/"}, "folder_unavailable"},      // walk before the empty leaf
        {top, "", "List", "real/", {"/"}, "invalid_path"},               // empty leaf before the guard
        {top, "", "List", "real/x", {"/"}, "protected_path"},            // guard before the word
        {top, "", "check", "/x", {"/"}, ""},                             // check stops after identity
    };
    for (const Case &c : cases) {
        fg::Invocation gate = f.gate;
        gate.folder.path = c.folder;
        if (!c.ino.empty())
            gate.folder.ino = c.ino;
        gate.protected_paths = c.protect;
        driver::Result result = run_word(gate, c.word, c.path);
        std::string what = c.folder + " " + c.word + " '" + c.path + "'";
        support::expect_refused_or_success(result, c.token, "OK\n", what);
    }
}

// "check" answers exactly "OK" without reading standard input: it ends
// while its standard input is still open and empty.
TEST(Check, AnswersWithoutReadingInput)
{
    Fixture f;
    driver::Session session = driver::start(f.gate.program, fg::arguments(f.gate, {"check"}));
    driver::Wait wait = driver::wait_line(session, "OK", 10s);
    EXPECT_TRUE(wait.found);
    driver::Result result = driver::finish(session);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "OK\n");
    EXPECT_EQ(result.err, "");
}

} // namespace
