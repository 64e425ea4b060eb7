// The host client library, run as a host runs it: an ordinary user's
// process that starts the real programs (and a scripted stand-in,
// client_probe.c, for programs that break the protocol) on real folders.
// Every case ends with no child left and no descriptor more than it began
// with.
#include <qel/client.h>

#include "support/fixture.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fg = qel::foldergate;
namespace sg = qel::savegate;

// ---- the host: an ordinary user with copies of the programs it can run ----

struct Copies {
    // Host::SetUp must set this before any copy is made, because copy_program builds its
    // destination from it. The directory is also what TearDown removes last, once the files in it
    // are gone.
    std::string dir;
    std::string foldergate, savegate, probe, canary;
    // Empty unless QEL_TEST_WITHOUT_LANDLOCK names a library when the driver starts. SetUp and
    // TearDown both test for the empty string before they touch it.
    std::string library; // the fault library, in the run without Landlock
};
// Filled once by Host::SetUp before the first test runs and only read afterwards, which is why the
// threads of CallsRunSideBySide can build options from it without a lock.
Copies copies;

// The programs as they are installed (support::program_mode); what must be
// read to be run, the fault library, 0755.
std::string copy_program(const std::string &built, const std::string &name, mode_t mode = 0755)
{
    const std::string copy = copies.dir + "/" + name;
    std::filesystem::copy_file(built, copy);
    chmod(copy.c_str(), mode);
    return copy;
}

// The build tree may sit where test_uid cannot enter; a host never runs as
// root, so as root the whole process becomes test_uid once the copies are
// made.
class Host : public testing::Environment {
public:
    void SetUp() override
    {
        char dir[] = "/tmp/qel-client-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        ASSERT_EQ(chmod(dir, 0755), 0);
        copies.dir = dir;
        copies.foldergate = copy_program(QEL_FOLDERGATE, "foldergate", support::program_mode);
        copies.savegate = copy_program(QEL_SAVEGATE, "savegate", support::program_mode);
        copies.probe = copy_program(QEL_CLIENT_PROBE, "probe");
        copies.canary = copy_program(QEL_LEAK_CANARY, "canary");
        // The run without Landlock preloads the fault library into what the
        // test driver starts; test_uid must not have to read it from the
        // build tree.
        if (const char *library = std::getenv("QEL_TEST_WITHOUT_LANDLOCK"); library && *library) {
            copies.library = copy_program(library, "libqel_fault.so");
            ASSERT_EQ(setenv("QEL_TEST_WITHOUT_LANDLOCK", copies.library.c_str(), 1), 0);
        }
        if (geteuid() != 0)
            return;
        for (const std::string &path :
             {copies.dir, copies.foldergate, copies.savegate, copies.probe, copies.canary})
            ASSERT_EQ(chown(path.c_str(), driver::test_uid, driver::test_gid), 0);
        if (!copies.library.empty()) {
            ASSERT_EQ(chown(copies.library.c_str(), driver::test_uid, driver::test_gid), 0);
        }
        ASSERT_EQ(setgroups(0, nullptr), 0);
        ASSERT_EQ(setresgid(driver::test_gid, driver::test_gid, driver::test_gid), 0);
        ASSERT_EQ(setresuid(driver::test_uid, driver::test_uid, driver::test_uid), 0);
    }
    void TearDown() override
    {
        for (const std::string &path :
             {copies.foldergate, copies.savegate, copies.probe, copies.canary, copies.library})
            if (!path.empty())
                unlink(path.c_str());
        rmdir(copies.dir.c_str());
    }
};
// Registered during static initialization, before the test runner starts, so SetUp precedes the
// first test. GoogleTest owns the object and deletes it, so nothing here may.
[[maybe_unused]] testing::Environment *const host_environment =
    testing::AddGlobalTestEnvironment(new Host);

// The settings for runs that should finish by themselves: 20 s is far more than such a run needs,
// so a time-out here means something hung. Tests about time-outs shorten both values on their own
// copy.
qel::Options options()
{
    qel::Options o;
    o.foldergate = copies.foldergate;
    o.savegate = copies.savegate;
    o.timeout = 20s;
    o.grace = 2s;
    return o;
}

// Both programs replaced by the probe running these steps.
qel::Options probe(std::initializer_list<std::string_view> steps)
{
    // Each step is followed by the separator, the last one too: {"oOK\n", "x1"} becomes "oOK\n",
    // 0x1f, "x1", 0x1f. The probe splits with strtok_r, which ignores the trailing separator and
    // also drops empty steps, so an empty step has no effect.
    std::string script;
    for (std::string_view step : steps)
        script += std::string(step) + "\x1f";
    qel::Options o = options();
    // Both paths name the probe, so the same script can be run through a foldergate call or a
    // savegate call, and the library's reading of it compared.
    o.foldergate = o.savegate = copies.probe;
    o.environment = {"QEL_PROBE=" + script};
    return o;
}

std::string why(const qel::Error &error) { return qel::describe(error); }

std::vector<std::string> open_descriptors() { return support::entries("/proc/self/fd"); }

// Any child at all, reaped or not.
bool has_children()
{
    // With WNOHANG, waitid returns 0 when children exist even if none has ended, and fails with
    // ECHILD when there are none; that is the difference tested here. WNOWAIT leaves an ended
    // child in place, so asking does not steal a status the library still has to collect.
    siginfo_t info{};
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// The kernel lists children under the thread that started them, so the files of all threads are
// read rather than the main thread's alone. Tests use this to find the program behind a pending
// publication, which the library's objects are not asked for.
std::vector<pid_t> children()
{
    std::vector<pid_t> pids;
    for (const std::string &task : support::entries("/proc/self/task")) {
        std::ifstream file("/proc/self/task/" + task + "/children");
        for (pid_t pid; file >> pid;)
            pids.push_back(pid);
    }
    return pids;
}

// Names in dir that begin with prefix.
std::vector<std::string> named(const std::string &dir, std::string_view prefix)
{
    std::vector<std::string> found;
    for (const std::string &name : support::entries(dir))
        if (name.starts_with(prefix))
            found.push_back(name);
    return found;
}

// Uses lstat, so a link is described itself and not its target. When the entry is missing the
// result stays all zero, so a comparison with a real inode number fails instead of using leftover
// memory.
struct stat status_of(const std::string &path)
{
    struct stat st {};
    lstat(path.c_str(), &st);
    return st;
}

class Client : public testing::Test {
protected:
    void SetUp() override
    {
        descriptors = open_descriptors();
        ASSERT_FALSE(has_children());
        path = dir / "granted";
        ASSERT_TRUE(support::make_dir(path, 0700));
        auto granted = qel::grant_folder(path);
        ASSERT_TRUE(granted) << why(granted.error());
        folder = *granted;
    }
    void TearDown() override
    {
        settle();
        EXPECT_FALSE(has_children()) << "a child was left unreaped";
        EXPECT_EQ(open_descriptors(), descriptors) << "a descriptor was left open";
    }
    // A dropped run is ended by a thread of the library's own: wait,
    // bounded, until every child is reaped and only the descriptors open
    // before it began (by default: before the test) are left.
    void settle() const { settle(descriptors); }
    static void settle(const std::vector<std::string> &before)
    {
        const auto bound = std::chrono::steady_clock::now() + 30s;
        while ((has_children() || open_descriptors() != before) &&
               std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(5ms);
    }
    fg::Gate foldergate() const { return {folder, {}, options()}; }
    sg::Gate savegate() const { return {folder, options()}; }
    std::string at(std::string_view name) const { return path + "/" + std::string(name); }

    std::vector<std::string> descriptors;
    support::TempDir dir;
    std::string path;
    qel::Folder folder;
};

// A sanitizer build checks the children the library starts for leaks: the
// canary, which becomes what the programs become and then loses memory,
// prints "OK" and exits 0 unless the leak check reports it (the library
// keeps one token's worth of standard error, so a report is more than that).
TEST_F(Client, LeakCheckIsLiveInItsChildren)
{
    qel::Options o = options();
    o.foldergate = copies.canary;
    // The canary's "OK" and status 0 are what a successful check looks like, so a build without
    // the sanitizer must succeed here. With it, the report turns the same run into a protocol
    // error, and that failure is the proof that the leak check works in children.
    const auto checked = fg::check({folder, {}, o});
#ifdef __SANITIZE_ADDRESS__
    ASSERT_FALSE(checked) << "the canary's leak went unreported";
    EXPECT_EQ(checked.error().kind, qel::Kind::protocol) << why(checked.error());
    EXPECT_EQ(checked.error().detail, "more on standard error than one token") << why(checked.error());
#else
    EXPECT_TRUE(checked) << why(checked.error());
#endif
}

// ---- taking a folder ----

// A folder is taken the way the programs walk it, so that what is granted
// is what every later run reaches.
TEST_F(Client, GrantsOnlyWhatTheProgramsCanWalk)
{
    ASSERT_TRUE(support::make_dir(at("sub")));
    ASSERT_TRUE(support::make_symlink(path, dir / "link"));
    ASSERT_TRUE(support::write_file(dir / "file", "x"));
    const struct stat real = status_of(path);
    // Extra slashes are accepted and folded; relative or empty paths, "." and ".." components and
    // an embedded NUL are refused as arguments with no system error. A link gives ELOOP both as
    // the last component and in the middle, as in link/sub, so no part of the path is followed
    // through a link.
    const struct {
        std::string path;
        bool ok;
        qel::Kind kind;
        int error;
    } rows[] = {
        {path, true, {}, 0},
        {"//" + path + "//", true, {}, 0},
        {"tmp/x", false, qel::Kind::invalid_argument, 0},
        {"", false, qel::Kind::invalid_argument, 0},
        {path + "/../granted", false, qel::Kind::invalid_argument, 0},
        {path + "/.", false, qel::Kind::invalid_argument, 0},
        {path + std::string("\0/sub", 5), false, qel::Kind::invalid_argument, 0},
        {dir / "link", false, qel::Kind::system, ELOOP},
        {dir / "link/sub", false, qel::Kind::system, ELOOP},
        {dir / "file", false, qel::Kind::system, ENOTDIR},
        {dir / "missing", false, qel::Kind::system, ENOENT},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.path);
        const auto granted = qel::grant_folder(row.path);
        ASSERT_EQ(granted.ok(), row.ok) << (granted ? "" : why(granted.error()));
        if (!row.ok) {
            EXPECT_EQ(granted.error().kind, row.kind) << why(granted.error());
            EXPECT_EQ(granted.error().system_error, row.error) << why(granted.error());
            continue;
        }
        // The second row passes the path with two more slashes in front and two behind, and must
        // still be recorded as the plain path.
        EXPECT_EQ(granted->path, path) << "recorded in canonical form";
        EXPECT_EQ(granted->device, real.st_dev);
        EXPECT_EQ(granted->inode, real.st_ino);
        EXPECT_EQ(std::to_string(granted->device), support::device_of(path));
        const qel::Folder taken = *granted;
        // Both programs are run on the record just taken, so the test fails if the library accepts
        // a path or writes numbers that the programs would refuse.
        const auto fg_check = fg::check({taken, {}, options()});
        EXPECT_TRUE(fg_check) << why(fg_check.error());
        const auto sg_check = sg::check({taken, options()});
        EXPECT_TRUE(sg_check) << why(sg_check.error());
    }
}

// The numbers are what refuse another folder put at the granted path.
TEST_F(Client, RefusesAFolderMadeAgainAtItsPath)
{
    // The old directory is moved, not deleted. While it exists its inode number stays in use, so
    // the directory made next cannot receive the same number and pass for the granted one.
    ASSERT_EQ(rename(path.c_str(), (dir / "old").c_str()), 0);
    ASSERT_TRUE(support::make_dir(path, 0700));
    // The gate still carries the device and inode of the directory now called "old", while its
    // path leads to the new one.
    const auto fg_check = fg::check(foldergate());
    ASSERT_FALSE(fg_check);
    EXPECT_EQ(fg_check.error().kind, qel::Kind::token);
    EXPECT_EQ(fg_check.error().token, qel::Token::folder_changed);
    const auto sg_check = sg::check(savegate());
    ASSERT_FALSE(sg_check);
    EXPECT_EQ(sg_check.error().token, qel::Token::folder_changed) << why(sg_check.error());
}

// ---- how programs are started ----

// What the host holds open, blocks or ignores must not reach a program,
// and every argument reaches it exactly as given: there is no shell.
TEST_F(Client, StartsProgramsWithExactlyWhatItPasses)
{
    const std::string report = dir / "report";
    // Holds a command substitution, backquotes, a pipe, a glob, a newline and both kinds of
    // quotes. A shell anywhere on the way would change it. The folder need not exist, since the
    // probe only reports its arguments.
    const std::string folder_path = "/odd $(touch x) `y` ;| *\n\"'";
    // The device is the largest unsigned 64-bit value. Printed through a signed type it would
    // arrive as -1, so the expected text below checks the conversion as well.
    const qel::Folder odd{folder_path, 18446744073709551615ULL, 7};
    const std::string device = "18446744073709551615";
    const qel::Digest digest = qel::digest_of("hello");
    const std::string hex(digest.text());
    const qel::Staging staging{".qel-delivery-x", 3, 4};

    // Without O_CLOEXEC this descriptor would survive an exec. The report has to list 0, 1 and 2
    // alone, so the library must have dealt with it.
    const int leaked = open("/dev/null", O_RDONLY); // no O_CLOEXEC
    ASSERT_GE(leaked, 0);
    sigset_t usr1, old_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    // A blocked signal mask and ignored signals both pass through exec. The two all-zero lines
    // expected in the report hold only if the library resets the mask and the dispositions in the
    // child.
    pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
    const auto old_int = signal(SIGINT, SIG_IGN);

    // The steps are what the probe must say for the call to succeed, and the arguments are what it
    // must have been given. An empty string in a row is a real, empty argument: the test fixes the
    // position of unused ones too, so leaving one out would shift those after it.
    const struct {
        std::string name;
        std::vector<std::string> steps;
        std::function<bool(const qel::Options &)> call;
        std::vector<std::string> arguments; // after argv[0]
    } rows[] = {
        {"foldergate check", {"oOK\n"},
         [&](const qel::Options &o) {
             return fg::check({odd, {"/p q", "//x//", "/Ab"}, o}).ok();
         },
         {"check", folder_path, device, "7", "", "", "", "", "", "/p q", "//x//", "/Ab"}},
        {"foldergate list", {"oPAGE 5 0\n"},
         [&](const qel::Options &o) { return fg::list({odd, {}, o}, "a b", 5, 200).ok(); },
         {"list", folder_path, device, "7", "a b", "", "", "5", "200"}},
        {"foldergate read", {},
         [&](const qel::Options &o) { return fg::read({odd, {}, o}, "-r").ok(); },
         {"read", folder_path, device, "7", "-r", "", "", "", ""}},
        {"foldergate edit", {"r5", "oREADY\n", "r1", "oOK\n"},
         [&](const qel::Options &o) {
             auto pending = fg::stage_edit({odd, {}, o}, "f", "hello", digest);
             return pending && fg::commit(*pending).ok();
         },
         {"edit", folder_path, device, "7", "f", "5", hex, "", ""}},
        {"foldergate replace", {"r0", "oREADY\n", "r1", "oOK\n"},
         [&](const qel::Options &o) {
             auto pending = fg::stage_replace({odd, {}, o}, "f", "");
             return pending && fg::commit(*pending).ok();
         },
         {"replace", folder_path, device, "7", "f", "0", "", "", ""}},
        {"savegate verify", {"oSAVED\n"},
         [&](const qel::Options &o) {
             return sg::verify({odd, o}, {"n", 5, 6, digest, 5}).ok();
         },
         {"verify", folder_path, device, "7", "n", "5", "6", hex, "5"}},
        {"savegate cleanup", {"oSAVED\n"},
         [&](const qel::Options &o) { return sg::cleanup({odd, o}, staging).ok(); },
         {"cleanup", folder_path, device, "7", ".qel-delivery-x", "3", "4"}},
        {"savegate check", {"oSAVED\n"},
         [&](const qel::Options &o) { return sg::check({odd, o}).ok(); },
         {"check", folder_path, device, "7"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // A report left by the row before would otherwise be compared if this row's program never
        // started.
        unlink(report.c_str());
        qel::Options o = probe({});
        // The report step comes first, so the arguments are on disk before the probe reads input
        // or answers, and can be compared even when the call then fails.
        std::string script = "R" + report + "\x1f";
        for (const std::string &step : row.steps)
            script += step + "\x1f";
        // The second variable holds a space, a newline and a second '='. It must arrive unchanged,
        // and the report must show these two variables and no inherited one.
        o.environment = {"QEL_PROBE=" + script, "ODD=a b\nc=d"};
        EXPECT_TRUE(row.call(o));
        // The list follows the order in which the probe writes: arguments, environment,
        // descriptors, the two signal lines, working directory. The first argument is the
        // program's own path, which the rows leave out.
        std::vector<std::string> expected = {"arg " + copies.probe};
        for (const std::string &argument : row.arguments)
            expected.push_back("arg " + argument);
        for (const std::string &variable : o.environment)
            expected.push_back("env " + variable);
        for (const char *line : {"fd 0", "fd 1", "fd 2", "SigBlk:\t0000000000000000",
                                 "SigIgn:\t0000000000000000", "cwd /"})
            expected.push_back(line);
        // Arguments and variables may hold newlines: compare the whole text.
        std::string text;
        for (const std::string &line : expected)
            text += line + "\n";
        // A missing report becomes a visible text, so a program that never ran fails this
        // comparison instead of being skipped.
        EXPECT_EQ(support::read_file(report).value_or("(no report)"), text);
    }

    // The loop above uses only EXPECT checks, so this restoring is reached after a failed row as
    // well. The mask and disposition belong to the test process and would carry over into later
    // tests, and TearDown would count the open descriptor.
    signal(SIGINT, old_int);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    close(leaked);
}

// The write's argument vector carries the digest and size the library
// computed and a fresh staging name within savegate's rule.
TEST_F(Client, WriteNamesItsStagingDirectoryFreshly)
{
    const std::string report = dir / "report";
    // The rule's prefix, then 16 random bytes in lowercase hexadecimal.
    auto within_rule = [](const std::string &name) {
        const std::string prefix = ".qel-delivery-";
        return name.size() == prefix.size() + 32 && name.starts_with(prefix) &&
               name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
    };
    const std::string hex(qel::digest_of("hello").text());
    std::set<std::string> names;
    for (int i = 0; i < 3; i++) {
        unlink(report.c_str());
        const qel::Options o =
            probe({"R" + report, "oSTAGING 1 2\n", "r5", "oREADY 3 4\n", "r1", "oSAVED\n"});
        auto pending = sg::stage_write({folder, o}, "n", "hello");
        ASSERT_TRUE(pending) << why(pending.error());
        EXPECT_EQ(pending->staging().device, 1u);
        EXPECT_EQ(pending->staging().inode, 2u);
        EXPECT_EQ(pending->receipt().device, 3u);
        EXPECT_EQ(pending->receipt().inode, 4u);
        EXPECT_EQ(pending->receipt().size, 5u);
        EXPECT_EQ(pending->receipt().digest, qel::digest_of("hello"));
        const auto committed = sg::commit(*pending);
        EXPECT_TRUE(committed) << why(committed.error());
        const std::string temporary = pending->staging().temporary;
        EXPECT_TRUE(within_rule(temporary)) << temporary;
        names.insert(temporary);
        std::string arguments;
        std::istringstream lines(support::read_file(report).value_or(""));
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("arg "))
                arguments += line.substr(4) + "|";
        EXPECT_EQ(arguments, copies.probe + "|write|" + path + "|" + std::to_string(folder.device) +
                                 "|" + std::to_string(folder.inode) + "|n|" + temporary + "|" +
                                 hex + "|5|");
    }
    EXPECT_EQ(names.size(), 3u);
}

// A host whose SIGCHLD is ignored would lose every status to the kernel:
// nothing is started at all.
TEST_F(Client, RefusesToStartWhenChildrenAreDiscarded)
{
    const std::string report = dir / "report";
    // Two separate settings make the kernel discard ended children: ignoring SIGCHLD, and the
    // SA_NOCLDWAIT flag with the default action. The library has to notice both.
    struct sigaction ignore {}, discard {}, old {};
    ignore.sa_handler = SIG_IGN;
    discard.sa_handler = SIG_DFL;
    discard.sa_flags = SA_NOCLDWAIT;
    for (const struct sigaction &setting : {ignore, discard}) {
        ASSERT_EQ(sigaction(SIGCHLD, &setting, &old), 0);
        const auto checked = fg::check({folder, {}, probe({"R" + report, "oOK\n"})});
        // Restored before the first assertion that can leave the test. Otherwise a failure would
        // pass the setting on to later tests, which would then be unable to start anything.
        sigaction(SIGCHLD, &old, nullptr);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().kind, qel::Kind::not_started) << why(checked.error());
        EXPECT_EQ(checked.error().system_error, ECHILD);
        // The probe's first step would have created the report, so its absence shows that nothing
        // was started, beyond what the error says.
        EXPECT_FALSE(support::exists(report));
    }
}

// An argument that exec would cut at a NUL byte would name something else:
// refused before anything starts.
TEST_F(Client, RefusesWhatItCannotPassExactly)
{
    const std::string report = dir / "report";
    // The explicit length keeps the bytes after the NUL, which construction from the bare literal
    // would drop. Passed to exec, this argument would arrive as just "a".
    const std::string nul("a\0b", 3);
    const qel::Options o = probe({"R" + report, "oOK\n"});
    qel::Options relative = o;
    // Not an absolute path. The same options are used for both programs, and each must refuse to
    // start it.
    relative.foldergate = relative.savegate = "probe";
    qel::Options bad_environment = o;
    bad_environment.environment.push_back(nul);
    // Cut at the NUL, this would name a folder whose path is the granted one with an "a" added,
    // while the numbers still belong to the granted folder.
    const qel::Folder nul_folder{path + nul, folder.device, folder.inode};
    const std::function<qel::Error()> calls[] = {
        [&] { return fg::read({folder, {}, o}, nul).error(); },
        [&] { return fg::check({folder, {nul}, o}).error(); },
        [&] { return fg::check({nul_folder, {}, o}).error(); },
        [&] { return fg::check({folder, {}, relative}).error(); },
        [&] { return fg::check({folder, {}, bad_environment}).error(); },
        [&] { return sg::stage_write({folder, o}, nul, "x").error(); },
        [&] { return sg::check({folder, relative}).error(); },
    };
    for (const auto &call : calls) {
        const qel::Error error = call();
        EXPECT_EQ(error.kind, qel::Kind::invalid_argument) << why(error);
        // All calls share one report path and none of them may create it, so a single started
        // probe fails this check and those after it.
        EXPECT_FALSE(support::exists(report));
    }
}

// glibc's dynamic loader reads these before a program's first instruction,
// so before it hardens: a host-given environment with any of them is
// refused before anything starts; names that only resemble them pass.
TEST_F(Client, RefusesWhatTheDynamicLoaderReads)
{
    const std::string report = dir / "report";
    const struct {
        std::string entry;
        bool refused;
    } rows[] = {
        {"LD_PRELOAD=/tmp/x.so", true}, {"LD_LIBRARY_PATH=/tmp", true}, {"LD_AUDIT=a", true},
        {"LD_BIND_NOW=1", true},        {"LD_=x", true},                {"LD_DEBUG", true},
        {"GLIBC_TUNABLES=glibc.malloc.check=3", true},
        {"MALLOC_CHECK_=3", true},      {"MALLOC_TRACE=/tmp/t", true},  {"MALLOC_ARENA_MAX=1", true},
        {"GCONV_PATH=/tmp", true},      {"GETCONF_DIR=/tmp", true},     {"HOSTALIASES=/tmp/h", true},
        {"LOCALDOMAIN=x", true},        {"LOCPATH=/tmp", true},         {"NIS_PATH=x", true},
        {"NLSPATH=/tmp/%N", true},      {"RESOLV_HOST_CONF=/tmp/r", true},
        {"RES_OPTIONS=debug", true},    {"TMPDIR=/tmp", true},          {"TZDIR=/tmp", true},
        {"ld_preload=/tmp/x.so", false}, {"XLD_PRELOAD=a", false},     {"LDAP=x", false},
        {"MALLOC=1", false},            {"TMPDIRS=a", false},           {"TZ=UTC", false},
        {"LANG=C", false},              {"=LD_PRELOAD", false},
    };
    for (const auto &row : rows) {
        for (bool savegate_call : {false, true}) {
            SCOPED_TRACE(row.entry + (savegate_call ? " savegate" : " foldergate"));
            unlink(report.c_str());
            qel::Options o = probe({"R" + report, savegate_call ? "oSAVED\n" : "oOK\n"});
            o.environment.push_back(row.entry);
            const auto checked = savegate_call ? sg::check({folder, o}) : fg::check({folder, {}, o});
            if (!row.refused) {
                EXPECT_TRUE(checked) << why(checked.error());
                EXPECT_NE(support::read_file(report).value_or("").find("env " + row.entry + "\n"),
                          std::string::npos);
                continue;
            }
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().kind, qel::Kind::invalid_argument) << why(checked.error());
            EXPECT_FALSE(support::exists(report));
        }
    }
}

