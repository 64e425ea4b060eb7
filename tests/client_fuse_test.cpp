// The client library against a program that cannot be ended: foldergate
// lists a directory on a FUSE file system whose server (this test's own,
// on /dev/fuse) reads every request and answers none but the first, so
// the program sleeps in the kernel where not even SIGKILL reaches it. The
// call must still come back, and the child must be reaped once the
// connection is aborted, by the library's detached reaper.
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

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Answers FUSE_INIT, so that requests reach it at all, and then only
// takes requests off the connection until `stop` is signalled.
void serve_without_answering(int fuse, int stop)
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
        if (in.opcode != FUSE_INIT)
            continue; // never answered: the caller sleeps until the abort
        struct {
            fuse_out_header header;
            fuse_init_out init;
        } reply{};
        reply.header.len = sizeof reply;
        reply.header.unique = in.unique;
        reply.init.major = FUSE_KERNEL_VERSION;
        reply.init.minor = FUSE_KERNEL_MINOR_VERSION;
        reply.init.max_write = 4096;
        reply.init.max_readahead = 4096;
        if (write(fuse, &reply, sizeof reply) != static_cast<ssize_t>(sizeof reply))
            return;
    }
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
    if (setgroups(0, nullptr) != 0 || setresgid(host::test_gid, host::test_gid, host::test_gid) != 0 ||
        setresuid(host::test_uid, host::test_uid, host::test_uid) != 0)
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
    for (int i = 0; i < 200; i++) {
        siginfo_t info{};
        const bool child_left = waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
        if (!child_left && support::entries("/proc/self/fd").size() == descriptors)
            _exit(0);
        std::this_thread::sleep_for(50ms);
    }
    _exit(7);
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
    const std::string options = "fd=" + std::to_string(fuse) + ",rootmode=40000,user_id=" +
                                std::to_string(host::test_uid) +
                                ",group_id=" + std::to_string(host::test_gid);
    if (mount("qel-unanswered", point.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        const int error = errno;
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
    std::thread server(serve_without_answering, fuse, stop);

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

} // namespace
