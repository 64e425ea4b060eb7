// The platform layer's contracts, proved on the real file system: the path
// query, the event-only open, access control lists, the quarantine
// attribute, the exclusive rename, SHA-256, device numbers and random bytes.
// Lists and attributes are made and inspected with setfacl, getfacl and
// getfattr, so the layer is checked against the tools, not against itself.
#include "platform.h"
#include "support/fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

// The event-only open exactly as the programs make it.
constexpr int event_only = platform::O_EVTONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
constexpr uid_t unprivileged_id = 50001;

std::string error_text(int error)
{
    return std::string(std::strerror(error)) + " (" + std::to_string(error) + ")";
}

// --- fixtures ----------------------------------------------------------

// Removes everything below dirfd by descriptor: the deep trees of the path
// tests are longer than one path argument may be.
bool remove_below(int dirfd)
{
    int copy = ::dup(dirfd);
    if (copy < 0)
        return false;
    DIR *dir = ::fdopendir(copy);
    if (dir == nullptr) {
        ::close(copy);
        return false;
    }
    ::rewinddir(dir);
    std::vector<std::string> names;
    while (const dirent *entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    ::closedir(dir);
    bool removed = true;
    for (const std::string &name : names) {
        struct stat st;
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            removed = false;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            int child = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                removed = false;
                continue;
            }
            removed = remove_below(child) && removed;
            ::close(child);
            removed = ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 && removed;
        } else {
            removed = ::unlinkat(dirfd, name.c_str(), 0) == 0 && removed;
        }
    }
    return removed;
}

