// The fault library under a probe program whose calls are known: what it
// counts, fails, shortens, redirects and swaps is what the fault suites
// rely on when they judge the real programs.
#include "fault.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

driver::Result probe(const fault::Settings &settings, const std::vector<std::string> &args,
                     const driver::Options &options = {})
{
    static const std::string program = support::program(QEL_FAULT_PROBE);
    std::vector<std::string> argv{"probe"};
    argv.insert(argv.end(), args.begin(), args.end());
    fault::Scope scope(settings);
    return driver::run(program, argv, {}, options);
}

std::string lines(const std::vector<std::string> &items)
{
    std::string text;
    for (const std::string &item : items)
        text += item + "\n";
    return text;
}

std::vector<fault::Call> calls(const std::vector<std::string> &items)
{
    std::vector<fault::Call> out;
    for (const std::string &item : items) {
        std::istringstream words(item);
        fault::Call call;
        words >> call.name >> call.ordinal;
        out.push_back(call);
    }
    return out;
}

uid_t own_uid() { return driver::drops_privileges() ? driver::test_uid : geteuid(); }
gid_t own_gid() { return driver::drops_privileges() ? driver::test_gid : getegid(); }

// Every intercepted call is logged once, in order, with its own ordinal;
// the library's own work and uncounted calls (dprintf) never appear.
TEST(FaultLibrary, LogsEachCallInOrder)
{
    support::TempDir dir;
    ASSERT_TRUE(support::write_file(dir / "in", "0123456789"));
    const std::string log = dir / "log";
    driver::Result r = probe({.log = log}, {"cat", dir / "in"});
    EXPECT_EQ(r.status, 0) << driver::describe(r);
    EXPECT_EQ(r.out, "0123456789");
    EXPECT_EQ(fault::read_log(log), calls({"open 1", "read 1", "write 1", "read 2"}));

    std::remove(log.c_str());
    r = probe({.log = log}, {"print"});
    EXPECT_EQ(r.status, 0) << driver::describe(r);
    EXPECT_EQ(fault::read_log(log),
              calls({"printf 1", "puts 1", "fwrite 1", "fputs 1", "putchar 1", "fputc 1",
                     "fprintf 1", "__printf_chk 1", "__fprintf_chk 1", "fflush 1"}));
}

// A detailed log names what each call acts on: a name as given, a
// descriptor as "<n>:<path>".
TEST(FaultLibrary, LogsWhatEachCallActsOn)
{
    support::TempDir dir;
    ASSERT_TRUE(support::write_file(dir / "in", "0123456789"));
    const std::string log = dir / "log";
    const driver::Result r = probe({.log = log, .detail = true}, {"cat", dir / "in"});
    EXPECT_EQ(r.status, 0) << driver::describe(r);
    const std::vector<fault::Call> logged = fault::read_log(log);
    ASSERT_EQ(logged.size(), 4u);
    EXPECT_EQ(logged[0], (fault::Call{"open", 1, dir / "in"}));
    EXPECT_EQ(logged[1].name, "read");
    const std::string &read_on = logged[1].detail;
    EXPECT_EQ(read_on.substr(read_on.find(':') + 1), dir / "in") << read_on;
    EXPECT_TRUE(logged[2].detail.starts_with("1:pipe:[")) << logged[2].detail;
}

// The record holds what took effect, by identity: a directory made, with
// the identities of where and what; nothing for a call that was failed, a
// read, or a write to a pipe.
TEST(FaultLibrary, RecordsWhatTookEffectByIdentity)
{
    support::TempDir dir;
    ASSERT_TRUE(support::write_file(dir / "in", "0123456789"));
    const std::string record = dir / "record";
    auto identity = [](const std::string &path) {
        struct stat st {};
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
        return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    };
    driver::Result r = probe({.record = record}, {"mkdir", dir.path, "sub"});
    EXPECT_EQ(r.status, 0) << driver::describe(r);
    EXPECT_EQ(support::read_file(record),
              "mkdir " + identity(dir.path) + " 737562 " + identity(dir / "sub") + " " +
                  std::to_string(own_uid()) + " " + std::to_string(own_gid()) + " 700\n");

    std::remove(record.c_str());
    r = probe({.faults = "mkdirat:1:EACCES", .record = record}, {"mkdir", dir.path, "other"});
    EXPECT_EQ(r.status, 1) << driver::describe(r);
    r = probe({.record = record}, {"cat", dir / "in"});
    EXPECT_EQ(r.status, 0) << driver::describe(r);
    EXPECT_EQ(support::read_file(record), "");
}

