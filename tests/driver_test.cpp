// The driver itself, with /bin/sh scripts standing in for the programs:
// every program test trusts what it reports about a run.
#include "run.h"
#include "support/fixture.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

const std::string sh = "/bin/sh";

driver::Result run_sh(const std::string &script, std::string_view input = {},
                      const driver::Options &options = {})
{
    return driver::run(sh, {"sh", "-c", script}, input, options);
}

driver::Session start_sh(const std::string &script, const driver::Options &options = {},
                         const std::vector<std::string> &args = {})
{
    std::vector<std::string> argv = {"sh", "-c", script, "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    return driver::start(sh, argv, options);
}

driver::Options held()
{
    driver::Options options;
    options.hold_stdout = true;
    return options;
}

// Counts time-outs instead of failing the test, for the tests that
// provoke them on purpose.
int timeouts = 0;
void count_timeout(const std::string &) { ++timeouts; }

struct CountTimeouts {
    driver::TimeoutHook previous = driver::set_timeout_hook(count_timeout);
    CountTimeouts() { timeouts = 0; }
    ~CountTimeouts() { driver::set_timeout_hook(previous); }
};

// 17 MiB that no pattern-blind copy gets right: NUL bytes, newlines, all
// byte values, no period that a lost or repeated pipe buffer would hide.
std::string big_content()
{
    std::string content(17 * 1024 * 1024, '\0');
    std::uint32_t x = 12345;
    for (char &c : content) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return content;
}

// The names of a process's open descriptors, read from outside it.
std::vector<std::string> descriptors(pid_t pid)
{
    return support::entries("/proc/" + std::to_string(pid) + "/fd");
}

// ---- how a run ends ----

// A program's own status 143 and death by SIGTERM are different answers
// (foldergate exits 143 from its handler); both streams come back exactly,
// NUL bytes included.
TEST(Run, ReportsHowTheProgramEnded)
{
    struct Case {
        const char *script;
        bool exited;
        int status;
        int signal;
        std::string out;
        std::string err;
    } cases[] = {
        {"printf 'a\\000b\\n'", true, 0, 0, std::string("a\0b\n", 4), ""},
        {"printf 'token\\n' >&2; exit 143", true, 143, 0, "", "token\n"},
        {"printf 'part'; kill -TERM $$", false, -1, SIGTERM, "part", ""},
        {"kill -KILL $$", false, -1, SIGKILL, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        const driver::Result r = run_sh(c.script);
        EXPECT_TRUE(r.started) << r.error;
        EXPECT_EQ(r.exited, c.exited);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.signaled, !c.exited);
        EXPECT_EQ(r.signal, c.signal);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// Malformed requests are made of odd vectors: argv[0] that is no path,
// empty entries, spaces, and vectors shorter than the program expects.
TEST(Run, PassesTheArgumentVectorExactly)
{
    const std::vector<std::string> argv = {"any text, not a path", "-c", "cat /proc/$$/cmdline",
                                           "", " two  words "};
    std::string expected;
    for (const std::string &arg : argv)
        expected += arg + '\0';
    EXPECT_EQ(driver::run(sh, argv).out, expected);

    // With nothing but argv[0], sh takes its commands from standard input.
    const driver::Result alone = driver::run(sh, {"alone"}, "printf '%s|%s' \"$0\" $#");
    EXPECT_EQ(alone.out, "alone|0") << driver::describe(alone);
}

TEST(Run, ReportsAProgramThatCannotStart)
{
    const driver::Result missing = driver::run("/nonexistent/program", {"program"});
    EXPECT_FALSE(missing.started);
    EXPECT_FALSE(missing.exited);
    EXPECT_EQ(missing.error, "execve: No such file or directory");
}

// ---- the state a program starts in ----

// What a careless host could leave behind: an ignored SIGPIPE (a program
// that writes to a closed pipe would not die), a blocked signal, an odd
// umask, an inheritable descriptor.
struct Disturbed {
    struct sigaction old_pipe {};
    sigset_t old_mask{};
    mode_t old_umask = umask(0);
    int stray = open("/", O_RDONLY); // no O_CLOEXEC on purpose
    Disturbed()
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &old_pipe);
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        sigprocmask(SIG_BLOCK, &usr1, &old_mask);
    }
    ~Disturbed()
    {
        close(stray);
        umask(old_umask);
        sigprocmask(SIG_SETMASK, &old_mask, nullptr);
        sigaction(SIGPIPE, &old_pipe, nullptr);
    }
};

// The programs' behaviour depends on their signal state (SIGPIPE ends
// foldergate with 141), their umask (the mode of published files) and
// their descriptors; none may come from the test process.
TEST(Start, GivesEveryProgramTheSameCleanState)
{
    const Disturbed disturbed;
    ASSERT_GE(disturbed.stray, 3);
    const std::string script =
        "while read -r line; do case $line in Sig[BI]*) echo \"$line\";; esac;"
        " done < /proc/$$/status; umask; echo READY; exec cat";
    for (mode_t mask : {mode_t{022}, mode_t{077}}) {
        driver::Options options;
        options.umask = mask;
        driver::Session session = start_sh(script, options);
        ASSERT_TRUE(driver::wait_line(session, "READY", 5s).found) << driver::describe(session.result);
        // Once cat echoes, it runs, holding only what it inherited.
        driver::send(session, "x\n");
        ASSERT_TRUE(driver::wait_line(session, "x", 5s).found) << driver::describe(session.result);
        EXPECT_EQ(descriptors(session.child.pid), (std::vector<std::string>{"0", "1", "2"}));
        const driver::Result r = driver::finish(session);
        EXPECT_EQ(r.out, std::string("SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n") +
                             (mask == 022 ? "0022\n" : "0077\n") + "READY\nx\n");
        EXPECT_TRUE(r.exited && r.status == 0) << driver::describe(r);
    }
}

// Hosts are ordinary users: when the tests run as root, every program
// runs as test_uid with no supplementary groups, real, effective and saved
// ids alike, unless a case asks for root.
TEST(Start, RunsAsTheUnprivilegedUserUnlessAskedForRoot)
{
    if (!driver::drops_privileges())
        GTEST_SKIP() << "needs root: only then are programs started under another user";
    // A supplementary group of the test process must not reach the program.
    std::vector<gid_t> groups(static_cast<std::size_t>(getgroups(0, nullptr)));
    ASSERT_GE(getgroups(static_cast<int>(groups.size()), groups.data()), 0);
    const gid_t extra = driver::acl_gid;
    ASSERT_EQ(setgroups(1, &extra), 0);
    const std::string script =
        "while read -r line; do case $line in Uid*|Gid*|Groups*) echo \"$line\";; esac;"
        " done < /proc/$$/status";
    const driver::Result dropped = run_sh(script);
    ASSERT_EQ(setgroups(groups.size(), groups.data()), 0);
    EXPECT_EQ(dropped.out, "Uid:\t50001\t50001\t50001\t50001\n"
                           "Gid:\t50001\t50001\t50001\t50001\n"
                           "Groups:\n")
        << driver::describe(dropped);

    driver::Options options;
    options.as_root = true;
    const driver::Result root = run_sh("id -u", {}, options);
    EXPECT_EQ(root.out, "0\n") << driver::describe(root);
}

// The build tree may sit under /root, which test_uid cannot enter; the
// copy it runs instead must be reachable and stay the same for the run.
TEST(Start, InstallsAProgramWhereTheTestUserCanRunIt)
{
    if (!driver::drops_privileges())
        GTEST_SKIP() << "needs root: only then are programs started under another user";
    const support::TempDir tmp;
    const std::string hidden = tmp / "hidden";
    ASSERT_TRUE(support::make_dir(hidden, 0700));
    ASSERT_TRUE(support::set_owner(hidden, 0, 0));
    const std::string built = hidden + "/tool";
    ASSERT_TRUE(support::write_file(built, "#!/bin/sh\necho \"$0 $(id -u)\"\n", 0755));

    const driver::Result direct = driver::run(built, {"tool"});
    EXPECT_EQ(direct.error, "execve: Permission denied") << driver::describe(direct);

    const std::string copy = driver::install(built);
    ASSERT_FALSE(copy.empty());
    EXPECT_EQ(driver::install(built), copy);
    struct stat file {}, dir {};
    ASSERT_EQ(stat(copy.c_str(), &file), 0);
    ASSERT_EQ(stat(copy.substr(0, copy.rfind('/')).c_str(), &dir), 0);
    EXPECT_EQ(file.st_mode & 07777, 0755u);
    EXPECT_EQ(dir.st_mode & 07777, 0755u);
    const driver::Result r = driver::run(copy, {"tool"});
    EXPECT_EQ(r.out, copy + " 50001\n") << driver::describe(r);
}

// ---- interactive sessions ----

// The publication handshake: content, "READY", then the host's decision.
// The stand-in reads exactly five bytes, announces, reads one more byte
// and echoes both, so each decision shows what reached the program.
TEST(Session, DeliversTheHostsDecisionAfterReady)
{
    const std::string script =
        "content=$(head -c 5); echo READY; byte=$(head -c 1); echo \"$content|$byte\"";
    enum class Act { commit, other_byte, close, signal };
    struct Case {
        const char *name;
        Act act;
        int signal;
        std::string out;
    } cases[] = {
        {"commit", Act::commit, 0, "READY\nhello|C\n"},
        {"other byte", Act::other_byte, 0, "READY\nhello|c\n"},
        {"closed input", Act::close, 0, "READY\nhello|\n"},
        {"SIGTERM", Act::signal, SIGTERM, "READY\n"},
        {"SIGINT", Act::signal, SIGINT, "READY\n"},
        {"SIGKILL", Act::signal, SIGKILL, "READY\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        driver::Session session = start_sh(script);
        driver::send(session, "hello");
        const driver::Wait ready = driver::wait_line(session, "READY", 5s);
        ASSERT_TRUE(ready.found) << driver::describe(session.result);
        EXPECT_EQ(ready.lines, std::vector<std::string>{"READY"});
        if (c.act == Act::commit)
            driver::send(session, "C");
        else if (c.act == Act::other_byte)
            driver::send(session, "c");
        else if (c.act == Act::close)
            driver::close_stdin(session);
        else
            EXPECT_TRUE(driver::send_signal(session, c.signal));
        const driver::Result r = driver::finish(session);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.exited, c.signal == 0) << driver::describe(r);
        EXPECT_EQ(r.signal, c.signal) << driver::describe(r);
    }
}

// savegate announces "STAGING <dev> <ino>" before it reads the content and
// "READY <dev> <ino>" after; a wait consumes the lines it passes.
TEST(Session, WaitsForALineByPrefixAndConsumesIt)
{
    driver::Session session = start_sh(
        "echo 'STAGING 1 2'; content=$(head -c 3); echo 'READY 3 4'; byte=$(head -c 1);"
        " echo \"SAVED $content$byte\"");
    driver::send(session, "abc");
    const driver::Wait ready = driver::wait_prefix(session, "READY ", 5s);
    ASSERT_TRUE(ready.found) << driver::describe(session.result);
    EXPECT_EQ(ready.line, "READY 3 4");
    EXPECT_EQ(ready.lines, (std::vector<std::string>{"STAGING 1 2", "READY 3 4"}));
    EXPECT_FALSE(driver::wait_prefix(session, "STAGING ", 100ms).found);
    driver::send(session, "C");
    EXPECT_TRUE(driver::wait_line(session, "SAVED abcC", 5s).found);
    EXPECT_EQ(driver::finish(session).status, 0);
}

// Content is written as the program takes it: a program that fails before
// reading its input (a refused request) must neither block the test nor,
// by closing its end, kill it with SIGPIPE.
TEST(Session, NeverBlocksOnAProgramThatDoesNotRead)
{
    for (const char *script : {"echo READY; exec sleep 3", "exec 0<&-; echo READY; exec sleep 3"}) {
        SCOPED_TRACE(script);
        driver::Session session = start_sh(script);
        const auto began = driver::Clock::now();
        EXPECT_TRUE(driver::wait_line(session, "READY", 5s).found);
        driver::send(session, std::string(4 * 1024 * 1024, 'x'));
        EXPECT_LT(driver::Clock::now() - began, 1s);
        EXPECT_TRUE(driver::send_signal(session, SIGTERM));
        const driver::Result r = driver::finish(session);
        EXPECT_TRUE(r.signaled && r.signal == SIGTERM) << driver::describe(r);
        EXPECT_LT(driver::Clock::now() - began, 2s);
    }
}

// A test acts while a program is stuck writing a large read to a full pipe
// (the file swapped under it, a signal); afterwards the output must be
// complete and exact, or, with our end closed, the program gets SIGPIPE.
TEST(Session, HoldsOutputUntilTheProgramBlocks)
{
    const support::TempDir tmp;
    const std::string content = big_content();
    ASSERT_TRUE(support::write_file(tmp / "big", content));
    for (bool close : {false, true}) {
        SCOPED_TRACE(close ? "closed" : "resumed");
        driver::Session session = start_sh("exec cat \"$1\"", held(), {tmp / "big"});
        ASSERT_TRUE(driver::wait_blocked(session, 10s)) << driver::describe(session.result);
        EXPECT_TRUE(session.result.out.empty());
        EXPECT_FALSE(session.child.reaped);
        if (close)
            driver::close_stdout(session);
        else
            driver::resume_stdout(session);
        const driver::Result r = driver::finish(session);
        if (close) {
            EXPECT_TRUE(r.signaled && r.signal == SIGPIPE) << driver::describe(r);
        } else {
            EXPECT_TRUE(r.exited && r.status == 0) << driver::describe(r);
            EXPECT_TRUE(r.out == content) << "got " << r.out.size() << " bytes";
        }
    }
}

// "Blocked" must mean blocked in the write, not merely asleep or gone.
TEST(Session, ReportsNoBlockForAProgramThatCanStillWrite)
{
    for (const char *script : {"printf started; exec sleep 5", "exit 3"}) {
        SCOPED_TRACE(script);
        driver::Session session = start_sh(script, held());
        EXPECT_FALSE(driver::wait_blocked(session, 300ms));
    }
}

// ---- time-outs ----

// A hung program is killed and reported, promptly, also when something it
// started keeps its output pipes open, and also while a test waits for a
// line; the time-out fails the test through the hook.
TEST(Timeout, KillsAHungProgram)
{
    const CountTimeouts counting;
    driver::Options options;
    options.timeout = 300ms;
    for (bool interactive : {false, true}) {
        SCOPED_TRACE(interactive ? "waiting for a line" : "run");
        timeouts = 0;
        const auto began = driver::Clock::now();
        // The background sleep inherits stdout and stderr; its pid comes
        // first so that the test can end it.
        const std::string script = "sleep 1000 & echo $!; wait";
        driver::Result r;
        if (interactive) {
            driver::Session session = start_sh(script, options);
            EXPECT_FALSE(driver::wait_line(session, "READY").found);
            r = driver::finish(session);
        } else {
            r = run_sh(script, {}, options);
        }
        EXPECT_LT(driver::Clock::now() - began, 5s);
        EXPECT_TRUE(r.timed_out);
        EXPECT_TRUE(r.signaled && r.signal == SIGKILL) << driver::describe(r);
        EXPECT_EQ(timeouts, 1);
        const pid_t orphan = std::atoi(r.out.c_str());
        ASSERT_GT(orphan, 0) << r.out;
        kill(orphan, SIGKILL);
    }
}

// ---- fixtures ----

// Hosts pass the folder's numbers as stat(1) prints them.
TEST(Fixture, PrintsNumbersAsStatDoes)
{
    const support::TempDir tmp;
    const driver::Result stat = support::shell("stat -c '%d %i' " + support::quote(tmp.path));
    EXPECT_EQ(support::device_of(tmp.path) + " " + support::inode_of(tmp.path) + "\n", stat.out);
}

// Tests leave read-only directories and links behind; none may survive.
TEST(Fixture, RemovesEverythingItMade)
{
    std::string path;
    {
        const support::TempDir tmp;
        path = tmp.path;
        ASSERT_TRUE(support::make_dir(tmp / "locked", 0755));
        ASSERT_TRUE(support::write_file(tmp / "locked/file", "x", 0400));
        ASSERT_TRUE(support::make_symlink("/", tmp / "locked/link"));
        ASSERT_EQ(chmod((tmp / "locked").c_str(), 0500), 0);
    }
    EXPECT_FALSE(support::exists(path));
}

} // namespace