// ---- what a run's end means ----

// A token counts only when it is one of that program's own words, alone on
// standard error with status 1; anything else is the program breaking its
// protocol, never mistaken for a token.
TEST_F(Client, TakesOnlyEachProgramsOwnTokens)
{
    const std::set<std::string> foldergate_words = {
        "invalid_request", "folder_changed", "invalid_path", "folder_unavailable", "io_failed",
        "protected_path", "file_unavailable", "unsafe_file", "file_too_large", "filename_exists",
        "revision_conflict", "permissions_preservation_failed", "staging_failed",
        "invalid_content", "access_revoked", "publish_failed", "sync_failed"};
    const std::set<std::string> savegate_words = {
        "invalid_request", "invalid_filename", "invalid_temporary", "invalid_folder",
        "folder_unavailable", "unsafe_folder_permissions", "folder_changed", "invalid_size",
        "staging_changed", "staging_failed", "disk_full", "write_failed", "size_mismatch",
        "hash_mismatch", "quarantine_failed", "cancelled", "filename_exists", "publish_failed",
        "sync_failed", "receipt_missing", "receipt_mismatch"};
    std::set<std::string> words = foldergate_words;
    words.insert(savegate_words.begin(), savegate_words.end());
    words.insert("FOLDER_CHANGED");
    for (const std::string &word : words) {
        SCOPED_TRACE(word);
        const auto by_foldergate = fg::check({folder, {}, probe({"e" + word + "\n", "x1"})});
        const auto by_savegate = sg::check({folder, probe({"e" + word + "\n", "x1"})});
        for (const auto &[result, own] :
             {std::pair{&by_foldergate, foldergate_words.contains(word)},
              std::pair{&by_savegate, savegate_words.contains(word)}}) {
            ASSERT_FALSE(*result);
            const qel::Error &error = result->error();
            EXPECT_EQ(error.kind, own ? qel::Kind::token : qel::Kind::protocol) << why(error);
            if (own) {
                EXPECT_EQ(qel::token_name(*error.token), word);
                EXPECT_FALSE(qel::token_meaning(*error.token).empty());
            }
        }
    }
}

// The table of program endings every client classifies alike (written in
// protocol/endings.toml; the Node client's tests run the same rows).
struct Ending {
    std::string call{};
    std::vector<std::string> steps{};
    std::string kind{};
    std::string token{};
    std::string signal{};
    std::string outcome{};
    std::vector<std::string> entries{};
    std::uint64_t next = 0;
    bool more = false;
    std::uint64_t size = 0;
    std::size_t content = 0;
    std::vector<std::uint64_t> staging{};
    std::vector<std::string> removed{};
    std::uint64_t failed = 0;
    std::uint64_t left = 0;
};

const Ending endings[] = {
#include "client_endings.inc"
    // READY before the content was read, which this client sees since it
    // has not written the content when the line comes. The Node client
    // writes so small a content into the pipe at once: the shared table's
    // row has more content than a pipe holds.
    {.call = "sg_write", .steps = {"oSTAGING 7 8\nREADY 1 2\n"}, .kind = "protocol"},
};

std::string kind_name(qel::Kind kind)
{
    switch (kind) {
    case qel::Kind::token: return "token";
    case qel::Kind::signaled: return "signaled";
    case qel::Kind::signal_exit: return "signal_exit";
    case qel::Kind::timed_out: return "timed_out";
    case qel::Kind::protocol: return "protocol";
    case qel::Kind::not_started: return "not_started";
    case qel::Kind::invalid_argument: return "invalid_argument";
    case qel::Kind::system: return "system";
    case qel::Kind::source_changed: return "source_changed";
    case qel::Kind::stopped: return "stopped";
    }
    return "?";
}

std::string outcome_name(qel::Outcome outcome)
{
    switch (outcome) {
    case qel::Outcome::not_published: return "not_published";
    case qel::Outcome::published: return "published";
    case qel::Outcome::unknown: return "unknown";
    }
    return "?";
}

std::string signal_name(int signal)
{
    const char *abbreviation = signal ? sigabbrev_np(signal) : nullptr;
    return abbreviation ? std::string("SIG") + abbreviation : "";
}

// An entry as the ENTRY line gives it: type, size, name in hexadecimal.
std::string entry_line(const fg::Entry &entry)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string line = entry.type == fg::Type::directory ? "d " : "f ";
    line += std::to_string(entry.size) + " ";
    for (unsigned char c : entry.name) {
        line += hex[c >> 4];
        line += hex[c & 0xf];
    }
    return line;
}