// A fault fails exactly the designated call with the given errno, or
// shortens a transfer to half (at least one byte fewer, none of one byte).
TEST(FaultLibrary, FailsAndShortensTheDesignatedCall)
{
    struct Case {
        std::string faults;
        std::string content;
        std::string err; // the probe's report of each transfer
        int status;
    };
    const std::string big(5000, 'x');
    const std::vector<Case> cases = {
        {"open:1:ENOENT", "0123456789", "open 2\n", 1},
        {"open:*:EACCES", "0123456789", "open 13\n", 1},
        {"read:1:EIO", "0123456789", "read -5\n", 1},
        {"read:2:EIO", "0123456789", "read 10\nwrite 10\nread -5\n", 1},
        {"read:1:28", "0123456789", "read -28\n", 1},
        {"write:1:ENOSPC", "0123456789", "read 10\nwrite -28\n", 1},
        {"read:3:EIO,write:1:EPIPE", "0123456789", "read 10\nwrite -32\n", 1},
        {"write:1:short", "0123456789", "read 10\nwrite 5\nwrite 5\nread 0\n", 0},
        {"write:*:short", "0123456789", "read 10\nwrite 5\nwrite 2\nwrite 1\nwrite 1\nwrite 0\n", 1},
        {"read:1:short", big, "read 2048\nwrite 2048\nread 2952\nwrite 2952\nread 0\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.faults);
        support::TempDir dir;
        ASSERT_TRUE(support::write_file(dir / "in", c.content));
        const driver::Result r = probe({.faults = c.faults}, {"cat", dir / "in"});
        EXPECT_TRUE(r.exited) << driver::describe(r);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        if (c.status == 0) {
            EXPECT_EQ(r.out, c.content);
        }
    }
}

// A raise rule makes the call and sends the signal as soon as it returns:
// the write's bytes are out, and nothing the program does after it happens.
TEST(FaultLibrary, RaisesASignalRightAfterTheCall)
{
    support::TempDir dir;
    ASSERT_TRUE(support::write_file(dir / "in", "0123456789"));
    const struct {
        std::string faults;
        int signal;
        std::string out, err;
    } rows[] = {
        {"write:1:raise=SIGTERM", SIGTERM, "0123456789", "read 10\n"},
        {"read:1:raise=9", SIGKILL, "", ""},
        {"read:2:raise=SIGHUP", SIGHUP, "0123456789", "read 10\nwrite 10\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.faults);
        const driver::Result r = probe({.faults = row.faults}, {"cat", dir / "in"});
        EXPECT_TRUE(r.signaled && r.signal == row.signal) << driver::describe(r);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, row.err);
    }
}

// A remove rule removes its path right after the call it names, as the
// process, and the call goes on as made.
TEST(FaultLibrary, RemovesRightAfterTheCall)
{
    support::TempDir dir;
    ASSERT_TRUE(support::write_file(dir / "in", "0123456789"));
    ASSERT_TRUE(support::write_file(dir / "file", "x"));
    ASSERT_TRUE(support::make_dir(dir / "empty"));
    const driver::Result r = probe({.faults = "read:1:remove=" + (dir / "file") + ",read:2:remove=" +
                                            (dir / "empty") + "/"},
                                 {"cat", dir / "in"});
    EXPECT_EQ(r.status, 0) << driver::describe(r);
    EXPECT_EQ(r.out, "0123456789");
    EXPECT_EQ(support::entries(dir.path), std::vector<std::string>{"in"});
}

// Stream calls fail at the call the program makes, leave the stream in
// error, and the text of a short one is cut to its first half.
TEST(FaultLibrary, FailsStreamCalls)
{
    struct Case {
        std::string faults;
        std::string report; // "<name> <result> <errno> <in error>"
        std::string missing; // the text that does not reach the output
        std::string kept;    // what reaches it instead
    };
    const std::vector<Case> cases = {
        {"printf:1:EIO", "printf -1 5 1", "printf 1\n", ""},
        {"printf:1:short", "printf -1 5 1", "printf 1\n", "prin"},
        {"puts:1:EIO", "puts -1 5 1", "puts\n", ""},
        {"fwrite:1:ENOSPC", "fwrite 0 28 1", "fwrite\n", ""},
        {"fwrite:1:short", "fwrite 3 5 1", "fwrite\n", "fwr"},
        {"fputs:1:EIO", "fputs -1 5 1", "fputs\n", ""},
        {"putchar:1:EIO", "putchar -1 5 1", "P", ""},
        {"fputc:1:EIO", "fputc -1 5 1", "\nfprintf", "fprintf"},
        {"fprintf:1:EIO", "fprintf -1 5 1", "fprintf 2\n", ""},
        {"__printf_chk:1:EIO", "__printf_chk -1 5 1", "printf_chk 3\n", ""},
        {"__fprintf_chk:1:ENOSPC", "__fprintf_chk -1 28 1", "fprintf_chk 4\n", ""},
    };
    const std::string whole =
        "printf 1\nputs\nfwrite\nfputs\nP\nfprintf 2\nprintf_chk 3\nfprintf_chk 4\n";
    const driver::Result clean = probe({}, {"print"});
    EXPECT_EQ(clean.out, whole) << driver::describe(clean);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.faults);
        const driver::Result r = probe({.faults = c.faults}, {"print"});
        EXPECT_EQ(r.status, 0) << driver::describe(r);
        EXPECT_NE(("\n" + r.err).find("\n" + c.report + "\n"), std::string::npos) << r.err;
        std::string expected = whole;
        expected.replace(expected.find(c.missing), c.missing.size(), c.kept);
        EXPECT_EQ(r.out, expected);
    }

    const driver::Result flush = probe({.faults = "fflush:1:EIO"}, {"print"});
    EXPECT_NE(flush.err.find("\nfflush -1 5 1\n"), std::string::npos) << flush.err;
}

