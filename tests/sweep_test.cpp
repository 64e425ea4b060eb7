// "sweep" in both programs: what a run killed by SIGKILL left behind is
// removed, what a live run holds and everything that is not exactly a
// run's own staging directory is left as it is and counted.
#include "operations.h"
#include "fault.h"
#include "run.h"
#include "support/expect.h"
#include "support/fixture.h"
#include "support/mounts.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fg = driver::foldergate;
namespace sg = driver::savegate;

// The tests put leftover staging directories into a fresh granted folder, some by killing a real
// run and some by hand, then run a sweep as a child process and compare its exact output with text
// built from the expected names and count. Fixture supplies the folder and one gate per program,
// fg_sweep and sg_sweep start the programs, and expect_swept judges the result. Where a directory
// must survive, tree_of is taken before and after the sweep and the two texts must be equal. A
// killed run has to be reaped before the sweep starts, because a live run's lock would make the
// sweep leave its directory.
const std::string fg_prefix = ".qel-operation-";
const std::string sg_prefix = ".qel-delivery-";
// The prefix and exactly 32 lowercase hex digits. NamesOfEachProgram shows that 31 or 33 digits,
// capitals or a "g" put a name outside foldergate's sweep.
const std::string fg_name = fg_prefix + "0123456789abcdef0123456789abcdef";
// For savegate the text after the prefix is free, and may even be empty.
const std::string sg_name = sg_prefix + "left";

struct Fixture {
    support::TempDir top;
    std::string folder;
    fg::Invocation fgate;
    sg::Invocation sgate;
    Fixture() : folder(top / "granted")
    {
        // The directory has to exist before support::folder describes it, since the gates carry
        // its identity (see the ino field in SavegateArguments). An ASSERT cannot be used in a
        // constructor, so a failure here is recorded and the test goes on.
        EXPECT_TRUE(support::make_dir(folder, 0700));
        fgate = {support::foldergate(), support::folder(folder), {}, {}};
        sgate = {support::savegate(), support::folder(folder), {}};
    }
    // An empty name gives the folder's path with a trailing slash, not the bare path.
    std::string operator/(const std::string &name) const { return folder + "/" + name; }
};

driver::Result fg_sweep(const fg::Invocation &gate, const std::string &path)
{
    return driver::run(gate.program, fg::arguments(gate, {"sweep", path}), {}, gate.options);
}

driver::Result sg_sweep(const sg::Invocation &gate)
{
    return driver::run(gate.program, sg::arguments(gate, "sweep", {""}), {}, gate.options);
}

// Two lowercase hex digits for each byte, so ".q" becomes "2e71".
std::string hex(const std::string &name)
{
    std::ostringstream out;
    // The bytes are taken as unsigned char because a negative char would be sign-extended by the
    // cast to int: 0xe9 would print as "ffffffe9". The cast makes the stream print a number
    // instead of a character, and setw is repeated because it holds for one output only.
    for (unsigned char c : name)
        out << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(c);
    return out.str();
}

// What a sweep prints: the removed directories, the counts of those a
// failed call stopped and of those left, the success line.
std::string swept(const std::vector<std::string> &removed, int failed, int left,
                  const std::string &success)
{
    std::string out;
    for (const std::string &name : removed)
        out += "REMOVED " + hex(name) + "\n";
    return out + "FAILED " + std::to_string(failed) + "\nLEFT " + std::to_string(left) + "\n" +
           success + "\n";
}

void expect_swept(const driver::Result &r, const std::vector<std::string> &removed, int left,
                  const std::string &success, const std::string &what, int failed = 0)
{
    support::expect_success(r, swept(removed, failed, left, success), what);
}

// Matches by prefix alone, so the result also holds files, links and names that a sweep would
// ignore.
std::vector<std::string> named(const std::string &dir, const std::string &prefix)
{
    std::vector<std::string> found;
    for (const std::string &name : support::entries(dir))
        if (name.starts_with(prefix))
            found.push_back(name);
    return found;
}