std::optional<qel::Error> run_ending(const Ending &row, const qel::Folder &folder,
                                     const qel::Options &o)
{
    if (row.call == "fg_check") {
        if (auto r = fg::check({folder, {}, o}); !r)
            return r.error();
    } else if (row.call == "sg_check") {
        if (auto r = sg::check({folder, o}); !r)
            return r.error();
    } else if (row.call == "fg_list") {
        auto r = fg::list({folder, {}, o}, "", 0, 2);
        if (!r)
            return r.error();
        std::vector<std::string> lines;
        for (const fg::Entry &entry : r->entries)
            lines.push_back(entry_line(entry));
        EXPECT_EQ(lines, row.entries);
        EXPECT_EQ(r->next, row.next);
        EXPECT_EQ(r->more, row.more);
    } else if (row.call == "fg_read") {
        auto r = fg::read({folder, {}, o}, "f");
        if (!r)
            return r.error();
        EXPECT_EQ(r->content.size(), row.size);
    } else if (row.call == "sg_write") {
        const std::string content = row.content ? std::string(row.content, 'a') : "abc";
        if (auto r = sg::stage_write({folder, o}, "n", content); !r)
            return r.error();
    } else if (row.call == "fg_sweep" || row.call == "sg_sweep") {
        auto r = row.call == "fg_sweep" ? fg::sweep({folder, {}, o}, "") : sg::sweep({folder, o});
        if (!r)
            return r.error();
        EXPECT_EQ(r->removed, row.removed);
        EXPECT_EQ(r->failed, row.failed);
        EXPECT_EQ(r->left, row.left);
    } else if (row.call == "fg_commit") {
        auto staged = fg::stage_create({folder, {}, o}, "n", "abc");
        if (!staged)
            return staged.error();
        if (auto r = fg::commit(*staged); !r)
            return r.error();
    } else if (row.call == "sg_commit") {
        auto staged = sg::stage_write({folder, o}, "n", "abc");
        if (!staged)
            return staged.error();
        if (auto r = sg::commit(*staged); !r)
            return r.error();
    } else {
        ADD_FAILURE() << "no call " << row.call;
    }
    return std::nullopt;
}

TEST_F(Client, TellsEveryOtherEndApart)
{
    for (const Ending &row : endings) {
        std::string trace = row.call;
        for (const std::string &step : row.steps)
            trace += " | " + step.substr(0, 60);
        SCOPED_TRACE(trace);
        qel::Options o = probe({});
        o.environment = {"QEL_PROBE="};
        for (const std::string &step : row.steps)
            o.environment[0] += step + "\x1f";
        const std::optional<qel::Error> error = run_ending(row, folder, o);
        ASSERT_EQ(!error, row.kind == "ok") << (error ? why(*error) : "succeeded");
        if (!error)
            continue;
        EXPECT_EQ(kind_name(error->kind), row.kind) << why(*error);
        if (row.kind == "token") {
            ASSERT_TRUE(error->token) << why(*error);
            EXPECT_EQ(qel::token_name(*error->token), row.token) << why(*error);
        }
        EXPECT_EQ(signal_name(error->signal), row.signal) << why(*error);
        if (!row.outcome.empty()) {
            EXPECT_EQ(outcome_name(error->outcome), row.outcome) << why(*error);
        }
        if (!row.staging.empty()) {
            ASSERT_TRUE(error->staging) << why(*error);
            EXPECT_EQ(error->staging->device, row.staging[0]);
            EXPECT_EQ(error->staging->inode, row.staging[1]);
        }
    }
}

// A run that outlives its time-out gets SIGTERM, which both programs
// answer by cleaning up; SIGKILL comes only after the grace period.
TEST_F(Client, TimeOutTerminatesThenKills)
{
    // The first row exits on SIGTERM and must return well before its 10 s grace, so the grace is a
    // limit and not a fixed wait. The other two ignore SIGTERM and cannot end before 200 ms of
    // time-out plus 300 ms of grace, hence at least 500 ms. The last one also announces a staging
    // directory before it hangs.
    const struct {
        std::vector<std::string> steps;
        std::chrono::milliseconds grace;
        int signal;
        std::chrono::milliseconds at_least, below;
        bool write;
    } rows[] = {
        {{"h", "p"}, 10s, SIGTERM, 200ms, 5s, false},
        {{"t", "p"}, 300ms, SIGKILL, 500ms, 5s, false},
        {{"t", "oSTAGING 7 8\n", "p"}, 300ms, SIGKILL, 500ms, 5s, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.steps[0] + " " + std::to_string(row.grace.count()));
        qel::Options o = probe({});
        o.environment = {"QEL_PROBE="};
        for (const std::string &step : row.steps)
            o.environment[0] += step + "\x1f";
        o.timeout = 200ms;
        o.grace = row.grace;
        const auto begun = std::chrono::steady_clock::now();
        // The error is taken directly from the call, since every row hangs and none can succeed.
        const qel::Error error = row.write ? sg::stage_write({folder, o}, "n", "abc").error()
                                           : fg::check({folder, {}, o}).error();
        const auto took = std::chrono::steady_clock::now() - begun;
        EXPECT_EQ(error.kind, qel::Kind::timed_out) << why(error);
        // The kind is timed_out in all rows; the signal tells the host whether the program ended
        // on SIGTERM, and so had its chance to clean up, or had to be killed.
        EXPECT_EQ(error.signal, row.signal) << why(error);
        EXPECT_GE(took, row.at_least);
        EXPECT_LT(took, row.below);
        if (row.write) {
            // The directory's numbers arrived before the time-out, so they must survive the kill.
            // The name is the library's own, as the probe sent only the numbers.
            ASSERT_TRUE(error.staging) << why(error);
            EXPECT_TRUE(error.staging->temporary.starts_with(".qel-delivery-"));
            EXPECT_EQ(error.staging->device, 7u);
            EXPECT_EQ(error.staging->inode, 8u);
        }
    }
}

// After the commit byte only the program's own answer says whether it
// published: its success line (even once SIGTERM was sent, which a program
// holds from its rename on), a token, or a handled signal's status. Any
// other end leaves the outcome unknown, and the host is told to verify.
TEST_F(Client, CommitSaysWhetherItPublished)
{
    using qel::Outcome;
    const std::string ready = "oREADY\n";
    // Three steps in one string, joined by the separator: announce the directory, read the three
    // bytes of content, say READY. A hex escape runs on through any following hex digit, so a step
    // starting with a letter from a to f could not be joined in this way; r and o can.
    const std::string written = "oSTAGING 7 8\n\x1fr3\x1foREADY 1 2\n";
    // In the first two rows the probe ignores SIGTERM and answers after 600 ms, past the 200 ms
    // time-out but within the 5 s grace, and the late success counts. Of the two token rows,
    // sync_failed must be read as published and publish_failed as not published. A line that is
    // not the success line leaves the outcome unknown even though the program exits with 0.
    const struct {
        bool savegate;
        std::vector<std::string> steps;
        std::chrono::milliseconds timeout, grace;
        bool ok;
        qel::Kind kind;
        int signal;
        Outcome outcome;
    } rows[] = {
        {false, {"t", "r3", ready, "r1", "s600", "oOK\n"}, 200ms, 5s, true, {}, 0, {}},
        {true, {"t", written, "r1", "s600", "oSAVED\n"}, 200ms, 5s, true, {}, 0, {}},
        {false, {"t", "r3", ready, "r1", "p"}, 200ms, 200ms, false, qel::Kind::timed_out, SIGKILL,
         Outcome::unknown},
        {false, {"h", "r3", ready, "r1", "p"}, 200ms, 5s, false, qel::Kind::timed_out, SIGTERM,
         Outcome::not_published},
        {false, {"r3", ready, "r1", "k9"}, 20s, 2s, false, qel::Kind::signaled, SIGKILL,
         Outcome::unknown},
        {true, {written, "r1", "k9"}, 20s, 2s, false, qel::Kind::signaled, SIGKILL,
         Outcome::unknown},
        {false, {"r3", ready, "r1", "x143"}, 20s, 2s, false, qel::Kind::signal_exit, SIGTERM,
         Outcome::not_published},
        {false, {"r3", ready, "r1", "esync_failed\n", "x1"}, 20s, 2s, false, qel::Kind::token, 0,
         Outcome::published},
        {false, {"r3", ready, "r1", "epublish_failed\n", "x1"}, 20s, 2s, false, qel::Kind::token,
         0, Outcome::not_published},
        {false, {"r3", ready, "r1", "oNO\n"}, 20s, 2s, false, qel::Kind::protocol, 0,
         Outcome::unknown},
    };
    for (const auto &row : rows) {
        std::string trace = row.savegate ? "savegate: " : "foldergate: ";
        for (const std::string &step : row.steps)
            trace += step + " | ";
        SCOPED_TRACE(trace);
        qel::Options o = probe({});
        o.environment = {"QEL_PROBE="};
        for (const std::string &step : row.steps)
            o.environment[0] += step + "\x1f";
        o.timeout = row.timeout;
        o.grace = row.grace;
        // A placeholder, because the two branches use different pending types. Each branch either
        // overwrites it with the result of its commit or leaves the test.
        qel::Result<void> result = qel::Error{};
        if (row.savegate) {
            auto pending = sg::stage_write({folder, o}, "n", "abc");
            ASSERT_TRUE(pending) << why(pending.error());
            result = sg::commit(*pending);
        } else {
            auto pending = fg::stage_create({folder, {}, o}, "n", "abc");
            ASSERT_TRUE(pending) << why(pending.error());
            result = fg::commit(*pending);
        }
        ASSERT_EQ(result.ok(), row.ok) << (result ? "succeeded" : why(result.error()));
        // The remaining checks read the error, which a successful result does not have.
        if (row.ok)
            continue;
        const qel::Error &error = result.error();
        EXPECT_EQ(error.kind, row.kind) << why(error);
        EXPECT_EQ(error.signal, row.signal) << why(error);
        EXPECT_EQ(error.outcome, row.outcome) << why(error);
        // Both sides are truth values, so the advice to verify must be present when the outcome is
        // unknown and absent when it is known.
        EXPECT_EQ(why(error).find("outcome unknown: verify") != std::string::npos,
                  row.outcome == Outcome::unknown)
            << why(error);
    }
}

