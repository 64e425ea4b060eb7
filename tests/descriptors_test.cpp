// Both programs started with one of the standard descriptors closed, as a
// careless host might start them. Whatever the program opens first must not
// take that number: no line, listing, file byte or token may land in a file
// of the folder, and the run ends as it would with /dev/null in its place.
#include "operations.h"
#include "run.h"
#include "support/fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace fg = driver::foldergate;
namespace sg = driver::savegate;
using Files = std::map<std::string, std::string>;

struct Fixture {
    support::TempDir dir;
    std::string folder;
    Fixture() : folder(dir / "granted")
    {
        EXPECT_TRUE(support::make_dir(folder, 0700));
        EXPECT_TRUE(support::write_file(folder + "/file.txt", "old"));
    }
};

// Every entry of the folder with its content; directories as "<dir>".
Files contents(const std::string &folder)
{
    Files files;
    for (const std::string &name : support::entries(folder))
        files[name] = support::read_file(folder + "/" + name).value_or("<dir>");
    return files;
}

struct Case {
    const char *what;
    // Builds the argument vector and the input for the fixture's folder.
    std::function<driver::Result(const Fixture &, const driver::Options &)> run;
    int status;
    const char *token; // on standard error; lost when 2 is closed
    const char *last;  // the last line on standard output; lost when 1 is closed
    Files after;       // the folder afterwards
};

driver::Result foldergate(const Fixture &f, const driver::Options &options, const fg::Fields &fields,
                          const std::string &input = {})
{
    fg::Invocation gate{support::foldergate(), support::folder(f.folder), {}, options};
    return driver::run(gate.program, fg::arguments(gate, fields), input, options);
}

driver::Result savegate(const Fixture &f, const driver::Options &options, const std::string &word,
                        const std::vector<std::string> &rest, const std::string &input = {})
{
    sg::Invocation gate{support::savegate(), support::folder(f.folder), options};
    return driver::run(gate.program, sg::arguments(gate, word, rest), input, options);
}

const std::string old_revision = driver::sha256_hex("old");
const std::string hello_digest = driver::sha256_hex("hello");

const std::vector<Case> cases = {
    {"foldergate check",
     [](const Fixture &f, const driver::Options &o) { return foldergate(f, o, {.word = "check"}); }, 0, "",
     "OK", {{"file.txt", "old"}}},
    {"foldergate list",
     [](const Fixture &f, const driver::Options &o) {
         return foldergate(f, o, {.word = "list", .offset = "0", .page_size = "10"});
     },
     0, "", "PAGE 1 0", {{"file.txt", "old"}}},
    {"foldergate read",
     [](const Fixture &f, const driver::Options &o) {
         return foldergate(f, o, {.word = "read", .path = "file.txt"});
     },
     0, "", "old", {{"file.txt", "old"}}},
    {"foldergate create",
     [](const Fixture &f, const driver::Options &o) {
         return foldergate(f, o, {.word = "create", .path = "new.txt", .length = "3"}, "newC");
     },
     0, "", "OK", {{"file.txt", "old"}, {"new.txt", "new"}}},
    {"foldergate edit",
     [](const Fixture &f, const driver::Options &o) {
         return foldergate(f, o, {.word = "edit", .path = "file.txt", .length = "3", .revision = old_revision},
                           "newC");
     },
     0, "", "OK", {{"file.txt", "new"}}},
    {"foldergate create over an existing name",
     [](const Fixture &f, const driver::Options &o) {
         return foldergate(f, o, {.word = "create", .path = "file.txt", .length = "3"}, "newC");
     },
     1, "filename_exists", "", {{"file.txt", "old"}}},
    {"savegate write",
     [](const Fixture &f, const driver::Options &o) {
         return savegate(f, o, "write", {"saved", ".qel-delivery-d", hello_digest, "5"}, "helloC");
     },
     0, "", "SAVED", {{"file.txt", "old"}, {"saved", "hello"}}},
    {"savegate write of a name that exists",
     [](const Fixture &f, const driver::Options &o) {
         return savegate(f, o, "write", {"file.txt", ".qel-delivery-d", hello_digest, "5"}, "helloC");
     },
     1, "filename_exists", "READY", {{"file.txt", "old"}}},
    {"savegate check",
     [](const Fixture &f, const driver::Options &o) { return savegate(f, o, "check", {}); }, 0, "", "SAVED",
     {{"file.txt", "old"}}},
};

std::string last_line(const std::string &out)
{
    std::string text = out;
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    std::size_t newline = text.rfind('\n');
    return newline == std::string::npos ? text : text.substr(newline + 1);
}

// A run whose standard input is closed reads /dev/null: the content is
// missing, so no publication goes ahead.
const std::map<std::string, std::string> without_input = {
    {"foldergate create", "invalid_content"},
    {"foldergate edit", "invalid_content"},
    {"savegate write", "size_mismatch"},
    {"savegate write of a name that exists", "size_mismatch"},
};

