// foldergate's publications: "create", "edit" and "replace", driven the
// way a host drives them, with another process acting on the folder
// between "READY" and the commit byte.
//
// Every refusal must leave the target as it was and no ".qel-operation-"
// directory behind; every publication must have gone through one rename
// of a sealed, private staged file.
#include "operations.h"
#include "run.h"
#include "fault.h"
#include "support/expect.h"
#include "support/fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fg = driver::foldergate;

constexpr std::size_t cap = 16777216;
const std::string staging_prefix = ".qel-operation-";
const std::string quarantine = "0081;00000000;qel;";
const std::string published = "READY\nOK\n";

// The user the programs run as.
uid_t runner_uid() { return driver::drops_privileges() ? driver::test_uid : geteuid(); }

struct Fixture {
    support::TempDir top;
    std::string folder; // the granted folder, inside top so that it can be moved away
    fg::Invocation gate;
    Fixture()
    {
        folder = top / "granted";
        EXPECT_TRUE(support::make_dir(folder));
        gate = {support::foldergate(), support::folder(folder), {}, {}};
    }
    std::string operator/(std::string_view name) const { return folder + "/" + std::string(name); }
};

void sh(const std::string &command)
{
    driver::Result r = support::shell(command);
    EXPECT_TRUE(r.exited && r.status == 0) << command << ": " << driver::describe(r);
}

std::string sh_out(const std::string &command)
{
    driver::Result r = support::shell(command);
    EXPECT_TRUE(r.exited && r.status == 0) << command << ": " << driver::describe(r);
    return r.out;
}

std::string raw_xattr(const std::string &path, const char *name)
{
    char value[4096];
    ssize_t n = lgetxattr(path.c_str(), name, value, sizeof value);
    return n < 0 ? "-" : std::string(value, static_cast<std::size_t>(n));
}

// Everything a refused run must not have changed, as one comparable text.
std::string state_of(const std::string &path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return "absent";
    std::string state = "ino " + std::to_string(st.st_ino) + " mode " + std::to_string(st.st_mode) +
                        " owner " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) +
                        " links " + std::to_string(st.st_nlink) + " size " + std::to_string(st.st_size);
    if (S_ISREG(st.st_mode)) {
        state += " content " + driver::sha256_hex(support::read_file(path).value_or("?"));
        state += " acl " + driver::sha256_hex(raw_xattr(path, "system.posix_acl_access"));
        state += " quarantine " + raw_xattr(path, "user.com.apple.quarantine");
    }
    return state;
}

std::vector<std::string> staging_in(const std::string &dir)
{
    std::vector<std::string> found;
    for (const std::string &name : support::entries(dir))
        if (name.starts_with(staging_prefix))
            found.push_back(name);
    return found;
}

// Waits for "READY", acts as another process would while the host
// decides, then sends the commit byte.
driver::Result commit_after(driver::Session &session, const std::function<void()> &meanwhile)
{
    driver::Wait ready = driver::wait_line(session, "READY");
    EXPECT_TRUE(ready.found) << driver::describe(session.result);
    if (ready.found) {
        meanwhile();
        driver::send(session, "C");
    }
    return driver::finish(session);
}

driver::Session start_word(const fg::Invocation &gate, const std::string &word, const std::string &path,
                           const std::string &content, const std::string &revision = "")
{
    if (word == "create")
        return fg::start_create(gate, path, content);
    if (word == "edit")
        return fg::start_edit(gate, path, content, revision);
    return fg::start_replace(gate, path, content);
}

// Content in which a lost, repeated or shifted chunk shows.
std::string patterned(std::size_t size)
{
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; i++)
        content[i] = static_cast<char>((i * 7 + i / 65536) & 0xff);
    return content;
}

// Rewrites the content where it is, keeping inode, owner and mode.
void overwrite(const std::string &path, const std::string &content)
{
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
}