// A fresh mkdtemp folder under /tmp, kept by root and removed by
// descriptor with everything in it. Unlike support::TempDir it gives
// nothing to the test user (the unprivileged child must meet root's modes)
// and it removes trees deeper than one path argument reaches.
class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/platform_test.XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            throw std::runtime_error("mkdtemp: " + error_text(errno));
        // The layer reports paths free of symbolic links.
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(pattern, nullptr), &std::free);
        if (real == nullptr)
            throw std::runtime_error("realpath: " + error_text(errno));
        path_ = real.get();
        fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0)
            throw std::runtime_error("open " + path_ + ": " + error_text(errno));
    }
    ~TempDir()
    {
        EXPECT_TRUE(remove_below(fd_)) << "cleaning " << path_;
        ::close(fd_);
        EXPECT_EQ(::rmdir(path_.c_str()), 0) << path_ << ": " << error_text(errno);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    int fd() const { return fd_; }
    std::string at(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
    int fd_ = -1;
};

// Creates name below dirfd with this content and exactly this mode.
void make_file(int dirfd, const std::string &name, std::string_view content = {}, mode_t mode = 0644)
{
    driver::Fd fd(::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_GE(fd.fd, 0) << name << ": " << error_text(errno);
    ASSERT_EQ(::write(fd.fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ASSERT_EQ(::fchmod(fd.fd, mode), 0) << error_text(errno);
}

void make_dir(int dirfd, const std::string &name, mode_t mode = 0755)
{
    ASSERT_EQ(::mkdirat(dirfd, name.c_str(), 0700), 0) << name << ": " << error_text(errno);
    ASSERT_EQ(::fchmodat(dirfd, name.c_str(), mode, 0), 0) << error_text(errno);
}

std::string read_file(int dirfd, const std::string &name)
{
    driver::Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0)
        return "<" + error_text(errno) + ">";
    std::string content;
    std::array<char, 4096> chunk;
    ssize_t got;
    while ((got = ::read(fd.fd, chunk.data(), chunk.size())) > 0)
        content.append(chunk.data(), static_cast<std::size_t>(got));
    return content;
}

struct stat stat_of(int dirfd, const std::string &name)
{
    struct stat st {};
    EXPECT_EQ(::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0) << name << ": " << error_text(errno);
    return st;
}

bool exists(int dirfd, const std::string &name)
{
    struct stat st;
    return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The lowest free descriptor number: unchanged across a failed open means
// the open left nothing behind.
int lowest_free_descriptor()
{
    int fd = ::open("/", O_PATH | O_CLOEXEC);
    ::close(fd);
    return fd;
}

// --- shell tools -------------------------------------------------------

bool ran_cleanly(const driver::Result &result)
{
    return result.exited && result.status == 0;
}

::testing::AssertionResult succeeds(const std::string &command)
{
    driver::Result result = support::shell(command);
    if (ran_cleanly(result))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << command << ": " << driver::describe(result);
}

// getfacl's entries (access, then default), numeric, without the header.
std::string getfacl_entries(const std::string &path)
{
    return support::shell("getfacl -n --omit-header --absolute-names " + support::quote(path)).out;
}

// getfacl's whole report less its "# file:" line, which names the file.
std::string getfacl_report(const std::string &path)
{
    std::string text = support::shell("getfacl -n --absolute-names " + support::quote(path)).out;
    std::string prefix = "# file: " + path + "\n";
    if (text.compare(0, prefix.size(), prefix) == 0)
        text.erase(0, prefix.size());
    return text;
}

// --- unprivileged child ------------------------------------------------

// Runs body in a forked child that has dropped to uid and gid 50001 with no
// supplementary groups: root may read anything, so only such a child shows
// what an open grants by itself. Returns the child's complaints, empty when
// every check held.
std::string as_unprivileged(const std::function<std::string()> &body)
{
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0)
        return "pipe: " + error_text(errno);
    pid_t pid = ::fork();
    if (pid < 0)
        return "fork: " + error_text(errno);
    if (pid == 0) {
        ::close(channel[0]);
        std::string report;
        if (::setgroups(0, nullptr) != 0 ||
            ::setresgid(unprivileged_id, unprivileged_id, unprivileged_id) != 0 ||
            ::setresuid(unprivileged_id, unprivileged_id, unprivileged_id) != 0)
            report = "dropping privileges: " + error_text(errno);
        else if (::geteuid() != unprivileged_id || ::getegid() != unprivileged_id)
            report = "still privileged";
        else
            report = body();
        std::size_t done = 0;
        while (done < report.size()) {
            ssize_t put = ::write(channel[1], report.data() + done, report.size() - done);
            if (put <= 0)
                break;
            done += static_cast<std::size_t>(put);
        }
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string report;
    std::array<char, 4096> chunk;
    ssize_t got;
    while ((got = ::read(channel[0], chunk.data(), chunk.size())) > 0)
        report.append(chunk.data(), static_cast<std::size_t>(got));
    ::close(channel[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        report += " [child ended abnormally: status " + std::to_string(status) + "]";
    return report;
}

// Collects the failed checks of a child's body.
class Complaints {
public:
    void check(bool held, const std::string &what)
    {
        if (!held)
            text_ += what + "; ";
    }
    std::string text() const { return text_; }

private:
    std::string text_;
};

// --- layer wrappers ----------------------------------------------------

struct PathAnswer {
    int result;
    int error;
    std::string path;
    bool terminated; // a NUL inside the buffer
    bool untouched;  // the buffer as it was before the call
};

PathAnswer query_path(int fd)
{
    std::array<char, platform::MAXPATHLEN> buffer;
    buffer.fill('#');
    errno = 0;
    int result = platform::fcntl(fd, platform::F_GETPATH, buffer.data());
    PathAnswer answer{result, errno, {}, false, false};
    auto end = std::find(buffer.begin(), buffer.end(), '\0');
    answer.terminated = end != buffer.end();
    if (result == 0)
        answer.path.assign(buffer.begin(), end);
    answer.untouched = std::all_of(buffer.begin(), buffer.end(), [](char c) { return c == '#'; });
    return answer;
}

struct AclRelease {
    void operator()(void *object) const
    {
        EXPECT_EQ(platform::acl_free(object), 0) << error_text(errno);
    }
};
using Acl = std::unique_ptr<std::remove_pointer_t<platform::acl_t>, AclRelease>;
using AclText = std::unique_ptr<char, AclRelease>;

struct AclRead {
    Acl list;
    int error;
};

// Reads as the programs do: errno cleared first.
AclRead read_acl(int fd)
{
    errno = 0;
    Acl list(platform::acl_get_fd_np(fd, platform::ACL_TYPE_EXTENDED));
    return {std::move(list), errno};
}

std::string text_of(platform::acl_t acl)
{
    ssize_t length = -1;
    AclText text(platform::acl_to_text(acl, &length));
    if (text == nullptr) {
        ADD_FAILURE() << "acl_to_text: " << error_text(errno);
        return {};
    }
    EXPECT_EQ(length, static_cast<ssize_t>(std::strlen(text.get())));
    return text.get();
}

// Steps through every entry as the programs do; each must be an allow
// entry, and the end must stay the end.
int count_entries(platform::acl_t acl)
{
    int count = 0;
    platform::acl_entry_t entry = nullptr;
    for (int id = platform::ACL_FIRST_ENTRY; platform::acl_get_entry(acl, id, &entry) == 0;
         id = platform::ACL_NEXT_ENTRY) {
        platform::acl_tag_t tag = 0;
        EXPECT_EQ(platform::acl_get_tag_type(entry, &tag), 0);
        EXPECT_EQ(tag, platform::ACL_EXTENDED_ALLOW) << "entry " << count;
        if (++count > 1000)
            break;
    }
    EXPECT_NE(platform::acl_get_entry(acl, platform::ACL_NEXT_ENTRY, &entry), 0) << "past the end";
    return count;
}

// Opens an object for list work: a read descriptor, or an event-only one.
int open_object(int dirfd, const std::string &name, bool by_event_only)
{
    if (by_event_only)
        return platform::openat(dirfd, name.c_str(), event_only);
    return platform::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

std::string hex(const unsigned char *bytes, std::size_t size)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xf];
    }
    return out;
}

// SHA-256 of data fed in chunks of the given sizes, cycled to the end.
std::string sha256(std::string_view data, const std::vector<std::size_t> &chunks)
{
    platform::CC_SHA256_CTX context;
    EXPECT_EQ(platform::CC_SHA256_Init(&context), 1);
    std::size_t done = 0;
    for (std::size_t i = 0; done < data.size(); ++i) {
        std::size_t size = std::min(chunks[i % chunks.size()], data.size() - done);
        EXPECT_EQ(platform::CC_SHA256_Update(&context, data.data() + done,
                                             static_cast<platform::CC_LONG>(size)),
                  1);
        done += size;
    }
    std::array<unsigned char, platform::CC_SHA256_DIGEST_LENGTH> digest;
    EXPECT_EQ(platform::CC_SHA256_Final(digest.data(), &context), 1);
    return hex(digest.data(), digest.size());
}

// Reproducible bytes that are not a repeating pattern.
std::string pseudo_random(std::size_t size)
{
    std::string data(size, '\0');
    std::uint32_t state = 2463534242u;
    for (char &c : data) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = static_cast<char>(state & 0xff);
    }
    return data;
}

// ======================================================================
// Path query
// ======================================================================

// Every way of reaching an object by name gives the absolute path by which
// the file system reaches it now, free of symbolic links, never a path that
// leads elsewhere.
TEST(PathQuery, GivesThePathThatNowReachesTheObject)
{
    struct Row {
        const char *name;
        std::function<void(const TempDir &)> make;
        const char *open;     // opened relative to the folder
        std::function<void(const TempDir &)> after_open;
        const char *expected; // relative to the folder, "" for the folder
    };
    const std::vector<Row> rows = {
        {"regular file", [](const TempDir &t) { make_file(t.fd(), "file"); }, "file", nullptr, "file"},
        {"directory", [](const TempDir &t) { make_dir(t.fd(), "dir"); }, "dir", nullptr, "dir"},
        {"the folder itself", nullptr, ".", nullptr, ""},
        {"file in a subdirectory", [](const TempDir &t) {
             make_dir(t.fd(), "sub");
             make_file(t.fd(), "sub/file");
         }, "sub/file", nullptr, "sub/file"},
        {"file reached through a linked directory", [](const TempDir &t) {
             make_dir(t.fd(), "real");
             make_file(t.fd(), "real/file");
             ASSERT_EQ(::symlinkat("real", t.fd(), "link"), 0);
         }, "link/file", nullptr, "real/file"},
        {"real name ending in \" (deleted)\"", [](const TempDir &t) { make_file(t.fd(), "x (deleted)"); },
         "x (deleted)", nullptr, "x (deleted)"},
        {"real name with the ending twice", [](const TempDir &t) { make_file(t.fd(), "x (deleted) (deleted)"); },
         "x (deleted) (deleted)", nullptr, "x (deleted) (deleted)"},
        // A directory always has more than one link; its count proves nothing.
        {"directory whose real name ends in \" (deleted)\"", [](const TempDir &t) { make_dir(t.fd(), "d (deleted)"); },
         "d (deleted)", nullptr, "d (deleted)"},
        {"file with a second hard link, opened name kept", [](const TempDir &t) {
             make_file(t.fd(), "one");
             ASSERT_EQ(::linkat(t.fd(), "one", t.fd(), "two", 0), 0);
         }, "two", nullptr, "two"},
        {"file renamed after the open", [](const TempDir &t) { make_file(t.fd(), "before"); }, "before",
         [](const TempDir &t) { ASSERT_EQ(::renameat(t.fd(), "before", t.fd(), "after"), 0); }, "after"},
        {"file moved to another directory after the open", [](const TempDir &t) {
             make_file(t.fd(), "moving");
             make_dir(t.fd(), "elsewhere");
         }, "moving",
         [](const TempDir &t) { ASSERT_EQ(::renameat(t.fd(), "moving", t.fd(), "elsewhere/moved"), 0); },
         "elsewhere/moved"},
        // The kernel's deleted name is good when it is the very object.
        {"opened name removed, a link by the deleted name kept", [](const TempDir &t) {
             make_file(t.fd(), "a");
             ASSERT_EQ(::linkat(t.fd(), "a", t.fd(), "a (deleted)", 0), 0);
         }, "a", [](const TempDir &t) { ASSERT_EQ(::unlinkat(t.fd(), "a", 0), 0); }, "a (deleted)"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir tmp;
        if (row.make) {
            ASSERT_NO_FATAL_FAILURE(row.make(tmp));
        }
        driver::Fd fd(platform::openat(tmp.fd(), row.open, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_GE(fd.fd, 0) << error_text(errno);
        if (row.after_open) {
            ASSERT_NO_FATAL_FAILURE(row.after_open(tmp));
        }
        PathAnswer answer = query_path(fd.fd);
        EXPECT_EQ(answer.result, 0) << error_text(answer.error);
        EXPECT_TRUE(answer.terminated);
        EXPECT_EQ(answer.path, *row.expected ? tmp.at(row.expected) : tmp.path());
    }
}

// An object that no path reaches any more has no path, whatever name the
// kernel still shows for it.
TEST(PathQuery, FailsWithEnoentWhenNoPathReachesTheObject)
{
    struct Row {
        const char *name;
        std::function<int(const TempDir &)> open_and_unlink; // gives the descriptor
    };
    const std::vector<Row> rows = {
        {"removed file", [](const TempDir &t) {
             make_file(t.fd(), "gone");
             int fd = ::openat(t.fd(), "gone", O_RDONLY | O_CLOEXEC);
             EXPECT_EQ(::unlinkat(t.fd(), "gone", 0), 0);
             return fd;
         }},
        {"removed directory", [](const TempDir &t) {
             make_dir(t.fd(), "gone");
             int fd = ::openat(t.fd(), "gone", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
             EXPECT_EQ(::unlinkat(t.fd(), "gone", AT_REMOVEDIR), 0);
             return fd;
         }},
        // The kernel marks the name " (deleted)" although another link
        // keeps the object: the reported path reaches nothing.
        {"opened name removed, another hard link kept", [](const TempDir &t) {
             make_file(t.fd(), "opened");
             EXPECT_EQ(::linkat(t.fd(), "opened", t.fd(), "kept", 0), 0);
             int fd = ::openat(t.fd(), "opened", O_RDONLY | O_CLOEXEC);
             EXPECT_EQ(::unlinkat(t.fd(), "opened", 0), 0);
             return fd;
         }},
        // Whoever may link the object can drop the opened name and link a
        // twin under the deleted name while the object stays reachable
        // elsewhere: only a twin that is the object's one name passes.
        {"opened through a second link, it removed, a twin linked beside it", [](const TempDir &t) {
             make_file(t.fd(), "kept");
             EXPECT_EQ(::linkat(t.fd(), "kept", t.fd(), "opened", 0), 0);
             int fd = ::openat(t.fd(), "opened", O_RDONLY | O_CLOEXEC);
             EXPECT_EQ(::unlinkat(t.fd(), "opened", 0), 0);
             EXPECT_EQ(::linkat(t.fd(), "kept", t.fd(), "opened (deleted)", 0), 0);
             return fd;
         }},
        // A different file under the reported name must not pass for it.
        {"removed file, another file under its deleted name", [](const TempDir &t) {
             make_file(t.fd(), "a");
             int fd = ::openat(t.fd(), "a", O_RDONLY | O_CLOEXEC);
             EXPECT_EQ(::unlinkat(t.fd(), "a", 0), 0);
             make_file(t.fd(), "a (deleted)");
             return fd;
         }},
        // A link planted under the reported name must not be followed to
        // the object: the path would lead through a symbolic link.
        {"removed name, a link under its deleted name to another hard link", [](const TempDir &t) {
             make_file(t.fd(), "a");
             EXPECT_EQ(::linkat(t.fd(), "a", t.fd(), "kept", 0), 0);
             int fd = ::openat(t.fd(), "a", O_RDONLY | O_CLOEXEC);
             EXPECT_EQ(::unlinkat(t.fd(), "a", 0), 0);
             EXPECT_EQ(::symlinkat("kept", t.fd(), "a (deleted)"), 0);
             return fd;
         }},
        {"removed file whose real name ended in \" (deleted)\"", [](const TempDir &t) {
             make_file(t.fd(), "x (deleted)");
             int fd = ::openat(t.fd(), "x (deleted)", O_RDONLY | O_CLOEXEC);
             EXPECT_EQ(::unlinkat(t.fd(), "x (deleted)", 0), 0);
             return fd;
         }},
        {"file replaced under its deleted-looking name", [](const TempDir &t) {
             make_file(t.fd(), "x (deleted)");
             int fd = ::openat(t.fd(), "x (deleted)", O_RDONLY | O_CLOEXEC);
             make_file(t.fd(), "other");
             EXPECT_EQ(::renameat(t.fd(), "other", t.fd(), "x (deleted)"), 0);
             return fd;
         }},
        {"unnamed temporary file", [](const TempDir &t) {
             return ::openat(t.fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
         }},
        {"anonymous memory file", [](const TempDir &) { return ::memfd_create("platform_test", MFD_CLOEXEC); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir tmp;
        driver::Fd fd(row.open_and_unlink(tmp));
        ASSERT_GE(fd.fd, 0) << error_text(errno);
        PathAnswer answer = query_path(fd.fd);
        EXPECT_EQ(answer.result, -1) << answer.path;
        EXPECT_EQ(answer.error, ENOENT) << error_text(answer.error);
        EXPECT_TRUE(answer.untouched);
    }
}

// Pipes and sockets are reached by no path at all.
TEST(PathQuery, FailsOnObjectsWithoutAPath)
{
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    driver::Fd reading(pipe_ends[0]);
    driver::Fd writing(pipe_ends[1]);
    int socket_ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socket_ends), 0);
    driver::Fd one(socket_ends[0]);
    driver::Fd other(socket_ends[1]);
    const struct {
        const char *name;
        int fd;
    } rows[] = {{"pipe, reading end", reading.fd},
                {"pipe, writing end", writing.fd},
                {"socket", one.fd}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        PathAnswer answer = query_path(row.fd);
        EXPECT_EQ(answer.result, -1) << answer.path;
        EXPECT_NE(answer.error, 0);
        EXPECT_TRUE(answer.untouched);
    }
}

// Creates directories below dirfd, one component at a time, so that a
// final name gives an absolute path of exactly total_length bytes; returns
// the descriptor of the deepest directory and the final name.
struct DeepPlace {
    int dirfd;
    std::string leaf;
};

DeepPlace deep_place(const TempDir &tmp, std::size_t total_length)
{
    std::size_t left = total_length - tmp.path().size(); // "/" + name per level
    int dirfd = ::dup(tmp.fd());
    std::string component(200, 'd');
    while (left > component.size() + 1 + 2) {
        EXPECT_EQ(::mkdirat(dirfd, component.c_str(), 0700), 0) << error_text(errno);
        int next = ::openat(dirfd, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        EXPECT_GE(next, 0) << error_text(errno);
        ::close(dirfd);
        dirfd = next;
        left -= component.size() + 1;
    }
    return {dirfd, std::string(left - 1, 'f')};
}

// A path and its NUL that do not fit in 1024 bytes fail with ENAMETOOLONG;
// a path is never cut to fit.
TEST(PathQuery, RefusesPathsThatDoNotFitAndNeverTruncates)
{
    const struct {
        std::size_t length;
        bool directory;
        int error; // 0: the path is given whole
    } rows[] = {
        {1000, false, 0},
        {1022, false, 0},
        {1023, false, 0}, // 1023 bytes and the NUL fill the buffer exactly
        {1023, true, 0},
        {1024, false, ENAMETOOLONG},
        {1024, true, ENAMETOOLONG},
        {1025, false, ENAMETOOLONG},
        {2000, false, ENAMETOOLONG},
        {5000, false, ENAMETOOLONG}, // longer than the kernel's own page
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::to_string(row.length) + (row.directory ? " bytes, directory" : " bytes, file"));
        TempDir tmp;
        DeepPlace place = deep_place(tmp, row.length);
        driver::Fd dir(place.dirfd);
        ASSERT_GE(dir.fd, 0);
        int fd;
        if (row.directory) {
            ASSERT_EQ(::mkdirat(dir.fd, place.leaf.c_str(), 0700), 0) << error_text(errno);
            fd = platform::openat(dir.fd, place.leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        } else {
            fd = platform::openat(dir.fd, place.leaf.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        }
        driver::Fd object(fd);
        ASSERT_GE(object.fd, 0) << error_text(errno);
        PathAnswer answer = query_path(object.fd);
        if (row.error == 0) {
            EXPECT_EQ(answer.result, 0) << error_text(answer.error);
            EXPECT_TRUE(answer.terminated);
            EXPECT_EQ(answer.path.size(), row.length);
            EXPECT_EQ(answer.path.compare(0, tmp.path().size() + 1, tmp.path() + "/"), 0);
            EXPECT_EQ(answer.path.compare(answer.path.size() - place.leaf.size(), place.leaf.size(), place.leaf), 0);
        } else {
            EXPECT_EQ(answer.result, -1) << answer.path.size() << " bytes given";
            EXPECT_EQ(answer.error, row.error) << error_text(answer.error);
            EXPECT_TRUE(answer.untouched) << "the buffer holds part of a path";
        }
    }
}

// ======================================================================
// Opens
// ======================================================================

// Plain opens keep the kernel's meaning: links refused, non-directories
// refused, FIFOs do not block, nothing inherited, O_EXCL never opens.
TEST(Open, PlainOpensKeepTheirContracts)
{
    TempDir tmp;
    ASSERT_NO_FATAL_FAILURE(make_file(tmp.fd(), "file", "content"));
    ASSERT_EQ(::symlinkat("file", tmp.fd(), "link"), 0);
    ASSERT_EQ(::mkfifoat(tmp.fd(), "fifo", 0600), 0);
    const struct {
        const char *name;
        const char *path;
        int flags;
        int error; // 0: opens
    } rows[] = {
        {"link as last component", "link", O_RDONLY | O_NOFOLLOW | O_CLOEXEC, ELOOP},
        {"file opened as a directory", "file", O_RDONLY | O_DIRECTORY | O_CLOEXEC, ENOTDIR},
        {"link opened as a directory", "link", O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC, ENOTDIR},
        {"FIFO without a writer", "fifo", O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0},
        {"exclusive creation of an existing name", "file", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, EEXIST},
        {"missing name", "missing", O_RDONLY | O_NOFOLLOW | O_CLOEXEC, ENOENT},
        {"regular file", "file", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        errno = 0;
        driver::Fd fd(platform::openat(tmp.fd(), row.path, row.flags, 0600));
        if (row.error == 0) {
            ASSERT_GE(fd.fd, 0) << error_text(errno);
            EXPECT_EQ(platform::fcntl(fd.fd, F_GETFD, nullptr) & FD_CLOEXEC, FD_CLOEXEC);
        } else {
            EXPECT_EQ(fd.fd, -1);
            EXPECT_EQ(errno, row.error) << error_text(errno);
        }
    }
    EXPECT_EQ(read_file(tmp.fd(), "file"), "content");
}

// The event-only open gives a descriptor on the object itself for fstat,
// the path query and lists, refuses a final symbolic link with ELOOP (not
// ENOENT), never blocks, and leaves nothing open when it fails.
TEST(EventOnlyOpen, OpensObjectsAndRefusesLinks)
{
    TempDir tmp;
    ASSERT_NO_FATAL_FAILURE(make_file(tmp.fd(), "file", "content", 0600));
    ASSERT_NO_FATAL_FAILURE(make_dir(tmp.fd(), "dir"));
    ASSERT_EQ(::mkfifoat(tmp.fd(), "fifo", 0600), 0);
    ASSERT_EQ(::symlinkat("file", tmp.fd(), "link-to-file"), 0);
    ASSERT_EQ(::symlinkat("dir", tmp.fd(), "link-to-dir"), 0);
    ASSERT_EQ(::symlinkat("nowhere", tmp.fd(), "dangling"), 0);
    ASSERT_EQ(::symlinkat(tmp.at("file").c_str(), tmp.fd(), "absolute-link"), 0);
    const struct {
        const char *name;
        int extra_flags;
        mode_t type;
        int error; // 0: opens
    } rows[] = {
        {"file", 0, S_IFREG, 0},
        {"dir", 0, S_IFDIR, 0},
        {"dir", O_DIRECTORY, S_IFDIR, 0},
        {"fifo", 0, S_IFIFO, 0}, // would block a plain open without O_NONBLOCK
        {"link-to-file", 0, 0, ELOOP},
        {"link-to-dir", 0, 0, ELOOP},
        {"link-to-dir", O_DIRECTORY, 0, ENOTDIR}, // the kernel refuses first, as for a plain open
        {"dangling", 0, 0, ELOOP},
        {"absolute-link", 0, 0, ELOOP},
        {"missing", 0, 0, ENOENT},
        {"file", O_DIRECTORY, 0, ENOTDIR},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.name) + (row.extra_flags ? " with O_DIRECTORY" : ""));
        int free_before = lowest_free_descriptor();
        errno = 0;
        driver::Fd fd(platform::openat(tmp.fd(), row.name, event_only | row.extra_flags));
        if (row.error != 0) {
            EXPECT_EQ(fd.fd, -1);
            EXPECT_EQ(errno, row.error) << error_text(errno);
            EXPECT_EQ(lowest_free_descriptor(), free_before) << "a descriptor was left open";
            continue;
        }
        ASSERT_GE(fd.fd, 0) << error_text(errno);
        struct stat st;
        ASSERT_EQ(platform::fstat(fd.fd, &st), 0) << error_text(errno);
        EXPECT_EQ(st.st_mode & S_IFMT, row.type);
        struct stat by_name = stat_of(tmp.fd(), row.name);
        EXPECT_EQ(st.st_dev, by_name.st_dev);
        EXPECT_EQ(st.st_ino, by_name.st_ino);
        PathAnswer answer = query_path(fd.fd);
        EXPECT_EQ(answer.result, 0) << error_text(answer.error);
        EXPECT_EQ(answer.path, tmp.at(row.name));
        AclRead acl = read_acl(fd.fd);
        EXPECT_EQ(acl.list, nullptr);
        EXPECT_EQ(acl.error, ENOENT) << error_text(acl.error);
        EXPECT_EQ(platform::fcntl(fd.fd, F_GETFD, nullptr) & FD_CLOEXEC, FD_CLOEXEC);
        // No access to the data.
        char byte;
        errno = 0;
        EXPECT_EQ(::read(fd.fd, &byte, 1), -1);
        EXPECT_EQ(errno, EBADF) << error_text(errno);
        errno = 0;
        EXPECT_EQ(::write(fd.fd, "x", 1), -1);
        EXPECT_EQ(errno, EBADF) << error_text(errno);
    }
    EXPECT_EQ(read_file(tmp.fd(), "file"), "content");
}

// A file the caller may not read still opens event-only, for fstat, the
// path query and its list, while its data stays out of reach; a folder the
// caller may not search fails with EACCES.
TEST(EventOnlyOpen, OpensAFileTheCallerMayNotRead)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to drop to an unprivileged uid";
    TempDir tmp;
    ASSERT_EQ(::fchmod(tmp.fd(), 0711), 0); // searchable, not listable
    ASSERT_NO_FATAL_FAILURE(make_file(tmp.fd(), "secret", "content", 0000));
    ASSERT_NO_FATAL_FAILURE(make_file(tmp.fd(), "listed", "content", 0600));
    ASSERT_TRUE(succeeds("setfacl -m u:50003:r " + support::quote(tmp.at("listed"))));
    ASSERT_EQ(::fchmodat(tmp.fd(), "listed", 0000, 0), 0); // the mask follows: ---
    ASSERT_NO_FATAL_FAILURE(make_dir(tmp.fd(), "closed", 0700));
    ASSERT_NO_FATAL_FAILURE(make_file(tmp.fd(), "closed/inner", "content", 0644));
    ASSERT_EQ(::symlinkat("secret", tmp.fd(), "link"), 0);
    struct stat secret = stat_of(tmp.fd(), "secret");

    std::string complaints = as_unprivileged([&]() {
        Complaints c;
        errno = 0;
        int plain = ::openat(tmp.fd(), "secret", O_RDONLY | O_CLOEXEC);
        c.check(plain == -1 && errno == EACCES, "a plain open read the secret file: " + error_text(errno));

        errno = 0;
        int fd = platform::openat(tmp.fd(), "secret", event_only);
        c.check(fd >= 0, "event-only open: " + error_text(errno));
        if (fd >= 0) {
            struct stat st;
            c.check(platform::fstat(fd, &st) == 0, "fstat: " + error_text(errno));
            c.check(S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0, "fstat gave another mode");
            c.check(st.st_dev == secret.st_dev && st.st_ino == secret.st_ino, "fstat gave another object");
            PathAnswer answer = query_path(fd);
            c.check(answer.result == 0 && answer.path == tmp.at("secret"),
                    "path query: " + answer.path + " " + error_text(answer.error));
            errno = 0;
            platform::acl_t acl = platform::acl_get_fd_np(fd, platform::ACL_TYPE_EXTENDED);
            c.check(acl == nullptr && errno == ENOENT, "list of a bare file: " + error_text(errno));
            char byte;
            errno = 0;
            c.check(::read(fd, &byte, 1) == -1 && errno == EBADF, "read: " + error_text(errno));
        }

        errno = 0;
        int listed = platform::openat(tmp.fd(), "listed", event_only);
        c.check(listed >= 0, "event-only open of the listed file: " + error_text(errno));
        if (listed >= 0) {
            errno = 0;
            platform::acl_t acl = platform::acl_get_fd_np(listed, platform::ACL_TYPE_EXTENDED);
            c.check(acl != nullptr, "list: " + error_text(errno));
            if (acl != nullptr) {
                ssize_t length = 0;
                char *text = platform::acl_to_text(acl, &length);
                c.check(text != nullptr &&
                            std::string(text) == "user::---\nuser:50003:r--\ngroup::---\nmask::---\nother::---",
                        std::string("list text: ") + (text ? text : "null"));
                if (text != nullptr)
                    c.check(platform::acl_free(text) == 0, "acl_free of the text");
                c.check(platform::acl_free(acl) == 0, "acl_free of the list");
            }
        }

        errno = 0;
        int link = platform::openat(tmp.fd(), "link", event_only);
        c.check(link == -1 && errno == ELOOP, "link: " + error_text(errno));

        errno = 0;
        int inner = platform::openat(tmp.fd(), "closed/inner", event_only);
        c.check(inner == -1 && errno == EACCES, "unsearchable folder: " + error_text(errno));
        return c.text();
    });
    EXPECT_EQ(complaints, "");
}

// ======================================================================
// Access control lists
// ======================================================================

struct AclCase {
    const char *name;
    bool directory;
    mode_t mode;
    std::vector<std::string> setfacl; // argument lists, applied in order
};

// Makes the object "object" in tmp as the case says.
void make_object(const TempDir &tmp, const AclCase &row, const std::string &name = "object")
{
    if (row.directory) {
        ASSERT_NO_FATAL_FAILURE(make_dir(tmp.fd(), name, row.mode));
    } else {
        ASSERT_NO_FATAL_FAILURE(make_file(tmp.fd(), name, "content", row.mode));
    }
    for (const std::string &arguments : row.setfacl)
        ASSERT_TRUE(succeeds("setfacl " + arguments + " " + support::quote(tmp.at(name))));
}

// A list reads back with its entries, each an allow entry, and as libacl's
// long text with numeric ids, access entries first and default entries
// prefixed "default:" after them, through read and event-only descriptors.
TEST(Acl, ReadsBackEntriesAndText)
{
    const struct {
        AclCase object;
        int entries;
        const char *text;
    } rows[] = {
        {{"named user on a file", false, 0640, {"-m u:50003:rx,m::rx"}}, 5,
         "user::rw-\nuser:50003:r-x\ngroup::r--\nmask::r-x\nother::---"},
        {{"named group on a file", false, 0640, {"-m g:50004:rw"}}, 5,
         "user::rw-\ngroup::r--\ngroup:50004:rw-\nmask::rw-\nother::---"},
        {{"named users and groups on a file", false, 0600, {"-m u:50003:r,u:50005:rw,g:50004:r"}}, 7,
         "user::rw-\nuser:50003:r--\nuser:50005:rw-\ngroup::---\ngroup:50004:r--\nmask::rw-\nother::---"},
        // root's ids have names; the text gives the numbers all the same.
        {{"ids that have names", false, 0600, {"-m u:0:r,g:0:r"}}, 6,
         "user::rw-\nuser:0:r--\ngroup::---\ngroup:0:r--\nmask::r--\nother::---"},
        {{"default list on a directory", true, 0755, {"-d -m u:50003:rx"}}, 8,
         "user::rwx\ngroup::r-x\nother::r-x\n"
         "default:user::rwx\ndefault:user:50003:r-x\ndefault:group::r-x\ndefault:mask::r-x\ndefault:other::r-x"},
        // setfacl builds the new default list from the base entries only.
        {{"access and default lists on a directory", true, 0750, {"-m u:50003:rwx", "-d -m g:50004:rx"}}, 10,
         "user::rwx\nuser:50003:rwx\ngroup::r-x\nmask::rwx\nother::---\n"
         "default:user::rwx\ndefault:group::r-x\ndefault:group:50004:r-x\n"
         "default:mask::r-x\ndefault:other::---"},
        {{"access list only on a directory", true, 0700, {"-m g:50004:rwx"}}, 5,
         "user::rwx\ngroup::---\ngroup:50004:rwx\nmask::rwx\nother::---"},
    };
    for (const auto &row : rows) {
        for (bool by_event_only : {false, true}) {
            SCOPED_TRACE(std::string(row.object.name) + (by_event_only ? ", event-only" : ", read descriptor"));
            TempDir tmp;
            ASSERT_NO_FATAL_FAILURE(make_object(tmp, row.object));
            // getfacl prints the same entries, one a line, then a blank line.
            ASSERT_EQ(getfacl_entries(tmp.at("object")), std::string(row.text) + "\n\n");
            driver::Fd fd(open_object(tmp.fd(), "object", by_event_only));
            ASSERT_GE(fd.fd, 0) << error_text(errno);
            AclRead acl = read_acl(fd.fd);
            ASSERT_NE(acl.list, nullptr) << error_text(acl.error);
            EXPECT_EQ(count_entries(acl.list.get()), row.entries);
            EXPECT_EQ(count_entries(acl.list.get()), row.entries) << "stepping again from the first entry";
            EXPECT_EQ(text_of(acl.list.get()), row.text);
        }
    }
}

// A list that says no more than the permission bits, with no default list,
// is absent: null with ENOENT.
TEST(Acl, MinimalListReadsAsAbsent)
{
    const AclCase rows[] = {
        {"file with no list", false, 0644, {}},
        {"file whose extended entries were removed", false, 0640, {"-m u:50003:rx", "-b"}},
        {"file given base entries only", false, 0600, {"-m u::rw,g::r,o::-"}},
        {"directory with no list", true, 0755, {}},
        {"directory whose default list was removed", true, 0755, {"-d -m u:50003:rx", "-k"}},
        {"directory whose lists were both removed", true, 0750, {"-m u:50003:rx", "-d -m u:50003:rx", "-b"}},
    };
    for (const AclCase &row : rows) {
        for (bool by_event_only : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (by_event_only ? ", event-only" : ", read descriptor"));
            TempDir tmp;
            ASSERT_NO_FATAL_FAILURE(make_object(tmp, row));
            driver::Fd fd(open_object(tmp.fd(), "object", by_event_only));
            ASSERT_GE(fd.fd, 0) << error_text(errno);
            AclRead acl = read_acl(fd.fd);
            EXPECT_EQ(acl.list, nullptr) << text_of(acl.list.get());
            EXPECT_EQ(acl.error, ENOENT) << error_text(acl.error);
        }
    }
}

// Setting an empty list removes the access list and the default list,
// leaves the permission bits as they are, and then the list is absent.
TEST(Acl, EmptyListRemovesEveryEntry)
{
    const struct {
        AclCase object;
        bool by_event_only;
    } rows[] = {
        {{"file with an access list", false, 0640, {"-m u:50003:rx,m::rx"}}, false},
        {{"file with an access list, event-only", false, 0640, {"-m u:50003:rx,g:50004:w"}}, true},
        {{"directory with both lists", true, 0750, {"-m u:50003:rwx", "-d -m g:50004:rx"}}, false},
        {{"directory with both lists, event-only", true, 0750, {"-m u:50003:rwx", "-d -m g:50004:rx"}}, true},
        {{"directory with a default list only", true, 0755, {"-d -m u:50003:rx"}}, false},
        {{"directory with a default list only, event-only", true, 0755, {"-d -m u:50003:rx"}}, true},
        {{"file with nothing to remove", false, 0604, {}}, false},
        {{"directory with nothing to remove", true, 0711, {}}, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.object.name);
        TempDir tmp;
        ASSERT_NO_FATAL_FAILURE(make_object(tmp, row.object));
        mode_t mode_before = stat_of(tmp.fd(), "object").st_mode;
        driver::Fd fd(open_object(tmp.fd(), "object", row.by_event_only));
        ASSERT_GE(fd.fd, 0) << error_text(errno);
        Acl empty(platform::acl_init(0));
        ASSERT_NE(empty, nullptr) << error_text(errno);
        EXPECT_EQ(platform::acl_set_fd_np(fd.fd, empty.get(), platform::ACL_TYPE_EXTENDED), 0) << error_text(errno);
        mode_t mode_after = stat_of(tmp.fd(), "object").st_mode;
        EXPECT_EQ(mode_after, mode_before);
        char base[128];
        std::snprintf(base, sizeof base, "user::%c%c%c\ngroup::%c%c%c\nother::%c%c%c\n\n",
                      mode_after & S_IRUSR ? 'r' : '-', mode_after & S_IWUSR ? 'w' : '-',
                      mode_after & S_IXUSR ? 'x' : '-', mode_after & S_IRGRP ? 'r' : '-',
                      mode_after & S_IWGRP ? 'w' : '-', mode_after & S_IXGRP ? 'x' : '-',
                      mode_after & S_IROTH ? 'r' : '-', mode_after & S_IWOTH ? 'w' : '-',
                      mode_after & S_IXOTH ? 'x' : '-');
        EXPECT_EQ(getfacl_entries(tmp.at("object")), base);
        AclRead acl = read_acl(fd.fd);
        EXPECT_EQ(acl.list, nullptr);
        EXPECT_EQ(acl.error, ENOENT) << error_text(acl.error);
    }
}

// A file system without list support has no lists: reading gives ENOENT,
// and there is nothing to remove.
TEST(Acl, FileSystemWithoutListsHasNone)
{
    for (const char *path : {"/proc/version", "/proc/sys"}) {
        for (bool by_event_only : {false, true}) {
            SCOPED_TRACE(std::string(path) + (by_event_only ? ", event-only" : ", read descriptor"));
            driver::Fd fd(by_event_only ? platform::open(path, event_only)
                                : platform::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            ASSERT_GE(fd.fd, 0) << error_text(errno);
            AclRead acl = read_acl(fd.fd);
            EXPECT_EQ(acl.list, nullptr);
            EXPECT_EQ(acl.error, ENOENT) << error_text(acl.error);
            Acl empty(platform::acl_init(0));
            ASSERT_NE(empty, nullptr);
            EXPECT_EQ(platform::acl_set_fd_np(fd.fd, empty.get(), platform::ACL_TYPE_EXTENDED), 0)
                << error_text(errno);
        }
    }
}

// An empty list has no entries to step through.
TEST(Acl, EmptyListHasNoEntries)
{
    Acl empty(platform::acl_init(0));
    ASSERT_NE(empty, nullptr) << error_text(errno);
    platform::acl_entry_t entry = nullptr;
    EXPECT_NE(platform::acl_get_entry(empty.get(), platform::ACL_FIRST_ENTRY, &entry), 0);
}

// A list read from one object and set on another reproduces it exactly,
// entries, default entries and permission bits alike, replacing whatever
// the target had.
TEST(Acl, SettingAReadListReproducesIt)
{
    const struct {
        const char *name;
        AclCase source;
        AclCase target;
        bool target_event_only;
    } rows[] = {
        {"file onto a bare file", {"", false, 0640, {"-m u:50003:rx,m::rx"}}, {"", false, 0600, {}}, false},
        {"file onto a file with its own list",
         {"", false, 0660, {"-m u:50003:r,u:50005:rw,g:50004:r"}},
         {"", false, 0644, {"-m u:50006:rwx"}}, false},
        {"file onto a file, event-only", {"", false, 0640, {"-m g:50004:rw"}}, {"", false, 0600, {}}, true},
        {"directory onto a bare directory",
         {"", true, 0750, {"-m u:50003:rwx", "-d -m g:50004:rx"}}, {"", true, 0700, {}}, false},
        {"default-only directory onto a directory with both lists",
         {"", true, 0755, {"-d -m u:50003:rx"}},
         {"", true, 0770, {"-m u:50005:rwx", "-d -m u:50006:r"}}, false},
        {"access-only directory onto a directory with a default list",
         {"", true, 0700, {"-m g:50004:rwx"}},
         {"", true, 0755, {"-d -m u:50006:rx"}}, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir tmp;
        ASSERT_NO_FATAL_FAILURE(make_object(tmp, row.source, "source"));
        ASSERT_NO_FATAL_FAILURE(make_object(tmp, row.target, "target"));
        driver::Fd source(open_object(tmp.fd(), "source", false));
        ASSERT_GE(source.fd, 0) << error_text(errno);
        AclRead acl = read_acl(source.fd);
        ASSERT_NE(acl.list, nullptr) << error_text(acl.error);
        driver::Fd target(open_object(tmp.fd(), "target", row.target_event_only));
        ASSERT_GE(target.fd, 0) << error_text(errno);
        EXPECT_EQ(platform::acl_set_fd_np(target.fd, acl.list.get(), platform::ACL_TYPE_EXTENDED), 0)
            << error_text(errno);
        EXPECT_EQ(getfacl_report(tmp.at("target")), getfacl_report(tmp.at("source")));
        EXPECT_EQ(stat_of(tmp.fd(), "target").st_mode, stat_of(tmp.fd(), "source").st_mode);
        AclRead again = read_acl(target.fd);
        ASSERT_NE(again.list, nullptr) << error_text(again.error);
        EXPECT_EQ(text_of(again.list.get()), text_of(acl.list.get()));
    }
}

// A list with default entries cannot be set on a file: EINVAL, and the
// file keeps the list it had.
TEST(Acl, DefaultEntriesOnAFileFailWithEinval)
{
    const struct {
        AclCase source;
        AclCase target;
    } rows[] = {
        {{"directory with both lists onto a bare file", true, 0750, {"-m u:50003:rwx", "-d -m g:50004:rx"}},
         {"", false, 0640, {}}},
        {{"default-only directory onto a file with a list", true, 0755, {"-d -m u:50003:rx"}},
         {"", false, 0640, {"-m u:50005:r"}}},
    };
    for (const auto &row : rows) {
        for (bool by_event_only : {false, true}) {
            SCOPED_TRACE(std::string(row.source.name) + (by_event_only ? ", event-only" : ""));
            TempDir tmp;
            ASSERT_NO_FATAL_FAILURE(make_object(tmp, row.source, "source"));
            ASSERT_NO_FATAL_FAILURE(make_object(tmp, row.target, "target"));
            std::string before = getfacl_report(tmp.at("target"));
            mode_t mode_before = stat_of(tmp.fd(), "target").st_mode;
            driver::Fd source(open_object(tmp.fd(), "source", false));
            AclRead acl = read_acl(source.fd);
            ASSERT_NE(acl.list, nullptr) << error_text(acl.error);
            driver::Fd target(open_object(tmp.fd(), "target", by_event_only));
            ASSERT_GE(target.fd, 0) << error_text(errno);
            errno = 0;
            EXPECT_EQ(platform::acl_set_fd_np(target.fd, acl.list.get(), platform::ACL_TYPE_EXTENDED), -1);
            EXPECT_EQ(errno, EINVAL) << error_text(errno);
            EXPECT_EQ(getfacl_report(tmp.at("target")), before);
            EXPECT_EQ(stat_of(tmp.fd(), "target").st_mode, mode_before);
        }
    }
}

// Equal lists give identical texts (what comparing two lists rests on);
// different lists give different texts.
TEST(Acl, EqualListsGiveIdenticalTexts)
{
    const struct {
        const char *name;
        AclCase one;
        AclCase two;
        bool equal;
    } rows[] = {
        {"same entries on two files", {"", false, 0640, {"-m u:50003:rx,g:50004:r"}},
         {"", false, 0640, {"-m g:50004:r,u:50003:rx"}}, true},
        {"same lists on two directories", {"", true, 0750, {"-m u:50003:rwx", "-d -m g:50004:rx"}},
         {"", true, 0750, {"-m u:50003:rwx", "-d -m g:50004:rx"}}, true},
        {"same access list, file and directory", {"", false, 0750, {"-m u:50003:rx"}},
         {"", true, 0750, {"-m u:50003:rx"}}, true},
        {"another user", {"", false, 0640, {"-m u:50003:rx"}}, {"", false, 0640, {"-m u:50005:rx"}}, false},
        {"other rights", {"", false, 0640, {"-m u:50003:rx"}}, {"", false, 0640, {"-m u:50003:r"}}, false},
        {"default list added", {"", true, 0750, {"-m u:50003:rx"}},
         {"", true, 0750, {"-m u:50003:rx", "-d -m u:50003:rx"}}, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir tmp;
        ASSERT_NO_FATAL_FAILURE(make_object(tmp, row.one, "one"));
        ASSERT_NO_FATAL_FAILURE(make_object(tmp, row.two, "two"));
        driver::Fd one(open_object(tmp.fd(), "one", false));
        driver::Fd two(open_object(tmp.fd(), "two", true));
        AclRead first = read_acl(one.fd);
        AclRead second = read_acl(two.fd);
        ASSERT_NE(first.list, nullptr) << error_text(first.error);
        ASSERT_NE(second.list, nullptr) << error_text(second.error);
        ssize_t first_length = -1, second_length = -1;
        AclText first_text(platform::acl_to_text(first.list.get(), &first_length));
        AclText second_text(platform::acl_to_text(second.list.get(), &second_length));
        ASSERT_NE(first_text, nullptr);
        ASSERT_NE(second_text, nullptr);
        EXPECT_EQ(std::string(first_text.get()) == second_text.get(), row.equal)
            << first_text.get() << "\n--\n" << second_text.get();
        if (row.equal) {
            EXPECT_EQ(first_length, second_length);
        }
    }
}

// Lists and texts are released by the same call, however many are made
// (ASan reports any leak or bad release); the null pointer is refused.
TEST(Acl, FreesListsAndTexts)
{
    TempDir tmp;
    ASSERT_NO_FATAL_FAILURE(make_object(tmp, {"", true, 0750, {"-m u:50003:rwx", "-d -m g:50004:rx"}}));
    driver::Fd fd(open_object(tmp.fd(), "object", true));
    ASSERT_GE(fd.fd, 0) << error_text(errno);
    for (int round = 0; round < 100; ++round) {
        platform::acl_t list = platform::acl_get_fd_np(fd.fd, platform::ACL_TYPE_EXTENDED);
        ASSERT_NE(list, nullptr) << error_text(errno);
        char *first = platform::acl_to_text(list, nullptr);
        char *second = platform::acl_to_text(list, nullptr);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        EXPECT_STREQ(first, second);
        EXPECT_EQ(platform::acl_free(first), 0);
        EXPECT_EQ(platform::acl_free(list), 0); // a text outlives its list
        EXPECT_EQ(platform::acl_free(second), 0);
        platform::acl_t empty = platform::acl_init(0);
        ASSERT_NE(empty, nullptr);
        char *empty_text = platform::acl_to_text(empty, nullptr);
        ASSERT_NE(empty_text, nullptr);
        EXPECT_EQ(platform::acl_free(empty_text), 0);
        EXPECT_EQ(platform::acl_free(empty), 0);
    }
    errno = 0;
    EXPECT_EQ(platform::acl_free(nullptr), -1);
}

// ======================================================================
// Quarantine attribute
// ======================================================================

constexpr std::string_view quarantine_value = "0081;00000000;qel;";

driver::Result getfattr_quarantine(const std::string &path)
{
    return support::shell("getfattr -n user.com.apple.quarantine --only-values " + support::quote(path));
}

// The quarantine attribute is stored as user.com.apple.quarantine, exactly
// the bytes given, without terminator.
TEST(Quarantine, StoresTheValueAsAUserAttribute)
{
    TempDir tmp;
    ASSERT_NO_FATAL_FAILURE(make_file(tmp.fd(), "payload", "content", 0600));
    driver::Fd fd(platform::openat(tmp.fd(), "payload", O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    ASSERT_GE(fd.fd, 0) << error_text(errno);
    ASSERT_EQ(quarantine_value.size(), 18u);
    EXPECT_EQ(platform::fsetxattr(fd.fd, "com.apple.quarantine", quarantine_value.data(),
                                  quarantine_value.size(), 0, 0),
              0)
        << error_text(errno);
    driver::Result out = getfattr_quarantine(tmp.at("payload"));
    EXPECT_TRUE(ran_cleanly(out)) << driver::describe(out);
    EXPECT_EQ(out.out, quarantine_value);
    EXPECT_EQ(read_file(tmp.fd(), "payload"), "content");

    // A second value replaces the first.
    constexpr std::string_view later = "0081;65a1b2c3;qel;";
    EXPECT_EQ(platform::fsetxattr(fd.fd, "com.apple.quarantine", later.data(), later.size(), 0, 0), 0)
        << error_text(errno);
    EXPECT_EQ(getfattr_quarantine(tmp.at("payload")).out, later);
}

// Position and options must be 0; anything else is EINVAL and stores
// nothing.
TEST(Quarantine, RefusesPositionAndOptions)
{
    const struct {
        std::uint32_t position;
        int options;
    } rows[] = {{1, 0}, {18, 0}, {0x80000000u, 0}, {0, 1}, {0, 2}, {0, -1}, {1, 1}};
    for (const auto &row : rows) {
        SCOPED_TRACE("position " + std::to_string(row.position) + ", options " + std::to_string(row.options));
        TempDir tmp;
        ASSERT_NO_FATAL_FAILURE(make_file(tmp.fd(), "payload", "content", 0600));
        driver::Fd fd(platform::openat(tmp.fd(), "payload", O_RDWR | O_NOFOLLOW | O_CLOEXEC));
        ASSERT_GE(fd.fd, 0) << error_text(errno);
        errno = 0;
        EXPECT_EQ(platform::fsetxattr(fd.fd, "com.apple.quarantine", quarantine_value.data(),
                                      quarantine_value.size(), row.position, row.options),
                  -1);
        EXPECT_EQ(errno, EINVAL) << error_text(errno);
        driver::Result out = getfattr_quarantine(tmp.at("payload"));
        EXPECT_FALSE(ran_cleanly(out)) << "attribute stored: " << out.out;
    }
}

// ======================================================================
// Exclusive rename
// ======================================================================

// RENAME_EXCL never replaces an existing name; flag 0 replaces it; the
// moved file keeps its device and inode; any other flag is EINVAL and
// moves nothing, even one that means something to Linux's own renameat2.
TEST(ExclusiveRename, MovesOrRefusesAsTheFlagSays)
{
    const struct {
        const char *name;
        unsigned int flags;
        bool target_exists;
        int error; // 0: moved
    } rows[] = {
        {"exclusive onto an existing name", platform::RENAME_EXCL, true, EEXIST},
        {"exclusive onto a free name", platform::RENAME_EXCL, false, 0},
        {"replacing onto an existing name", 0, true, 0},
        {"replacing onto a free name", 0, false, 0},
        {"Linux's no-replace flag", 1, true, EINVAL},
        {"Linux's exchange flag", 2, true, EINVAL},
        {"flag 8", 8, false, EINVAL},
        {"exclusive with another bit", platform::RENAME_EXCL | 1, false, EINVAL},
        {"high bit", 0x80000000u, false, EINVAL},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir tmp;
        ASSERT_NO_FATAL_FAILURE(make_file(tmp.fd(), "a", "new content"));
        if (row.target_exists) {
            ASSERT_NO_FATAL_FAILURE(make_file(tmp.fd(), "b", "old content"));
        }
        struct stat a_before = stat_of(tmp.fd(), "a");
        struct stat b_before {};
        if (row.target_exists)
            b_before = stat_of(tmp.fd(), "b");
        errno = 0;
        int result = platform::renameatx_np(tmp.fd(), "a", tmp.fd(), "b", row.flags);
        if (row.error == 0) {
            EXPECT_EQ(result, 0) << error_text(errno);
            EXPECT_FALSE(exists(tmp.fd(), "a"));
            struct stat b_after = stat_of(tmp.fd(), "b");
            EXPECT_EQ(b_after.st_dev, a_before.st_dev);
            EXPECT_EQ(b_after.st_ino, a_before.st_ino);
            EXPECT_EQ(read_file(tmp.fd(), "b"), "new content");
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(errno, row.error) << error_text(errno);
            struct stat a_after = stat_of(tmp.fd(), "a");
            EXPECT_EQ(a_after.st_ino, a_before.st_ino);
            EXPECT_EQ(read_file(tmp.fd(), "a"), "new content");
            if (row.target_exists) {
                struct stat b_after = stat_of(tmp.fd(), "b");
                EXPECT_EQ(b_after.st_ino, b_before.st_ino);
                EXPECT_EQ(read_file(tmp.fd(), "b"), "old content");
            } else {
                EXPECT_FALSE(exists(tmp.fd(), "b"));
            }
        }
    }
}

// The publication's own move: from the staging directory to the folder.
TEST(ExclusiveRename, MovesBetweenDirectoriesKeepingTheInode)
{
    for (unsigned int flags : {platform::RENAME_EXCL, 0u}) {
        SCOPED_TRACE("flags " + std::to_string(flags));
        TempDir tmp;
        ASSERT_NO_FATAL_FAILURE(make_dir(tmp.fd(), ".qel-operation-0", 0700));
        driver::Fd staging(::openat(tmp.fd(), ".qel-operation-0", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(staging.fd, 0);
        ASSERT_NO_FATAL_FAILURE(make_file(staging.fd, "payload", "content"));
        struct stat before = stat_of(staging.fd, "payload");
        EXPECT_EQ(platform::renameatx_np(staging.fd, "payload", tmp.fd(), "target", flags), 0)
            << error_text(errno);
        struct stat after = stat_of(tmp.fd(), "target");
        EXPECT_EQ(after.st_dev, before.st_dev);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_FALSE(exists(staging.fd, "payload"));
        // The exclusive move refuses once the name is taken.
        ASSERT_NO_FATAL_FAILURE(make_file(staging.fd, "payload", "second"));
        errno = 0;
        EXPECT_EQ(platform::renameatx_np(staging.fd, "payload", tmp.fd(), "target", platform::RENAME_EXCL), -1);
        EXPECT_EQ(errno, EEXIST) << error_text(errno);
        EXPECT_EQ(read_file(tmp.fd(), "target"), "content");
        EXPECT_EQ(read_file(staging.fd, "payload"), "second");
    }
}

// Replacing is atomic: a reader opening the target by name never finds it
// missing while it is replaced over and over.
TEST(ExclusiveRename, ReplacingNeverLeavesTheNameMissing)
{
    TempDir tmp;
    ASSERT_NO_FATAL_FAILURE(make_file(tmp.fd(), "target", "0"));
    std::atomic<bool> done{false};
    std::atomic<int> missing{0}, opened{0};
    std::thread reader([&] {
        while (!done.load()) {
            int fd = ::openat(tmp.fd(), "target", O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                ++opened;
                ::close(fd);
            } else if (errno == ENOENT) {
                ++missing;
            }
        }
    });
    int failures = 0;
    for (int round = 0; round < 2000; ++round) {
        int fd = ::openat(tmp.fd(), "payload", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 || ::close(fd) != 0 || platform::renameatx_np(tmp.fd(), "payload", tmp.fd(), "target", 0) != 0)
            ++failures;
    }
    done = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(missing.load(), 0);
    EXPECT_GT(opened.load(), 0);
}

// ======================================================================
// SHA-256
// ======================================================================

// The FIPS 180-4 example vectors, the million 'a' and an input fed in
// 65,536-byte calls as the programs feed it.
TEST(Sha256, GivesTheStandardDigests)
{
    const struct {
        const char *name;
        std::string input;
        const char *digest;
    } rows[] = {
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"one million 'a'", std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(sha256(row.input, {65536}), row.digest);
        EXPECT_EQ(sha256(row.input, {1}), row.digest) << "byte by byte";
    }
}

// Cutting the input anywhere, across the 65,536-byte boundary too, never
// changes the digest; the tool sha256sum agrees.
TEST(Sha256, ChunkingNeverChangesTheDigest)
{
    const std::string data = pseudo_random(3 * 65536 + 1000);
    const std::string one_shot = sha256(data, {data.size()});
    TempDir tmp;
    ASSERT_NO_FATAL_FAILURE(make_file(tmp.fd(), "data", data));
    driver::Result tool = support::shell("sha256sum " + support::quote(tmp.at("data")));
    ASSERT_TRUE(ran_cleanly(tool)) << driver::describe(tool);
    EXPECT_EQ(tool.out.substr(0, 64), one_shot);
    const struct {
        const char *name;
        std::vector<std::size_t> chunks;
    } rows[] = {
        {"whole buffers", {65536}},
        {"one short of the boundary, then across it", {65535, 2, 65536}},
        {"uneven", {1, 65534, 3, 65536, 17, 64, 65535, 2, 100}},
        {"block-sized", {64}},
        {"just past a block", {65}},
        {"primes", {7919, 39191, 13}},
        {"single bytes", {1}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(sha256(data, row.chunks), one_shot);
    }
}

// ======================================================================
// Device numbers and random bytes
// ======================================================================

// The device number that hosts read and pass back is what stat(1) prints.
TEST(DeviceNumber, EqualsWhatStatPrints)
{
    TempDir tmp;
    ASSERT_NO_FATAL_FAILURE(make_file(tmp.fd(), "file"));
    for (const std::string &path : {tmp.path(), tmp.at("file"), std::string("/"), std::string("/proc")}) {
        SCOPED_TRACE(path);
        struct stat st;
        driver::Fd fd(platform::open(path.c_str(), event_only));
        ASSERT_GE(fd.fd, 0) << error_text(errno);
        ASSERT_EQ(platform::fstat(fd.fd, &st), 0);
        driver::Result out = support::shell("stat -c '%d %i' " + support::quote(path));
        ASSERT_TRUE(ran_cleanly(out)) << driver::describe(out);
        EXPECT_EQ(out.out, std::to_string(platform::device_number(st.st_dev)) + " " +
                                std::to_string(static_cast<std::uint64_t>(st.st_ino)) + "\n");
    }
}

// The mount id is the one the kernel shows for the descriptor in
// /proc/self/fdinfo: one for a directory and the file in it, another for
// a different mount.
TEST(MountId, EqualsWhatFdinfoShows)
{
    TempDir tmp;
    ASSERT_NO_FATAL_FAILURE(make_file(tmp.fd(), "file"));
    std::vector<std::uint64_t> ids;
    for (const std::string &path : {tmp.path(), tmp.at("file"), std::string("/proc")}) {
        SCOPED_TRACE(path);
        driver::Fd fd(platform::open(path.c_str(), event_only));
        ASSERT_GE(fd.fd, 0) << error_text(errno);
        std::uint64_t id = 0;
        int got = platform::mount_id(fd.fd, &id);
        if (got != 0 && (errno == ENOSYS || errno == EINVAL))
            GTEST_SKIP() << "the kernel gives no mount id: " << error_text(errno);
        ASSERT_EQ(got, 0) << error_text(errno);
        driver::Result out = support::shell("sed -n 's/^mnt_id:[[:space:]]*//p' /proc/" +
                                            std::to_string(::getpid()) + "/fdinfo/" +
                                            std::to_string(fd.fd));
        ASSERT_TRUE(ran_cleanly(out)) << driver::describe(out);
        EXPECT_EQ(out.out, std::to_string(id) + "\n");
        ids.push_back(id);
    }
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_NE(ids[0], ids[2]);
}

// The mount table's record of a mount: the file system's major:minor, the
// tree it shows and where it is mounted, with the table's escapes undone
// (a space and a backslash in a mount point here); an id the table does not
// show is not found, and the table is read anew from its start each time.
TEST(MountRecords, AsTheTableShowsThem)
{
    TempDir tmp;
    ASSERT_TRUE(support::make_dir(tmp.at("tree")));
    const std::string point = tmp.at("with space\\and backslash");
    ASSERT_TRUE(support::make_dir(point));
    const bool bound = geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
                       mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                       mount(tmp.at("tree").c_str(), point.c_str(), nullptr, MS_BIND, nullptr) == 0;
    std::vector<std::uint64_t> ids;
    for (const std::string &path : {std::string("/proc"), point}) {
        driver::Fd fd(platform::open(path.c_str(), event_only));
        ASSERT_GE(fd.fd, 0) << error_text(errno);
        std::uint64_t id = 0;
        if (platform::mount_id(fd.fd, &id) != 0)
            GTEST_SKIP() << "the kernel gives no mount id: " << error_text(errno);
        ids.push_back(id);
    }
    ids.push_back(~std::uint64_t{0});
    // The point lies on the mount of "/" unless it was bound.
    bool point_on_root = false;
    {
        driver::Fd root(platform::open("/", event_only));
        std::uint64_t root_id = 0;
        ASSERT_GE(root.fd, 0) << error_text(errno);
        ASSERT_EQ(platform::mount_id(root.fd, &root_id), 0) << error_text(errno);
        point_on_root = root_id == ids[1];
    }
    driver::Fd table(platform::open_mount_table());
    ASSERT_GE(table.fd, 0) << error_text(errno);
    for (int reading = 0; reading < 2; reading++) {
        std::vector<platform::mount_record> records(ids.size());
        ASSERT_EQ(platform::mount_records(table.fd, ids.data(), ids.size(), records.data()), 0)
            << error_text(errno);
        struct stat proc;
        ASSERT_EQ(::stat("/proc", &proc), 0);
        ASSERT_TRUE(records[0].found);
        EXPECT_STREQ(records[0].point, "/proc");
        EXPECT_STREQ(records[0].root, "/");
        EXPECT_EQ(records[0].major, major(proc.st_dev));
        EXPECT_EQ(records[0].minor, minor(proc.st_dev));
        if (!records[1].found && !bound && point_on_root)
            GTEST_SKIP() << "in a chroot the table does not show the mount of \"/\", and no bind "
                            "mount could be made";
        ASSERT_TRUE(records[1].found);
        if (bound) {
            EXPECT_EQ(records[1].point, point);
            EXPECT_TRUE(std::string_view(records[1].root).ends_with("/tree")) << records[1].root;
        }
        EXPECT_FALSE(records[2].found);
    }
    if (bound)
        umount2(point.c_str(), MNT_DETACH);
    if (!bound)
        GTEST_SKIP() << "needs root and a mount namespace for the escaped mount point";
}

// The random source fills the whole buffer and nothing beyond it, and two
// calls differ.
TEST(Random, FillsTheBuffer)
{
    for (std::size_t size : {std::size_t{1}, std::size_t{16}, std::size_t{33}, std::size_t{4096}}) {
        SCOPED_TRACE(size);
        constexpr std::size_t guard = 32;
        // A byte left as it was in each of 16 fills is a 2^-128 chance: every
        // position must have been written at least once.
        std::vector<bool> written(size, false);
        std::vector<unsigned char> previous;
        for (int round = 0; round < 16; ++round) {
            std::vector<unsigned char> buffer(size + 2 * guard, 0);
            platform::arc4random_buf(buffer.data() + guard, size);
            auto zero = [](unsigned char c) { return c == 0; };
            EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + guard, zero));
            EXPECT_TRUE(std::all_of(buffer.end() - guard, buffer.end(), zero));
            for (std::size_t i = 0; i < size; ++i)
                written[i] = written[i] || buffer[guard + i] != 0;
            std::vector<unsigned char> filled(buffer.begin() + guard, buffer.end() - guard);
            if (size >= 16) {
                EXPECT_NE(filled, previous) << "two calls gave the same bytes";
            }
            previous = filled;
        }
        EXPECT_EQ(std::count(written.begin(), written.end(), false), 0) << "positions never written";
    }
}

} // namespace