TEST(ClosedDescriptors, NothingLandsInTheFolder)
{
    for (const Case &c : cases) {
        for (int closed = 0; closed <= 2; closed++) {
            const std::string what = std::string(c.what) + ", descriptor " + std::to_string(closed) + " closed";
            Fixture f;
            driver::Options options;
            options.closed_descriptor = closed;
            driver::Result r = c.run(f, options);
            int status = c.status;
            std::string token = c.token;
            std::string last = c.last;
            Files after = c.after;
            if (closed == 0 && without_input.count(c.what) != 0) {
                status = 1;
                token = without_input.at(c.what);
                last = std::string(c.what).starts_with("savegate") ? "STAGING" : "";
                after = {{"file.txt", "old"}};
            }
            EXPECT_TRUE(r.exited) << what << ": " << driver::describe(r);
            EXPECT_EQ(r.status, status) << what;
            EXPECT_EQ(r.err, closed == 2 || token.empty() ? "" : token + "\n") << what;
            if (closed == 1)
                EXPECT_EQ(r.out, "") << what;
            else
                EXPECT_TRUE(last_line(r.out).starts_with(last)) << what << ": " << r.out;
            EXPECT_EQ(contents(f.folder), after) << what;
        }
    }
}

// ---- a run waiting for its commit byte, seen from outside ----

// A publication of either program, left waiting at its READY line.
driver::Session waiting(const Fixture &f, bool savegate, const driver::Options &options)
{
    if (savegate) {
        sg::Invocation gate{support::savegate(), support::folder(f.folder), options};
        driver::Session session = sg::start_write(gate, sg::delivery("saved", ".qel-delivery-w", "hello"));
        EXPECT_TRUE(driver::wait_prefix(session, "READY ").found) << driver::describe(session.result);
        return session;
    }
    fg::Invocation gate{support::foldergate(), support::folder(f.folder), {}, options};
    driver::Session session = fg::start_create(gate, "new.txt", "new");
    EXPECT_TRUE(driver::wait_line(session, "READY").found) << driver::describe(session.result);
    return session;
}

// The host's decision not to publish; both programs then remove what they
// staged.
void abandon(driver::Session &session, const Fixture &f)
{
    driver::close_stdin(session);
    const driver::Result r = driver::finish(session);
    EXPECT_EQ(r.status, 1) << driver::describe(r);
    EXPECT_EQ(contents(f.folder), (Files{{"file.txt", "old"}}));
}

