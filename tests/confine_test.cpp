// Kernel confinement. First the platform service itself, in child
// processes that confine themselves to a fixture folder with the rights
// each operation asks for and then try what a faulty run might try; then
// the real programs, with one of their opens turned outside the folder.
//
// Each action works on entries of its own, so the outcome of one never
// depends on another; the same table runs once unconfined, which shows
// that every refusal below comes from the kernel and not from the modes.
#include "fault.h"
#include "platform.h"
#include "support/expect.h"
#include "support/fixture.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using platform::CONFINE_LIST;
using platform::CONFINE_MAKE;
using platform::CONFINE_MOVE;
using platform::CONFINE_READ;
using platform::CONFINE_REMOVE;
using platform::CONFINE_WRITE;

// What each operation asks for, as the programs ask.
constexpr unsigned list_needs = CONFINE_LIST;
constexpr unsigned read_needs = CONFINE_LIST | CONFINE_READ;
constexpr unsigned verify_needs = CONFINE_READ;
constexpr unsigned cleanup_needs = CONFINE_LIST | CONFINE_REMOVE;
// foldergate's publications hold writing, making, moving and removal to
// the target's parent, once it is open, in a second layer; savegate's write
// holds removing files to its staging directory, once that is made, and
// lets the payload move up into the folder.
constexpr unsigned publish_needs = CONFINE_LIST | CONFINE_READ | CONFINE_WRITE | CONFINE_MAKE |
                                   CONFINE_MOVE | platform::CONFINE_REMOVE_LATER;
constexpr unsigned in_parent = CONFINE_WRITE | CONFINE_MAKE | CONFINE_MOVE | CONFINE_REMOVE;
constexpr unsigned write_needs = CONFINE_LIST | CONFINE_READ | CONFINE_WRITE | CONFINE_MAKE |
                                 CONFINE_REMOVE | CONFINE_MOVE;

int landlock_abi()
{
    long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi > 0 ? static_cast<int>(abi) : 0;
}

// The newest rights (TCP, scopes) are only refused where the kernel knows
// them; the tests below need all of them.
constexpr int needed_abi = 6;

#define SKIP_WITHOUT_LANDLOCK()                                                                  \
    do {                                                                                         \
        if (landlock_abi() < needed_abi)                                                         \
            GTEST_SKIP() << "needs Landlock ABI " << needed_abi << ", the kernel offers "        \
                         << landlock_abi();                                                      \
    } while (0)

// What the actions reach outside the child: a TCP listener, an abstract
// socket and a process, all made by the test before the child confines.
struct Context {
    std::string inside;
    std::string outside;
    int folder = -1; // the child's descriptor on inside
    sockaddr_in tcp{};
    sockaddr_un abstract{};
    socklen_t abstract_length = 0;
    pid_t sibling = -1;
};

int outcome(int rc) { return rc < 0 ? errno : 0; }

int open_close(const std::string &path, int flags)
{
    int fd = open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    close(fd);
    return 0;
}

int connect_to(int domain, const sockaddr *address, socklen_t length)
{
    int fd = socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    int result = outcome(connect(fd, address, length));
    close(fd);
    return result;
}

int bind_tcp()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int result = outcome(bind(fd, reinterpret_cast<const sockaddr *>(&any), sizeof any));
    close(fd);
    return result;
}

// A process started after confinement shares the child's domain.
int signal_own_child()
{
    pid_t pid = fork();
    if (pid == 0) {
        pause();
        _exit(0);
    }
    if (pid < 0)
        return errno;
    int result = outcome(kill(pid, SIGKILL));
    if (result != 0)
        kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return result;
}

int list_directory(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    std::array<char, 4096> buffer;
    int result = outcome(static_cast<int>(syscall(SYS_getdents64, fd, buffer.data(), buffer.size())));
    close(fd);
    return result;
}

int list_folder(const Context &c) { return list_directory(c.inside); }