// A lock on the file held by another process keeps an edit's or a
// replace's commit waiting; the host's time-out then ends the run by
// SIGTERM: nothing published, nothing staged left.
TEST_F(Client, CommitWaitsForALockHeldElsewhere)
{
    for (bool editing : {true, false}) {
        SCOPED_TRACE(editing ? "edit" : "replace");
        ASSERT_TRUE(support::write_file(at("doc.txt"), "old"));
        const struct stat before = status_of(at("doc.txt"));
        driver::Fd held(open(at("doc.txt").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(held.fd, 0);
        ASSERT_EQ(flock(held.fd, LOCK_EX), 0);
        qel::Options o = options();
        o.timeout = 500ms;
        const fg::Gate gate = {folder, {}, o};
        auto pending = editing ? fg::stage_edit(gate, "doc.txt", "new", qel::digest_of("old"))
                               : fg::stage_replace(gate, "doc.txt", "new");
        ASSERT_TRUE(pending) << why(pending.error());
        const auto begun = std::chrono::steady_clock::now();
        const auto committed = fg::commit(*pending);
        const auto took = std::chrono::steady_clock::now() - begun;
        ASSERT_FALSE(committed);
        EXPECT_EQ(committed.error().kind, qel::Kind::timed_out) << why(committed.error());
        EXPECT_EQ(committed.error().signal, SIGTERM) << why(committed.error());
        EXPECT_EQ(committed.error().outcome, qel::Outcome::not_published) << why(committed.error());
        EXPECT_GE(took, o.timeout);
        EXPECT_EQ(support::read_file(at("doc.txt")), "old");
        EXPECT_EQ(status_of(at("doc.txt")).st_ino, before.st_ino);
        EXPECT_EQ(support::entries(path), std::vector<std::string>{"doc.txt"});
        held.close();
        ASSERT_EQ(unlink(at("doc.txt").c_str()), 0);
    }
}

// ---- foldergate ----

TEST_F(Client, ListDecodesEveryNamePageByPage)
{
    // What has to be listed, with the names chosen to be awkward: a newline, bytes that are not
    // UTF-8, a leading dash. A directory that merely looks like a staging directory is listed as
    // well. The 0 given for directories is not used, since their size is compared with lstat.
    const std::map<std::string, std::pair<fg::Type, std::size_t>> shown = {
        {"a", {fg::Type::file, 5}},
        {"sp ace", {fg::Type::file, 0}},
        {"new\nline", {fg::Type::file, 1}},
        {"\xff\xfe", {fg::Type::file, 2}},
        {"-dash", {fg::Type::file, 3}},
        {"d", {fg::Type::directory, 0}},
        {".qel-delivery-x", {fg::Type::directory, 0}},
    };
    for (const auto &[name, what] : shown) {
        if (what.first == fg::Type::directory)
            ASSERT_TRUE(support::make_dir(at(name)));
        else
            ASSERT_TRUE(support::write_file(at(name), std::string(what.second, 'x')));
    }
    // These four names, a link, a FIFO and both names of a file with two links, must be missing
    // from the listing. The final comparison of counts is what checks that.
    ASSERT_TRUE(support::make_symlink("a", at("link")));
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    ASSERT_TRUE(support::write_file(at("two"), "2"));
    ASSERT_EQ(link(at("two").c_str(), at("two links").c_str()), 0);

    std::map<std::string, fg::Entry> seen;
    std::uint64_t offset = 0;
    // Seven entries in pages of two come as 2, 2, 2 and 1. Each page starts where the one before
    // said to continue, and a page with fewer than two entries is allowed only as the last.
    for (bool more = true; more;) {
        const auto page = fg::list(foldergate(), "", offset, 2);
        ASSERT_TRUE(page) << why(page.error());
        EXPECT_EQ(page->next, offset + page->entries.size());
        EXPECT_TRUE(page->entries.size() == 2 || !page->more);
        // emplace leaves the map alone when the name is already there, so an entry repeated across
        // pages is reported here and not lost in the map.
        for (const fg::Entry &entry : page->entries)
            EXPECT_TRUE(seen.emplace(entry.name, entry).second) << "listed twice: " << entry.name;
        offset = page->next;
        more = page->more;
    }
    // Checked before the names: equal counts together with every expected name found mean that
    // nothing else was listed.
    ASSERT_EQ(seen.size(), shown.size());
    for (const auto &[name, what] : shown) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(seen.contains(name));
        EXPECT_EQ(seen[name].type, what.first);
        if (what.first == fg::Type::file)
            EXPECT_EQ(seen[name].size, what.second);
        else
            EXPECT_EQ(seen[name].size, static_cast<std::uint64_t>(status_of(at(name)).st_size));
    }
}

// A whole directory in one run: 100,000 files with directories, links, a
// FIFO, a file with two links and a staging directory mixed in. Every
// eligible entry is handed over once, in the order the pages give them
// (compared page by page at the start, the middle and the end), from any
// offset, by the blocking and the stepped call; a host that stops early
// gets where to resume, and no child is left.
TEST_F(Client, ListsAWholeDirectoryInOneRun)
{
    constexpr int files = 100000;
    for (int i = 0; i < files; i++) {
        char name[16];
        std::snprintf(name, sizeof name, "f%06d", i);
        const int fd = open(at(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << name;
        if (i % 1000 == 0) {
            ASSERT_EQ(write(fd, name, 7), 7);
        }
        close(fd);
    }
    for (const char *name : {"dir-a", "dir-b", ".qel-delivery-0123"})
        ASSERT_TRUE(support::make_dir(at(name)));
    ASSERT_TRUE(support::make_dir(at(".qel-operation-0123456789abcdef0123456789abcdef"), 0700));
    ASSERT_TRUE(support::make_symlink("f000001", at("link")));
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    ASSERT_EQ(link(at("f000002").c_str(), at("second name").c_str()), 0);
    const std::size_t eligible = files - 1 + 3; // f000002 has two links now

    std::vector<fg::Entry> whole;
    const auto listed = fg::list_all(foldergate(), "", [&](fg::Entry &&entry) {
        whole.push_back(std::move(entry));
        return true;
    });
    ASSERT_TRUE(listed) << why(listed.error());
    EXPECT_TRUE(listed->complete);
    EXPECT_EQ(listed->next, eligible);
    ASSERT_EQ(whole.size(), eligible);
    std::set<std::string> names;
    for (const fg::Entry &entry : whole)
        names.insert(entry.name);
    EXPECT_EQ(names.size(), eligible) << "an entry was listed twice";
    EXPECT_TRUE(names.contains(".qel-delivery-0123") && names.contains("dir-a"));
    for (const char *hidden : {"link", "fifo", "second name", "f000002"})
        EXPECT_FALSE(names.contains(hidden)) << hidden;
    const auto same = [](const fg::Entry &a, const fg::Entry &b) {
        return a.name == b.name && a.type == b.type && a.size == b.size;
    };
    for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{50000}, std::uint64_t{eligible - 150}}) {
        const auto page = fg::list(foldergate(), "", offset, 200);
        ASSERT_TRUE(page) << why(page.error());
        for (std::size_t i = 0; i < page->entries.size(); i++)
            EXPECT_TRUE(same(page->entries[i], whole[offset + i])) << "offset " << offset + i;
    }

    // From an offset, stepped: the rest, a batch a step.
    std::vector<fg::Entry> rest;
    int batches = 0;
    std::uint64_t last_batch_end = 0;
    auto task = fg::stepped::list_all(foldergate(), "", [&](fg::Entry &&entry) {
        rest.push_back(std::move(entry));
        return true;
    }, eligible - 5000);
    while (!task.step()) {
        if (rest.size() != last_batch_end)
            batches++;
        last_batch_end = rest.size();
        pollfd p{task.fd(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 30000), 1);
    }
    const auto tail = task.result();
    ASSERT_TRUE(tail) << why(tail.error());
    EXPECT_EQ(tail->next, eligible);
    ASSERT_EQ(rest.size(), 5000u);
    EXPECT_GT(batches, 1) << "the entries did not come a batch a step";
    for (std::size_t i = 0; i < rest.size(); i++)
        EXPECT_TRUE(same(rest[i], whole[eligible - 5000 + i])) << i;

    // A host that has enough ends the run where it is.
    std::uint64_t taken = 0;
    const auto stopped = fg::list_all(foldergate(), "", [&](fg::Entry &&) { return ++taken < 10; }, 7);
    ASSERT_TRUE(stopped) << why(stopped.error());
    EXPECT_FALSE(stopped->complete);
    EXPECT_EQ(stopped->next, 17u);
    EXPECT_EQ(taken, 10u);
    EXPECT_FALSE(has_children());
    // Enough at the first entry, with the program's pipe full before the
    // first read: the complete lines that read brought after the entry are
    // dropped, not taken for a line too long.
    auto enough = fg::stepped::list_all(foldergate(), "", [](fg::Entry &&) { return false; });
    EXPECT_FALSE(enough.step());
    std::this_thread::sleep_for(300ms);
    while (!enough.step()) {
        pollfd p{enough.fd(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 30000), 1);
    }
    const auto first = enough.result();
    ASSERT_TRUE(first) << why(first.error());
    EXPECT_FALSE(first->complete);
    EXPECT_EQ(first->next, 1u);
    EXPECT_FALSE(has_children());
}

// The time-out bounds the program's silence, not the whole run: a host
// slower than the time-out over all its entries is never timed out, and a
// program that stops answering is.
TEST_F(Client, ListAllTimesOutOnlyASilentProgram)
{
    for (int i = 0; i < 3000; i++) {
        // Long names: the listing is many times what the pipe holds, so
        // the program is still running while the host works through it.
        char name[16];
        std::snprintf(name, sizeof name, "n%d", i);
        ASSERT_TRUE(support::write_file(at(name + std::string(200, 'x')), ""));
    }
    qel::Options o = options();
    o.timeout = 300ms;
    std::size_t count = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto slow = fg::list_all({folder, {}, o}, "", [&](fg::Entry &&) {
        if (++count % 4 == 0)
            std::this_thread::sleep_for(1ms);
        return true;
    });
    ASSERT_TRUE(slow) << why(slow.error());
    EXPECT_EQ(count, 3000u);
    EXPECT_GT(std::chrono::steady_clock::now() - start, o.timeout) << "the host was not slower than the time-out";

    qel::Options silent = probe({"oENTRY f 1 61\n", "h", "p"});
    silent.timeout = 300ms;
    std::size_t before_silence = 0;
    const auto hung = fg::list_all({folder, {}, silent}, "", [&](fg::Entry &&) {
        before_silence++;
        return true;
    });
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().kind, qel::Kind::timed_out) << why(hung.error());
    EXPECT_EQ(before_silence, 1u);

    // Output that breaks the listing's form is the program's fault.
    const struct {
        const char *script, *detail;
    } broken[] = {
        {"oENTRY f 1 61\nPAGE 2 0\n", "a PAGE line that does not fit its entries"},
        {"oENTRY f 1 61\nPAGE 1 1\n", "a PAGE line that does not fit its entries"},
        {"oPAGE 0 0\nENTRY f 1 61\n", "a line after the PAGE line"},
        {"oENTRY x 1 61\n", "a listing line that is not an entry"},
        {"oENTRY f 1 61\n", "the listing does not end with a PAGE line"},
    };
    for (const auto &row : broken) {
        const auto r = fg::list_all({folder, {}, probe({row.script})}, "", [](fg::Entry &&) { return true; });
        ASSERT_FALSE(r) << row.script;
        EXPECT_EQ(r.error().kind, qel::Kind::protocol) << row.script;
        EXPECT_EQ(r.error().detail, row.detail) << row.script;
    }
}

// Compares the text form with the published SHA-256 values of two short inputs, then checks that
// parsing accepts that exact form alone.
TEST(Digest, MatchesTheProgramsForm)
{
    EXPECT_EQ(qel::digest_of("").text(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(qel::digest_of("abc").text(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::string abc(qel::digest_of("abc").text());
    EXPECT_EQ(qel::parse_digest(abc), qel::digest_of("abc"));
    std::string upper = abc;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // Each bad value breaks one rule: capital letters, 63 digits, 65 digits, and 64 characters
    // that are not hexadecimal. Accepting capitals would give one digest two spellings.
    for (const std::string &bad : {upper, abc.substr(1), abc + "0", std::string(64, 'g')})
        EXPECT_FALSE(qel::parse_digest(bad)) << bad;
}

// Content is the file's bytes exactly, its revision theirs; the limit is
// the programs' own, inclusive.
TEST_F(Client, ReadsWholeFilesInMemoryOrToADescriptor)
{
    std::string bytes;
    // Since 7 and 256 have no common factor, i * 7 % 256 passes through every byte value before it
    // repeats, 16 times in 4096 bytes. NUL, newline and bytes above 127 are therefore all in the
    // file.
    for (int i = 0; i < 4096; i++)
        bytes += static_cast<char>(i * 7 % 256);
    const struct {
        std::string name;
        std::string content;
        bool ok;
    } rows[] = {
        {"bytes", bytes, true},
        {"empty", "", true},
        {"limit", std::string(fg::size_limit, 'l'), true},
        {"above", std::string(fg::size_limit + 1, 'a'), false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(support::write_file(at(row.name), row.content));
        const auto file = fg::read(foldergate(), row.name);
        const std::string sink = dir / (row.name + ".out");
        // O_EXCL makes sure that the sink is new, so its content can come only from this run. It
        // lies next to the granted folder, not inside it.
        const int fd = open(sink.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const auto streamed = fg::read_to(foldergate(), row.name, fd);
        // Closed before the assertions, because one that fails leaves the test at once and
        // TearDown would then report this descriptor as well.
        close(fd);
        if (!row.ok) {
            // This file is one byte over the limit, and the refusal has to be the program's own
            // token in both ways of reading, not a count made by the library.
            ASSERT_FALSE(file);
            EXPECT_EQ(file.error().token, qel::Token::file_too_large) << why(file.error());
            ASSERT_FALSE(streamed);
            EXPECT_EQ(streamed.error().token, qel::Token::file_too_large);
            continue;
        }
        ASSERT_TRUE(file) << why(file.error());
        ASSERT_TRUE(streamed) << why(streamed.error());
        // Compared inside EXPECT_TRUE so that a mismatch does not print up to 16 MiB of content.
        EXPECT_TRUE(file->content == row.content);
        EXPECT_EQ(file->revision, qel::digest_of(row.content));
        EXPECT_TRUE(support::read_file(sink) == row.content);
        EXPECT_EQ(streamed->size, row.content.size());
        EXPECT_EQ(streamed->revision, file->revision);
    }
}

// foldergate sends bytes before it knows the run succeeds: streamed bytes
// of a failed run reach the descriptor, and the call says they are not
// content. In memory they never become content.
TEST_F(Client, StreamedBytesCountOnlyOnSuccess)
{
    const qel::Options o = probe({"oPARTIAL", "eunsafe_file\n", "x1"});
    const std::string sink = dir / "sink";
    const int fd = open(sink.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const auto streamed = fg::read_to({folder, {}, o}, "f", fd);
    close(fd);
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().token, qel::Token::unsafe_file) << why(streamed.error());
    // The seven bytes sent before the refusal stay in the sink. A host has to judge them by the
    // result of the call, as the descriptor shows no difference.
    EXPECT_EQ(support::read_file(sink), "PARTIAL");
    const auto file = fg::read({folder, {}, o}, "f");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().token, qel::Token::unsafe_file);
}

// A descriptor that stops taking bytes ends the run, and the host (whose
// SIGPIPE is at its default here) learns it as an error, not by dying.
TEST_F(Client, StreamingIntoAClosedPipeFailsQuietly)
{
    ASSERT_TRUE(support::write_file(at("big"), std::string(1 << 20, 'b')));
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    // With the read end gone, the first write to the other end fails with EPIPE and raises
    // SIGPIPE, whose default action would end this process.
    close(ends[0]);
    const auto streamed = fg::read_to(foldergate(), "big", ends[1]);
    close(ends[1]);
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().kind, qel::Kind::system) << why(streamed.error());
    EXPECT_EQ(streamed.error().system_error, EPIPE);
    sigset_t pending;
    // A SIGPIPE that was merely held back would still be pending for this thread and would strike
    // as soon as it was unblocked, so none may remain.
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

// Protected paths go to the program as they are.
TEST_F(Client, PassesProtectedPaths)
{
    ASSERT_TRUE(support::make_dir(at("secret")));
    ASSERT_TRUE(support::write_file(at("secret/key"), "k"));
    ASSERT_TRUE(support::write_file(at("open"), "o"));
    // The protected path is spelled with a capital S while the directory is "secret", and the read
    // must still be refused: the comparison ignores case. The file beside it shows that the
    // protection covers no more than that path.
    const fg::Gate gate{folder, {path + "/Secret"}, options()};
    const auto refused = fg::read(gate, "secret/key");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().token, qel::Token::protected_path) << why(refused.error());
    const auto allowed = fg::read(gate, "open");
    ASSERT_TRUE(allowed) << why(allowed.error());
    EXPECT_EQ(allowed->content, "o");
}

// A protected path that could never match is refused before anything
// starts; repeated '/' count as one. A folder granted with slashes to
// spare is recorded without them, so a path built from it protects.
TEST_F(Client, RefusesProtectedPathsThatCanNeverMatch)
{
    ASSERT_TRUE(support::make_dir(at("Private")));
    ASSERT_TRUE(support::write_file(at("Private/pin.txt"), "1234"));
    // The first three rows name the directory with differing slashes, and the program itself must
    // refuse the read. The others are empty, relative, or contain a "." or ".." component, and the
    // library must refuse them. Dropping the first character of the path removes its slash and
    // makes it relative.
    const struct {
        std::string path;
        bool refused_here; // invalid_argument; otherwise the program's protected_path
    } rows[] = {
        {path + "/Private", false},
        {path + "//Private", false},
        {"/" + path + "/Private/", false},
        {"", true},
        {"Private", true},
        {path.substr(1) + "/Private", true},
        {path + "/./Private", true},
        {path + "/Private/../Private", true},
        {path + "/Private/.", true},
        {path + "/..", true},
        {".", true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.path);
        // A valid path comes first in the list, so the check has to look past the first element to
        // find the bad one.
        const fg::Gate gate{folder, {path + "/Other", row.path}, options()};
        const auto read = fg::read(gate, "Private/pin.txt");
        ASSERT_FALSE(read) << "the protected file was sent";
        EXPECT_EQ(read.error().kind, row.refused_here ? qel::Kind::invalid_argument : qel::Kind::token)
            << why(read.error());
        if (!row.refused_here) {
            EXPECT_EQ(read.error().token, qel::Token::protected_path) << why(read.error());
        }
        EXPECT_FALSE(has_children());
    }
    // Protection built from the granted folder's path works only if the extra slashes are gone
    // from that path, which the read below confirms with the program.
    const auto granted = qel::grant_folder(path + "//");
    ASSERT_TRUE(granted) << why(granted.error());
    EXPECT_EQ(granted->path, path);
    const fg::Gate built{*granted, {granted->path + "/Private"}, options()};
    const auto read = fg::read(built, "Private/pin.txt");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().token, qel::Token::protected_path) << why(read.error());
    const auto root = qel::grant_folder("///");
    ASSERT_TRUE(root) << why(root.error());
    // The root is the one path whose slash must stay; folding it away would leave an empty path,
    // which grant_folder refuses.
    EXPECT_EQ(root->path, "/");
}

// A protected path the user chose is taken once, as a folder is granted:
// links followed to what they name, so that the result protects what the
// user meant, while the link itself, passed as it is, fails every run with
// the program's invalid_request. What does not exist yet stays as spelled.
TEST_F(Client, ResolvesProtectedPathsOnce)
{
    ASSERT_TRUE(support::make_dir(at("Keys")) && support::write_file(at("Keys/pin.txt"), "1234") &&
                support::make_dir(at("Private")) && support::write_file(at("Private/open.txt"), "open") &&
                support::make_symlink("Keys", at(".keys")) && support::make_symlink(".keys", at("chain")) &&
                support::make_symlink(at("Keys"), at("absolute")) &&
                support::make_symlink("Later", at("later")) && support::make_symlink("loop2", at("loop1")) &&
                support::make_symlink("loop1", at("loop2")) && support::write_file(at("file"), "x"));
    const struct {
        std::string path;
        std::string resolved; // empty: refused
        qel::Kind kind;
        int error;
    } rows[] = {
        {path + "/.keys", path + "/Keys", {}, 0},
        {path + "/chain/pin.txt", path + "/Keys/pin.txt", {}, 0},
        {"//" + path + "/./absolute/", path + "/Keys", {}, 0},
        {path + "/Keys/../Private", path + "/Private", {}, 0},
        {path + "/later", path + "/Later", {}, 0},
        {path + "/missing/x/../y", path + "/missing/y", {}, 0},
        {path + "/missing/../.keys", path + "/Keys", {}, 0},
        {"/", "/", {}, 0},
        {path + "/loop1", "", qel::Kind::system, ELOOP},
        {path + "/file/x", "", qel::Kind::system, ENOTDIR},
        {"relative", "", qel::Kind::invalid_argument, 0},
        {"", "", qel::Kind::invalid_argument, 0},
        {path + std::string("\0/x", 3), "", qel::Kind::invalid_argument, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.path);
        const auto resolved = qel::resolve_protected_path(row.path);
        ASSERT_EQ(resolved.ok(), !row.resolved.empty()) << (resolved ? *resolved : why(resolved.error()));
        if (resolved) {
            EXPECT_EQ(*resolved, row.resolved);
        } else {
            EXPECT_EQ(resolved.error().kind, row.kind) << why(resolved.error());
            EXPECT_EQ(resolved.error().system_error, row.error) << why(resolved.error());
        }
    }
    const fg::Gate as_chosen{folder, {path + "/.keys"}, options()};
    const auto refused = fg::read(as_chosen, "Private/open.txt");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().token, qel::Token::invalid_request) << why(refused.error());
    const auto taken = qel::resolve_protected_path(path + "/.keys");
    ASSERT_TRUE(taken) << why(taken.error());
    const fg::Gate gate{folder, {*taken}, options()};
    const auto kept = fg::read(gate, "Keys/pin.txt");
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().token, qel::Token::protected_path) << why(kept.error());
    const auto open = fg::read(gate, "Private/open.txt");
    EXPECT_TRUE(open) << why(open.error());
    EXPECT_FALSE(has_children());
}

// Nothing at the target changes before commit; abandoning, explicitly or
// by dropping the pending object, leaves no staging directory and no child.
TEST_F(Client, PublicationsTakeEffectOnlyOnCommit)
{
    enum Operation { create, edit, replace };
    enum Decision { commit, abandon, drop };
    for (Operation operation : {create, edit, replace}) {
        for (Decision decision : {commit, abandon, drop}) {
            SCOPED_TRACE(std::to_string(operation) + "/" + std::to_string(decision));
            const std::string target = at("target");
            unlink(target.c_str());
            const std::string old_content = operation == create ? "" : "old";
            if (operation != create) {
                ASSERT_TRUE(support::write_file(target, old_content, 0640));
            }
            {
                std::optional<qel::Result<fg::Pending>> staged;
                if (operation == create)
                    staged.emplace(fg::stage_create(foldergate(), "target", "new"));
                else if (operation == edit)
                    staged.emplace(fg::stage_edit(foldergate(), "target", "new",
                                                  qel::digest_of(old_content)));
                else
                    staged.emplace(fg::stage_replace(foldergate(), "target", "new"));
                auto &pending = *staged;
                ASSERT_TRUE(pending) << why(pending.error());
                EXPECT_TRUE(pending->waiting());
                EXPECT_EQ(pending->sent(), qel::digest_of("new"));
                EXPECT_EQ(named(path, ".qel-operation-").size(), 1u);
                EXPECT_EQ(support::exists(target), operation != create);
                if (operation != create) {
                    EXPECT_EQ(support::read_file(target), old_content);
                }
                if (decision == commit) {
                    const auto done = fg::commit(*pending);
                    EXPECT_TRUE(done) << why(done.error());
                    const auto again = fg::commit(*pending);
                    ASSERT_FALSE(again);
                    EXPECT_EQ(again.error().kind, qel::Kind::invalid_argument);
                } else if (decision == abandon) {
                    const auto done = fg::abandon(*pending);
                    EXPECT_TRUE(done) << why(done.error());
                }
                EXPECT_EQ(pending->waiting(), decision == drop);
            }
            settle();
            EXPECT_TRUE(named(path, ".qel-operation-").empty());
            EXPECT_FALSE(has_children());
            if (decision == commit) {
                EXPECT_EQ(support::read_file(target), "new");
                if (operation != create) {
                    EXPECT_EQ(status_of(target).st_mode & 07777, 0640u);
                }
            } else if (operation == create) {
                EXPECT_FALSE(support::exists(target));
            } else {
                EXPECT_EQ(support::read_file(target), old_content);
            }
        }
    }
}

// An edit goes ahead only from the bytes the host last read.
TEST_F(Client, EditNeedsTheRevisionLastRead)
{
    ASSERT_TRUE(support::write_file(at("notes"), "v1"));
    const auto first = fg::read(foldergate(), "notes");
    ASSERT_TRUE(first) << why(first.error());
    // A replace takes no revision, so it serves as the other writer here: the file becomes "v2"
    // while the first read's revision still describes "v1".
    auto replaced = fg::stage_replace(foldergate(), "notes", "v2");
    ASSERT_TRUE(replaced) << why(replaced.error());
    ASSERT_TRUE(fg::commit(*replaced));

    const auto stale = fg::stage_edit(foldergate(), "notes", "v3", first->revision);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().token, qel::Token::revision_conflict) << why(stale.error());
    // The conflict is found while staging, before there is anything to commit, and the program
    // must have removed its directory by the time the call returns.
    EXPECT_TRUE(named(path, ".qel-operation-").empty());

    const auto second = fg::read(foldergate(), "notes");
    ASSERT_TRUE(second) << why(second.error());
    auto edited = fg::stage_edit(foldergate(), "notes", "v3", second->revision);
    ASSERT_TRUE(edited) << why(edited.error());
    const auto committed = fg::commit(*edited);
    EXPECT_TRUE(committed) << why(committed.error());
    EXPECT_EQ(support::read_file(at("notes")), "v3");
}