// The one staging directory in dir once it holds a payload of `size`
// bytes; empty after the time-out.
std::string wait_staged(const std::string &dir, const std::string &prefix, std::size_t size)
{
    for (auto until = driver::Clock::now() + 10s; driver::Clock::now() < until;
         std::this_thread::sleep_for(5ms)) {
        std::vector<std::string> found = named(dir, prefix);
        struct stat st {};
        if (found.size() == 1 && lstat((dir + "/" + found[0] + "/payload").c_str(), &st) == 0 &&
            static_cast<std::size_t>(st.st_size) == size)
            return found[0];
    }
    return {};
}

// A tree as one comparable text: names, types, modes, owners, links,
// inodes and link targets, without following links.
std::string tree_of(const std::string &path)
{
    std::string text;
    // The lambda calls itself, so it needs a named std::function captured by reference. "at" is
    // the path that is read, and "shown" is the same place written relative to ".", which keeps
    // the temporary directory's name out of the text.
    std::function<void(const std::string &, const std::string &)> walk =
        [&](const std::string &at, const std::string &shown) {
            struct stat st {};
            // An entry that does not exist adds nothing, so the text of a missing root is empty.
            if (lstat(at.c_str(), &st) != 0)
                return;
            // st_mode holds the file type as well as the permission bits. The inode number shows
            // up an entry that was deleted and made again under the same name with the same
            // attributes.
            text += shown + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) +
                    " " + std::to_string(st.st_nlink) + " " + std::to_string(st.st_ino) + "\n";
            // lstat reports a symbolic link as a link, so the walk does not descend through one
            // and cannot be caught in a loop of links.
            if (S_ISDIR(st.st_mode))
                for (const std::string &name : support::entries(at))
                    walk(at + "/" + name, shown + "/" + name);
        };
    walk(path, ".");
    return text;
}

using support::Mounts;

// ---- killed runs ----

