// The client library against file systems that stop answering, on a FUSE
// file system whose server is this test's own (on /dev/fuse):
//   - foldergate lists a directory whose server answers nothing but its
//     start, so the program sleeps in the kernel where not even SIGKILL
//     reaches it. The call must still come back, and the child must be
//     reaped once the connection is aborted, by the library's detached
//     reaper.
//   - A host streams content from, or a read into, a file whose server
//     answers lookups and opens but never a read or a write: the call
//     must end with its time-out, each step short, no child left, and
//     nothing left once the connection is aborted.
#include <qel/client.h>

#include "support/fixture.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t root_node = 1;
constexpr std::uint64_t file_node = 2;
constexpr std::uint64_t file_size = 1 << 20;

template <class Body>
bool reply(int fuse, const fuse_in_header &in, const Body &body)
{
    struct {
        fuse_out_header header;
        Body body;
    } out{};
    out.header.len = sizeof out;
    out.header.unique = in.unique;
    out.body = body;
    return write(fuse, &out, sizeof out) == static_cast<ssize_t>(sizeof out);
}

bool reply_error(int fuse, const fuse_in_header &in, int error)
{
    fuse_out_header out{};
    out.len = sizeof out;
    out.error = -error;
    out.unique = in.unique;
    return write(fuse, &out, sizeof out) == static_cast<ssize_t>(sizeof out);
}

// The root directory and one file of 1 MiB under any name, both the test
// user's, their names and attributes valid for an hour.
fuse_attr attributes(std::uint64_t node)
{
    fuse_attr attr{};
    attr.ino = node;
    attr.mode = node == root_node ? S_IFDIR | 0755 : S_IFREG | 0644;
    attr.nlink = node == root_node ? 2 : 1;
    attr.size = node == root_node ? 0 : file_size;
    attr.blocks = attr.size / 512;
    attr.uid = driver::test_uid;
    attr.gid = driver::test_gid;
    attr.blksize = 4096;
    return attr;
}

bool answer(int fuse, const fuse_in_header &in)
{
    switch (in.opcode) {
    case FUSE_INIT: {
        fuse_init_out init{};
        init.major = FUSE_KERNEL_VERSION;
        init.minor = FUSE_KERNEL_MINOR_VERSION;
        init.max_write = 4096;
        init.max_readahead = 4096;
        return reply(fuse, in, init);
    }
    case FUSE_LOOKUP: {
        fuse_entry_out entry{};
        entry.nodeid = file_node;
        entry.generation = 1;
        entry.entry_valid = entry.attr_valid = 3600;
        entry.attr = attributes(file_node);
        return reply(fuse, in, entry);
    }
    case FUSE_GETATTR: {
        fuse_attr_out attr{};
        attr.attr_valid = 3600;
        attr.attr = attributes(in.nodeid);
        return reply(fuse, in, attr);
    }
    case FUSE_OPEN: {
        fuse_open_out open{};
        open.fh = 1;
        return reply(fuse, in, open);
    }
    case FUSE_FLUSH:
    case FUSE_RELEASE:
        return reply_error(fuse, in, 0);
    case FUSE_READ:
    case FUSE_WRITE:
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET:
    case FUSE_INTERRUPT:
        return true; // reads and writes are never answered; the rest want no answer
    default:
        return reply_error(fuse, in, ENOSYS);
    }
}