// What the program finds at commit is what commit reports.
TEST_F(Client, CommitReportsAFolderSwappedWhileDeciding)
{
    auto pending = fg::stage_create(foldergate(), "new", "content");
    ASSERT_TRUE(pending) << why(pending.error());
    // The program is already waiting when its folder is moved away and another is made at the
    // path. The check made when staging is out of date by now, so the refusal below shows that the
    // folder is checked again at commit.
    ASSERT_EQ(rename(path.c_str(), (dir / "moved").c_str()), 0);
    ASSERT_TRUE(support::make_dir(path, 0700));
    const auto committed = fg::commit(*pending);
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().token, qel::Token::folder_changed) << why(committed.error());
    EXPECT_FALSE(support::exists(at("new")));
    EXPECT_FALSE(support::exists(dir / "moved/new"));
    // The staging directory moved along with the old folder. Finding it gone there means the
    // program cleaned up in the directory it had staged in, not in the one now at the path.
    EXPECT_TRUE(named(dir / "moved", ".qel-operation-").empty());
}

// A program that refuses before it reads its content closes the pipe the
// library is writing into: the host gets the program's answer, not SIGPIPE.
TEST_F(Client, HostSurvivesAProgramThatStopsReading)
{
    ASSERT_TRUE(support::write_file(at("exists"), "x"));
    // 8 MiB is far more than a pipe holds, so the library is still writing when the program
    // refuses and closes its end. A short content could fit in the pipe and miss this case.
    const std::string big(8 << 20, 'c');
    const auto created = fg::stage_create(foldergate(), "exists", big);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().token, qel::Token::filename_exists) << why(created.error());
    const auto written = sg::stage_write(savegate(), ".hidden", big);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().token, qel::Token::invalid_filename) << why(written.error());
    // The name is refused before a staging directory exists, so the error must not offer one for
    // cleanup.
    EXPECT_FALSE(written.error().staging);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

// ---- savegate ----

// The receipt is the saved file's own numbers, and verify holds only while
// the file is that file with that content.
TEST_F(Client, ReceiptProvesTheSavedFile)
{
    auto pending = sg::stage_write(savegate(), "report.txt", "quarterly\n");
    ASSERT_TRUE(pending) << why(pending.error());
    const std::string staged = at(pending->staging().temporary);
    EXPECT_EQ(pending->staging().device, status_of(staged).st_dev);
    EXPECT_EQ(pending->staging().inode, status_of(staged).st_ino);
    EXPECT_EQ(pending->receipt().inode, status_of(staged + "/payload").st_ino);
    EXPECT_FALSE(support::exists(at("report.txt")));
    const auto committed = sg::commit(*pending);
    ASSERT_TRUE(committed) << why(committed.error());
    const sg::Receipt receipt = pending->receipt();
    EXPECT_EQ(receipt.name, "report.txt");
    EXPECT_EQ(receipt.device, status_of(at("report.txt")).st_dev);
    EXPECT_EQ(receipt.inode, status_of(at("report.txt")).st_ino);
    EXPECT_EQ(support::read_file(at("report.txt")), "quarterly\n");
    EXPECT_FALSE(support::exists(staged));
    const auto verified = sg::verify(savegate(), receipt);
    EXPECT_TRUE(verified) << why(verified.error());

    const std::string file = support::quote(at("report.txt"));
    const struct {
        std::string change;
        qel::Token token;
    } rows[] = {
        {"printf 'Q' | dd of=" + file + " bs=1 count=1 conv=notrunc 2>/dev/null",
         qel::Token::hash_mismatch},
        {"printf '!' >> " + file, qel::Token::size_mismatch},
        {"cp " + file + " " + file + ".copy && mv " + file + ".copy " + file,
         qel::Token::receipt_mismatch},
        {"rm " + file, qel::Token::receipt_missing},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.change);
        ASSERT_EQ(support::shell(row.change).status, 0);
        const auto checked = sg::verify(savegate(), receipt);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().token, row.token) << why(checked.error());
    }
}

// A publication killed with its program leaves its staging directory; the
// host that kept nothing but the error (foldergate never names that
// directory, a crashed host lost savegate's numbers) sweeps it away, while
// a live publication's directory stays and is counted.
TEST_F(Client, EveryKilledPublicationCanBeSwept)
{
    ASSERT_TRUE(support::make_dir(at("d"), 0700));
    auto kill_child = [] {
        const auto pids = children();
        ASSERT_EQ(pids.size(), 1u);
        ASSERT_EQ(kill(pids[0], SIGKILL), 0);
    };

    auto created = fg::stage_create(foldergate(), "d/new.txt", "lost");
    ASSERT_TRUE(created) << why(created.error());
    kill_child();
    const auto committed = fg::commit(*created);
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().kind, qel::Kind::signaled) << why(committed.error());
    ASSERT_EQ(committed.error().sweep, std::optional<std::string>("d"));
    EXPECT_NE(why(committed.error()).find("sweep \"d\""), std::string::npos) << why(committed.error());
    const std::vector<std::string> left = named(at("d"), ".qel-operation-");
    ASSERT_EQ(left.size(), 1u);
    auto live = fg::stage_create(foldergate(), "d/kept.txt", "kept");
    ASSERT_TRUE(live) << why(live.error());
    const auto swept = fg::sweep(foldergate(), *committed.error().sweep);
    ASSERT_TRUE(swept) << why(swept.error());
    EXPECT_EQ(swept->removed, left);
    EXPECT_EQ(swept->failed, 0u);
    EXPECT_EQ(swept->left, 1u);
    const auto published = fg::commit(*live);
    EXPECT_TRUE(published) << why(published.error());
    EXPECT_EQ(support::entries(at("d")), std::vector<std::string>{"kept.txt"});

    // A refusal names the directory too; a sweep there finds nothing.
    auto elsewhere = fg::stage_create(foldergate(), "kept-elsewhere", "x");
    ASSERT_TRUE(elsewhere) << why(elsewhere.error());
    auto again = fg::stage_create(foldergate(), "d/kept.txt", "again");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().token, qel::Token::filename_exists) << why(again.error());
    EXPECT_EQ(again.error().sweep, std::optional<std::string>("d"));
    // It removed what it staged itself: no sweep is called for.
    EXPECT_EQ(why(again.error()).find("sweep"), std::string::npos) << why(again.error());
    // The folder's own sweep leaves an abandoned publication's nothing.
    const auto abandoned = fg::abandon(*elsewhere);
    EXPECT_TRUE(abandoned) << why(abandoned.error());
    const auto nothing = fg::sweep(foldergate(), "");
    ASSERT_TRUE(nothing) << why(nothing.error());
    EXPECT_EQ(nothing->removed, std::vector<std::string>{});
    EXPECT_EQ(nothing->left, 0u);

    auto delivered = sg::stage_write(savegate(), "saved.bin", "lost too");
    ASSERT_TRUE(delivered) << why(delivered.error());
    kill_child();
    const auto saved = sg::commit(*delivered);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, qel::Kind::signaled) << why(saved.error());
    EXPECT_FALSE(saved.error().sweep);
    const auto gone = sg::sweep(savegate());
    ASSERT_TRUE(gone) << why(gone.error());
    EXPECT_EQ(gone->removed, std::vector<std::string>{delivered->staging().temporary});
    EXPECT_EQ(gone->left, 0u);
    EXPECT_TRUE(named(path, ".qel-delivery-").empty());

    fg::Gate guarded = foldergate();
    guarded.protected_paths = {at("d")};
    const auto protected_sweep = fg::sweep(guarded, "d");
    ASSERT_FALSE(protected_sweep);
    EXPECT_EQ(protected_sweep.error().token, qel::Token::protected_path)
        << why(protected_sweep.error());
}

// Whatever becomes of a write, the host holds what removes its staging
// directory: abandoned or dropped it is gone already; killed, cleanup
// removes it with the numbers of its STAGING line.
TEST_F(Client, EveryDeliveryCanBeCleanedUp)
{
    {
        auto dropped = sg::stage_write(savegate(), "dropped", "d");
        ASSERT_TRUE(dropped) << why(dropped.error());
        auto abandoned = sg::stage_write(savegate(), "abandoned", "a");
        ASSERT_TRUE(abandoned) << why(abandoned.error());
        const auto done = sg::abandon(*abandoned);
        EXPECT_TRUE(done) << why(done.error());
    }
    settle();
    EXPECT_TRUE(named(path, ".qel-delivery-").empty());
    EXPECT_FALSE(support::exists(at("dropped")));
    EXPECT_FALSE(support::exists(at("abandoned")));

    auto killed = sg::stage_write(savegate(), "killed", "k");
    ASSERT_TRUE(killed) << why(killed.error());
    const auto pids = children();
    ASSERT_EQ(pids.size(), 1u);
    ASSERT_EQ(kill(pids[0], SIGKILL), 0);
    const auto committed = sg::commit(*killed);
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().kind, qel::Kind::signaled) << why(committed.error());
    EXPECT_EQ(committed.error().signal, SIGKILL);
    ASSERT_TRUE(committed.error().staging);
    const qel::Staging left = *committed.error().staging;
    EXPECT_EQ(left.temporary, killed->staging().temporary);
    EXPECT_TRUE(support::exists(at(left.temporary + "/payload")));
    const auto cleaned = sg::cleanup(savegate(), left);
    EXPECT_TRUE(cleaned) << why(cleaned.error());
    EXPECT_TRUE(named(path, ".qel-delivery-").empty());
    EXPECT_FALSE(support::exists(at("killed")));

    ASSERT_TRUE(support::write_file(at("taken"), "mine"));
    auto clash = sg::stage_write(savegate(), "taken", "theirs");
    ASSERT_TRUE(clash) << why(clash.error());
    const auto refused = sg::commit(*clash);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().token, qel::Token::filename_exists) << why(refused.error());
    ASSERT_TRUE(refused.error().staging);
    const auto nothing_left = sg::cleanup(savegate(), *refused.error().staging);
    EXPECT_TRUE(nothing_left) << why(nothing_left.error());
    EXPECT_EQ(support::read_file(at("taken")), "mine");
    EXPECT_TRUE(named(path, ".qel-delivery-").empty());
}