// A run killed by SIGKILL, before or after "READY", leaves its staging
// directory with the content; a sweep of the directory it wrote into
// removes it, and the folder is as it was before the run.
TEST(Sweep, RemovesWhatAKilledPublicationLeft)
{
    for (const char *place : {"", "d"}) {
        for (bool after_ready : {false, true}) {
            std::string what = std::string("foldergate into '") + place + "', killed " +
                               (after_ready ? "after" : "before") + " READY";
            Fixture f;
            ASSERT_TRUE(support::make_dir(f / "d", 0700));
            const std::string dir = *place ? f / place : f.folder;
            const std::string leaf = *place ? std::string(place) + "/new.txt" : "new.txt";
            driver::Session s = driver::start(
                f.fgate.program, fg::arguments(f.fgate, {"create", leaf, after_ready ? "5" : "10"}),
                f.fgate.options);
            driver::send(s, "hello");
            if (after_ready) {
                ASSERT_TRUE(driver::wait_line(s, "READY", 10s).found) << driver::describe(s.result);
            }
            const std::string left = wait_staged(dir, fg_prefix, 5);
            ASSERT_FALSE(left.empty()) << what;
            driver::send_signal(s, SIGKILL);
            driver::Result killed = driver::finish(s);
            ASSERT_TRUE(killed.signaled) << what << ": " << driver::describe(killed);
            ASSERT_EQ(named(dir, fg_prefix), std::vector<std::string>{left}) << what;

            expect_swept(fg_sweep(f.fgate, place), {left}, 0, "OK", what);
            EXPECT_EQ(support::entries(dir),
                      *place ? std::vector<std::string>{} : std::vector<std::string>{"d"})
                << what;
            // Nothing is left for a second sweep.
            expect_swept(fg_sweep(f.fgate, place), {}, 0, "OK", what + ", again");
        }
    }
    // A umask that took the owner's write bit leaves a payload that can
    // only be opened for reading (such a run fails at its seal, so it is
    // killed while it takes the content): a local lock takes that too.
    {
        Fixture f;
        fg::Invocation gate = f.fgate;
        gate.options.umask = 0277;
        driver::Session s = driver::start(gate.program, fg::arguments(gate, {"create", "new.txt", "10"}),
                                          gate.options);
        driver::send(s, "hello");
        const std::string left = wait_staged(f.folder, fg_prefix, 5);
        ASSERT_FALSE(left.empty());
        struct stat st {};
        ASSERT_EQ(lstat((f / left + "/payload").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0400u);
        driver::send_signal(s, SIGKILL);
        driver::finish(s);
        expect_swept(fg_sweep(f.fgate, ""), {left}, 0, "OK", "a payload of mode 0400");
        EXPECT_EQ(support::entries(f.folder), std::vector<std::string>{});
    }
    for (bool after_ready : {false, true}) {
        std::string what = std::string("savegate, killed ") + (after_ready ? "after" : "before") +
                           " READY";
        Fixture f;
        sg::Delivery d = sg::delivery("saved.txt", sg_prefix + "killed", "hello");
        std::vector<std::string> argv = sg::arguments(
            f.sgate, "write", {d.name, d.temporary, d.digest, std::to_string(d.size)});
        driver::Session s = driver::start(f.sgate.program, argv, f.sgate.options);
        driver::send(s, after_ready ? "hello" : "hel");
        ASSERT_TRUE(driver::wait_prefix(s, after_ready ? "READY " : "STAGING ", 10s).found)
            << driver::describe(s.result);
        ASSERT_FALSE(wait_staged(f.folder, sg_prefix, after_ready ? 5 : 3).empty()) << what;
        driver::send_signal(s, SIGKILL);
        driver::Result killed = driver::finish(s);
        ASSERT_TRUE(killed.signaled) << what << ": " << driver::describe(killed);

        expect_swept(sg_sweep(f.sgate), {d.temporary}, 0, "SAVED", what);
        EXPECT_EQ(support::entries(f.folder), std::vector<std::string>{}) << what;
    }
}

// A run waiting at "READY" holds its payload's lock: a sweep leaves its
// directory and counts it, and the run then publishes as if nothing had
// happened.
TEST(Sweep, LeavesALivePublication)
{
    {
        Fixture f;
        driver::Session s = fg::start_create(f.fgate, "new.txt", "hello");
        ASSERT_TRUE(driver::wait_line(s, "READY", 10s).found) << driver::describe(s.result);
        const std::vector<std::string> staged = named(f.folder, fg_prefix);
        ASSERT_EQ(staged.size(), 1u);
        const std::string before = tree_of(f.folder);
        expect_swept(fg_sweep(f.fgate, ""), {}, 1, "OK", "foldergate at READY");
        EXPECT_EQ(tree_of(f.folder), before);
        driver::send(s, "C");
        driver::Result r = driver::finish(s);
        EXPECT_EQ(r.out, "READY\nOK\n") << driver::describe(r);
        EXPECT_EQ(support::read_file(f / "new.txt"), "hello");
        EXPECT_EQ(support::entries(f.folder), std::vector<std::string>{"new.txt"});
    }
    {
        Fixture f;
        sg::Delivery d = sg::delivery("saved.txt", sg_prefix + "live", "hello");
        driver::Session s = sg::start_write(f.sgate, d);
        ASSERT_TRUE(driver::wait_prefix(s, "READY ", 10s).found) << driver::describe(s.result);
        const std::string before = tree_of(f.folder);
        expect_swept(sg_sweep(f.sgate), {}, 1, "SAVED", "savegate at READY");
        EXPECT_EQ(tree_of(f.folder), before);
        driver::send(s, "C");
        driver::Result r = driver::finish(s);
        EXPECT_EQ(r.status, 0) << driver::describe(r);
        EXPECT_EQ(support::read_file(f / "saved.txt"), "hello");
        EXPECT_EQ(support::entries(f.folder), std::vector<std::string>{"saved.txt"});
    }
}

// ---- what is not a run's own staging directory ----

struct Shape {
    // Goes into the failure messages and the skip notice.
    const char *name;
    // Builds the shape at dir and returns false if any step of the setup failed. The fixture is
    // there for shapes that need something outside dir, such as a link's target; those extras have
    // names without a staging prefix, so they do not change the count.
    std::function<bool(const Fixture &, const std::string &dir)> make;
    // Set for shapes that give a directory to another user, which only root can do.
    bool needs_root = false;
};

// Exactly what a sweep removes: a 0700 directory holding one unlocked regular file. Many of the
// shapes below start from this and spoil a single property, so that property alone must be why the
// directory is left.
bool with_payload(const std::string &dir)
{
    return support::make_dir(dir, 0700) && support::write_file(dir + "/payload", "content", 0600);
}

// Everything that is not exactly what a killed run leaves: each is left as
// it is and counted, and the run still succeeds.
TEST(Sweep, LeavesAndCountsWhatIsNotARunsOwn)
{
    const std::vector<Shape> shapes = {
        {"a symbolic link named payload",
         [](const Fixture &f, const std::string &dir) {
             return support::write_file(f / "outside.txt", "x") && support::make_dir(dir, 0700) &&
                    support::make_symlink(f / "outside.txt", dir + "/payload");
         }},
        {"a payload that is a directory",
         [](const Fixture &, const std::string &dir) {
             return support::make_dir(dir, 0700) && support::make_dir(dir + "/payload", 0700);
         }},
        {"a subdirectory beside the payload",
         [](const Fixture &, const std::string &dir) {
             return with_payload(dir) && support::make_dir(dir + "/sub", 0700);
         }},
        {"a second file beside the payload",
         [](const Fixture &, const std::string &dir) {
             return with_payload(dir) && support::write_file(dir + "/other", "x", 0600);
         }},
        {"a payload with two links",
         [](const Fixture &f, const std::string &dir) {
             return with_payload(dir) &&
                    link((dir + "/payload").c_str(), (f / "second").c_str()) == 0;
         }},
        {"a FIFO named payload",
         [](const Fixture &, const std::string &dir) {
             return support::make_dir(dir, 0700) && mkfifo((dir + "/payload").c_str(), 0600) == 0 &&
                    (!driver::drops_privileges() ||
                     lchown((dir + "/payload").c_str(), driver::test_uid, driver::test_gid) == 0);
         }},
        {"a directory of mode 0755",
         [](const Fixture &, const std::string &dir) {
             return with_payload(dir) && chmod(dir.c_str(), 0755) == 0;
         }},
        {"an empty directory of mode 0750",
         [](const Fixture &, const std::string &dir) { return support::make_dir(dir, 0750); }},
        {"a regular file of the staging name",
         [](const Fixture &, const std::string &dir) {
             return support::write_file(dir, "x", 0600);
         }},
        {"a symbolic link of the staging name",
         [](const Fixture &f, const std::string &dir) {
             return support::make_dir(f / "real", 0700) && support::make_symlink(f / "real", dir);
         }},
        {"another user's directory",
         [](const Fixture &, const std::string &dir) {
             return with_payload(dir) && support::set_owner(dir, driver::other_uid, driver::other_gid);
         },
         true},
        {"an empty directory of another user",
         [](const Fixture &, const std::string &dir) {
             return support::make_dir(dir, 0700) &&
                    support::set_owner(dir, driver::other_uid, driver::other_gid);
         },
         true},
    };
    for (const Shape &shape : shapes) {
        if (shape.needs_root && !driver::drops_privileges()) {
            std::cout << "skipped, needs root to give a directory to another user: " << shape.name
                      << "\n";
            continue;
        }
        for (bool savegate : {false, true}) {
            std::string what = std::string(savegate ? "savegate: " : "foldergate: ") + shape.name;
            Fixture f;
            // A killed run's directory beside it is still removed.
            const std::string killed = savegate ? sg_prefix + "killed"
                                                : fg_prefix + std::string(32, 'a');
            ASSERT_TRUE(with_payload(f / killed)) << what;
            ASSERT_TRUE(shape.make(f, f / (savegate ? sg_name : fg_name))) << what;
            const std::string before = tree_of(f / (savegate ? sg_name : fg_name));
            driver::Result r = savegate ? sg_sweep(f.sgate) : fg_sweep(f.fgate, "");
            expect_swept(r, {killed}, 1, savegate ? "SAVED" : "OK", what);
            EXPECT_EQ(tree_of(f / (savegate ? sg_name : fg_name)), before) << what;
            EXPECT_FALSE(support::exists(f / killed)) << what;
        }
    }
}

// A payload locked by someone else is a live run's, whoever holds it.
TEST(Sweep, LeavesALockedPayload)
{
    for (bool savegate : {false, true}) {
        Fixture f;
        const std::string dir = f / (savegate ? sg_name : fg_name);
        ASSERT_TRUE(with_payload(dir));
        driver::Fd held(open((dir + "/payload").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(held.fd, 0);
        ASSERT_EQ(flock(held.fd, LOCK_EX), 0);
        const std::string before = tree_of(f.folder);
        driver::Result r = savegate ? sg_sweep(f.sgate) : fg_sweep(f.fgate, "");
        expect_swept(r, {}, 1, savegate ? "SAVED" : "OK", savegate ? "savegate" : "foldergate");
        EXPECT_EQ(tree_of(f.folder), before);
        held.close();
        r = savegate ? sg_sweep(f.sgate) : fg_sweep(f.fgate, "");
        expect_swept(r, {savegate ? sg_name : fg_name}, 0, savegate ? "SAVED" : "OK",
                     "once the lock is gone");
    }
}

// Which names are a program's staging directories: foldergate's exact
// form only; for savegate any name with its prefix. Others are not
// looked at, nor counted.
TEST(Sweep, NamesOfEachProgram)
{
    struct Case {
        std::string name;
        bool foldergate, savegate; // removed by that program's sweep
    } cases[] = {
        {fg_name, true, false},
        {fg_prefix + std::string(32, 'f'), true, false},
        {fg_prefix + std::string(31, 'a'), false, false},
        {fg_prefix + std::string(33, 'a'), false, false},
        {fg_prefix + std::string(32, 'A'), false, false},
        {fg_prefix + std::string(31, 'a') + "g", false, false},
        {fg_prefix, false, false},
        {sg_prefix, false, true},
        {sg_prefix + "x", false, true},
        {".qel-delivery", false, false},
        {".QEL-DELIVERY-x", false, false},
    };
    for (const Case &c : cases) {
        for (bool savegate : {false, true}) {
            std::string what = (savegate ? "savegate: '" : "foldergate: '") + c.name + "'";
            Fixture f;
            ASSERT_TRUE(with_payload(f / c.name)) << what;
            bool removed = savegate ? c.savegate : c.foldergate;
            std::vector<std::string> shown;
            if (removed)
                shown.push_back(c.name);
            driver::Result r = savegate ? sg_sweep(f.sgate) : fg_sweep(f.fgate, "");
            expect_swept(r, shown, 0, savegate ? "SAVED" : "OK", what);
            EXPECT_EQ(support::exists(f / c.name), !removed) << what;
        }
    }
}

// ---- requests ----

// foldergate's sweep names its directory like "list" and is guarded like
// it; nothing outside that directory is looked at.
TEST(Sweep, FoldergateDirectoryIsWalkedAndGuarded)
{
    Fixture f;
    ASSERT_TRUE(support::make_dir(f / "d", 0700));
    ASSERT_TRUE(support::make_dir(f / "d/e", 0700));
    ASSERT_TRUE(with_payload(f / fg_name));
    ASSERT_TRUE(with_payload(f / ("d/e/" + fg_name)));
    ASSERT_TRUE(support::make_symlink(f / "d", f / "link"));
    struct Case {
        std::string path;
        std::vector<std::string> protect;
        std::string token; // empty: swept, nothing found
    } cases[] = {
        {"d", {}, ""},
        {"d/", {}, ""},
        {"link", {}, "folder_unavailable"},
        {"missing", {}, "folder_unavailable"},
        {"d/..", {}, "invalid_path"},
        {"/d", {}, "invalid_path"},
        {"d", {f / "d"}, "protected_path"},
        {"d", {f / "D"}, "protected_path"},
        {"", {f.folder}, "protected_path"},
    };
    for (const Case &c : cases) {
        std::string what = "'" + c.path + "'";
        fg::Invocation gate = f.fgate;
        gate.protected_paths = c.protect;
        driver::Result r = fg_sweep(gate, c.path);
        if (c.token.empty())
            expect_swept(r, {}, 0, "OK", what);
        else
            support::expect_refused(r, c.token, what);
    }
    EXPECT_TRUE(support::exists(f / fg_name));
    EXPECT_TRUE(support::exists(f / ("d/e/" + fg_name)));
    expect_swept(fg_sweep(f.fgate, "d/e"), {fg_name}, 0, "OK", "d/e");
    EXPECT_TRUE(support::exists(f / fg_name));
}

// savegate's sweep has six arguments, the last reserved and empty; its
// folder passes the same walk and identity check as every mode's.
TEST(Sweep, SavegateArguments)
{
    Fixture f;
    ASSERT_TRUE(with_payload(f / sg_name));
    struct Case {
        std::vector<std::string> rest;
        std::string word;
        std::string token;
    } cases[] = {
        {{"x"}, "sweep", "invalid_request"},
        {{" "}, "sweep", "invalid_request"},
        {{}, "sweep", "invalid_request"},
        {{"", ""}, "sweep", "invalid_request"},
        {{""}, "Sweep", "invalid_request"},
        {{""}, "check", "invalid_request"},
    };
    for (const Case &c : cases) {
        driver::Result r = driver::run(f.sgate.program, sg::arguments(f.sgate, c.word, c.rest));
        std::string what = c.word + " with " + std::to_string(c.rest.size() + 5) + " arguments";
        support::expect_refused(r, c.token, what);
    }
    sg::Invocation moved = f.sgate;
    moved.folder.ino = "1";
    driver::Result r = sg_sweep(moved);
    EXPECT_EQ(r.err, "folder_changed\n") << driver::describe(r);
    ASSERT_EQ(chmod(f.folder.c_str(), 0770), 0);
    r = sg_sweep(f.sgate);
    EXPECT_EQ(r.err, "unsafe_folder_permissions\n") << driver::describe(r);
    ASSERT_EQ(chmod(f.folder.c_str(), 0700), 0);
    EXPECT_TRUE(support::exists(f / sg_name));
    expect_swept(sg_sweep(f.sgate), {sg_name}, 0, "SAVED", "the folder as granted");
}

// ---- mounts, protected paths, failed calls ----

// A directory mounted under a staging name (here a bind of one outside the
// folder, on the same file system), or a file mounted over a staging
// directory's payload, is another mount: the entry is left and counted,
// never entered through such a mount, and what the mount shows is
// untouched.
TEST(Sweep, LeavesWhatLiesOnAnotherMount)
{
    if (!driver::drops_privileges())
        GTEST_SKIP() << "needs root to make a mount namespace and bind mounts";
    for (bool file : {false, true}) {
        for (bool savegate : {false, true}) {
            const std::string what = std::string(savegate ? "savegate, " : "foldergate, ") +
                                     (file ? "a file over the payload" : "a directory");
            Fixture f;
            Mounts mounts(f.top.path);
            SKIP_WITHOUT_MOUNTS(mounts);
            const std::string outside = f.top / "outside";
            const std::string name = savegate ? sg_name : fg_name;
            const std::string killed =
                savegate ? sg_prefix + "killed" : fg_prefix + std::string(32, 'a');
            ASSERT_TRUE(with_payload(outside) && with_payload(f / killed)) << what;
            if (file) {
                ASSERT_TRUE(with_payload(f / name)) << what;
                ASSERT_TRUE(mounts.bind(outside + "/payload", f / (name + "/payload"))) << mounts.error;
            } else {
                ASSERT_TRUE(support::make_dir(f / name, 0700)) << what;
                ASSERT_TRUE(mounts.bind(outside, f / name)) << mounts.error;
            }
            const std::string before = tree_of(outside);
            const std::string log = f.top / "calls";
            driver::Result r;
            {
                fault::Scope scope({.log = log, .detail = true});
                r = savegate ? sg_sweep(f.sgate) : fg_sweep(f.fgate, "");
            }
            expect_swept(r, {killed}, 1, savegate ? "SAVED" : "OK", what);
            EXPECT_EQ(tree_of(outside), before) << what;
            EXPECT_TRUE(support::exists(f / (name + "/payload"))) << what;
            // Entering the directory mounted there shows as a call below
            // it; the payload mounted over is looked at, never locked.
            for (const fault::Call &call : fault::read_log(log)) {
                const bool below = call.detail.find(f / name + "/") != std::string::npos;
                EXPECT_FALSE(file ? below && (call.name == "flock" || call.name == "unlinkat")
                                  : below)
                    << what << ": " << call.name << " " << call.detail;
            }
        }
    }
}

// A staging directory that a protected path names, by its spelling (in any
// ASCII case) or by its identity, or whose payload one names, is left and
// counted like one that is not a dead run's own: the sweep goes on.
TEST(Sweep, LeavesAProtectedEntry)
{
    struct Case {
        const char *what;
        std::function<std::string(const Fixture &)> protect;
        bool binds = false; // the protected path is a bind of the staging directory
    } cases[] = {
        {"the directory by its spelling", [](const Fixture &f) { return f / fg_name; }},
        {"the directory in capitals",
         [](const Fixture &f) {
             std::string upper = f / fg_name;
             std::transform(upper.begin(), upper.end(), upper.begin(),
                            [](unsigned char c) { return std::toupper(c); });
             return upper;
         }},
        {"its payload", [](const Fixture &f) { return f / (fg_name + "/payload"); }},
        {"the directory by its identity", [](const Fixture &f) { return f.top / "alias"; }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.binds && !driver::drops_privileges()) {
            std::cout << "skipped, needs root to bind a directory: " << c.what << "\n";
            continue;
        }
        Fixture f;
        std::optional<Mounts> mounts;
        const std::string killed = fg_prefix + std::string(32, 'a');
        ASSERT_TRUE(with_payload(f / fg_name) && with_payload(f / killed));
        if (c.binds) {
            mounts.emplace(f.top.path);
            SKIP_WITHOUT_MOUNTS(*mounts);
            ASSERT_TRUE(support::make_dir(f.top / "alias", 0700));
            ASSERT_TRUE(mounts->bind(f / fg_name, f.top / "alias")) << mounts->error;
        }
        const std::string before = tree_of(f / fg_name);
        fg::Invocation gate = f.fgate;
        gate.protected_paths = {c.protect(f)};
        expect_swept(fg_sweep(gate, ""), {killed}, 1, "OK", c.what);
        EXPECT_EQ(tree_of(f / fg_name), before);
    }
}

// A call that fails with an I/O error while a sweep examines, locks or
// removes a staging directory stops that one, counted as failed, before
// anything of it is removed; at worst, when its removal itself fails, it
// is left empty. A later sweep removes it.
TEST(Sweep, CountsWhatAFailedCallStopped)
{
    struct Case {
        const char *fault;
        const char *what;
        bool emptied = false;
    } cases[] = {
        {"getdents64:1:EIO", "reading the staging directory's entries"},
        {"flock:1:EIO", "locking its payload"},
        {"unlinkat:1:EIO", "removing its payload"},
        {"unlinkat:2:EIO", "removing the directory", true},
    };
    for (const Case &c : cases) {
        for (bool savegate : {false, true}) {
            const std::string what = std::string(savegate ? "savegate, " : "foldergate, ") + c.what;
            Fixture f;
            const std::string name = savegate ? sg_name : fg_name;
            ASSERT_TRUE(with_payload(f / name)) << what;
            const std::string before = tree_of(f.folder);
            driver::Result r;
            {
                fault::Scope scope({.faults = c.fault});
                r = savegate ? sg_sweep(f.sgate) : fg_sweep(f.fgate, "");
            }
            expect_swept(r, {}, 0, savegate ? "SAVED" : "OK", what, 1);
            if (c.emptied) {
                EXPECT_EQ(support::entries(f / name), std::vector<std::string>{}) << what;
            } else {
                EXPECT_EQ(tree_of(f.folder), before) << what;
            }
            r = savegate ? sg_sweep(f.sgate) : fg_sweep(f.fgate, "");
            expect_swept(r, {name}, 0, savegate ? "SAVED" : "OK", what + ", then without the fault");
        }
    }
}

// A directory the sweep may not change would let it remove a payload and
// then fail on its directory: every staging directory there is left whole
// and counted.
TEST(Sweep, LeavesEverythingInADirectoryItMayNotChange)
{
    for (bool savegate : {false, true}) {
        SCOPED_TRACE(savegate ? "savegate" : "foldergate");
        Fixture f;
        const std::string name = savegate ? sg_name : fg_name;
        ASSERT_TRUE(with_payload(f / name));
        ASSERT_EQ(chmod(f.folder.c_str(), 0500), 0);
        const std::string before = tree_of(f.folder);
        driver::Result r = savegate ? sg_sweep(f.sgate) : fg_sweep(f.fgate, "");
        expect_swept(r, {}, 1, savegate ? "SAVED" : "OK", "a folder of mode 0500");
        EXPECT_EQ(tree_of(f.folder), before);
        ASSERT_EQ(chmod(f.folder.c_str(), 0700), 0);
    }
}

// The payload lock is one lock for one file however it is reached on a
// local file system: a sweep through a bind mount of the folder leaves a
// live run's staging directory, and the run publishes.
TEST(Sweep, OneLockThroughABindOfTheFolder)
{
    if (!driver::drops_privileges())
        GTEST_SKIP() << "needs root to make a mount namespace and bind mounts";
    for (bool savegate : {false, true}) {
        SCOPED_TRACE(savegate ? "savegate" : "foldergate");
        Fixture f;
        Mounts mounts(f.top.path);
        SKIP_WITHOUT_MOUNTS(mounts);
        const std::string alias = f.top / "alias";
        ASSERT_TRUE(support::make_dir(alias, 0700));
        ASSERT_TRUE(mounts.bind(f.folder, alias)) << mounts.error;
        sg::Delivery d = sg::delivery("saved.txt", sg_prefix + "live", "hello");
        driver::Session s = savegate ? sg::start_write(f.sgate, d) : fg::start_create(f.fgate, "new.txt", "hello");
        ASSERT_TRUE((savegate ? driver::wait_prefix(s, "READY ", 10s) : driver::wait_line(s, "READY", 10s)).found)
            << driver::describe(s.result);
        const std::string before = tree_of(f.folder);
        fg::Invocation fgate = f.fgate;
        sg::Invocation sgate = f.sgate;
        fgate.folder = sgate.folder = support::folder(alias);
        driver::Result r = savegate ? sg_sweep(sgate) : fg_sweep(fgate, "");
        expect_swept(r, {}, 1, savegate ? "SAVED" : "OK", "a sweep through the bind");
        EXPECT_EQ(tree_of(f.folder), before);
        driver::send(s, "C");
        driver::Result published = driver::finish(s);
        EXPECT_EQ(published.status, 0) << driver::describe(published);
        EXPECT_EQ(support::read_file(f / (savegate ? "saved.txt" : "new.txt")), "hello");
    }
}

} // namespace