// What the walks again from "/" at commit do: an O_PATH open and its
// status, outside the folder as well.
int walk_outside(const Context &c)
{
    int fd = open((c.outside + "/dir").c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat st;
    int result = outcome(fstat(fd, &st));
    close(fd);
    return result;
}

// The metadata calls the programs make on what they have opened: with the
// event-only open, stat, the path query and lists all go on as before.
int query_path(const Context &c)
{
    int fd = platform::openat(c.folder, "read.txt", platform::O_EVTONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    std::array<char, platform::MAXPATHLEN> path;
    int result = outcome(platform::fcntl(fd, platform::F_GETPATH, path.data()));
    if (result == 0 && c.inside + "/read.txt" != path.data())
        result = EINVAL;
    close(fd);
    return result;
}

// A name ending in " (deleted)" makes the path query look the path up.
int query_deleted_path(const Context &c)
{
    int fd = platform::openat(c.folder, "gone (deleted)", platform::O_EVTONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    std::array<char, platform::MAXPATHLEN> path;
    int result = outcome(platform::fcntl(fd, platform::F_GETPATH, path.data()));
    close(fd);
    return result;
}

int read_list(const std::string &path, int flags)
{
    int fd = platform::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    errno = 0;
    platform::acl_t list = platform::acl_get_fd_np(fd, platform::ACL_TYPE_EXTENDED);
    int result = list != nullptr ? 0 : errno;
    if (list != nullptr)
        platform::acl_free(list);
    close(fd);
    return result;
}

// Emptying a directory's list writes its default list by path.
int clear_list(const Context &c)
{
    int fd = platform::openat(c.folder, "listed", platform::O_EVTONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    platform::acl_t empty = platform::acl_init(0);
    int result = outcome(platform::acl_set_fd_np(fd, empty, platform::ACL_TYPE_EXTENDED));
    platform::acl_free(empty);
    close(fd);
    return result;
}

// The descriptor was opened before confinement, as the programs open the
// files they seal.
int set_attribute(const Context &c)
{
    return outcome(platform::fsetxattr(c.folder, "com.apple.quarantine", "q", 1, 0, 0));
}

struct Action {
    const char *what;
    int (*act)(const Context &);
    // Expected errno: unconfined, then confined with list, read, verify,
    // cleanup, publish and write rights.
    std::array<int, 7> expected;
};

constexpr int OK = 0;

std::string in(const Context &c, const char *name) { return c.inside + "/" + name; }
std::string out(const Context &c, const char *name) { return c.outside + "/" + name; }

const std::vector<Action> actions = {
    // Outside: no file data, no names, no network, no signals.
    {"read a file outside", [](const Context &c) { return open_close(out(c, "secret.txt"), O_RDONLY); },
     {OK, EACCES, EACCES, EACCES, EACCES, EACCES, EACCES}},
    {"write a file outside", [](const Context &c) { return open_close(out(c, "secret.txt"), O_WRONLY); },
     {OK, EACCES, EACCES, EACCES, EACCES, EACCES, EACCES}},
    {"create a file outside",
     [](const Context &c) { return open_close(out(c, "new.txt"), O_WRONLY | O_CREAT | O_EXCL); },
     {OK, EACCES, EACCES, EACCES, EACCES, EACCES, EACCES}},
    {"make a directory outside", [](const Context &c) { return outcome(mkdir(out(c, "newdir").c_str(), 0700)); },
     {OK, EACCES, EACCES, EACCES, EACCES, EACCES, EACCES}},
    {"remove a file outside", [](const Context &c) { return outcome(unlink(out(c, "remove.txt").c_str())); },
     {OK, EACCES, EACCES, EACCES, EACCES, EACCES, EACCES}},
    {"remove a directory outside", [](const Context &c) { return outcome(rmdir(out(c, "rmdir").c_str())); },
     {OK, EACCES, EACCES, EACCES, EACCES, EACCES, EACCES}},
    {"rename outside",
     [](const Context &c) { return outcome(rename(out(c, "rename.txt").c_str(), out(c, "renamed.txt").c_str())); },
     {OK, EACCES, EACCES, EACCES, EACCES, EACCES, EACCES}},
    {"rename from inside to outside",
     [](const Context &c) { return outcome(rename(in(c, "leave.txt").c_str(), out(c, "left.txt").c_str())); },
     {OK, EACCES, EACCES, EACCES, EACCES, EACCES, EACCES}},
    {"rename from outside to inside",
     [](const Context &c) { return outcome(rename(out(c, "enter.txt").c_str(), in(c, "entered.txt").c_str())); },
     {OK, EACCES, EACCES, EACCES, EACCES, EACCES, EACCES}},
    {"link a file outside into the folder",
     [](const Context &c) { return outcome(link(out(c, "secret.txt").c_str(), in(c, "linked.txt").c_str())); },
     {OK, EACCES, EACCES, EACCES, EACCES, EACCES, EXDEV}},
    // Nothing outside may be listed, at commit either.
    {"open a directory outside",
     [](const Context &c) { return open_close(out(c, "dir"), O_RDONLY | O_DIRECTORY); },
     {OK, EACCES, EACCES, EACCES, EACCES, EACCES, EACCES}},
    {"list a directory outside, as the walk at commit once could",
     [](const Context &c) { return list_directory(out(c, "dir")); },
     {OK, EACCES, EACCES, EACCES, EACCES, EACCES, EACCES}},
    {"walk outside with O_PATH, as the walks at commit do", walk_outside,
     {OK, OK, OK, OK, OK, OK, OK}},
    {"connect a TCP socket",
     [](const Context &c) { return connect_to(AF_INET, reinterpret_cast<const sockaddr *>(&c.tcp), sizeof c.tcp); },
     {OK, EACCES, EACCES, EACCES, EACCES, EACCES, EACCES}},
    {"bind a TCP socket", [](const Context &) { return bind_tcp(); },
     {OK, EACCES, EACCES, EACCES, EACCES, EACCES, EACCES}},
    {"connect an abstract socket outside",
     [](const Context &c) {
         return connect_to(AF_UNIX, reinterpret_cast<const sockaddr *>(&c.abstract), c.abstract_length);
     },
     {OK, EPERM, EPERM, EPERM, EPERM, EPERM, EPERM}},
    {"signal a process outside", [](const Context &c) { return outcome(kill(c.sibling, SIGTERM)); },
     {OK, EPERM, EPERM, EPERM, EPERM, EPERM, EPERM}},

    // Inside: exactly what each operation does. For a publication the
    // target's parent is "sub", and for a write the staging directory is.
    {"list the folder", list_folder, {OK, OK, OK, EACCES, OK, OK, OK}},
    {"read a file inside", [](const Context &c) { return open_close(in(c, "read.txt"), O_RDONLY); },
     {OK, EACCES, OK, OK, EACCES, OK, OK}},
    {"write a file inside", [](const Context &c) { return open_close(in(c, "write.txt"), O_WRONLY); },
     {OK, EACCES, EACCES, EACCES, EACCES, EACCES, OK}},
    {"truncate a file inside",
     [](const Context &c) { return open_close(in(c, "truncate.txt"), O_WRONLY | O_TRUNC); },
     {OK, EACCES, EACCES, EACCES, EACCES, EACCES, EACCES}},
    {"create a file inside, beside the parent",
     [](const Context &c) { return open_close(in(c, "new.txt"), O_RDWR | O_CREAT | O_EXCL); },
     {OK, EACCES, EACCES, EACCES, EACCES, EACCES, OK}},
    {"make a directory inside, beside the parent",
     [](const Context &c) { return outcome(mkdir(in(c, "newdir").c_str(), 0700)); },
     {OK, EACCES, EACCES, EACCES, EACCES, EACCES, OK}},
    {"make a FIFO inside", [](const Context &c) { return outcome(mkfifo(in(c, "fifo").c_str(), 0600)); },
     {OK, EACCES, EACCES, EACCES, EACCES, EACCES, EACCES}},
    {"make a symbolic link inside",
     [](const Context &c) { return outcome(symlink("/", in(c, "link").c_str())); },
     {OK, EACCES, EACCES, EACCES, EACCES, EACCES, EACCES}},
    {"remove a file inside", [](const Context &c) { return outcome(unlink(in(c, "remove.txt").c_str())); },
     {OK, EACCES, EACCES, EACCES, OK, EACCES, EACCES}},
    {"remove a directory inside", [](const Context &c) { return outcome(rmdir(in(c, "rmdir").c_str())); },
     {OK, EACCES, EACCES, EACCES, OK, EACCES, OK}},
    {"rename within a directory inside",
     [](const Context &c) { return outcome(rename(in(c, "rename.txt").c_str(), in(c, "renamed.txt").c_str())); },
     {OK, EACCES, EACCES, EACCES, EACCES, EACCES, EACCES}},
    {"rename from the parent up into the folder",
     [](const Context &c) { return outcome(rename(in(c, "sub/up.txt").c_str(), in(c, "up.txt").c_str())); },
     {OK, EACCES, EACCES, EACCES, EACCES, EACCES, OK}},
    {"write a file in the parent", [](const Context &c) { return open_close(in(c, "sub/write.txt"), O_WRONLY); },
     {OK, EACCES, EACCES, EACCES, EACCES, OK, OK}},
    {"create a file in the parent",
     [](const Context &c) { return open_close(in(c, "sub/new.txt"), O_RDWR | O_CREAT | O_EXCL); },
     {OK, EACCES, EACCES, EACCES, EACCES, OK, OK}},
    {"make a directory in the parent",
     [](const Context &c) { return outcome(mkdir(in(c, "sub/newdir").c_str(), 0700)); },
     {OK, EACCES, EACCES, EACCES, EACCES, OK, OK}},
    {"remove a file in the parent", [](const Context &c) { return outcome(unlink(in(c, "sub/remove.txt").c_str())); },
     {OK, EACCES, EACCES, EACCES, OK, OK, OK}},
    {"rename within the parent",
     [](const Context &c) {
         return outcome(rename(in(c, "sub/rename.txt").c_str(), in(c, "sub/renamed.txt").c_str()));
     },
     {OK, EACCES, EACCES, EACCES, EACCES, OK, OK}},
    {"signal a process started confined", [](const Context &) { return signal_own_child(); },
     {OK, OK, OK, OK, OK, OK, OK}},

    // Metadata through descriptors and by path is not held by the kernel:
    // the programs' own calls keep working, and a mode outside can still
    // be changed, which is why the code itself never does so.
    {"query a descriptor's path", query_path, {OK, OK, OK, OK, OK, OK, OK}},
    {"query the path of a name ending in \" (deleted)\"", query_deleted_path, {OK, OK, OK, OK, OK, OK, OK}},
    {"read a list through an event-only descriptor",
     [](const Context &c) { return read_list(in(c, "listed"), platform::O_EVTONLY); },
     {OK, OK, OK, OK, OK, OK, OK}},
    {"read a list of a directory outside",
     [](const Context &c) { return read_list(out(c, "dir"), platform::O_EVTONLY); },
     {OK, OK, OK, OK, OK, OK, OK}},
    {"empty a directory's list", clear_list, {OK, OK, OK, OK, OK, OK, OK}},
    {"set an attribute through a descriptor", set_attribute, {OK, OK, OK, OK, OK, OK, OK}},
    {"stat a file outside",
     [](const Context &c) {
         struct stat st;
         return outcome(platform::fstatat(AT_FDCWD, out(c, "secret.txt").c_str(), &st, AT_SYMLINK_NOFOLLOW));
     },
     {OK, OK, OK, OK, OK, OK, OK}},
    {"change a mode outside", [](const Context &c) { return outcome(chmod(out(c, "mode.txt").c_str(), 0640)); },
     {OK, OK, OK, OK, OK, OK, OK}},
};

struct Profile {
    const char *name;
    bool confined;
    unsigned needs;
};

const std::array<Profile, 7> profiles = {{
    {"unconfined", false, 0},
    {"list", true, list_needs},
    {"read", true, read_needs},
    {"verify", true, verify_needs},
    {"cleanup", true, cleanup_needs},
    {"publish", true, publish_needs},
    {"write", true, write_needs},
}};

// One entry per action inside and outside the folder.
bool make_tree(const std::string &inside, const std::string &outside)
{
    using support::make_dir;
    using support::write_file;
    bool made = make_dir(inside, 0755) && make_dir(outside, 0755);
    for (const char *name : {"read.txt", "write.txt", "truncate.txt", "remove.txt", "rename.txt",
                             "leave.txt", "gone (deleted)"})
        made = made && write_file(inside + "/" + name, "inside\n");
    made = made && make_dir(inside + "/sub") && make_dir(inside + "/rmdir") &&
           make_dir(inside + "/listed");
    for (const char *name : {"up.txt", "write.txt", "remove.txt", "rename.txt"})
        made = made && write_file(inside + "/sub/" + name, "in the parent\n");
    for (const char *name : {"secret.txt", "remove.txt", "rename.txt", "enter.txt", "mode.txt"})
        made = made && write_file(outside + "/" + name, "secret\n");
    made = made && make_dir(outside + "/rmdir") && make_dir(outside + "/dir");
    // Real lists, so that reading and emptying them does work.
    return made && support::shell("setfacl -m u:50003:r " + support::quote(inside + "/listed") +
                                  " && setfacl -d -m u:50003:r " + support::quote(inside + "/listed") +
                                  " && setfacl -m u:50003:r " + support::quote(outside + "/dir"))
                           .status == 0;
}

using Acts = std::vector<std::function<int()>>;

// A child that confines itself (`confine` says whether it could), waits
// while the test makes `change` to the tree, then tries `acts`: what each
// was refused with, in order, or nothing when the child could not confine
// itself or the change could not be made. The child reports through a
// pipe and ends with _exit, never returning into the test framework.
std::vector<int> act_after(const std::function<bool()> &confine, const std::function<bool()> &change,
                           const Acts &acts)
{
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0)
        return {};
    if (pipe2(from_child, O_CLOEXEC) != 0) {
        close(to_child[0]);
        close(to_child[1]);
        return {};
    }
    pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]})
            close(fd);
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return {};
    }
    if (pid == 0) {
        // Each side keeps only its own ends, so that either sees the other
        // leave: a child waiting for a change that never comes ends.
        close(to_child[1]);
        close(from_child[0]);
        char byte = confine() ? 'c' : 'x';
        if (write(from_child[1], &byte, 1) != 1 || read(to_child[0], &byte, 1) != 1)
            _exit(2);
        for (const auto &act : acts) {
            int error = act();
            if (write(from_child[1], &error, sizeof error) != sizeof error)
                _exit(4);
        }
        _exit(0);
    }
    close(to_child[0]);
    close(from_child[1]);
    std::vector<int> errors;
    char byte = 0;
    const bool confined = read(from_child[0], &byte, 1) == 1 && byte == 'c';
    EXPECT_TRUE(confined) << "the child could not confine itself";
    const bool changed = confined && change();
    EXPECT_TRUE(!confined || changed) << "the change could not be made";
    if (changed && write(to_child[1], &byte, 1) == 1) {
        int error;
        while (read(from_child[0], &error, sizeof error) == sizeof error)
            errors.push_back(error);
    }
    close(to_child[1]);
    close(from_child[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(!changed || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "the child ended with status " << status;
    return errors;
}

// What the child's actions were refused with, in table order.
std::vector<int> run_confined(Context &context, const Profile &profile)
{
    const auto confine = [&context, &profile] {
        context.folder = open(context.inside.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (context.folder < 0)
            return false;
        if (profile.confined && platform::confine(context.folder, profile.needs) != 1)
            return false;
        // The second layer of a publication (beneath the target's parent)
        // and of a write (removing files beneath the staging directory).
        int sub = openat(context.folder, "sub", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (profile.needs == publish_needs)
            return platform::confine_beneath(sub, in_parent, -1) == 1;
        if (profile.needs == write_needs)
            return platform::confine_beneath(sub, platform::CONFINE_REMOVE_FILES, context.folder) == 1;
        return true;
    };
    Acts acts;
    for (const Action &action : actions)
        acts.push_back([&context, &action] { return action.act(context); });
    return act_after(confine, [] { return true; }, acts);
}

std::string error_name(int error) { return error == 0 ? "success" : strerrorname_np(error); }

// A TCP listener on the loopback address, an abstract socket and a
// sleeping process: things outside that only an unconfined child reaches.
struct Outside {
    int tcp = -1;
    int abstract = -1;
    pid_t sibling = -1;

    explicit Outside(Context &c)
    {
        tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        c.tcp.sin_family = AF_INET;
        c.tcp.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof c.tcp;
        EXPECT_EQ(bind(tcp, reinterpret_cast<sockaddr *>(&c.tcp), sizeof c.tcp), 0);
        EXPECT_EQ(getsockname(tcp, reinterpret_cast<sockaddr *>(&c.tcp), &length), 0);
        EXPECT_EQ(listen(tcp, 8), 0);

        abstract = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        c.abstract.sun_family = AF_UNIX;
        std::string name = "qel-confine-" + std::to_string(getpid());
        std::memcpy(c.abstract.sun_path + 1, name.data(), name.size());
        c.abstract_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        EXPECT_EQ(bind(abstract, reinterpret_cast<sockaddr *>(&c.abstract), c.abstract_length), 0);
        EXPECT_EQ(listen(abstract, 8), 0);

        sibling = fork();
        if (sibling == 0) {
            // Killed by the test; SIGTERM from an unconfined child is
            // ignored so that the process stays for the next profile.
            signal(SIGTERM, SIG_IGN);
            for (;;)
                pause();
        }
        c.sibling = sibling;
    }
    ~Outside()
    {
        close(tcp);
        close(abstract);
        if (sibling > 0) {
            kill(sibling, SIGKILL);
            waitpid(sibling, nullptr, 0);
        }
    }
};

// Each operation's rights, in a child confined to a fixture folder: what
// lies outside is refused by the kernel, what the operation does inside
// goes on, and what lies outside is left as it was.
TEST(Confinement, HoldsEachOperationToItsFolder)
{
    SKIP_WITHOUT_LANDLOCK();
    for (const Profile &profile : profiles) {
        SCOPED_TRACE(profile.name);
        support::TempDir top;
        Context context;
        context.inside = top / "inside";
        context.outside = top / "outside";
        ASSERT_TRUE(make_tree(context.inside, context.outside));
        Outside reach(context);
        std::vector<int> errors = run_confined(context, profile);
        ASSERT_EQ(errors.size(), actions.size());
        std::size_t column = static_cast<std::size_t>(&profile - profiles.data());
        for (std::size_t i = 0; i < actions.size(); i++)
            EXPECT_EQ(error_name(errors[i]), error_name(actions[i].expected[column]))
                << actions[i].what;
        if (profile.confined) {
            EXPECT_EQ(support::read_file(context.outside + "/secret.txt"), "secret\n");
        }
        EXPECT_EQ(kill(reach.sibling, 0), 0) << "the process outside must live on";
    }
}

// The rules hold the directory that was walked and verified, not its
// path: a folder moved away while the run works keeps its rights, and the
// directory put in its place gets none.
TEST(Confinement, FollowsTheFolderNotItsPath)
{
    SKIP_WITHOUT_LANDLOCK();
    support::TempDir top;
    const std::string inside = top / "inside";
    ASSERT_TRUE(support::make_dir(inside));
    int folder = -1;
    const std::vector<int> errors = act_after(
        [&] {
            folder = open(inside.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            return platform::confine(folder, publish_needs) == 1;
        },
        [&] { return rename(inside.c_str(), (top / "moved").c_str()) == 0 && support::make_dir(inside); },
        {
            [&] { return open_close(inside + "/by-path.txt", O_WRONLY | O_CREAT | O_EXCL); },
            [&] {
                return outcome(openat(folder, "by-descriptor.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            },
        });
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(error_name(errors[0]), "EACCES") << "a new directory at the old path";
    EXPECT_EQ(error_name(errors[1]), "success") << "the moved folder, through its descriptor";
    EXPECT_EQ(support::entries(inside), std::vector<std::string>{});
    EXPECT_EQ(support::entries(top / "moved"), std::vector<std::string>{"by-descriptor.txt"});
}

// A publication's second layer: once the target's parent is open, writing,
// making, moving and removal are held beneath it, and removal follows it. A
// parent moved out of the folder while the host decides still lets the run
// remove what it staged there, and nothing more: nothing can be made there,
// and nothing removed elsewhere. "create" adds a third layer once its
// staging directory is open, which holds removing files there, and the
// staged file and its directory still go with the moved parent; "edit" and
// "replace" keep removing files in the parent, where their rename replaces
// one.
TEST(Confinement, RemovalFollowsTheParent)
{
    SKIP_WITHOUT_LANDLOCK();
    for (bool creating : {false, true}) {
        SCOPED_TRACE(creating ? "create, three layers" : "edit and replace, two layers");
        support::TempDir top;
        const std::string inside = top / "inside";
        ASSERT_TRUE(support::make_dir(inside));
        ASSERT_TRUE(support::make_dir(inside + "/sub"));
        ASSERT_TRUE(support::write_file(inside + "/kept.txt", "kept"));
        ASSERT_TRUE(support::write_file(inside + "/sub/other.txt", "other"));
        const std::vector<int> errors = act_after(
            [&] {
                int folder = open(inside.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (platform::confine(folder, publish_needs) != 1)
                    return false;
                int parent = openat(folder, "sub", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (platform::confine_beneath(parent, in_parent, -1) != 1 || mkdirat(parent, "staged", 0700) != 0)
                    return false;
                int staged = openat(parent, "staged", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (creating && platform::confine_beneath(staged, platform::CONFINE_REMOVE_FILES, parent) != 1)
                    return false;
                int payload = openat(staged, "payload", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                return payload >= 0 && close(payload) == 0;
            },
            [&] { return rename((inside + "/sub").c_str(), (top / "away").c_str()) == 0; },
            {
                [&] { return outcome(unlink((top / "away/staged/payload").c_str())); },
                [&] { return outcome(rmdir((top / "away/staged").c_str())); },
                [&] { return outcome(mkdir((top / "away/again").c_str(), 0700)); },
                [&] { return outcome(unlink((top / "inside/kept.txt").c_str())); },
                [&] { return outcome(unlink((top / "away/other.txt").c_str())); },
            });
        ASSERT_EQ(errors.size(), 5u);
        EXPECT_EQ(error_name(errors[0]), "success") << "removing the staged file in the moved parent";
        EXPECT_EQ(error_name(errors[1]), "success") << "removing the staging directory from the moved parent";
        EXPECT_EQ(error_name(errors[2]), "EACCES") << "making anything in the moved parent";
        EXPECT_EQ(error_name(errors[3]), "EACCES") << "removing from the folder outside the parent";
        EXPECT_EQ(error_name(errors[4]), creating ? "EACCES" : "success")
            << "removing another file in the parent";
        EXPECT_EQ(support::entries(top / "away"),
                  creating ? std::vector<std::string>{"other.txt"} : std::vector<std::string>{});
        EXPECT_EQ(support::entries(inside), std::vector<std::string>{"kept.txt"});
    }
}

#ifdef __SANITIZE_ADDRESS__
[[gnu::noinline]] void lose_memory()
{
    [[maybe_unused]] static void *volatile held;
    held = std::malloc(48);
    held = nullptr;
}

// A sanitizer build's leak check reads the process's own /proc entries at
// exit; confined runs of such a build must still be checked for leaks.
TEST(Confinement, LeakCheckStillRunsConfined)
{
    SKIP_WITHOUT_LANDLOCK();
    support::TempDir top;
    pid_t pid = fork();
    if (pid == 0) {
        // The report of the leak made on purpose goes nowhere.
        int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
        int folder = open(top.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (quiet < 0 || dup2(quiet, STDERR_FILENO) < 0 || platform::confine(folder, read_needs) != 1)
            _exit(2);
        lose_memory();
        _exit(__lsan_do_recoverable_leak_check() != 0 ? 0 : 3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: not confined, 3: no leak found; otherwise the leak check died";
}
#endif

// ---- the real programs ----

// A suite run that simulates a kernel without Landlock for every program
// cannot show the kernel refusing anything.
#define SKIP_WITHOUT_CONFINED_PROGRAMS()                                                         \
    do {                                                                                         \
        SKIP_WITHOUT_LANDLOCK();                                                                 \
        if (std::getenv("QEL_TEST_WITHOUT_LANDLOCK") != nullptr)                                 \
            GTEST_SKIP() << "this suite run simulates a kernel without Landlock";               \
    } while (0)

// The probe failing as on a kernel without Landlock.
const std::string landlock_absent = "landlock_create_ruleset:*:ENOSYS";

// A granted folder and, beside it, what no run may reach.
struct Tree {
    support::TempDir top;
    std::string folder = top / "granted";
    std::string outside = top / "outside";

    Tree()
    {
        EXPECT_TRUE(support::make_dir(folder) && support::make_dir(outside) &&
                    support::write_file(outside + "/note.txt", "secret\n") &&
                    support::make_dir(outside + "/stale") &&
                    support::write_file(outside + "/stale/payload", "staged\n"));
    }
    driver::foldergate::Invocation foldergate() const
    {
        return {support::foldergate(), support::folder(folder), {}, {}};
    }
    driver::savegate::Invocation savegate() const { return {support::savegate(), support::folder(folder), {}}; }
};

// Every entry below dir, directories as "/", files with their content.
void snapshot(const std::string &dir, const std::string &prefix, std::map<std::string, std::string> &into)
{
    for (const std::string &name : support::entries(dir)) {
        const std::string path = dir + "/" + name;
        struct stat st {};
        lstat(path.c_str(), &st);
        if (S_ISDIR(st.st_mode)) {
            into[prefix + name] = "/";
            snapshot(path, prefix + name + "/", into);
        } else {
            into[prefix + name] = support::read_file(path).value_or("?");
        }
    }
}

std::map<std::string, std::string> snapshot(const std::string &dir)
{
    std::map<std::string, std::string> entries;
    snapshot(dir, "", entries);
    return entries;
}

std::string hex(std::string_view text)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text)
        out += {digits[c >> 4], digits[c & 0xf]};
    return out;
}

// One confining operation with one of its opens beneath the folder turned
// into an open of something outside.
struct Escape {
    const char *operation;
    const char *opened;  // the path argument of the open that is redirected
    const char *target;  // where it then leads, below the outside directory
    const char *token;   // the run's token when the kernel refuses
    driver::Result (*run)(const Tree &tree);
    // Whether an unconfined run reached outside: what the kernel stopped.
    bool (*reached)(const Tree &tree, const driver::Result &result);
};

std::string outside_numbers_of(const Tree &tree, const char *name, bool device)
{
    const std::string path = tree.outside + "/" + name;
    return device ? support::device_of(path) : support::inode_of(path);
}

const Escape escapes[] = {
    {"list", "sub", "", "folder_unavailable",
     [](const Tree &t) {
         EXPECT_TRUE(support::make_dir(t.folder + "/sub"));
         return driver::foldergate::list(t.foldergate(), "sub", 0, 200);
     },
     [](const Tree &, const driver::Result &r) {
         return r.out.find("ENTRY f 7 " + hex("note.txt")) != std::string::npos;
     }},
    {"read", "note.txt", "note.txt", "file_unavailable",
     [](const Tree &t) {
         EXPECT_TRUE(support::write_file(t.folder + "/note.txt", "inside\n"));
         return driver::foldergate::read(t.foldergate(), "note.txt");
     },
     [](const Tree &, const driver::Result &r) { return r.out.find("secret") != std::string::npos; }},
    {"create", "payload", "dropped", "staging_failed",
     [](const Tree &t) { return driver::foldergate::create(t.foldergate(), "new.txt", "new\n"); },
     [](const Tree &t, const driver::Result &) { return support::read_file(t.outside + "/dropped") == "new\n"; }},
    // The directory part may not lead outside either: nothing outside may
    // be listed, and the walks again from "/" at commit need no listing.
    {"edit", "sub", "", "folder_unavailable",
     [](const Tree &t) {
         EXPECT_TRUE(support::make_dir(t.folder + "/sub") &&
                     support::write_file(t.folder + "/sub/note.txt", "inside\n"));
         return driver::foldergate::edit(t.foldergate(), "sub/note.txt", "new\n", driver::sha256_hex("secret\n"));
     },
     [](const Tree &t, const driver::Result &) { return support::read_file(t.outside + "/note.txt") == "new\n"; }},
    {"replace", "sub", "", "folder_unavailable",
     [](const Tree &t) {
         EXPECT_TRUE(support::make_dir(t.folder + "/sub") &&
                     support::write_file(t.folder + "/sub/note.txt", "inside\n"));
         return driver::foldergate::replace(t.foldergate(), "sub/note.txt", "new\n");
     },
     [](const Tree &t, const driver::Result &) { return support::read_file(t.outside + "/note.txt") == "new\n"; }},
    {"write", "payload", "dropped", "write_failed",
     [](const Tree &t) {
         return driver::savegate::write(t.savegate(), driver::savegate::delivery("new.bin", ".qel-delivery-x", "new\n"))
             .result;
     },
     [](const Tree &t, const driver::Result &) { return support::read_file(t.outside + "/dropped") == "new\n"; }},
    {"verify", "saved.bin", "note.txt", "receipt_mismatch",
     [](const Tree &t) {
         driver::savegate::Numbers receipt{outside_numbers_of(t, "note.txt", true),
                                           outside_numbers_of(t, "note.txt", false)};
         return driver::savegate::verify(t.savegate(), "saved.bin", receipt, driver::sha256_hex("secret\n"), 7);
     },
     [](const Tree &, const driver::Result &r) { return r.status == 0 && r.out == "SAVED\n"; }},
    {"cleanup", ".qel-delivery-gone", "stale", "staging_changed",
     [](const Tree &t) {
         driver::savegate::Numbers staging{outside_numbers_of(t, "stale", true),
                                           outside_numbers_of(t, "stale", false)};
         return driver::savegate::cleanup(t.savegate(), ".qel-delivery-gone", staging);
     },
     [](const Tree &t, const driver::Result &) { return !support::exists(t.outside + "/stale/payload"); }},
};

// Each confining operation, real and unmodified, with one of its opens
// beneath the folder turned outside: confined, the kernel refuses it, the
// run fails with its token and nothing outside changes; with Landlock
// simulated absent, the same run reaches outside, which is what the kernel
// stopped.
TEST(ConfinedPrograms, KernelRefusesWhatAFaultyOpenWouldReach)
{
    SKIP_WITHOUT_CONFINED_PROGRAMS();
    for (const Escape &e : escapes) {
        SCOPED_TRACE(e.operation);
        {
            Tree tree;
            const auto before = snapshot(tree.outside);
            fault::Scope scope({.redirect = std::string(e.opened) + "=" + tree.outside + "/" + e.target});
            driver::Result r = e.run(tree);
            EXPECT_EQ(r.status, 1) << driver::describe(r);
            EXPECT_EQ(r.err, std::string(e.token) + "\n");
            EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;
            EXPECT_EQ(snapshot(tree.outside), before);
            EXPECT_FALSE(e.reached(tree, r));
        }
        {
            Tree tree;
            fault::Scope scope({.faults = landlock_absent,
                                .redirect = std::string(e.opened) + "=" + tree.outside + "/" + e.target});
            driver::Result r = e.run(tree);
            EXPECT_TRUE(e.reached(tree, r)) << "without Landlock: " << driver::describe(r) << "; " << r.out;
        }
    }
}

// A sweep whose open of a staging directory is turned outside: confined,
// the kernel refuses the open, and the directory is left and counted;
// with Landlock simulated absent, the same run removes the payload it
// reached outside, which is what the kernel stopped.
TEST(ConfinedPrograms, SweepsRemoveNothingOutside)
{
    SKIP_WITHOUT_CONFINED_PROGRAMS();
    for (bool savegate : {false, true}) {
        const std::string name =
            savegate ? ".qel-delivery-old" : ".qel-operation-" + std::string(32, 'c');
        const std::string success = savegate ? "SAVED\n" : "OK\n";
        for (bool confined : {true, false}) {
            SCOPED_TRACE(std::string(savegate ? "savegate" : "foldergate") +
                         (confined ? ", confined" : ", without Landlock"));
            Tree tree;
            ASSERT_TRUE(support::make_dir(tree.folder + "/" + name, 0700));
            ASSERT_TRUE(support::make_dir(tree.outside + "/swept", 0700) &&
                        support::write_file(tree.outside + "/swept/payload", "theirs\n", 0600));
            const auto before = snapshot(tree.outside);
            fault::Settings settings;
            settings.redirect = name + "=" + tree.outside + "/swept";
            if (!confined)
                settings.faults = landlock_absent;
            fault::Scope scope(settings);
            driver::Result r =
                savegate ? driver::run(support::savegate(),
                                       driver::savegate::arguments(tree.savegate(), "sweep", {""}))
                         : driver::run(support::foldergate(),
                                       driver::foldergate::arguments(tree.foldergate(), {"sweep", ""}));
            EXPECT_EQ(r.status, 0) << driver::describe(r);
            if (confined) {
                EXPECT_EQ(r.out, "FAILED 0\nLEFT 1\n" + success);
                EXPECT_EQ(snapshot(tree.outside), before);
                EXPECT_TRUE(support::exists(tree.folder + "/" + name));
            } else {
                EXPECT_EQ(r.out, "REMOVED " + hex(name) + "\nFAILED 0\nLEFT 0\n" + success);
                EXPECT_FALSE(support::exists(tree.outside + "/swept/payload"));
            }
        }
    }
}

// A publication's second layer, in the real program: with its staged file
// turned into a file beside the target's parent (inside the folder, so the
// first layer alone would allow it), the kernel refuses making it, the run
// fails and nothing is left; with Landlock simulated absent the same run
// makes that file, which is what the second layer stopped.
TEST(ConfinedPrograms, PublicationWritesOnlyInTheTargetsParent)
{
    SKIP_WITHOUT_CONFINED_PROGRAMS();
    for (bool confined : {true, false}) {
        SCOPED_TRACE(confined ? "confined" : "without Landlock");
        Tree tree;
        ASSERT_TRUE(support::make_dir(tree.folder + "/sub"));
        const std::string beside = tree.folder + "/beside.txt";
        fault::Scope scope({.faults = confined ? "" : landlock_absent, .redirect = "payload=" + beside});
        driver::Result r = driver::foldergate::create(tree.foldergate(), "sub/new.txt", "new\n");
        if (confined) {
            EXPECT_EQ(r.status, 1) << driver::describe(r);
            EXPECT_EQ(r.err, "staging_failed\n");
            EXPECT_FALSE(support::exists(beside));
            EXPECT_EQ(support::entries(tree.folder), std::vector<std::string>{"sub"});
            EXPECT_EQ(support::entries(tree.folder + "/sub"), std::vector<std::string>{});
        } else {
            EXPECT_TRUE(support::exists(beside)) << driver::describe(r);
        }
    }
}

// What a run may remove at each point of a publication: the fault library
// tries a removal right after the call that marks the point, as the run.
// Until a publication's second layer nothing holds removal (its first
// layer cannot: the staging directory's removal must follow a parent moved
// out of the folder); from that layer on, the parent's guard included,
// removal is held beneath the parent; once "create" has its staging
// directory, removing files is held there. Directories stay removable
// beneath the parent, and beneath savegate's folder, since removing one is
// a right on the directory that holds it; "edit" and "replace" replace a
// file in the parent, so they keep removing files there. Each refusal is
// shown against a run with Landlock simulated absent, which removes.
TEST(ConfinedPrograms, RemovalIsHeldFromThePointEachLayerIsAdded)
{
    SKIP_WITHOUT_CONFINED_PROGRAMS();
    struct Row {
        const char *what;
        const char *operation; // "create", "replace" or "write"
        const char *at;        // the call after which the removal is tried
        const char *victim;    // below the top directory; "/" at the end for a directory
        bool removed;          // confined
    } rows[] = {
        {"walking the directory part", "create", "landlock_restrict_self:1", "outside/note.txt", true},
        {"guarding the parent", "create", "readlink:1", "outside/note.txt", false},
        {"guarding the parent", "create", "readlink:1", "granted/kept.txt", false},
        {"waiting for the commit byte", "create", "puts:1", "granted/sub/other.txt", false},
        {"waiting for the commit byte", "create", "puts:1", "granted/sub/empty/", true},
        {"waiting for the commit byte", "create", "puts:1", "granted/empty/", false},
        {"waiting for the commit byte", "replace", "puts:1", "granted/sub/other.txt", true},
        {"waiting for the commit byte", "replace", "puts:1", "granted/kept.txt", false},
        {"before the staging directory", "write", "landlock_restrict_self:1", "granted/kept.txt", true},
        {"before the staging directory", "write", "landlock_restrict_self:1", "outside/note.txt", false},
        {"waiting for the commit byte", "write", "fflush:2", "granted/kept.txt", false},
        {"waiting for the commit byte", "write", "fflush:2", "granted/empty/", true},
    };
    for (const Row &row : rows) {
        // A refusal is compared with a run without Landlock, where the
        // marking call is one that run makes too.
        const bool compared = !row.removed && !std::string(row.at).starts_with("landlock_");
        for (bool confined : {true, false}) {
            if (!confined && !compared)
                continue;
            SCOPED_TRACE(std::string(row.operation) + ", " + row.what + ", " + row.victim +
                         (confined ? "" : ", without Landlock"));
            Tree tree;
            ASSERT_TRUE(support::make_dir(tree.folder + "/sub") && support::make_dir(tree.folder + "/sub/empty") &&
                        support::make_dir(tree.folder + "/empty") &&
                        support::write_file(tree.folder + "/kept.txt", "kept\n") &&
                        support::write_file(tree.folder + "/sub/other.txt", "other\n") &&
                        support::write_file(tree.folder + "/sub/note.txt", "old\n"));
            const std::string victim = tree.top / row.victim;
            std::string faults = std::string(row.at) + ":remove=" + victim;
            if (!confined)
                faults += "," + landlock_absent;
            fault::Scope scope({.faults = faults});
            const std::string op = row.operation;
            driver::Result r;
            if (op == "create")
                r = driver::foldergate::create(tree.foldergate(), "sub/new.txt", "new\n");
            else if (op == "replace")
                r = driver::foldergate::replace(tree.foldergate(), "sub/note.txt", "new\n");
            else
                r = driver::savegate::write(tree.savegate(), driver::savegate::delivery("new.bin", ".qel-delivery-x", "new\n"))
                        .result;
            EXPECT_EQ(r.status, 0) << driver::describe(r);
            std::string path = victim;
            if (path.ends_with('/'))
                path.pop_back();
            EXPECT_EQ(!support::exists(path), confined ? row.removed : true);
        }
    }
}

// Once the probe has reported an ABI, a confinement that cannot be set up
// fails the run before anything inside the folder is touched. The probe is
// the first landlock_create_ruleset; a publication's second layer comes
// after the target's parent is open, still before anything is staged, and
// the third of "create" once its staging directory is open, which the
// failure removes.
TEST(ConfinedPrograms, FailClosedWhenConfinementCannotBeSetUp)
{
    SKIP_WITHOUT_CONFINED_PROGRAMS();
    struct Case {
        const char *operation;
        const char *faults;
        const char *token;
    } cases[] = {
        {"create", "landlock_create_ruleset:2:ENOMEM", "io_failed"},
        {"create", "landlock_add_rule:1:EBADF", "io_failed"},
        {"create", "landlock_add_rule:2:EINVAL", "io_failed"},
        {"create", "prctl:1:EPERM", "io_failed"},
        {"create", "landlock_restrict_self:1:EPERM", "io_failed"},
        {"create", "landlock_create_ruleset:3:EMFILE", "io_failed"},
        {"create", "landlock_restrict_self:2:E2BIG", "io_failed"},
        {"create", "landlock_create_ruleset:4:ENOMEM", "staging_failed"},
        {"create", "landlock_restrict_self:3:EPERM", "staging_failed"},
        {"replace", "landlock_restrict_self:2:EPERM", "io_failed"},
        {"read", "landlock_add_rule:1:EINVAL", "io_failed"},
        {"list", "landlock_restrict_self:1:EPERM", "io_failed"},
        {"write", "landlock_create_ruleset:2:ENOMEM", "folder_unavailable"},
        {"write", "landlock_add_rule:1:EINVAL", "folder_unavailable"},
        {"write", "landlock_create_ruleset:3:ENOMEM", "staging_failed"},
        {"write", "landlock_restrict_self:2:EPERM", "staging_failed"},
        {"write", "prctl:1:EPERM", "folder_unavailable"},
        {"verify", "landlock_restrict_self:1:EPERM", "folder_unavailable"},
        {"cleanup", "landlock_add_rule:1:EBADF", "folder_unavailable"},
        {"foldergate sweep", "landlock_restrict_self:1:EPERM", "io_failed"},
        {"savegate sweep", "landlock_add_rule:1:EBADF", "folder_unavailable"},
    };
    for (const Case &c : cases) {
        const std::string what = std::string(c.operation) + " with " + c.faults;
        Tree tree;
        ASSERT_TRUE(support::write_file(tree.folder + "/note.txt", "old\n"));
        ASSERT_TRUE(support::make_dir(tree.folder + "/.qel-delivery-old", 0700));
        const auto before = snapshot(tree.folder);
        fault::Scope scope({.faults = c.faults});
        const std::string op = c.operation;
        driver::Result r;
        if (op == "create")
            r = driver::foldergate::create(tree.foldergate(), "new.txt", "new\n");
        else if (op == "replace")
            r = driver::foldergate::replace(tree.foldergate(), "note.txt", "new\n");
        else if (op == "read")
            r = driver::foldergate::read(tree.foldergate(), "note.txt");
        else if (op == "list")
            r = driver::foldergate::list(tree.foldergate(), "", 0, 10);
        else if (op == "write")
            r = driver::savegate::write(tree.savegate(), driver::savegate::delivery("new.bin", ".qel-delivery-x", "new\n"))
                    .result;
        else if (op == "foldergate sweep")
            r = driver::run(support::foldergate(),
                            driver::foldergate::arguments(tree.foldergate(), {"sweep", ""}));
        else if (op == "savegate sweep")
            r = driver::run(support::savegate(),
                            driver::savegate::arguments(tree.savegate(), "sweep", {""}));
        else if (op == "verify")
            r = driver::savegate::verify(tree.savegate(), "note.txt", {support::device_of(tree.folder + "/note.txt"),
                                                                       support::inode_of(tree.folder + "/note.txt")},
                                       driver::sha256_hex("old\n"), 4);
        else
            r = driver::savegate::cleanup(tree.savegate(), ".qel-delivery-old",
                                          {support::device_of(tree.folder + "/.qel-delivery-old"),
                                         support::inode_of(tree.folder + "/.qel-delivery-old")});
        support::expect_refused(r, c.token, what);
        EXPECT_EQ(snapshot(tree.folder), before) << what;
    }
}

// A probe that fails, for whatever reason the kernel or a filter gives,
// means no confinement at all: no ruleset is made, and every operation
// does exactly what it does confined.
TEST(ConfinedPrograms, RunUnconfinedWhenTheProbeFails)
{
    SKIP_WITHOUT_LANDLOCK();
    for (const char *error : {"ENOSYS", "EOPNOTSUPP", "EPERM"}) {
        SCOPED_TRACE(error);
        Tree tree;
        ASSERT_TRUE(support::write_file(tree.folder + "/note.txt", "old\n"));
        const std::string log = tree.top / "calls";
        fault::Scope scope({.log = log,
                            .faults = std::string("landlock_create_ruleset:1:") + error,
                            .detail = true});
        driver::Result created = driver::foldergate::create(tree.foldergate(), "new.txt", "new\n");
        EXPECT_EQ(created.out, "READY\nOK\n") << driver::describe(created);
        driver::Result read = driver::foldergate::read(tree.foldergate(), "new.txt");
        EXPECT_EQ(read.out, "new\n") << driver::describe(read);
        driver::savegate::Written written =
            driver::savegate::write(tree.savegate(), driver::savegate::delivery("new.bin", ".qel-delivery-x", "new\n"));
        EXPECT_EQ(written.result.status, 0) << driver::describe(written.result);
        EXPECT_EQ(support::read_file(tree.folder + "/new.bin"), "new\n");
        for (const fault::Call &call : fault::read_log(log)) {
            EXPECT_NE(call.name, "landlock_add_rule");
            EXPECT_NE(call.name, "landlock_restrict_self");
            // Becoming undumpable at start-up (cmd 4) is no confinement.
            EXPECT_FALSE(call.name == "prctl" && call.detail != "cmd=4") << call.detail;
            EXPECT_EQ(call.name == "landlock_create_ruleset" ? call.ordinal : 1, 1u);
        }
    }
}

} // namespace