// ---- threads ----

// Calls share nothing: threads publish, read and deliver side by side, and
// SIGPIPE taken back in one thread never disturbs another.
TEST_F(Client, CallsRunSideBySide)
{
    ASSERT_TRUE(support::write_file(at("exists"), "x"));
    std::vector<std::thread> threads;
    std::vector<std::string> failures(4);
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 6; i++) {
                std::string name = "t";
                name += std::to_string(t) + "-" + std::to_string(i);
                auto created = fg::stage_create(foldergate(), name, name);
                if (!created || !fg::commit(*created)) {
                    failures[t] += "create " + name + "; ";
                    continue;
                }
                const auto file = fg::read(foldergate(), name);
                if (!file || file->content != name)
                    failures[t] += "read " + name + "; ";
                auto delivery = sg::stage_write(savegate(), name + ".saved", name);
                if (!delivery || !sg::commit(*delivery) ||
                    !sg::verify(savegate(), delivery->receipt()))
                    failures[t] += "deliver " + name + "; ";
                const auto refused = fg::stage_create(foldergate(), "exists", std::string(1 << 20, 'p'));
                if (refused || refused.error().token != qel::Token::filename_exists)
                    failures[t] += "refuse " + name + "; ";
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    for (const std::string &failure : failures)
        EXPECT_EQ(failure, "");
}

// ---- content streamed from a descriptor ----

// Bytes 0..n as a content that no short cut could fake.
std::string pattern(std::size_t size)
{
    std::string bytes(size, '\0');
    // The pattern repeats by 251, a prime, and shifts by one more every 4093 bytes, so it does not
    // line up with buffers sized in powers of two. A block lost, repeated or moved would change
    // the content. For example, byte 2 is 262 % 251 = 11.
    for (std::size_t i = 0; i < size; i++)
        bytes[i] = static_cast<char>((i * 131 + i / 4093) % 251);
    return bytes;
}

// A descriptor the host streams from: a file read from an offset, a pipe
// or a socket fed by a thread of its own.
struct Source {
    // Must stay where it was built, because the feeder thread uses its address. The declared
    // destructor and the thread member together rule out copying and moving.
    enum Kind { file, pipe, socket } kind = file;
    int fd = -1;
    int writer = -1;
    std::thread feeder;
    Source(Kind k, const std::string &scratch, const std::string &content) : kind(k)
    {
        // A file needs no thread. The two extra bytes catch a library that reads from the start of
        // the file and ignores the offset.
        if (kind == file) {
            // Two bytes before the content: the stream starts at the offset.
            EXPECT_TRUE(support::write_file(scratch, "--" + content, 0600));
            fd = open(scratch.c_str(), O_RDONLY | O_CLOEXEC);
            EXPECT_EQ(lseek(fd, 2, SEEK_SET), 2);
            return;
        }
        int ends[2];
        if (kind == pipe)
            EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
        else
            EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        // In a pipe the first end is the one to read from; in a socket pair either would do. The
        // feeder owns the writing end and closes it itself, so the destructor leaves it alone.
        fd = ends[0];
        writer = ends[1];
        // Takes its own copy of the content, so the thread does not depend on how long the
        // caller's string lives.
        feeder = std::thread([this, content] {
            signal(SIGPIPE, SIG_IGN);
            for (std::size_t at = 0; at < content.size();) {
                const ssize_t n = write(writer, content.data() + at, content.size() - at);
                if (n <= 0)
                    break;
                at += static_cast<std::size_t>(n);
            }
            // Closing gives the reader an end of file after the last byte; without it, a reader
            // that wanted more would wait forever.
            close(writer);
        });
    }
    ~Source()
    {
        // The reading end is closed before the join. A feeder stuck on a full pipe that nobody
        // reads is woken by this and its write fails; joining first would wait for it forever.
        if (fd >= 0)
            close(fd);
        if (feeder.joinable())
            feeder.join();
    }
};

// Progress seen by a host: every call, and whether it only grew.
struct Seen {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    // The callback stores into this object, which must therefore outlive the call. The empty
    // second part is a stop token that can never request a stop.
    qel::Streaming streaming()
    {
        return {[this](std::uint64_t done, std::uint64_t total) { calls.emplace_back(done, total); },
                {}};
    }
    // Accepts repeated values but no step back, and the last call must report the full length as
    // both numbers. No calls at all counts as a failure.
    bool grew_to(std::uint64_t total) const
    {
        for (std::size_t i = 1; i < calls.size(); i++)
            if (calls[i].first < calls[i - 1].first)
                return false;
        return !calls.empty() && calls.back() == std::pair(total, total);
    }
};

// Content streamed from a file, a pipe or a socket publishes exactly those
// bytes through either program, reports its progress up to its length and
// leaves a seekable descriptor's offset where the host had it. A savegate
// write without a digest reads every kind once, its digest sent after it.
TEST_F(Client, PublishesContentStreamedFromADescriptor)
{
    const std::string content = pattern(3 << 20 | 777);
    const qel::Digest digest = qel::digest_of(content);
    enum Call { create, edit, replace, write_given, write_computed };
    int n = 0;
    for (Source::Kind kind : {Source::file, Source::pipe, Source::socket}) {
        for (Call call : {create, edit, replace, write_given, write_computed}) {
            std::string name = "t";
            name += std::to_string(n++);
            SCOPED_TRACE(name + " kind " + std::to_string(kind) + " call " + std::to_string(call));
            Source source(kind, dir / (name + ".src"), content);
            Seen seen;
            if (call == edit || call == replace) {
                ASSERT_TRUE(support::write_file(at(name), "old"));
            }
            if (call >= write_given) {
                auto pending = sg::stage_write(savegate(), name, source.fd, content.size(),
                                               call == write_given ? std::optional(digest)
                                                                   : std::nullopt,
                                               seen.streaming());
                ASSERT_TRUE(pending) << why(pending.error());
                EXPECT_EQ(pending->receipt().digest, digest);
                EXPECT_EQ(pending->sent(), digest);
                const auto done = sg::commit(*pending);
                ASSERT_TRUE(done) << why(done.error());
            } else {
                auto pending = call == create
                                   ? fg::stage_create(foldergate(), name, source.fd, content.size(),
                                                      seen.streaming())
                               : call == edit
                                   ? fg::stage_edit(foldergate(), name, source.fd, content.size(),
                                                    qel::digest_of("old"), seen.streaming())
                                   : fg::stage_replace(foldergate(), name, source.fd,
                                                       content.size(), seen.streaming());
                ASSERT_TRUE(pending) << why(pending.error());
                EXPECT_EQ(pending->sent(), digest);
                const auto done = fg::commit(*pending);
                ASSERT_TRUE(done) << why(done.error());
            }
            EXPECT_TRUE(support::read_file(at(name)) == content);
            EXPECT_TRUE(seen.grew_to(content.size()));
            if (kind == Source::file) {
                EXPECT_EQ(lseek(source.fd, 0, SEEK_CUR), 2);
            }
        }
    }
    EXPECT_TRUE(named(path, ".qel-").empty());
}

// A descriptor that cannot give the content leaves nothing: too short
// (a file, or a pipe for a write without a digest, whose digest never
// goes), a digest that is not the content's.
TEST_F(Client, RefusesContentADescriptorCannotGive)
{
    const std::string content = pattern(1 << 20);
    {
        Source source(Source::file, dir / "short", content);
        const auto created = fg::stage_create(foldergate(), "short", source.fd, content.size() + 10);
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().kind, qel::Kind::system) << why(created.error());
        EXPECT_EQ(created.error().system_error, ENODATA);
        const auto written = sg::stage_write(savegate(), "short", source.fd, content.size() + 10);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().system_error, ENODATA) << why(written.error());
        // Read once, as it is sent: savegate had begun, and removed what it staged.
        EXPECT_TRUE(written.error().staging);
    }
    {
        Source source(Source::pipe, dir / "unused", content);
        const auto written = sg::stage_write(savegate(), "piped", source.fd, content.size() + 10);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().kind, qel::Kind::system) << why(written.error());
        EXPECT_EQ(written.error().system_error, ENODATA);
        EXPECT_TRUE(written.error().staging) << "savegate never started its write";
    }
    {
        Source source(Source::pipe, dir / "unused", content);
        const auto wrong = sg::stage_write(savegate(), "piped", source.fd, content.size(),
                                           qel::digest_of("other"));
        ASSERT_FALSE(wrong);
        EXPECT_EQ(wrong.error().token, qel::Token::hash_mismatch) << why(wrong.error());
    }
    const auto closed = fg::stage_create(foldergate(), "none", -1, 1);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, qel::Kind::invalid_argument);
    EXPECT_TRUE(named(path, ".qel-").empty());
    EXPECT_TRUE(named(path, "short").empty());
    EXPECT_TRUE(named(path, "piped").empty());
}

// Where the kernel cannot read or write a file without waiting (tmpfs
// answers RWF_NOWAIT with EOPNOTSUPP), a thread of the file's own does it:
// content streamed from such a file, by both programs, and a read into
// one, move exactly the file's bytes, and the thread's descriptors are
// gone with the call.
TEST_F(Client, StreamsFilesTheKernelCannotReadWithoutWaiting)
{
    struct statfs fs {};
    // A chroot's /dev/shm may be the bare directory under a bound /dev.
    if (statfs("/dev/shm", &fs) != 0 || fs.f_type != TMPFS_MAGIC || access("/dev/shm", W_OK | X_OK) != 0)
        GTEST_SKIP() << "no tmpfs at /dev/shm that the test user may write in";
    const std::string scratch = "/dev/shm/qel-client-" + std::to_string(getpid());
    const std::string content = pattern(3 << 20 | 777);
    std::size_t most_threads = 0;
    const qel::Streaming streaming{[&](std::uint64_t, std::uint64_t) {
                                       most_threads = std::max(
                                           most_threads, support::entries("/proc/self/task").size());
                                   },
                                   {}};
    for (int call = 0; call < 3; call++) {
        SCOPED_TRACE(call);
        most_threads = 0;
        const std::string name = std::string(1, 't') + std::to_string(call);
        {
            Source source(Source::file, scratch, content);
            if (call == 0) {
                auto pending = fg::stage_create(foldergate(), name, source.fd, content.size(), streaming);
                ASSERT_TRUE(pending) << why(pending.error());
                EXPECT_EQ(pending->sent(), qel::digest_of(content));
                EXPECT_TRUE(fg::commit(*pending));
            } else {
                auto pending = sg::stage_write(savegate(), name, source.fd, content.size(),
                                               call == 1 ? std::optional(qel::digest_of(content))
                                                         : std::nullopt,
                                               streaming);
                ASSERT_TRUE(pending) << why(pending.error());
                EXPECT_TRUE(sg::commit(*pending));
            }
        }
        unlink(scratch.c_str());
        EXPECT_TRUE(support::read_file(at(name)) == content);
        EXPECT_GT(most_threads, 1u) << "no thread read the file";
    }
    const int sink = open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(sink, 0);
    most_threads = 0;
    const auto streamed = fg::read_to(foldergate(), "t0", sink, streaming);
    close(sink);
    ASSERT_TRUE(streamed) << why(streamed.error());
    EXPECT_TRUE(support::read_file(scratch) == content);
    EXPECT_GT(most_threads, 1u) << "no thread wrote the file";
    unlink(scratch.c_str());
}

// A file the host changes while it is streamed would be published as
// neither version: changed from the progress callback halfway, however it
// changes, every publication from it is abandoned and nothing is left.
// Its times are set in the past first, so that a rewrite of the same size
// shows even within the clock's tick.
TEST_F(Client, AbandonsContentWhoseFileChangesWhileSent)
{
    const std::string content = pattern(8 << 20);
    const std::string scratch = dir / "content";
    const std::string half(content.size() / 2, 'x');
    const struct {
        std::string name;
        std::function<void(int)> change; // on a descriptor open for writing
    } changes[] = {
        {"second half rewritten in place",
         [&](int fd) {
             EXPECT_EQ(pwrite(fd, half.data(), half.size(), 2 + static_cast<off_t>(half.size())),
                       static_cast<ssize_t>(half.size()));
         }},
        {"grown", [](int fd) { EXPECT_EQ(pwrite(fd, "more", 4, 2 + (8 << 20)), 4); }},
        {"truncated and written again to its size",
         [&](int fd) {
             EXPECT_EQ(ftruncate(fd, 0), 0);
             EXPECT_EQ(pwrite(fd, ("--" + content).data(), content.size() + 2, 0),
                       static_cast<ssize_t>(content.size() + 2));
         }},
    };
    enum Call { create, edit, write_given, write_computed };
    for (const auto &change : changes) {
        for (Call call : {create, edit, write_given, write_computed}) {
            SCOPED_TRACE(change.name + " / call " + std::to_string(call));
            unlink(at("target").c_str());
            ASSERT_TRUE(support::write_file(at("target"), "old"));
            Source source(Source::file, scratch, content);
            const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, scratch.c_str(), past, 0), 0);
            bool changed = false;
            const qel::Streaming streaming{[&](std::uint64_t done, std::uint64_t total) {
                                               if (changed || done < total / 2)
                                                   return;
                                               changed = true;
                                               const int fd = open(scratch.c_str(), O_WRONLY | O_CLOEXEC);
                                               ASSERT_GE(fd, 0);
                                               change.change(fd);
                                               close(fd);
                                           },
                                           {}};
            const std::string name = call == edit ? "target" : "new";
            std::optional<qel::Error> error;
            if (call >= write_given) {
                auto pending = sg::stage_write(savegate(), name, source.fd, content.size(),
                                               call == write_given ? std::optional(qel::digest_of(content))
                                                                   : std::nullopt,
                                               streaming);
                if (pending)
                    EXPECT_TRUE(sg::commit(*pending));
                else
                    error = pending.error();
            } else {
                auto pending = call == create
                                   ? fg::stage_create(foldergate(), name, source.fd, content.size(),
                                                      streaming)
                                   : fg::stage_edit(foldergate(), name, source.fd, content.size(),
                                                    qel::digest_of("old"), streaming);
                if (pending)
                    EXPECT_TRUE(fg::commit(*pending));
                else
                    error = pending.error();
            }
            unlink(scratch.c_str());
            EXPECT_TRUE(changed);
            EXPECT_TRUE(error) << "published although its file changed while it was sent";
            if (error) {
                EXPECT_EQ(error->kind, qel::Kind::source_changed) << why(*error);
                EXPECT_EQ(error->outcome, qel::Outcome::not_published);
                EXPECT_NE(why(*error).find("source changed"), std::string::npos) << why(*error);
                EXPECT_FALSE(support::exists(at("new")));
                EXPECT_EQ(support::read_file(at("target")), "old");
            }
            unlink(at("new").c_str());
            EXPECT_TRUE(named(path, ".qel-").empty());
        }
    }
}