// What `body` gives, run as the user the programs run as. As root it runs
// in a child that becomes that user first, so that everything it makes
// (the program's pipes above all) is that user's; empty when the child
// could not report.
std::vector<int> as_runner(const std::function<std::vector<int>()> &body)
{
    if (!driver::drops_privileges())
        return body();
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(driver::test_gid, driver::test_gid, driver::test_gid) != 0 ||
            setresuid(driver::test_uid, driver::test_uid, driver::test_uid) != 0)
            _exit(2);
        const std::vector<int> values = body();
        const std::size_t size = values.size() * sizeof(int);
        _exit(write(ends[1], values.data(), size) == static_cast<ssize_t>(size) ? 0 : 3);
    }
    close(ends[1]);
    std::vector<int> values(16);
    const ssize_t got = read(ends[0], values.data(), values.size() * sizeof(int));
    close(ends[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (got < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    values.resize(static_cast<std::size_t>(got) / sizeof(int));
    return values;
}

int open_errno(const std::string &path, int flags)
{
    const int fd = open(path.c_str(), flags | O_CLOEXEC);
    const int error = fd < 0 ? errno : 0;
    if (fd >= 0)
        close(fd);
    return error;
}

// Another process of the same user can neither open the run's descriptors
// through /proc (and add bytes to what the host takes as the content) nor
// its memory: both programs are undumpable before they read anything. The
// host and the prying process are the same user here, since root could
// open both anyway.
TEST(Undumpable, SameUserCannotReachTheRun)
{
    // Whatever the runs need is installed while still privileged: the
    // programs, and what the test driver preloads into them.
    for (const std::string &program : {support::foldergate(), support::savegate()})
        EXPECT_EQ(driver::run(program, {"program"}).status, 1);
    for (bool savegate : {false, true}) {
        SCOPED_TRACE(savegate ? "savegate write" : "foldergate create");
        Fixture f;
        const std::vector<int> errors = as_runner([&]() -> std::vector<int> {
            driver::Session session = waiting(f, savegate, {});
            const std::string proc = "/proc/" + std::to_string(session.child.pid);
            std::vector<int> found = {open_errno(proc + "/fd/1", O_WRONLY),
                                      open_errno(proc + "/mem", O_RDONLY)};
            driver::close_stdin(session);
            found.push_back(driver::finish(session).status);
            return found;
        });
        EXPECT_EQ(errors, (std::vector<int>{EACCES, EACCES, 1}));
        EXPECT_EQ(contents(f.folder), (Files{{"file.txt", "old"}}));
    }
}

// The run stopped at the end of its execve, before the dynamic loader and
// the program's own first call (this test traces its own child): what a
// process of the run's user then gets opening the run's input for writing
// and sending the commit byte there, 0 or the errno, and what the run's
// input then holds; nothing where ptrace is refused here. The input is a
// pipe the run's user made, as a host's would be.
std::optional<int> input_at_execve(const std::string &program, std::string &received)
{
    const pid_t pid = fork();
    if (pid == 0) {
        int input[2];
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || setgroups(0, nullptr) != 0 ||
            setresgid(driver::test_gid, driver::test_gid, driver::test_gid) != 0 ||
            setresuid(driver::test_uid, driver::test_uid, driver::test_uid) != 0 || pipe(input) != 0 ||
            dup2(input[0], STDIN_FILENO) != STDIN_FILENO)
            _exit(2);
        close(input[0]);
        close(input[1]);
        raise(SIGSTOP);
        char *const argv[] = {const_cast<char *>(program.c_str()), nullptr};
        char *const environment[] = {nullptr};
        execve(program.c_str(), argv, environment);
        _exit(3);
    }
    int status = 0;
    std::optional<int> result;
    const std::string fd0 = "/proc/" + std::to_string(pid) + "/fd/0";
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFSTOPPED(status) &&
        ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL) == 0 &&
        ptrace(PTRACE_CONT, pid, nullptr, nullptr) == 0 && waitpid(pid, &status, 0) == pid &&
        WIFSTOPPED(status) && status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXEC << 8))) {
        const std::vector<int> found = as_runner([&]() -> std::vector<int> {
            const int fd = open(fd0.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0)
                return {errno};
            const int sent = write(fd, "C", 1) == 1 ? 0 : errno;
            close(fd);
            return {sent};
        });
        if (found.size() == 1)
            result = found[0];
        // Root reads what the run would have read first.
        const int input = open(fd0.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        std::array<char, 16> bytes{};
        const ssize_t n = input < 0 ? -1 : read(input, bytes.data(), bytes.size());
        received.assign(bytes.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
        if (input >= 0)
            close(input);
    }
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return result;
}

// Between execve and the program's own PR_SET_DUMPABLE the dynamic loader
// runs, and a process of the run's user that stops the run there could
// open its input through /proc and send the commit byte itself. A program
// that user cannot read is undumpable from execve on: so the programs are
// installed root-owned, mode 0711, as the suites' copies are. A readable
// copy shows why.
TEST(Undumpable, FromExecveWhenTheRunsUserCannotReadTheProgram)
{
    if (!driver::drops_privileges())
        GTEST_SKIP() << "needs root: only a program of another user can be unreadable to its runner";
    for (const char *built : {QEL_FOLDERGATE, QEL_SAVEGATE}) {
        // A sanitizer build's copies stay readable (support::program_mode);
        // the run never gets past its execve here, so one of mode 0711 made
        // like them shows the rule as well.
        const std::string installed = support::program(built, 0711);
        support::TempDir dir;
        const std::string readable = dir / "readable";
        const std::optional<std::string> bytes = support::read_file(installed);
        ASSERT_TRUE(bytes && support::write_file(readable, *bytes, 0755));
        if (support::program_mode == 0711) {
            EXPECT_EQ(installed, support::program(built)) << "the suites' own copy";
        }
        struct stat st {};
        ASSERT_EQ(stat(installed.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0711u);
        EXPECT_EQ(st.st_uid, 0u);
        for (const auto &[program, error, sent] : {std::tuple{installed, EACCES, ""},
                                                   std::tuple{readable, 0, "C"}}) {
            SCOPED_TRACE(program);
            std::string received;
            const std::optional<int> opened = input_at_execve(program, received);
            if (!opened)
                GTEST_SKIP() << "ptrace is refused here: the run cannot be stopped at its execve";
            EXPECT_EQ(*opened, error) << std::strerror(*opened);
            EXPECT_EQ(received, sent);
        }
    }
}

// A descriptor a host leaves open across exec is closed before the run
// does anything: none of the program's descriptors is that file.
TEST(InheritedDescriptors, AreClosedAtStart)
{
    if (!driver::drops_privileges())
        GTEST_SKIP() << "needs root to read the descriptors of an undumpable program";
    for (bool savegate : {false, true}) {
        SCOPED_TRACE(savegate ? "savegate write" : "foldergate create");
        Fixture f;
        const std::string leaked = f.dir / "leaked";
        ASSERT_TRUE(support::write_file(leaked, "the host's own file"));
        driver::Fd fd(open(leaked.c_str(), O_RDONLY));
        ASSERT_GE(fd.fd, 3);
        driver::Options options;
        options.leaked_descriptor = fd.fd;
        driver::Session session = waiting(f, savegate, options);
        const std::string dir = "/proc/" + std::to_string(session.child.pid) + "/fd";
        const std::vector<std::string> open_now = support::entries(dir);
        EXPECT_GE(open_now.size(), 3u);
        for (const std::string &name : open_now) {
            std::array<char, 4096> target{};
            const ssize_t n = readlink((dir + "/" + name).c_str(), target.data(), target.size() - 1);
            EXPECT_NE(std::string(target.data(), n > 0 ? static_cast<std::size_t>(n) : 0), leaked)
                << "descriptor " << name;
        }
        abandon(session, f);
    }
}

} // namespace