// Takes requests off the connection until `stop` is signalled. It answers
// FUSE_INIT, so that requests reach it at all; unless `answering`, nothing
// else, and the caller sleeps until the abort; if `answering`, everything
// but reads and writes.
void serve(int fuse, int stop, bool answering)
{
    std::vector<char> buffer(FUSE_MIN_READ_BUFFER + (1 << 20));
    for (;;) {
        pollfd fds[2] = {{fuse, POLLIN, 0}, {stop, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents)
            return;
        const ssize_t n = read(fuse, buffer.data(), buffer.size());
        if (n < 0 && (errno == EAGAIN || errno == EINTR || errno == ENOENT))
            continue;
        if (n < static_cast<ssize_t>(sizeof(fuse_in_header)))
            return;
        fuse_in_header in;
        std::memcpy(&in, buffer.data(), sizeof in);
        if (in.opcode != FUSE_INIT && !answering)
            continue;
        if (!answer(fuse, in))
            return;
    }
}

// A FUSE file system at `point`, served through `fuse`, that the test user
// may use; the error of mount(2), or 0.
int mount_fuse(const std::string &point, int fuse)
{
    const std::string options = "fd=" + std::to_string(fuse) + ",rootmode=40000,user_id=" +
                                std::to_string(driver::test_uid) +
                                ",group_id=" + std::to_string(driver::test_gid);
    if (mount("qel-unanswered", point.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        return errno;
    return 0;
}

bool become_test_user()
{
    return setgroups(0, nullptr) == 0 &&
           setresgid(driver::test_gid, driver::test_gid, driver::test_gid) == 0 &&
           setresuid(driver::test_uid, driver::test_uid, driver::test_uid) == 0;
}

// Once the connection is aborted, whatever the library left (a reaper, a
// thread stuck in the file system) ends: no child, no descriptor more
// than `descriptors`.
bool nothing_left(std::size_t descriptors)
{
    for (int i = 0; i < 200; i++) {
        siginfo_t info{};
        const bool child_left = waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
        if (!child_left && support::entries("/proc/self/fd").size() == descriptors)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// What the host, in a child process of its own under the test user, saw.
struct Seen {
    int kind = -1;
    int signal = 0;
    bool detail_says_so = false;
    long long took_ms = 0;
};

[[noreturn]] void host(const std::string &granted, const std::string &program, int fuse,
                       int report, int aborted)
{
    // The connection must end when the server lets go of it.
    close(fuse);
    if (!become_test_user())
        _exit(3);
    const std::size_t descriptors = support::entries("/proc/self/fd").size();
    auto folder = qel::grant_folder(granted);
    if (!folder)
        _exit(4);
    qel::foldergate::Gate gate{*folder, {}, {}};
    gate.options.foldergate = program;
    gate.options.timeout = 500ms;
    gate.options.grace = 300ms;
    const auto begun = std::chrono::steady_clock::now();
    const auto page = qel::foldergate::list(gate, "stuck", 0, 10);
    Seen seen;
    seen.took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - begun)
                       .count();
    if (!page) {
        seen.kind = static_cast<int>(page.error().kind);
        seen.signal = page.error().signal;
        seen.detail_says_so = page.error().detail == "the program could not be ended";
    }
    if (write(report, &seen, sizeof seen) != sizeof seen)
        _exit(5);
    char byte;
    if (read(aborted, &byte, 1) != 1)
        _exit(6);
    // The reaper collects the program once it can end, and closes its
    // process descriptor: no child, no descriptor left.
    _exit(nothing_left(descriptors) ? 0 : 7);
}

TEST(Unendable, ProgramThatOutlivesSigkillIsLeftToAReaper)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a FUSE file system";
    const int fuse = open("/dev/fuse", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fuse < 0)
        GTEST_SKIP() << "no /dev/fuse: " << std::strerror(errno);
    support::TempDir base;
    ASSERT_EQ(chmod(base.path.c_str(), 0755), 0);
    const std::string granted = base / "granted";
    const std::string point = granted + "/stuck";
    ASSERT_TRUE(support::make_dir(granted, 0700));
    ASSERT_TRUE(support::make_dir(point, 0700));
    const std::string program = base / "foldergate";
    std::filesystem::copy_file(QEL_FOLDERGATE, program);
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    if (const int error = mount_fuse(point, fuse)) {
        close(fuse);
        GTEST_SKIP() << "cannot mount a FUSE file system here: " << std::strerror(error);
    }
    int report[2], aborted[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(aborted, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        host(granted, program, fuse, report[1], aborted[0]);
    close(report[1]);
    close(aborted[0]);
    const int stop = eventfd(0, EFD_CLOEXEC);
    std::thread server(serve, fuse, stop, false);

    Seen seen;
    pollfd wait{report[0], POLLIN, 0};
    const bool reported = poll(&wait, 1, 30000) == 1 && read(report[0], &seen, sizeof seen) == sizeof seen;

    // Aborting the connection (its last descriptor closed) fails the
    // request the program sleeps in, and SIGKILL ends it at last.
    const std::uint64_t one = 1;
    EXPECT_EQ(write(stop, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    server.join();
    close(fuse);
    close(stop);
    EXPECT_EQ(write(aborted[1], "a", 1), 1);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    umount2(point.c_str(), MNT_DETACH);
    close(report[0]);
    close(aborted[1]);

    ASSERT_TRUE(reported) << "the call never came back";
    EXPECT_EQ(seen.kind, static_cast<int>(qel::Kind::timed_out));
    EXPECT_EQ(seen.signal, SIGKILL);
    EXPECT_TRUE(seen.detail_says_so);
    EXPECT_LT(seen.took_ms, 10000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the host's child was not reaped or its descriptor not closed: status " << status;
}

// What one call saw in the host's child, stepped from a loop that polls
// only its descriptor.
struct Timed {
    int kind = -1; // -1: it succeeded
    int signal = 0;
    int system_error = 0;
    long long took_ms = 0;
    long long longest_step_ms = 0;
    int steps = 0;
};

long long milliseconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

template <class T>
Timed stepped_to_end(qel::Task<T> task)
{
    using Clock = std::chrono::steady_clock;
    Timed timed;
    const auto begun = Clock::now();
    Clock::duration longest{};
    for (;;) {
        const auto before = Clock::now();
        const bool done = task.step();
        longest = std::max(longest, Clock::now() - before);
        timed.steps++;
        if (done)
            break;
        pollfd p{task.fd(), POLLIN, 0};
        while (poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
    }
    timed.took_ms = milliseconds(Clock::now() - begun);
    timed.longest_step_ms = milliseconds(longest);
    const auto result = task.result();
    if (!result) {
        timed.kind = static_cast<int>(result.error().kind);
        timed.signal = result.error().signal;
        timed.system_error = result.error().system_error;
    }
    return timed;
}

constexpr const char *stalled_calls[] = {
    "foldergate create from the file",
    "savegate write from the file, digest given",
    "savegate write from the file, its digest after it",
    "foldergate read_to the file",
};
constexpr std::size_t stalled_count = std::size(stalled_calls);

struct StalledSeen {
    std::array<Timed, stalled_count> calls;
    bool child_left = true;
};

[[noreturn]] void stalled_host(const std::string &granted, const std::string &file,
                               const std::string &foldergate, const std::string &savegate,
                               int fuse, int report, int aborted)
{
    close(fuse);
    if (!become_test_user())
        _exit(3);
    const std::size_t descriptors = support::entries("/proc/self/fd").size();
    auto folder = qel::grant_folder(granted);
    if (!folder)
        _exit(4);
    qel::Options options;
    options.foldergate = foldergate;
    options.savegate = savegate;
    options.timeout = 1s;
    options.grace = 300ms;
    const qel::foldergate::Gate folder_gate{*folder, {}, options};
    const qel::savegate::Gate save_gate{*folder, options};
    const int source = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const int sink = open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (source < 0 || sink < 0)
        _exit(5);
    constexpr std::uint64_t length = 65536;
    StalledSeen seen;
    seen.calls = {
        stepped_to_end(qel::foldergate::stepped::stage_create(folder_gate, "created", source, length)),
        stepped_to_end(qel::savegate::stepped::stage_write(save_gate, "written", source, length,
                                                           qel::digest_of("x"))),
        stepped_to_end(qel::savegate::stepped::stage_write(save_gate, "digested", source, length)),
        stepped_to_end(qel::foldergate::stepped::read_to(folder_gate, "small", sink)),
    };
    siginfo_t info{};
    seen.child_left = waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
    if (write(report, &seen, sizeof seen) != sizeof seen)
        _exit(6);
    char byte;
    if (read(aborted, &byte, 1) != 1)
        _exit(6);
    // Closing a file whose write is stuck waits for it: only now.
    close(source);
    close(sink);
    if (support::entries(granted) != std::vector<std::string>{"small"})
        _exit(8);
    // The threads stuck in the file system return at the abort and close
    // their duplicates.
    _exit(nothing_left(descriptors) ? 0 : 7);
}

// A host's file on a file system that stops answering holds no call past
// its time-out: content streamed from it (foldergate, savegate with the
// digest given and with its digest after it) and a read into it. Each call ends
// with its time-out, no child is left, every step is short and the loop is
// woken only when there is work. Reads and writes are never answered here,
// so the test's own wait for the report is the only bound.
TEST(Stalled, HostFilesOnAFileSystemThatStopsAnsweringHoldNoCall)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a FUSE file system";
    const int fuse = open("/dev/fuse", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fuse < 0)
        GTEST_SKIP() << "no /dev/fuse: " << std::strerror(errno);
    support::TempDir base;
    ASSERT_EQ(chmod(base.path.c_str(), 0755), 0);
    const std::string granted = base / "granted";
    const std::string point = base / "stalled";
    ASSERT_TRUE(support::make_dir(granted, 0700));
    ASSERT_TRUE(support::make_dir(point, 0700));
    ASSERT_TRUE(support::write_file(granted + "/small", std::string(65536, 's')));
    const std::string foldergate = base / "foldergate";
    const std::string savegate = base / "savegate";
    std::filesystem::copy_file(QEL_FOLDERGATE, foldergate);
    std::filesystem::copy_file(QEL_SAVEGATE, savegate);
    ASSERT_EQ(chmod(foldergate.c_str(), 0755), 0);
    ASSERT_EQ(chmod(savegate.c_str(), 0755), 0);
    if (const int error = mount_fuse(point, fuse)) {
        close(fuse);
        GTEST_SKIP() << "cannot mount a FUSE file system here: " << std::strerror(error);
    }
    const int stop = eventfd(0, EFD_CLOEXEC);
    std::thread server(serve, fuse, stop, true);
    int report[2], aborted[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(aborted, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        stalled_host(granted, point + "/file", foldergate, savegate, fuse, report[1], aborted[0]);
    close(report[1]);
    close(aborted[0]);

    StalledSeen seen;
    pollfd wait{report[0], POLLIN, 0};
    const bool reported =
        poll(&wait, 1, 60000) == 1 && read(report[0], &seen, sizeof seen) == sizeof seen;

    const std::uint64_t one = 1;
    EXPECT_EQ(write(stop, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    server.join();
    close(fuse);
    close(stop);
    EXPECT_EQ(write(aborted[1], "a", 1), 1);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    umount2(point.c_str(), MNT_DETACH);
    close(report[0]);
    close(aborted[1]);

    ASSERT_TRUE(reported) << "a call never came back";
    const int timed_out = static_cast<int>(qel::Kind::timed_out);
    const int system = static_cast<int>(qel::Kind::system);
    const struct {
        int kind;
        int signal;
        int system_error;
    } expected[stalled_count] = {
        {timed_out, SIGTERM, 0}, // the program waited for its content
        {timed_out, SIGTERM, 0},
        {timed_out, SIGTERM, 0},
        {system, 0, ETIMEDOUT},  // as a pipe that takes nothing
    };
    for (std::size_t i = 0; i < stalled_count; i++) {
        SCOPED_TRACE(stalled_calls[i]);
        const Timed &call = seen.calls[i];
        std::printf("%s, 1 s time-out: %lld ms, longest step %lld ms, %d steps\n",
                    stalled_calls[i], call.took_ms, call.longest_step_ms, call.steps);
        EXPECT_EQ(call.kind, expected[i].kind);
        EXPECT_EQ(call.signal, expected[i].signal);
        EXPECT_EQ(call.system_error, expected[i].system_error);
        // A loop woken without work would step thousands of times.
        EXPECT_LT(call.steps, 100);
    }
    EXPECT_FALSE(seen.child_left) << "a program was left unreaped";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "something was published or staged, or a thread's descriptor or a child left: status "
        << status;
}

} // namespace