// A stop requested halfway through the content abandons the publication:
// the program removes what it staged and nothing is published. A stop
// requested first starts nothing.
TEST_F(Client, StoppingAStreamHalfwayLeavesNothing)
{
    const std::string content = pattern(16 << 20);
    for (bool savegate_call : {false, true}) {
        for (bool before : {false, true}) {
            SCOPED_TRACE(std::to_string(savegate_call) + "/" + std::to_string(before));
            Source source(Source::file, dir / "content", content);
            std::stop_source stop;
            if (before)
                stop.request_stop();
            std::uint64_t furthest = 0;
            const qel::Streaming streaming{[&](std::uint64_t done, std::uint64_t total) {
                                               furthest = done;
                                               if (done >= total / 2)
                                                   stop.request_stop();
                                           },
                                           stop.get_token()};
            const qel::Error error =
                savegate_call
                    ? sg::stage_write(savegate(), "stopped", source.fd, content.size(),
                                      std::nullopt, streaming)
                          .error()
                    : fg::stage_create(foldergate(), "stopped", source.fd, content.size(), streaming)
                          .error();
            EXPECT_EQ(error.kind, qel::Kind::stopped) << why(error);
            EXPECT_FALSE(error.staging);
            EXPECT_LT(furthest, content.size());
            EXPECT_EQ(furthest == 0, before);
            EXPECT_TRUE(named(path, ".qel-").empty());
            EXPECT_FALSE(support::exists(at("stopped")));
            unlink((dir / "content").c_str());
        }
    }
}

// read_to reports each piece written and stops when asked.
TEST_F(Client, ReadToReportsProgressAndStops)
{
    const std::string content = pattern(8 << 20);
    ASSERT_TRUE(support::write_file(at("big"), content));
    const std::string sink = dir / "sink";
    int fd = open(sink.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<std::uint64_t> seen;
    const auto streamed = fg::read_to(foldergate(), "big", fd,
                                      {[&](std::uint64_t done, std::uint64_t total) {
                                           EXPECT_EQ(total, 0u);
                                           seen.push_back(done);
                                       },
                                       {}});
    close(fd);
    ASSERT_TRUE(streamed) << why(streamed.error());
    EXPECT_TRUE(support::read_file(sink) == content);
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), content.size());

    std::stop_source stop;
    fd = open((sink + "2").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const auto stopped = fg::read_to(foldergate(), "big", fd,
                                     {[&](std::uint64_t, std::uint64_t) { stop.request_stop(); },
                                      stop.get_token()});
    close(fd);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, qel::Kind::stopped) << why(stopped.error());
}

// ---- event loops ----

bool readable_now(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// Steps a task from a loop that polls only its descriptor, as a GSource
// would; returns the number of steps.
template <class T>
int run_loop(qel::Task<T> &task, const std::function<void(int)> &each = {})
{
    const int fd = task.fd();
    int steps = 0;
    while (!task.step()) {
        steps++;
        EXPECT_EQ(task.fd(), fd) << "the descriptor to poll changed";
        if (each)
            each(steps);
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 30000), 1) << "a task that is not done woke nothing";
    }
    EXPECT_EQ(task.fd(), fd) << "a done task's descriptor changed";
    EXPECT_TRUE(readable_now(fd)) << "a done task's descriptor is not readable";
    return steps;
}

// A loop that only polls the task's descriptor saves a delivery from a
// file without its digest (the content a piece per step, its digest after
// it), commits it, lists and reads
// it back, and gets the time-out of a program that hangs and the stop
// it asks for: every call's result as the blocking call gives it.
TEST_F(Client, TasksRunFromALoopThatOnlyPolls)
{
    const std::string content = pattern(12 << 20);
    Source source(Source::file, dir / "content", content);
    auto write = sg::stepped::stage_write(savegate(), "saved", source.fd, content.size());
    const int steps = run_loop(write);
    EXPECT_GT(steps, 12) << "the content was not sent in pieces";
    auto pending = write.result();
    ASSERT_TRUE(pending) << why(pending.error());
    auto commit = sg::stepped::commit(*pending);
    run_loop(commit);
    const auto committed = commit.result();
    ASSERT_TRUE(committed) << why(committed.error());
    EXPECT_FALSE(commit.result()) << "a result is taken once";
    EXPECT_TRUE(support::read_file(at("saved")) == content);

    auto read = fg::stepped::read(foldergate(), "saved");
    run_loop(read);
    const auto file = read.result();
    ASSERT_TRUE(file) << why(file.error());
    EXPECT_EQ(file->revision, qel::digest_of(content));

    qel::Options hanging = probe({"h", "p"});
    hanging.timeout = 300ms;
    auto check = fg::stepped::check({folder, {}, hanging});
    run_loop(check);
    const auto timed = check.result();
    ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error().kind, qel::Kind::timed_out) << why(timed.error());

    std::stop_source stop;
    auto create = fg::stepped::stage_create(foldergate(), "stopped", source.fd, content.size(),
                                            {{}, stop.get_token()});
    run_loop(create, [&](int step) {
        if (step == 3)
            stop.request_stop();
    });
    const auto stopped = create.result();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, qel::Kind::stopped) << why(stopped.error());
    EXPECT_FALSE(support::exists(at("stopped")));
    EXPECT_TRUE(named(path, ".qel-").empty());
}

// Waits as a host that follows the documentation waits: the descriptor is
// readable as soon as the task exists; then the host polls it without a
// time-out and steps whenever it is readable, and it stays readable once
// the call is done. The runs' time-outs are an hour, so a task that only a
// timer would wake shows as this test's own time-out.
template <class T>
qel::Result<T> as_a_host(qel::Task<T> task)
{
    const int fd = task.fd();
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(readable_now(fd)) << "a new task's descriptor is not readable";
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        if (task.step())
            break;
        EXPECT_EQ(task.fd(), fd) << "the descriptor to poll changed";
    }
    EXPECT_EQ(task.fd(), fd) << "a done task's descriptor changed";
    EXPECT_TRUE(readable_now(fd)) << "a done task's descriptor is not readable";
    auto result = task.result();
    EXPECT_TRUE(readable_now(fd)) << "a done task's descriptor is not readable after its result";
    return result;
}

std::string failed(const qel::Result<void> &result) { return result ? "" : why(result.error()); }

template <class T>
std::string failed(const qel::Result<T> &result)
{
    return result ? "" : why(result.error());
}

// Every stepped call of both programs, driven only by its descriptor.
TEST_F(Client, TasksAreReadableFromTheirStartUntilStepped)
{
    qel::Options o = options();
    o.timeout = 1h;
    o.grace = 1h;
    const fg::Gate fgate{folder, {}, o};
    const sg::Gate sgate{folder, o};
    const std::string content = pattern(3 << 20);
    ASSERT_TRUE(support::write_file(at("f"), "old"));
    Source source(Source::file, dir / "content", content);
    const std::string sink_path = dir / "sink";
    const int sink = open(sink_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(sink, 0);
    // A staged publication, decided by a stepped commit or abandon.
    const auto decide_fg = [](qel::Result<fg::Pending> staged, bool commit) {
        if (!staged)
            return why(staged.error());
        return failed(as_a_host(commit ? fg::stepped::commit(*staged)
                                       : fg::stepped::abandon(*staged)));
    };
    sg::Receipt receipt;
    qel::Staging staging;
    const auto decide_sg = [&](qel::Result<sg::Pending> staged, bool commit) {
        if (!staged)
            return why(staged.error());
        receipt = staged->receipt();
        staging = staged->staging();
        return failed(as_a_host(commit ? sg::stepped::commit(*staged)
                                       : sg::stepped::abandon(*staged)));
    };
    const std::size_t size = content.size();
    const struct {
        std::string call;
        std::function<std::string()> run;
    } rows[] = {
        {"foldergate check", [&] { return failed(as_a_host(fg::stepped::check(fgate))); }},
        {"foldergate list", [&] { return failed(as_a_host(fg::stepped::list(fgate, "", 0, 10))); }},
        {"foldergate read", [&] { return failed(as_a_host(fg::stepped::read(fgate, "f"))); }},
        {"foldergate read_to",
         [&] { return failed(as_a_host(fg::stepped::read_to(fgate, "f", sink))); }},
        {"foldergate stage_create, commit",
         [&] { return decide_fg(as_a_host(fg::stepped::stage_create(fgate, "c", "new")), true); }},
        {"foldergate stage_edit, commit",
         [&] {
             return decide_fg(as_a_host(fg::stepped::stage_edit(fgate, "f", "edited",
                                                                 qel::digest_of("old"))),
                              true);
         }},
        {"foldergate stage_replace, abandon",
         [&] { return decide_fg(as_a_host(fg::stepped::stage_replace(fgate, "f", "r")), false); }},
        {"foldergate stage_create from a descriptor, abandon",
         [&] {
             return decide_fg(as_a_host(fg::stepped::stage_create(fgate, "s", source.fd, size)),
                              false);
         }},
        {"foldergate stage_edit from a descriptor, abandon",
         [&] {
             return decide_fg(as_a_host(fg::stepped::stage_edit(fgate, "f", source.fd, size,
                                                                 qel::digest_of("edited"))),
                              false);
         }},
        {"foldergate stage_replace from a descriptor, commit",
         [&] {
             return decide_fg(as_a_host(fg::stepped::stage_replace(fgate, "f", source.fd, size)),
                              true);
         }},
        {"foldergate sweep", [&] { return failed(as_a_host(fg::stepped::sweep(fgate, ""))); }},
        {"savegate check", [&] { return failed(as_a_host(sg::stepped::check(sgate))); }},
        {"savegate stage_write, commit",
         [&] { return decide_sg(as_a_host(sg::stepped::stage_write(sgate, "w", "new")), true); }},
        {"savegate verify", [&] { return failed(as_a_host(sg::stepped::verify(sgate, receipt))); }},
        {"savegate stage_write from a descriptor, its digest after it, abandon",
         [&] {
             return decide_sg(as_a_host(sg::stepped::stage_write(sgate, "d", source.fd, size)),
                              false);
         }},
        {"savegate cleanup", [&] { return failed(as_a_host(sg::stepped::cleanup(sgate, staging))); }},
        {"savegate stage_write from a descriptor with a digest given, commit",
         [&] {
             return decide_sg(as_a_host(sg::stepped::stage_write(sgate, "g", source.fd, size,
                                                                  qel::digest_of(content))),
                              true);
         }},
        {"savegate sweep", [&] { return failed(as_a_host(sg::stepped::sweep(sgate))); }},
        {"a call refused before anything starts",
         [&] {
             fg::Pending decided;
             const auto refused = as_a_host(fg::stepped::commit(decided));
             return !refused && refused.error().kind == qel::Kind::invalid_argument
                        ? ""
                        : "the commit of nothing was not refused";
         }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.call);
        EXPECT_EQ(row.run(), "");
    }
    close(sink);
    EXPECT_EQ(support::read_file(at("c")), "new");
    EXPECT_TRUE(support::read_file(at("f")) == content);
    EXPECT_EQ(support::read_file(sink_path), "old");
    EXPECT_EQ(support::read_file(at("w")), "new");
    EXPECT_TRUE(support::read_file(at("g")) == content);
    EXPECT_FALSE(support::exists(at("s")));
    EXPECT_FALSE(support::exists(at("d")));
    EXPECT_TRUE(named(path, ".qel-").empty());

    // A done task's descriptor outlives what its result handed on.
    auto staged = fg::stepped::stage_create(fgate, "kept", "k");
    while (!staged.step()) {
        pollfd p{staged.fd(), POLLIN, 0};
        poll(&p, 1, -1);
    }
    {
        auto pending = staged.result();
        ASSERT_TRUE(pending) << why(pending.error());
        EXPECT_TRUE(fg::abandon(*pending));
    }
    EXPECT_TRUE(readable_now(staged.fd()));
}

// A task dropped before it is done abandons its publication.
TEST_F(Client, DroppedTaskAbandonsItsPublication)
{
    const std::string content = pattern(8 << 20);
    Source source(Source::file, dir / "content", content);
    const auto before = open_descriptors();
    {
        auto create = fg::stepped::stage_create(foldergate(), "dropped", source.fd, content.size());
        for (int i = 0; i < 4; i++)
            create.step();
    }
    {
        auto write = sg::stepped::stage_write(savegate(), "dropped", source.fd, content.size());
        for (int i = 0; i < 12; i++)
            write.step();
    }
    settle(before);
    EXPECT_FALSE(support::exists(at("dropped")));
    EXPECT_TRUE(named(path, ".qel-").empty());
}

// ---- the library's own edges ----

// Each program runs in a session of its own, so in a process group of its
// own: a terminal's Ctrl-C or hangup meant for the host does not reach it.
TEST_F(Client, ProgramsRunInTheirOwnProcessGroup)
{
    auto pending = fg::stage_create(foldergate(), "grouped", "g");
    ASSERT_TRUE(pending) << why(pending.error());
    const auto pids = children();
    ASSERT_EQ(pids.size(), 1u);
    std::ifstream stat("/proc/" + std::to_string(pids[0]) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string state;
    pid_t parent = 0, group = 0, session = 0;
    fields >> state >> parent >> group >> session;
    EXPECT_EQ(group, pids[0]);
    EXPECT_NE(group, getpgrp());
    EXPECT_EQ(session, pids[0]);
    EXPECT_NE(session, getsid(0));
    EXPECT_TRUE(fg::abandon(*pending));
}

// A program stopped while it waits for the decision is continued with
// SIGTERM, so its handler removes what it staged; abandoning or dropping
// it ends it after the grace, not the time-out.
TEST_F(Client, StoppedPublicationsEndWithinTheGrace)
{
    qel::Options o = options();
    o.timeout = 60s;
    o.grace = 300ms;
    for (bool savegate_call : {false, true}) {
        for (bool drop : {false, true}) {
            SCOPED_TRACE(std::to_string(savegate_call) + "/" + std::to_string(drop));
            std::optional<fg::Pending> fp;
            std::optional<sg::Pending> sp;
            if (savegate_call) {
                auto staged = sg::stage_write({folder, o}, "stopped", "s");
                ASSERT_TRUE(staged) << why(staged.error());
                sp.emplace(std::move(*staged));
            } else {
                auto staged = fg::stage_create({folder, {}, o}, "stopped", "s");
                ASSERT_TRUE(staged) << why(staged.error());
                fp.emplace(std::move(*staged));
            }
            const auto pids = children();
            ASSERT_EQ(pids.size(), 1u);
            ASSERT_EQ(kill(pids[0], SIGSTOP), 0);
            const auto begun = std::chrono::steady_clock::now();
            if (drop) {
                fp.reset();
                sp.reset();
                settle();
            } else {
                const auto done = savegate_call ? sg::abandon(*sp) : fg::abandon(*fp);
                ASSERT_FALSE(done);
                EXPECT_EQ(done.error().kind, qel::Kind::timed_out) << why(done.error());
                EXPECT_EQ(done.error().signal, SIGTERM) << why(done.error());
            }
            EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
            EXPECT_TRUE(named(path, ".qel-").empty());
            EXPECT_FALSE(support::exists(at("stopped")));
        }
    }
}

// The state letter of a process ('T' stopped), 0 once it is gone.
char state_of(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos)
        return 0;
    return line[line.rfind(')') + 2];
}

// Whether the program has its handler for SIGTERM in place (SigCgt).
bool catches_sigterm(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("SigCgt:"))
            return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1) & 1) != 0;
    return false;
}