// Only an open of exactly the configured path is redirected.
TEST(FaultLibrary, RedirectsExactlyOnePath)
{
    support::TempDir dir;
    ASSERT_TRUE(support::write_file(dir / "a", "from a"));
    ASSERT_TRUE(support::write_file(dir / "ab", "from ab"));
    ASSERT_TRUE(support::write_file(dir / "b", "from b"));
    const fault::Settings redirect{.redirect = dir / "a" + "=" + dir / "b"};
    struct Case {
        std::string path, out;
    };
    for (const Case &c : {Case{dir / "a", "from b"}, Case{dir / "ab", "from ab"},
                          Case{dir / "b", "from b"}}) {
        SCOPED_TRACE(c.path);
        const driver::Result r = probe(redirect, {"cat", c.path});
        EXPECT_EQ(r.status, 0) << driver::describe(r);
        EXPECT_EQ(r.out, c.out);
    }
}

// A staging directory just made is moved to "<name>.mine" and another
// directory of the configured owner and mode takes its name; other
// names are left alone.
TEST(FaultLibrary, SwapsStagingDirectories)
{
    struct Case {
        std::string name;
        bool swapped;
        int fill;
        bool as_root; // make the replacement another user's
    };
    const std::vector<Case> cases = {
        {".qel-operation-1a2b", true, 1, false},
        {".qel-delivery-1a2b", true, 0, false},
        {"qel-operation-1a2b", false, 1, false},
        {".qel-operation-1a2b", true, 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name + (c.as_root ? " as root" : ""));
        if (c.as_root && !driver::drops_privileges())
            GTEST_SKIP() << "needs root to give the replacement to another user";
        const uid_t uid = c.as_root ? driver::other_uid : own_uid();
        const gid_t gid = c.as_root ? driver::other_gid : own_gid();
        support::TempDir dir;
        const fault::Settings swap{.swap = std::to_string(uid) + ":" + std::to_string(gid) +
                                           ":0751:" + std::to_string(c.fill)};
        driver::Options options;
        options.as_root = c.as_root;
        const driver::Result r = probe(swap, {"mkdir", dir.path, c.name}, options);
        EXPECT_EQ(r.status, 0) << driver::describe(r);
        const std::string runner = std::to_string(c.as_root ? 0 : own_uid()) + " " +
                                   std::to_string(c.as_root ? 0 : own_gid());
        const std::string made = c.swapped ? std::to_string(uid) + " " + std::to_string(gid) + " 751"
                                           : runner + " 700";
        EXPECT_NE(r.err.find("made " + made + "\n"), std::string::npos) << r.err;
        std::vector<std::string> expected{c.name};
        if (c.swapped)
            expected.push_back(c.name + ".mine");
        EXPECT_EQ(support::entries(dir.path), expected);
        const std::vector<std::string> inside =
            c.swapped && c.fill ? std::vector<std::string>{"planted"} : std::vector<std::string>{};
        EXPECT_EQ(support::entries(dir / c.name), inside);
        if (c.swapped && c.fill) {
            EXPECT_EQ(support::read_file(dir / c.name + "/planted"), "attacker\n");
            struct stat st {};
            ASSERT_EQ(lstat((dir / c.name + "/planted").c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, uid);
            EXPECT_EQ(st.st_gid, gid);
        }
        if (c.swapped) {
            struct stat st {};
            ASSERT_EQ(lstat((dir / c.name + ".mine").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
        }
    }
}

// The three landlock system calls are counted and failed by name; other
// system calls pass through uncounted.
TEST(FaultLibrary, NamesLandlockSystemCalls)
{
    support::TempDir dir;
    const std::string log = dir / "log";
    const driver::Result r =
        probe({.log = log,
               .faults = "landlock_create_ruleset:1:ENOSYS,landlock_add_rule:1:EPERM,"
                         "landlock_restrict_self:*:EINVAL"},
              {"landlock"});
    EXPECT_EQ(r.status, 0) << driver::describe(r);
    EXPECT_EQ(r.err, lines({"landlock_create_ruleset -38", "landlock_add_rule -1",
                            "landlock_restrict_self -22", "getpid 1"}));
    EXPECT_EQ(fault::read_log(log), calls({"landlock_create_ruleset 1", "landlock_add_rule 1",
                                           "landlock_restrict_self 1"}));
}

} // namespace