void set_mode(const std::string &path, mode_t mode)
{
    // After any change of owner, which clears the set-ID bits.
    EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// ---- the handshake ----

// The program reads exactly the announced length, then one byte after
// "READY"; only 'C' publishes. The decision is sent after "READY" when
// given, and standard input is closed then.
TEST(Handshake, ContentLengthAndCommitByte)
{
    struct Case {
        const char *name;
        std::string length;
        std::string input;                  // sent at once
        std::optional<std::string> decision; // sent after "READY"
        std::string token;                   // empty: published
        bool after_ready;
        std::string content; // published
    } cases[] = {
        {"empty content, commit byte sent at once", "0", "C", std::nullopt, "", true, ""},
        {"commit", "5", "hello", "C", "", true, "hello"},
        {"surplus byte is the commit byte", "2", "abC", std::nullopt, "", true, "ab"},
        {"surplus byte is not 'C'", "2", "abc", std::nullopt, "access_revoked", true, ""},
        {"one byte short", "6", "hello", std::nullopt, "invalid_content", false, ""},
        {"nothing sent", "1", "", std::nullopt, "invalid_content", false, ""},
        {"lowercase c", "5", "hello", "c", "access_revoked", true, ""},
        {"newline", "5", "hello", "\n", "access_revoked", true, ""},
        {"closed input", "5", "hello", "", "access_revoked", true, ""},
        {"length read as strtoull reads it", "3 bytes", "abcC", std::nullopt, "", true, "abc"},
        {"no digits read as 0", "many", "C", std::nullopt, "", true, ""},
        {"saturated length", "99999999999999999999", "", std::nullopt, "file_too_large", false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        driver::Session session = driver::start(
            f.gate.program, fg::arguments(f.gate, {"create", "new.txt", c.length}), f.gate.options);
        driver::send(session, c.input);
        if (c.decision) {
            ASSERT_TRUE(driver::wait_line(session, "READY").found) << driver::describe(session.result);
            driver::send(session, *c.decision);
        }
        driver::Result r = driver::finish(session);
        if (c.token.empty()) {
            support::expect_success(r, published, c.name);
            EXPECT_EQ(support::read_file(f / "new.txt"), c.content);
        } else {
            support::expect_refused_after(r, c.after_ready ? "READY\n" : "", c.token, c.name);
            EXPECT_EQ(state_of(f / "new.txt"), "absent");
        }
        EXPECT_EQ(staging_in(f.folder), std::vector<std::string>{});
    }
}

// 16 MiB is the largest content and the largest file to edit, inclusive;
// the announced length is refused only once the staging directory exists,
// and that directory goes with the refusal.
TEST(Handshake, SixteenMebibyteLimit)
{
    Fixture f;
    const std::string full = patterned(cap);
    support::expect_success(fg::create(f.gate, "full.bin", full), published, "create of 16 MiB");
    EXPECT_TRUE(support::read_file(f / "full.bin") == full);

    driver::Session session = driver::start(
        f.gate.program, fg::arguments(f.gate, {"create", "over.bin", std::to_string(cap + 1)}),
        f.gate.options);
    support::expect_refused(driver::finish(session), "file_too_large", "create of 16 MiB + 1");
    EXPECT_EQ(state_of(f / "over.bin"), "absent");

    const std::string edited = patterned(cap - 1);
    support::expect_success(fg::edit(f.gate, "full.bin", edited, driver::sha256_hex(full)), published,
                            "edit of a 16 MiB file");
    EXPECT_TRUE(support::read_file(f / "full.bin") == edited);

    const std::string over = patterned(cap + 1);
    ASSERT_TRUE(support::write_file(f / "over.bin", over));
    const std::string before = state_of(f / "over.bin");
    support::expect_refused(fg::edit(f.gate, "over.bin", "x", driver::sha256_hex(over)), "file_too_large",
                            "edit of a 16 MiB + 1 file");
    EXPECT_EQ(state_of(f / "over.bin"), before);
    EXPECT_EQ(staging_in(f.folder), std::vector<std::string>{});
}

// A handled signal while the host decides removes what was staged and
// ends the run with 128 plus the signal number, silently.
TEST(Handshake, SignalsWhileWaiting)
{
    for (const char *word : {"create", "edit"}) {
        for (auto [signal, status] :
             {std::pair{SIGTERM, 143}, std::pair{SIGINT, 130}, std::pair{SIGHUP, 129}}) {
            std::string what = std::string(word) + " signal " + std::to_string(signal);
            Fixture f;
            ASSERT_TRUE(support::make_dir(f / "sub"));
            ASSERT_TRUE(support::write_file(f / "sub/file.txt", "old"));
            const std::string path = word == std::string("create") ? "sub/new.txt" : "sub/file.txt";
            const std::string before = state_of(f / path);
            driver::Session session = start_word(f.gate, word, path, "new", driver::sha256_hex("old"));
            ASSERT_TRUE(driver::wait_line(session, "READY").found) << driver::describe(session.result);
            EXPECT_EQ(staging_in(f / "sub").size(), 1u) << what;
            EXPECT_TRUE(driver::send_signal(session, signal));
            driver::Result r = driver::finish(session);
            EXPECT_TRUE(r.exited) << what << ": " << driver::describe(r);
            EXPECT_EQ(r.status, status) << what;
            EXPECT_EQ(r.err, "") << what;
            EXPECT_EQ(r.out, "READY\n") << what;
            EXPECT_EQ(state_of(f / path), before) << what;
            EXPECT_EQ(staging_in(f / "sub"), std::vector<std::string>{}) << what;
        }
    }
}

// A handled signal that arrives once the file is in place changes nothing:
// the run finishes as without it, so that 128 plus a signal always means
// that nothing was published.
TEST(Handshake, SignalsAfterTheRenameAreHeld)
{
    for (const char *word : {"create", "edit"}) {
        for (const char *signal : {"SIGTERM", "SIGINT", "SIGHUP", "SIGPIPE"}) {
            const std::string what = std::string(word) + " " + signal;
            Fixture f;
            ASSERT_TRUE(support::write_file(f / "file.txt", "old"));
            const std::string path = word == std::string("create") ? "new.txt" : "file.txt";
            driver::Result r;
            {
                fault::Scope scope({.faults = std::string("renameat2:1:raise=") + signal});
                driver::Session session = start_word(f.gate, word, path, "new", driver::sha256_hex("old"));
                r = fg::commit(session);
            }
            support::expect_success(r, published, what);
            EXPECT_EQ(support::read_file(f / path), "new") << what;
            EXPECT_EQ(staging_in(f.folder), std::vector<std::string>{}) << what;
        }
    }
}

// Before "READY" too: a signal while the content is still arriving, and a
// host that has closed its end of standard output when "READY" is written,
// remove what was staged and end the run silently.
TEST(Handshake, SignalsBeforeReady)
{
    struct Case {
        const char *what;
        bool close_output; // else SIGTERM
        int status;
    } cases[] = {{"SIGTERM while the content arrives", false, 143},
                 {"SIGPIPE at the READY line", true, 141}};
    for (const Case &c : cases) {
        Fixture f;
        driver::Session session = driver::start(
            f.gate.program, fg::arguments(f.gate, {.word = "create", .path = "new.txt", .length = "6"}),
            f.gate.options);
        driver::send(session, "abc");
        for (int i = 0; i < 2000 && staging_in(f.folder).empty(); i++)
            usleep(1000);
        ASSERT_EQ(staging_in(f.folder).size(), 1u) << c.what;
        if (c.close_output) {
            driver::close_stdout(session);
            driver::send(session, "def");
        } else {
            EXPECT_TRUE(driver::send_signal(session, SIGTERM));
        }
        driver::Result r = driver::finish(session);
        EXPECT_TRUE(r.exited) << c.what << ": " << driver::describe(r);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.err, "") << c.what;
        EXPECT_EQ(support::entries(f.folder), std::vector<std::string>{}) << c.what;
    }
}

// ---- create ----

// Anything at the leaf, found without following links, is refused before
// anything is staged.
TEST(Create, RefusesAnExistingEntry)
{
    Fixture f;
    ASSERT_TRUE(support::write_file(f / "file", "theirs"));
    ASSERT_TRUE(support::make_dir(f / "dir"));
    ASSERT_TRUE(support::make_symlink("nowhere", f / "dangling"));
    ASSERT_TRUE(support::make_symlink("file", f / "link"));
    for (const char *name : {"file", "dir", "dangling", "link"}) {
        const std::string before = state_of(f / name);
        support::expect_refused(fg::create(f.gate, name, "mine"), "filename_exists", name);
        EXPECT_EQ(state_of(f / name), before) << name;
    }
    EXPECT_EQ(support::read_file(f / "file"), "theirs");
    EXPECT_EQ(staging_in(f.folder), std::vector<std::string>{});
}

// A file that appears at the leaf while the host decides is never
// overwritten: the rename is exclusive.
TEST(Create, FileCreatedWhileWaitingIsKept)
{
    Fixture f;
    driver::Session session = fg::start_create(f.gate, "new.txt", "mine");
    driver::Result r = commit_after(session, [&] { ASSERT_TRUE(support::write_file(f / "new.txt", "theirs")); });
    support::expect_refused_after(r, "READY\n", "filename_exists", "created meanwhile");
    EXPECT_EQ(support::read_file(f / "new.txt"), "theirs");
    EXPECT_EQ(staging_in(f.folder), std::vector<std::string>{});
}

// While the host decides, the content sits in a private directory beside
// the target (mode 0700, no list, even under a parent whose default list
// would hand entries down), sealed, and the target does not exist yet.
// Afterwards the new file has mode 0600 less the umask, the runner as
// owner, no list, the quarantine value, and the directory is gone.
TEST(Create, StagesPrivatelyAndPublishesSealed)
{
    struct Case {
        mode_t umask;
        bool inherit; // the parent has a default list
        mode_t mode;
    } cases[] = {{022, true, 0600}, {0177, false, 0600}, {0477, true, 0200}, {0, false, 0600}};
    for (const Case &c : cases) {
        std::string what = "umask " + std::to_string(c.umask) + (c.inherit ? " under a default list" : "");
        Fixture f;
        ASSERT_TRUE(support::make_dir(f / "sub"));
        if (c.inherit)
            sh("setfacl -m u:" + std::to_string(driver::acl_uid) + ":rwx -d -m u:" +
               std::to_string(driver::acl_uid) + ":rwx,o::rwx " + support::quote(f / "sub"));
        fg::Invocation gate = f.gate;
        gate.options.umask = c.umask;
        const std::string content = patterned(200000);
        driver::Session session = fg::start_create(gate, "sub/new.bin", content);
        driver::Result r = commit_after(session, [&] {
            EXPECT_EQ(state_of(f / "sub/new.bin"), "absent") << what;
            std::vector<std::string> staging = staging_in(f / "sub");
            ASSERT_EQ(staging.size(), 1u) << what;
            const std::string name = staging[0];
            EXPECT_EQ(name.size(), 47u) << name;
            EXPECT_EQ(name.find_first_not_of("0123456789abcdef", staging_prefix.size()),
                      std::string::npos) << name;
            const std::string dir = f / ("sub/" + name);
            struct stat st {};
            ASSERT_EQ(lstat(dir.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0700u) << what;
            EXPECT_EQ(st.st_uid, runner_uid());
            EXPECT_EQ(sh_out("getfacl -n -s -p " + support::quote(dir)), "") << what;
            EXPECT_EQ(support::entries(dir), std::vector<std::string>{"payload"});
            // A write-only payload (umask 0477) is read only by root while
            // the run waits; as its owner, the size here, and its content
            // and attribute once published.
            struct stat payload {};
            ASSERT_EQ(lstat((dir + "/payload").c_str(), &payload), 0);
            EXPECT_EQ(static_cast<std::size_t>(payload.st_size), content.size()) << what;
            if (std::optional<std::string> staged = support::read_file(dir + "/payload")) {
                EXPECT_TRUE(*staged == content) << what;
                EXPECT_EQ(raw_xattr(dir + "/payload", "user.com.apple.quarantine"), quarantine);
            } else {
                EXPECT_TRUE(geteuid() != 0 && (payload.st_mode & S_IRUSR) == 0) << what;
            }
        });
        support::expect_success(r, published, what);
        const std::string target = f / "sub/new.bin";
        struct stat st {};
        ASSERT_EQ(lstat(target.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.mode) << what;
        EXPECT_EQ(st.st_uid, runner_uid());
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(sh_out("getfacl -n -s -p " + support::quote(target)), "") << what;
        {
            support::ReadLent lent(target);
            EXPECT_TRUE(support::read_file(target) == content) << what;
            EXPECT_EQ(sh_out("getfattr --only-values -n user.com.apple.quarantine " + support::quote(target)),
                      quarantine);
        }
        EXPECT_EQ(staging_in(f / "sub"), std::vector<std::string>{}) << what;
    }
}

// Linux stores a user attribute only on a file its owner may write, so
// under a umask that takes the owner's write bit the quarantine value
// cannot be set: the run fails before "READY" and leaves nothing behind.
// In a set-group-ID directory a new file takes the directory's group, as
// any file made there does, even for a runner outside that group.
TEST(Create, TakesTheGroupOfASetGroupIdDirectory)
{
    if (!driver::drops_privileges())
        GTEST_SKIP() << "needs root to give the directory another user's group";
    Fixture f;
    ASSERT_TRUE(support::make_dir(f / "shared"));
    ASSERT_TRUE(support::set_owner(f / "shared", driver::test_uid, driver::other_gid));
    set_mode(f / "shared", 02775);
    support::expect_success(fg::create(f.gate, "shared/new.txt", "mine"), published, "create");
    struct stat st {};
    ASSERT_EQ(lstat((f / "shared/new.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, driver::other_gid);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(support::read_file(f / "shared/new.txt"), "mine");
}

TEST(Create, UmaskWithoutOwnerWrite)
{
    Fixture f;
    fg::Invocation gate = f.gate;
    gate.options.umask = 0277;
    support::expect_refused(fg::create(gate, "new.txt", "mine"), "staging_failed", "umask 0277");
    EXPECT_EQ(state_of(f / "new.txt"), "absent");
    EXPECT_EQ(staging_in(f.folder), std::vector<std::string>{});
}

// The folder and the parent are found again from "/" after the commit
// byte; a directory moved away, or replaced by another, stops the run and
// the staged content goes with it, wherever its directory went.
TEST(Commit, FolderOrParentMovedWhileWaiting)
{
    struct Case {
        const char *name;
        std::string moved;   // relative to the top directory
        bool replace;        // a new directory at the old path
        bool link;           // a symbolic link to the moved one at the old path
        std::string token;
    } cases[] = {
        {"folder moved", "granted", false, false, "folder_unavailable"},
        {"folder replaced", "granted", true, false, "folder_changed"},
        {"folder replaced by a link to it", "granted", false, true, "folder_unavailable"},
        {"parent moved", "granted/sub", false, false, "folder_unavailable"},
        {"parent replaced", "granted/sub", true, false, "folder_changed"},
        {"parent replaced by a link to it", "granted/sub", false, true, "folder_unavailable"},
    };
    for (const char *word : {"create", "replace"}) {
        for (const Case &c : cases) {
            std::string what = std::string(word) + ": " + c.name;
            Fixture f;
            ASSERT_TRUE(support::make_dir(f / "sub"));
            ASSERT_TRUE(support::write_file(f / "sub/file.txt", "old"));
            const std::string path = word == std::string("create") ? "sub/new.txt" : "sub/file.txt";
            const std::string from = f.top / c.moved, to = f.top / "moved";
            driver::Session session = start_word(f.gate, word, path, "new");
            driver::Result r = commit_after(session, [&] {
                ASSERT_EQ(rename(from.c_str(), to.c_str()), 0) << what;
                if (c.replace) {
                    ASSERT_TRUE(support::make_dir(from));
                }
                if (c.link) {
                    ASSERT_TRUE(support::make_symlink(to, from));
                }
            });
            support::expect_refused_after(r, "READY\n", c.token, what);
            const std::string moved_sub = c.moved == "granted" ? to + "/sub" : to;
            EXPECT_EQ(support::read_file(moved_sub + "/file.txt"), "old") << what;
            EXPECT_FALSE(support::exists(moved_sub + "/new.txt")) << what;
            EXPECT_EQ(staging_in(moved_sub), std::vector<std::string>{}) << what;
        }
    }
}

// ---- edit and replace ----

// What the existing file must be before anything is staged.
TEST(Existing, RefusedBeforeStaging)
{
    Fixture f;
    ASSERT_TRUE(support::write_file(f / "file", "old"));
    ASSERT_TRUE(support::make_symlink("file", f / "link"));
    ASSERT_TRUE(support::make_dir(f / "dir"));
    ASSERT_TRUE(support::write_file(f / "linked", "old"));
    ASSERT_EQ(link((f / "linked").c_str(), (f / "second").c_str()), 0);
    ASSERT_EQ(mkfifo((f / "fifo").c_str(), 0644), 0);
    ASSERT_TRUE(support::set_owner(f / "fifo", runner_uid(), driver::drops_privileges() ? driver::test_gid : getegid()));
    ASSERT_TRUE(support::write_file(f / "setuid", "old"));
    set_mode(f / "setuid", 04755);
    ASSERT_TRUE(support::write_file(f / "setgid", "old"));
    set_mode(f / "setgid", 02755);
    const std::string old = driver::sha256_hex("old");
    std::string upper = old;
    for (char &ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        std::string word, name, revision, token;
    } cases[] = {
        {"edit", "missing", old, "unsafe_file"},
        {"replace", "missing", "", "unsafe_file"},
        {"edit", "link", old, "unsafe_file"},
        {"replace", "link", "", "unsafe_file"},
        {"edit", "dir", old, "unsafe_file"},
        {"replace", "dir", "", "unsafe_file"},
        {"edit", "linked", old, "unsafe_file"},
        {"replace", "linked", "", "unsafe_file"},
        {"replace", "fifo", "", "unsafe_file"},
        {"edit", "setuid", old, "permissions_preservation_failed"},
        {"replace", "setuid", "", "permissions_preservation_failed"},
        // The set-ID refusal comes before the revision is even read.
        {"edit", "setuid", driver::sha256_hex("other"), "permissions_preservation_failed"},
        {"edit", "setgid", old, "permissions_preservation_failed"},
        {"replace", "setgid", "", "permissions_preservation_failed"},
        {"edit", "file", driver::sha256_hex("other"), "revision_conflict"},
        {"edit", "file", upper, "revision_conflict"},
        {"edit", "file", old + "0", "revision_conflict"},
        {"edit", "file", old.substr(0, 63), "revision_conflict"},
        {"edit", "file", "", "revision_conflict"},
    };
    for (const Case &c : cases) {
        std::string what = c.word + " " + c.name + " '" + c.revision + "'";
        const std::string before = state_of(f / c.name);
        driver::Session session = start_word(f.gate, c.word, c.name, "new", c.revision);
        support::expect_refused(driver::finish(session), c.token, what);
        EXPECT_EQ(state_of(f / c.name), before) << what;
        EXPECT_EQ(staging_in(f.folder), std::vector<std::string>{}) << what;
    }
}

// The new file takes the old one's place under a new inode, with its
// owner, group, all permission bits (sticky included) and list exactly as
// getfacl shows them, the new content and the quarantine value. A file
// that may be written but not read, or neither, can be replaced, never
// edited; one that may only be read, both.
TEST(Existing, ProtectionIsCarriedOver)
{
    const std::string named = "u:" + std::to_string(driver::acl_uid) + ":rw-,g:" +
                              std::to_string(driver::acl_gid) + ":r--,m::rw-";
    struct Case {
        const char *name;
        mode_t mode;
        std::string acl; // for setfacl -m
        bool editable;
    } cases[] = {
        {"plain", 0644, "", true},
        {"private", 0600, "", true},
        {"sticky", 01640, "", true},
        {"named entries and mask", 0640, named, true},
        {"named entries, narrow mask", 0604, "u:" + std::to_string(driver::acl_uid) + ":rwx,m::r--", true},
        {"write-only", 0200, "", false},
        // Locked at commit through a read-only descriptor.
        {"read-only", 0440, "", true},
        // Neither readable nor writable: replaced unlocked.
        {"no access", 0000, "", false},
    };
    for (const Case &c : cases) {
        for (const char *word : {"edit", "replace"}) {
            std::string what = std::string(word) + ": " + c.name;
            Fixture f;
            const std::string target = f / "doc.txt";
            ASSERT_TRUE(support::write_file(target, "old"));
            set_mode(target, c.mode);
            if (!c.acl.empty())
                sh("setfacl -m " + c.acl + " " + support::quote(target));
            const std::string acl_before = sh_out("getfacl -n " + support::quote(target));
            struct stat old_st {};
            ASSERT_EQ(lstat(target.c_str(), &old_st), 0);
            const std::string before = state_of(target);
            driver::Session session = start_word(f.gate, word, "doc.txt", "new content", driver::sha256_hex("old"));
            if (word == std::string("edit") && !c.editable) {
                support::expect_refused(driver::finish(session), "unsafe_file", what);
                EXPECT_EQ(state_of(target), before) << what;
                continue;
            }
            support::expect_success(fg::commit(session), published, what);
            struct stat st {};
            ASSERT_EQ(lstat(target.c_str(), &st), 0);
            EXPECT_NE(st.st_ino, old_st.st_ino) << what;
            EXPECT_EQ(st.st_mode, old_st.st_mode) << what;
            EXPECT_EQ(st.st_uid, old_st.st_uid) << what;
            EXPECT_EQ(st.st_gid, old_st.st_gid) << what;
            EXPECT_EQ(st.st_nlink, 1u) << what;
            EXPECT_EQ(sh_out("getfacl -n " + support::quote(target)), acl_before) << what;
            {
                support::ReadLent lent(target);
                EXPECT_EQ(support::read_file(target), "new content") << what;
                EXPECT_EQ(raw_xattr(target, "user.com.apple.quarantine"), quarantine) << what;
            }
            EXPECT_EQ(staging_in(f.folder), std::vector<std::string>{}) << what;
        }
    }
}

struct Change {
    const char *name;
    std::function<void(const std::string &target, const std::string &dir)> act;
    bool replace_publishes;
};

// Whatever another process does to the existing file while the host
// decides makes the run refuse, and leaves the file as that process left
// it. Only "replace" ignores content rewritten in place.
void changed_while_waiting(const std::vector<Change> &changes)
{
    for (const Change &c : changes) {
        for (const char *word : {"edit", "replace"}) {
            std::string what = std::string(word) + ": " + c.name;
            Fixture f;
            const std::string target = f / "doc.txt";
            ASSERT_TRUE(support::write_file(target, "old", 0644));
            std::string changed;
            driver::Session session = start_word(f.gate, word, "doc.txt", "new", driver::sha256_hex("old"));
            driver::Result r = commit_after(session, [&] {
                c.act(target, f.folder);
                changed = state_of(target);
            });
            if (word == std::string("replace") && c.replace_publishes) {
                support::expect_success(r, published, what);
                EXPECT_EQ(support::read_file(target), "new") << what;
            } else {
                support::expect_refused_after(r, "READY\n", "revision_conflict", what);
                EXPECT_EQ(state_of(target), changed) << what;
            }
            EXPECT_EQ(staging_in(f.folder), std::vector<std::string>{}) << what;
        }
    }
}

TEST(Existing, ChangedWhileWaiting)
{
    const std::string acl_user = std::to_string(driver::acl_uid);
    changed_while_waiting({
        {"mode changed", [](const std::string &t, const std::string &) { set_mode(t, 0600); }, false},
        {"sticky bit added", [](const std::string &t, const std::string &) { set_mode(t, 01644); }, false},
        {"list entry added",
         [&](const std::string &t, const std::string &) { sh("setfacl -m u:" + acl_user + ":r " + support::quote(t)); },
         false},
        {"hard link added",
         [](const std::string &t, const std::string &d) { EXPECT_EQ(link(t.c_str(), (d + "/other").c_str()), 0); },
         false},
        {"another file swapped in",
         [](const std::string &t, const std::string &d) {
             ASSERT_TRUE(support::write_file(d + "/swap", "old", 0644));
             EXPECT_EQ(rename((d + "/swap").c_str(), t.c_str()), 0);
         },
         false},
        {"removed", [](const std::string &t, const std::string &) { EXPECT_EQ(unlink(t.c_str()), 0); }, false},
        {"replaced by a directory",
         [](const std::string &t, const std::string &) {
             EXPECT_EQ(unlink(t.c_str()), 0);
             ASSERT_TRUE(support::make_dir(t));
         },
         false},
        {"replaced by a link to itself",
         [](const std::string &t, const std::string &d) {
             EXPECT_EQ(rename(t.c_str(), (d + "/kept").c_str()), 0);
             ASSERT_TRUE(support::make_symlink("kept", t));
         },
         false},
        {"content rewritten in place", [](const std::string &t, const std::string &) { overwrite(t, "theirs"); }, true},
    });
}

TEST(Existing, OwnerOrGroupChangedWhileWaiting)
{
    if (!driver::drops_privileges())
        GTEST_SKIP() << "needs root to change a file's owner or group";
    changed_while_waiting({
        {"owner changed",
         [](const std::string &t, const std::string &) { EXPECT_TRUE(support::set_owner(t, driver::other_uid, driver::test_gid)); },
         false},
        {"group changed",
         [](const std::string &t, const std::string &) { EXPECT_TRUE(support::set_owner(t, driver::test_uid, driver::other_gid)); },
         false},
    });
}

// Another user's file, or a group the runner is not in: an unprivileged
// runner cannot give them to the staged file, and is told so before
// "READY", with nothing staged left; a runner with root's rights
// publishes with owner and group kept. A group the runner is not in but
// that the staged file already has, as in a set-group-ID directory, the
// kernel lets it keep.
TEST(Existing, OwnerThatCannotBeGiven)
{
    if (!driver::drops_privileges())
        GTEST_SKIP() << "needs root to give fixtures to another user";
    struct Case {
        const char *name;
        uid_t uid;
        gid_t gid;
        bool set_group_id_parent;
        bool given; // by the unprivileged runner
    } cases[] = {
        {"another user's file", driver::other_uid, driver::other_gid, false, false},
        {"a group the runner is not in", driver::test_uid, driver::other_gid, false, false},
        {"that group, the parent's in a set-group-ID directory", driver::test_uid, driver::other_gid,
         true, true},
    };
    for (const Case &c : cases) {
        for (const char *word : {"edit", "replace"}) {
            for (bool as_root : {false, true}) {
                std::string what = std::string(word) + ": " + c.name + (as_root ? " as root" : "");
                Fixture f;
                std::string dir = f.folder;
                if (c.set_group_id_parent) {
                    dir = f / "shared";
                    ASSERT_TRUE(support::make_dir(dir, 0775));
                    ASSERT_TRUE(support::set_owner(dir, driver::test_uid, c.gid));
                    set_mode(dir, 02775);
                }
                const std::string target = dir + "/doc.txt";
                const std::string relative = c.set_group_id_parent ? "shared/doc.txt" : "doc.txt";
                ASSERT_TRUE(support::write_file(target, "old", 0644));
                ASSERT_TRUE(support::set_owner(target, c.uid, c.gid));
                set_mode(target, 0664);
                const std::string before = state_of(target);
                fg::Invocation gate = f.gate;
                gate.options.as_root = as_root;
                driver::Session session = start_word(gate, word, relative, "new", driver::sha256_hex("old"));
                driver::Result r = fg::commit(session);
                struct stat st {};
                if (as_root || c.given) {
                    support::expect_success(r, published, what);
                    EXPECT_EQ(support::read_file(target), "new") << what;
                    ASSERT_EQ(lstat(target.c_str(), &st), 0);
                    EXPECT_EQ(st.st_uid, c.uid) << what;
                    EXPECT_EQ(st.st_gid, c.gid) << what;
                    EXPECT_EQ(st.st_mode & 07777, 0664u) << what;
                } else {
                    support::expect_refused(r, "permissions_preservation_failed", what);
                    EXPECT_EQ(state_of(target), before) << what;
                }
                EXPECT_EQ(staging_in(dir), std::vector<std::string>{}) << what;
            }
        }
    }
}

// Names that could only fail at the rename, or would be hidden from every
// listing once published, are refused before anything is staged; "read"
// of a name of the staging form is refused too.
TEST(Publication, NamesRefusedBeforeStaging)
{
    const std::string longest(255, 'n');
    const std::string too_long(256, 'n');
    const std::string hidden = staging_prefix + "notes.txt";
    struct Case {
        const char *word;
        std::string leaf;
        bool exists;
        std::string token; // empty: published
    } cases[] = {
        {"create", longest, false, ""},
        {"create", too_long, false, "invalid_path"},
        {"create", hidden, false, "invalid_path"},
        {"create", staging_prefix, false, "invalid_path"},
        {"create", ".qel-operation", false, ""},
        {"create", ".QEL-OPERATION-x", false, ""},
        {"edit", hidden, true, "invalid_path"},
        {"replace", hidden, true, "invalid_path"},
        {"replace", longest, true, ""},
        // No file can have the name: the existing file is missing first.
        {"edit", too_long, false, "unsafe_file"},
        {"replace", too_long, false, "unsafe_file"},
    };
    for (const Case &c : cases) {
        std::string what = std::string(c.word) + " of a " + std::to_string(c.leaf.size()) +
                           "-byte leaf '" + c.leaf.substr(0, 20) + "'";
        Fixture f;
        ASSERT_TRUE(support::make_dir(f / "d"));
        if (c.exists) {
            ASSERT_TRUE(support::write_file(f / ("d/" + c.leaf), "old"));
        }
        const std::string before = state_of(f / ("d/" + c.leaf));
        driver::Session session =
            start_word(f.gate, c.word, "d/" + c.leaf, "new", driver::sha256_hex("old"));
        driver::Result r = fg::commit(session);
        if (c.token.empty()) {
            support::expect_success(r, published, what);
            EXPECT_EQ(support::read_file(f / ("d/" + c.leaf)), "new") << what;
        } else {
            support::expect_refused(r, c.token, what);
            EXPECT_EQ(state_of(f / ("d/" + c.leaf)), before) << what;
        }
        std::vector<std::string> staged = staging_in(f / "d");
        std::erase(staged, c.leaf);
        EXPECT_EQ(staged, std::vector<std::string>{}) << what;
    }
    Fixture f;
    ASSERT_TRUE(support::write_file(f / hidden, "kept"));
    support::expect_refused(fg::read(f.gate, hidden), "invalid_path", "read of " + hidden);
}

// A path through a staging directory, a live run's or any directory so
// named, is refused by every operation that takes a path, before anything
// is opened: it would read what the run staged, or change what it then
// publishes as its own. The live run still publishes its own bytes with
// the old file's mode.
TEST(Publication, PathsThroughAStagingDirectoryAreRefused)
{
    Fixture f;
    ASSERT_TRUE(support::make_dir(f / "d"));
    ASSERT_TRUE(support::write_file(f / "d/f.txt", "old", 0640));
    const std::string plain = staging_prefix + "0123456789abcdef0123456789abcdef";
    ASSERT_TRUE(support::make_dir(f / plain, 0700));
    ASSERT_TRUE(support::write_file(f / (plain + "/payload"), "plain", 0600));
    driver::Session live = fg::start_replace(f.gate, "d/f.txt", "mine");
    ASSERT_TRUE(driver::wait_line(live, "READY", 10s).found) << driver::describe(live.result);
    const std::vector<std::string> staged = staging_in(f / "d");
    ASSERT_EQ(staged.size(), 1u);

    std::function<std::string(const std::string &)> tree = [&](const std::string &path) {
        std::string text = path + " " + state_of(path) + "\n";
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            for (const std::string &name : support::entries(path))
                text += tree(path + "/" + name);
        return text;
    };
    const std::string before = tree(f.folder);
    struct Place {
        std::string dir;    // relative to the folder
        std::string staged; // what its payload holds
    } places[] = {{"d/" + staged[0], "mine"}, {plain, "plain"}};
    for (const Place &place : places) {
        const std::string payload = place.dir + "/payload";
        struct Case {
            std::string word, path;
        } cases[] = {
            {"read", payload},   {"list", place.dir},     {"list", place.dir + "/"},
            {"sweep", place.dir}, {"create", place.dir + "/new"},
            {"edit", payload},   {"replace", payload},    {"create", payload + "/x"},
        };
        for (const Case &c : cases) {
            const std::string what = c.word + " '" + c.path + "'";
            driver::Result r;
            if (c.word == "read" || c.word == "list" || c.word == "sweep") {
                r = driver::run(f.gate.program,
                                fg::arguments(f.gate, {.word = c.word, .path = c.path,
                                                     .offset = "0", .page_size = "10"}),
                                {}, f.gate.options);
            } else {
                driver::Session s =
                    start_word(f.gate, c.word, c.path, "other", driver::sha256_hex(place.staged));
                r = fg::commit(s);
            }
            support::expect_refused(r, "invalid_path", what);
            EXPECT_EQ(tree(f.folder), before) << what;
        }
    }
    driver::send(live, "C");
    support::expect_success(driver::finish(live), published, "the live run");
    EXPECT_EQ(support::read_file(f / "d/f.txt"), "mine");
    struct stat st {};
    ASSERT_EQ(lstat((f / "d/f.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(staging_in(f / "d"), std::vector<std::string>{});
}

// ---- what another process may do to the staging directory ----

// Between making its staging directory and opening it, a run as root in a
// folder that another user may write can find that user's directory under
// the name. Only a directory of the run's own, closed to group and others
// and empty, may receive the content; otherwise the run stops before it
// touches the impostor, and leaves the impostor as it was.
TEST(Staging, DirectorySwappedBeforeItIsOpened)
{
    if (!driver::drops_privileges())
        GTEST_SKIP() << "needs root: the swap is made as another user";
    struct Case {
        const char *what;
        uid_t uid;
        mode_t mode;
        int fill;
    } cases[] = {
        {"another user's directory", driver::other_uid, 0700, 0},
        {"a directory open to the group", 0, 0750, 0},
        {"a directory with something in it", 0, 0700, 1},
    };
    for (const Case &c : cases) {
        for (const char *word : {"create", "replace"}) {
            const std::string what = std::string(word) + ": " + c.what;
            Fixture f;
            EXPECT_EQ(chmod(f.folder.c_str(), 0777), 0);
            ASSERT_TRUE(support::write_file(f / "file.txt", "old"));
            const std::string path = word == std::string("create") ? "new.txt" : "file.txt";
            const std::string before = state_of(f / path);
            fg::Invocation gate = f.gate;
            gate.options.as_root = true;
            driver::Result r;
            {
                char swap[64];
                std::snprintf(swap, sizeof swap, "%u:%u:%o:%d", c.uid, c.uid, c.mode, c.fill);
                fault::Scope scope({.swap = swap});
                driver::Session session = start_word(gate, word, path, "new");
                r = driver::finish(session);
            }
            support::expect_refused(r, "staging_failed", what);
            EXPECT_EQ(state_of(f / path), before) << what;
            // The impostor and what it holds, untouched; the run's own
            // directory, moved away, cannot be found again and stays.
            std::vector<std::string> staged = staging_in(f.folder);
            ASSERT_EQ(staged.size(), 2u) << what;
            const std::string impostor = f / staged[0];
            const std::string own = f / staged[1];
            EXPECT_EQ(own, impostor + ".mine") << what;
            struct stat st {};
            ASSERT_EQ(lstat(impostor.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, c.uid) << what;
            EXPECT_EQ(st.st_mode & 07777, c.mode) << what;
            EXPECT_EQ(raw_xattr(impostor, "system.posix_acl_access"), "-") << what;
            EXPECT_EQ(support::entries(impostor),
                      c.fill ? std::vector<std::string>{"planted"} : std::vector<std::string>{})
                << what;
            if (c.fill) {
                EXPECT_EQ(support::read_file(impostor + "/planted"), "attacker\n") << what;
            }
            EXPECT_EQ(support::entries(own), std::vector<std::string>{}) << what;
        }
    }
}

// ---- runs that publish over one file ----

const std::pair<const char *, const char *> word_pairs[] = {
    {"edit", "edit"}, {"edit", "replace"}, {"replace", "replace"}};

// The third field of /proc/<pid>/stat: 'T' stopped, 'Z' ended and not yet
// reaped, '?' gone.
char process_state(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t name_end = text.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= text.size() ? '?' : text[name_end + 2];
}

// Whether the process is asleep waiting for a flock(2) lock another holds:
// /proc/locks shows such a waiter as "<n>: -> FLOCK ADVISORY WRITE <pid> ...".
bool waits_for_lock(pid_t pid)
{
    std::ifstream in("/proc/locks");
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string number, arrow, type, advisory, mode;
        long holder = 0;
        if (words >> number >> arrow >> type >> advisory >> mode >> holder && arrow == "->" &&
            type == "FLOCK" && holder == pid)
            return true;
    }
    return false;
}

bool eventually(const std::function<bool()> &condition)
{
    for (int i = 0; i < 10000; i++) {
        if (condition())
            return true;
        usleep(1000);
    }
    return condition();
}

// The commit byte written at once, not queued for the next wait: two runs
// get theirs back to back.
void commit_now(driver::Session &session)
{
    ASSERT_EQ(write(session.in.fd, "C", 1), 1);
}

// A run held just before its rename (stopped by SIGSTOP right after it
// held its signals) keeps a second run's commit waiting for the file's
// lock; once the first has published, the second finds the file replaced
// and publishes nothing.
TEST(OneFile, SecondCommitWaitsForTheFirstRename)
{
    for (auto [first, second] : word_pairs) {
        const std::string what = std::string(first) + " held before its rename, then " + second;
        Fixture f;
        const std::string target = f / "doc.txt";
        ASSERT_TRUE(support::write_file(target, "old", 0640));
        const std::string revision = driver::sha256_hex("old");
        driver::Session held;
        {
            fault::Scope scope({.faults = "sigprocmask:1:raise=SIGSTOP"});
            held = start_word(f.gate, first, "doc.txt", "first", revision);
        }
        driver::Session other = start_word(f.gate, second, "doc.txt", "second", revision);
        ASSERT_TRUE(driver::wait_line(held, "READY").found) << what << ": " << driver::describe(held.result);
        ASSERT_TRUE(driver::wait_line(other, "READY").found) << what << ": " << driver::describe(other.result);
        commit_now(held);
        ASSERT_TRUE(eventually([&] { return process_state(held.child.pid) == 'T'; })) << what;
        commit_now(other);
        EXPECT_TRUE(eventually([&] {
            return waits_for_lock(other.child.pid) || process_state(other.child.pid) == 'Z';
        })) << what;
        EXPECT_EQ(kill(held.child.pid, SIGCONT), 0) << what;
        const driver::Result a = driver::finish(held);
        const driver::Result b = driver::finish(other);
        support::expect_success(a, published, what + ": the held run");
        support::expect_refused_after(b, "READY\n", "revision_conflict", what + ": the second run");
        EXPECT_EQ(support::read_file(target), "first") << what;
        EXPECT_EQ(staging_in(f.folder), std::vector<std::string>{}) << what;
    }
}

// Two runs over one file, both at "READY", their commit bytes written back
// to back, round after round: exactly one publishes and the other has
// "revision_conflict"; the file holds the winner's content with the
// protection it had all along, and nothing staged is left.
void commits_back_to_back(const std::string &folder, const std::string &where)
{
    constexpr int rounds = 20;
    const fg::Invocation gate = {support::foldergate(), support::folder(folder), {}, {}};
    const std::string target = folder + "/doc.txt";
    ASSERT_TRUE(support::write_file(target, "start", 0640));
    sh("setfacl -m u:" + std::to_string(driver::acl_uid) + ":r " + support::quote(target));
    struct stat original {};
    ASSERT_EQ(lstat(target.c_str(), &original), 0);
    const std::string acl = raw_xattr(target, "system.posix_acl_access");
    for (auto [first, second] : word_pairs) {
        int first_won = 0, second_won = 0, both = 0, neither = 0;
        for (int round = 0; round < rounds; round++) {
            const std::string what = where + ", " + first + "/" + second + ", round " + std::to_string(round);
            const std::string revision = driver::sha256_hex(support::read_file(target).value_or(""));
            const std::string content_a = what + ": a";
            const std::string content_b = what + ": b";
            driver::Session a = start_word(gate, first, "doc.txt", content_a, revision);
            driver::Session b = start_word(gate, second, "doc.txt", content_b, revision);
            ASSERT_TRUE(driver::wait_line(a, "READY").found) << what << ": " << driver::describe(a.result);
            ASSERT_TRUE(driver::wait_line(b, "READY").found) << what << ": " << driver::describe(b.result);
            commit_now(a);
            commit_now(b);
            const driver::Result ra = driver::finish(a);
            const driver::Result rb = driver::finish(b);
            const bool a_won = ra.exited && ra.status == 0;
            const bool b_won = rb.exited && rb.status == 0;
            first_won += a_won && !b_won;
            second_won += b_won && !a_won;
            both += a_won && b_won;
            neither += !a_won && !b_won;
            if (a_won == b_won) {
                ADD_FAILURE() << what << ": " << driver::describe(ra) << " / " << driver::describe(rb);
                continue;
            }
            support::expect_success(a_won ? ra : rb, published, what + ": the winner");
            support::expect_refused_after(a_won ? rb : ra, "READY\n", "revision_conflict", what + ": the loser");
            EXPECT_EQ(support::read_file(target), a_won ? content_a : content_b) << what;
            struct stat st {};
            ASSERT_EQ(lstat(target.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode, original.st_mode) << what;
            EXPECT_EQ(st.st_uid, original.st_uid) << what;
            EXPECT_EQ(st.st_gid, original.st_gid) << what;
            EXPECT_EQ(st.st_nlink, 1u) << what;
            EXPECT_EQ(raw_xattr(target, "system.posix_acl_access"), acl) << what;
            EXPECT_EQ(raw_xattr(target, "user.com.apple.quarantine"), quarantine) << what;
            EXPECT_EQ(staging_in(folder), std::vector<std::string>{}) << what;
        }
        std::cout << "[ pairs    ] " << where << ", " << first << "/" << second << ": " << rounds
                  << " rounds, first published " << first_won << ", second published "
                  << second_won << ", both " << both << ", neither " << neither << std::endl;
        EXPECT_EQ(both, 0) << where << ", " << first << "/" << second;
    }
}

TEST(OneFile, CommitsBackToBack)
{
    Fixture f;
    commits_back_to_back(f.folder, "test folder");
}

TEST(OneFile, CommitsBackToBackOnTmpfs)
{
    if (!driver::drops_privileges())
        GTEST_SKIP() << "needs root to mount a tmpfs";
    support::TempDir dir;
    const std::string mounted = dir / "tmpfs";
    ASSERT_TRUE(support::make_dir(mounted, 0700));
    driver::Result r = support::shell("mount -t tmpfs -o size=1m,mode=0700,uid=" +
                                      std::to_string(driver::test_uid) + ",gid=" +
                                      std::to_string(driver::test_gid) + " qel-pairs " +
                                      support::quote(mounted));
    if (r.status != 0)
        GTEST_SKIP() << "cannot mount a tmpfs: " << r.err;
    struct Unmount {
        std::string path;
        ~Unmount() { support::shell("umount " + support::quote(path)); }
    } unmount{mounted};
    commits_back_to_back(mounted, "tmpfs");
}

// ---- the folder flush after the rename ----

// The new name is durable only once the folder is flushed. A failed flush
// is reported, and the file stays published: nothing is left to undo.
TEST(Durability, FailedFolderFlushKeepsThePublication)
{
    for (const char *word : {"create", "edit"}) {
        Fixture f;
        ASSERT_TRUE(support::write_file(f / "file.txt", "old"));
        const std::string path = word == std::string("create") ? "new.txt" : "file.txt";
        support::TempDir logs;
        const std::string log = logs / "calls";
        {
            fault::Scope scope({.log = log});
            driver::Session session = start_word(f.gate, word, path, "one", driver::sha256_hex("old"));
            support::expect_success(fg::commit(session), published, word);
        }
        // The last flush of a run is the folder's.
        unsigned long flushes = 0;
        for (const fault::Call &call : fault::read_log(log))
            if (call.name == "fsync")
                flushes = call.ordinal;
        ASSERT_GE(flushes, 2u) << word;
        driver::Result r;
        {
            fault::Scope scope({.faults = "fsync:" + std::to_string(flushes) + ":EIO"});
            driver::Session session =
                start_word(f.gate, word, word == std::string("create") ? "second.txt" : path, "two",
                           driver::sha256_hex("one"));
            r = fg::commit(session);
        }
        support::expect_refused_after(r, "READY\n", "sync_failed", word);
        EXPECT_EQ(support::read_file(f / (word == std::string("create") ? "second.txt" : path)), "two") << word;
        EXPECT_EQ(staging_in(f.folder), std::vector<std::string>{}) << word;
    }
}

} // namespace