bool gone_within(pid_t pid, std::chrono::milliseconds bound)
{
    const auto until = std::chrono::steady_clock::now() + bound;
    while (state_of(pid) != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    return state_of(pid) == 0;
}

// Dropping an unfinished Task or a Pending returns at once, even when its
// program ignores the closed input (it is stopped): the program is still
// there right after the drop, and is ended later, by the library's own
// thread, as an abandon ends it; nothing is published or left, and neither
// the host's progress callback nor its stop request is used after the drop.
TEST_F(Client, DroppingNeverWaitsForTheProgram)
{
    qel::Options o = options();
    o.timeout = 1h;
    o.grace = 5s;
    std::atomic<int> reports_after_drop = 0;
    std::atomic<bool> dropped = false;
    std::stop_source stop;
    const qel::Streaming streaming{[&](std::uint64_t, std::uint64_t) {
                                       if (dropped)
                                           reports_after_drop++;
                                   },
                                   stop.get_token()};
    const std::string content = pattern(4 << 20);
    Source source(Source::file, dir / "content", content);
    const auto before = open_descriptors();
    std::optional<qel::Task<fg::Pending>> fg_task;
    std::optional<qel::Task<sg::Pending>> sg_task;
    std::optional<fg::Pending> fg_pending;
    std::optional<sg::Pending> sg_pending;
    const struct {
        std::string held, target;
        std::function<void()> make;
        std::function<void()> drop;
    } rows[] = {
        {"foldergate Task", "fg_task",
         [&] {
             fg_task.emplace(fg::stepped::stage_create({folder, {}, o}, "fg_task", source.fd,
                                                       content.size(), streaming));
         },
         [&] { fg_task.reset(); }},
        {"savegate Task", "sg_task",
         [&] { sg_task.emplace(sg::stepped::stage_write({folder, o}, "sg_task", "bytes")); },
         [&] { sg_task.reset(); }},
        {"foldergate Pending", "fg_pending",
         [&] {
             auto staged = fg::stage_create({folder, {}, o}, "fg_pending", "p");
             ASSERT_TRUE(staged) << why(staged.error());
             fg_pending.emplace(std::move(*staged));
         },
         [&] { fg_pending.reset(); }},
        {"savegate Pending", "sg_pending",
         [&] {
             auto staged = sg::stage_write({folder, o}, "sg_pending", "p");
             ASSERT_TRUE(staged) << why(staged.error());
             sg_pending.emplace(std::move(*staged));
         },
         [&] { sg_pending.reset(); }},
    };
    std::vector<pid_t> stopped;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.held);
        const auto earlier = children();
        row.make();
        const auto now = children();
        ASSERT_EQ(now.size(), earlier.size() + 1);
        const pid_t pid = *std::find_if(now.begin(), now.end(), [&](pid_t p) {
            return std::find(earlier.begin(), earlier.end(), p) == earlier.end();
        });
        // Stopped once its handlers are in place, so that every row is ended
        // the same way, through them: savegate holds a SIGTERM that comes
        // while it makes its staging directory until then, and one before
        // that ends it with nothing made.
        while (!catches_sigterm(pid)) {
            const char state = state_of(pid);
            ASSERT_TRUE(state != 0 && state != 'Z') << "the program ended before its handlers";
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(kill(pid, SIGSTOP), 0);
        while (state_of(pid) != 'T')
            std::this_thread::sleep_for(1ms);
        stopped.push_back(pid);
    }
    for (std::size_t i = 0; i < std::size(rows); i++) {
        SCOPED_TRACE(rows[i].held);
        const auto begun = std::chrono::steady_clock::now();
        rows[i].drop();
        EXPECT_LT(std::chrono::steady_clock::now() - begun, o.grace) << "the drop waited";
        EXPECT_EQ(state_of(stopped[i]), 'T') << "the program did not outlive the drop";
    }
    dropped = true;
    stop.request_stop();
    for (std::size_t i = 0; i < std::size(rows); i++) {
        SCOPED_TRACE(rows[i].held);
        EXPECT_TRUE(gone_within(stopped[i], 4 * o.grace)) << "the dropped program was not ended";
        EXPECT_FALSE(support::exists(at(rows[i].target)));
    }
    settle(before);
    EXPECT_TRUE(named(path, ".qel-").empty());
    EXPECT_EQ(reports_after_drop, 0);
}

// A read_to Task dropped halfway writes nothing more to the host's
// descriptor and reports nothing more, although its program goes on.
TEST_F(Client, DroppedReadLeavesTheHostsDescriptorAlone)
{
    ASSERT_TRUE(support::write_file(at("big"), pattern(8 << 20)));
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    std::atomic<int> reports = 0;
    const auto before = open_descriptors();
    {
        auto read = fg::stepped::read_to(foldergate(), "big", ends[1],
                                         {[&](std::uint64_t, std::uint64_t) { reports++; }, {}});
        std::array<char, 65536> buffer;
        while (reports < 3 && !read.step()) {
            while (::read(ends[0], buffer.data(), buffer.size()) > 0) {
            }
            pollfd p{read.fd(), POLLIN, 0};
            poll(&p, 1, 1000);
        }
        ASSERT_FALSE(read.done());
    }
    const int seen = reports;
    std::array<char, 65536> buffer;
    while (::read(ends[0], buffer.data(), buffer.size()) > 0) {
    }
    settle(before);
    EXPECT_EQ(::read(ends[0], buffer.data(), buffer.size()), -1) << "written after the drop";
    EXPECT_EQ(reports, seen) << "a report after the drop";
    close(ends[0]);
    close(ends[1]);
}

// The first step of a commit, taken while its program (the child started
// since `earlier`) is stopped: the step sends the commit byte and cannot
// be done, since the program cannot exit; the program then goes on.
void first_step_held(const std::vector<pid_t> &earlier, const std::function<bool()> &step)
{
    const auto now = children();
    ASSERT_EQ(now.size(), earlier.size() + 1);
    const pid_t pid = *std::find_if(now.begin(), now.end(), [&](pid_t p) {
        return std::find(earlier.begin(), earlier.end(), p) == earlier.end();
    });
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    while (state_of(pid) != 'T')
        std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(step());
    ASSERT_EQ(kill(pid, SIGCONT), 0);
}

// Once a commit Task's first step has sent the commit byte, dropping it
// leaves the outcome to the run, which ends in the background; the host
// learns it by looking again once that has happened (reading the file, or
// verifying the receipt), as for an unknown outcome. Dropped before that
// step, nothing is published. The program is stopped over that step, so
// that it cannot publish and exit within it and leave nothing to drop.
TEST_F(Client, DroppedCommitIsLearnedByLookingAgain)
{
    qel::Options o = options();
    o.grace = 10s;
    for (bool savegate_call : {false, true}) {
        for (bool byte_sent : {false, true}) {
            SCOPED_TRACE(std::string(savegate_call ? "savegate" : "foldergate") +
                         (byte_sent ? ", after the first step" : ", before any step"));
            const std::string name = std::string(savegate_call ? "s" : "f") +
                                     (byte_sent ? "-sent" : "-unsent");
            std::optional<sg::Receipt> receipt;
            std::chrono::steady_clock::duration took{};
            if (savegate_call) {
                const auto earlier = children();
                auto staged = sg::stage_write({folder, o}, name, "new");
                ASSERT_TRUE(staged) << why(staged.error());
                receipt = staged->receipt();
                auto commit = std::optional(sg::stepped::commit(*staged));
                if (byte_sent) {
                    first_step_held(earlier, [&] { return commit->step(); });
                }
                const auto begun = std::chrono::steady_clock::now();
                commit.reset();
                took = std::chrono::steady_clock::now() - begun;
            } else {
                const auto earlier = children();
                auto staged = fg::stage_create({folder, {}, o}, name, "new");
                ASSERT_TRUE(staged) << why(staged.error());
                auto commit = std::optional(fg::stepped::commit(*staged));
                if (byte_sent) {
                    first_step_held(earlier, [&] { return commit->step(); });
                }
                const auto begun = std::chrono::steady_clock::now();
                commit.reset();
                took = std::chrono::steady_clock::now() - begun;
            }
            EXPECT_LT(took, o.grace) << "the drop waited";
            settle();
            if (byte_sent) {
                EXPECT_EQ(support::read_file(at(name)), "new");
            } else {
                EXPECT_FALSE(support::exists(at(name)));
            }
            if (receipt) {
                const auto verified = sg::verify(savegate(), *receipt);
                EXPECT_EQ(verified.ok(), byte_sent) << (verified ? "" : why(verified.error()));
            }
            EXPECT_TRUE(named(path, ".qel-").empty());
        }
    }
}

// A descriptor that stops taking bytes (a pipe or socket nobody reads)
// holds read_to no longer than the time-out, and its flags stay the
// host's: still blocking.
TEST_F(Client, ReadToAStalledDescriptorEndsWithTheTimeOut)
{
    // 8 MiB is more than the buffer of the pipe or the socket takes, so the transfer must stall
    // partway.
    ASSERT_TRUE(support::write_file(at("big"), pattern(8 << 20)));
    qel::Options o = options();
    o.timeout = 1s;
    o.grace = 500ms;
    for (bool socket_sink : {false, true}) {
        SCOPED_TRACE(socket_sink ? "socket" : "pipe");
        int ends[2];
        if (socket_sink)
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        else
            ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        // The flags belong to the open file, which other holders of the descriptor share. They are
        // compared after the call, so a non-blocking mode set for the transfer and left on would
        // be found.
        const int flags = fcntl(ends[1], F_GETFL);
        const auto begun = std::chrono::steady_clock::now();
        const auto streamed = fg::read_to({folder, {}, o}, "big", ends[1]);
        const auto took = std::chrono::steady_clock::now() - begun;
        EXPECT_EQ(fcntl(ends[1], F_GETFL), flags);
        EXPECT_EQ(flags & O_NONBLOCK, 0);
        // The reading end stays open until here. Closing it earlier would turn the stall into
        // EPIPE, which is a different case.
        close(ends[0]);
        close(ends[1]);
        ASSERT_FALSE(streamed);
        EXPECT_EQ(streamed.error().kind, qel::Kind::system) << why(streamed.error());
        // The program was not at fault, so the kind is system with ETIMEDOUT and not timed_out. A
        // host can tell a stuck receiver from a stuck program by this.
        EXPECT_EQ(streamed.error().system_error, ETIMEDOUT) << why(streamed.error());
        EXPECT_GE(took, 1s);
        EXPECT_LT(took, 10s);
    }
}

// describe says what the program that ran did: savegate removes its
// staging directory on a refusal, foldergate's words carry foldergate's
// meaning, and only a handled signal speaks of a handler.
TEST_F(Client, DescribeSaysWhatEachProgramDid)
{
    // Each row has a phrase that must appear and one that must not. folder_unavailable appears
    // twice because the same word has a different meaning for each program. Status 129 is 128 + 1
    // and 141 is 128 + 13, which are handled signals; 131 is 128 + 3, and no handler may be
    // claimed for it.
    const struct {
        std::vector<std::string_view> steps;
        bool write;
        std::string says;
        std::string never;
    } rows[] = {
        {{"oSTAGING 7 8\n", "efolder_changed\n", "x1"}, true,
         "savegate removed its staging directory", "left for cleanup"},
        {{"oSTAGING 7 8\n", "k9"}, true, "left for cleanup", "removed"},
        {{"efolder_unavailable\n", "x1"}, false, "without following a link", "confinement"},
        {{"efolder_unavailable\n", "x1"}, true, "confinement", "removed"},
        {{"x143"}, false, "status 143): its handler removed what it staged", "left"},
        {{"x129"}, false, "status 129): its handler removed what it staged", "left"},
        {{"x141"}, true, "status 141): its handler removed what it staged", "left"},
        {{"x131"}, true, "status 131)", "handler"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.says);
        std::string script;
        for (std::string_view step : row.steps)
            script += std::string(step) + "\x1f";
        qel::Options o = probe({});
        o.environment = {"QEL_PROBE=" + script};
        // Calls that stage are used for both programs, since only with those can the text say what
        // became of a staging directory. No script reaches READY, so both calls fail and have an
        // error to describe.
        const qel::Error error = row.write ? sg::stage_write({folder, o}, "n", "abc").error()
                                           : fg::stage_create({folder, {}, o}, "n", "abc").error();
        const std::string text = qel::describe(error);
        EXPECT_NE(text.find(row.says), std::string::npos) << text;
        EXPECT_EQ(text.find(row.never), std::string::npos) << text;
    }
}

// The library's own state is not the host's to change.
template <class P>
concept exposes_run = requires(P &p) { p.run; };
template <class T>
concept exposes_job = requires(qel::Task<T> &t) { t.job; };
template <class P>
concept records_editable = requires(P &p) {
    p.receipt() = sg::Receipt{};
} || requires(P &p) { p.staging() = qel::Staging{}; } || requires(P &p) { p.receipt; };
static_assert(!exposes_run<fg::Pending> && !exposes_run<sg::Pending>);
static_assert(!exposes_job<void> && !exposes_job<fg::Pending>);
static_assert(!records_editable<sg::Pending>);
static_assert(std::is_same_v<decltype(qel::Error::token), std::optional<qel::Token>>);

// An error names a token only when the program said one; a success has no
// error to give, and error() says so instead of passing for a program's
// answer; a default-made Task holds no call.
TEST_F(Client, ErrorsNameOnlyWhatHappened)
{
    qel::Options hanging = probe({"h", "p"});
    hanging.timeout = 200ms;
    const qel::Error timed = fg::check({folder, {}, hanging}).error();
    EXPECT_EQ(timed.kind, qel::Kind::timed_out) << why(timed);
    EXPECT_FALSE(timed.token) << why(timed);
    EXPECT_EQ(why(timed).find("token"), std::string::npos) << why(timed);
    const qel::Error refused = fg::read(foldergate(), "/absolute").error();
    EXPECT_EQ(refused.kind, qel::Kind::token) << why(refused);
    EXPECT_EQ(refused.token, qel::Token::invalid_path) << why(refused);
    const qel::Error invalid = fg::check({folder, {"relative"}, options()}).error();
    EXPECT_EQ(invalid.kind, qel::Kind::invalid_argument) << why(invalid);
    EXPECT_FALSE(invalid.token) << why(invalid);

    const auto checked = fg::check(foldergate());
    const auto page = fg::list(foldergate(), "", 0, 1);
    ASSERT_TRUE(checked) << why(checked.error());
    ASSERT_TRUE(page) << why(page.error());
    for (const qel::Error *error : {&checked.error(), &page.error()}) {
        EXPECT_EQ(error->kind, qel::Kind::invalid_argument) << why(*error);
        EXPECT_EQ(error->detail, "error() of a result that holds a value");
        EXPECT_FALSE(error->token);
        EXPECT_TRUE(error->program.empty());
        EXPECT_EQ(error->outcome, qel::Outcome::not_published);
    }

    qel::Task<fg::Page> none;
    EXPECT_TRUE(none.done());
    EXPECT_TRUE(none.step());
    EXPECT_EQ(none.fd(), -1);
    const auto nothing = none.result();
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().kind, qel::Kind::invalid_argument) << why(nothing.error());
}

} // namespace
