// Kernel confinement with Landlock.
//
// Once a run has walked to its folder and proved its identity, the kernel
// can hold the line that the walk draws: from then on no file data outside
// the folder is read or written and no name outside is made, removed or
// renamed, whatever a later call gets wrong. Landlock leaves chmod, chown,
// the attribute calls, utimensat, stat and O_PATH opens alone, so metadata
// changes through descriptors remain the code's own responsibility.
//
// Every right the kernel's ABI knows is handled, so that everything not
// granted below is refused; rules are anchored to descriptors the caller
// has already verified, never to a path looked up again.
#include "platform.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

// GCC announces AddressSanitizer with __SANITIZE_ADDRESS__, clang only
// through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define QEL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEL_ADDRESS_SANITIZER 1
#endif
#endif

namespace platform {

namespace {

// The kernel headers this is built with may stop at ABI 2; the later
// rights are spelled here and used only when the probe reports them.
constexpr std::uint64_t access_fs_truncate = 1ULL << 14;  // ABI 3
constexpr std::uint64_t access_fs_ioctl_dev = 1ULL << 15; // ABI 5
constexpr std::uint64_t access_net_bind_tcp = 1ULL << 0;  // ABI 4
constexpr std::uint64_t access_net_connect_tcp = 1ULL << 1;
constexpr std::uint64_t scope_abstract_unix_socket = 1ULL << 0; // ABI 6
constexpr std::uint64_t scope_signal = 1ULL << 1;
// ABI 7 adds only audit-logging flags for landlock_restrict_self; the
// kernel's default logging of refusals is kept, so none is passed.

// The ruleset attribute as of ABI 6; older kernels are given only the
// leading fields they know.
struct ruleset_attr {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;
    std::uint64_t scoped;
};
constexpr std::size_t attr_size_fs = sizeof(std::uint64_t);
constexpr std::size_t attr_size_net = 2 * sizeof(std::uint64_t);
constexpr std::size_t attr_size_scoped = sizeof(ruleset_attr);

constexpr std::uint64_t access_fs_abi1 =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
    LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
    LANDLOCK_ACCESS_FS_MAKE_SYM;

constexpr std::uint64_t removal = LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR;

// 0 when the kernel offers no Landlock, for whatever reason: no support
// built in, disabled at boot, or a system-call filter refusing it.
int probed_abi()
{
    static int abi = -1;
    if (abi < 0) {
        long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0,
                                 LANDLOCK_CREATE_RULESET_VERSION);
        abi = version > 0 ? static_cast<int>(version) : 0;
    }
    return abi;
}

std::uint64_t handled_fs(int abi)
{
    std::uint64_t rights = access_fs_abi1;
    if (abi >= 2)
        rights |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3)
        rights |= access_fs_truncate;
    if (abi >= 5)
        rights |= access_fs_ioctl_dev;
    return rights;
}

// What each need grants beneath the folder. Nothing grants truncation,
// execution, device ioctls or making anything but directories and regular
// files: no operation does those.
std::uint64_t granted_fs(unsigned needs)
{
    std::uint64_t rights = 0;
    if (needs & CONFINE_LIST)
        rights |= LANDLOCK_ACCESS_FS_READ_DIR;
    if (needs & CONFINE_READ)
        rights |= LANDLOCK_ACCESS_FS_READ_FILE;
    if (needs & CONFINE_WRITE)
        rights |= LANDLOCK_ACCESS_FS_WRITE_FILE;
    if (needs & CONFINE_MAKE)
        rights |= LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG;
    if (needs & CONFINE_REMOVE)
        rights |= removal;
    if (needs & CONFINE_REMOVE_FILES)
        rights |= LANDLOCK_ACCESS_FS_REMOVE_FILE;
    if (needs & CONFINE_MOVE)
        rights |= LANDLOCK_ACCESS_FS_REFER;
    return rights;
}

// One rule: `rights` beneath the directory open at `fd`.
struct rule {
    int fd;
    std::uint64_t rights;
};

// Creates the ruleset, adds the rules and enforces it as a new layer on the
// calling process: from then on every handled right needs a rule.
int enforce(const ruleset_attr &attr, std::size_t size, const rule *rules, std::size_t count)
{
    int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0));
    if (ruleset < 0)
        return -1;
    int result = 0;
    for (std::size_t i = 0; i < count && result == 0; i++) {
        landlock_path_beneath_attr beneath{};
        beneath.allowed_access = rules[i].rights;
        beneath.parent_fd = rules[i].fd;
        result = static_cast<int>(::syscall(SYS_landlock_add_rule, ruleset,
                                            LANDLOCK_RULE_PATH_BENEATH, &beneath, 0));
    }
    // Required for an unprivileged process to restrict itself; it also
    // keeps any later exec from gaining what the ruleset takes away.
    if (result == 0)
        result = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    if (result == 0)
        result = static_cast<int>(::syscall(SYS_landlock_restrict_self, ruleset, 0));
    int saved = errno;
    ::close(ruleset);
    errno = saved;
    return result == 0 ? 1 : -1;
}

void close_kept(int fd)
{
    int saved = errno;
    if (fd >= 0)
        ::close(fd);
    errno = saved;
}

bool confined = false;

} // namespace

int confine(int folder, unsigned needs)
{
    int abi = probed_abi();
    if (abi == 0)
        return 0;
    // A rename out of the staging directory reparents the file, which ABI 1
    // refuses outright; such a run goes on unconfined rather than fail.
    if ((needs & CONFINE_MOVE) && abi < 2)
        return 0;

    ruleset_attr attr{};
    attr.handled_access_fs = handled_fs(abi);
    if (needs & CONFINE_REMOVE_LATER)
        attr.handled_access_fs &= ~removal;
    std::size_t size = attr_size_fs;
    if (abi >= 4) {
        // Neither program uses the network: handled, never granted.
        attr.handled_access_net = access_net_bind_tcp | access_net_connect_tcp;
        size = attr_size_net;
    }
    if (abi >= 6) {
        attr.scoped = scope_abstract_unix_socket | scope_signal;
        size = attr_size_scoped;
    }

    // Nothing outside the folder: the walks again from "/" at commit open
    // with O_PATH, which Landlock does not govern.
    rule rules[2];
    std::size_t count = 0;
    rules[count++] = {folder, granted_fs(needs) & attr.handled_access_fs};
    int proc_self = -1;
#ifdef QEL_ADDRESS_SANITIZER
    // AddressSanitizer's leak check reads this process's own /proc entries
    // at exit (it lists the threads and the memory map); only a binary
    // compiled with it allows that. A release build has no such rule and
    // no way to add one.
    proc_self = ::open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (proc_self < 0)
        return -1;
    rules[count++] = {proc_self, LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR};
#endif
    int result = enforce(attr, size, rules, count);
    close_kept(proc_self);
    confined = result == 1;
    return result;
}

int confine_beneath(int dir, unsigned needs, int moves_into)
{
    if (!confined)
        return 0;
    // The network and the scopes are held by the first layer already.
    // Every layer refuses reparenting unless it grants it, so the rename
    // out of the staging directory must be granted here too.
    ruleset_attr attr{};
    attr.handled_access_fs = granted_fs(needs) & handled_fs(probed_abi());
    if (probed_abi() >= 2)
        attr.handled_access_fs |= LANDLOCK_ACCESS_FS_REFER;
    rule rules[2] = {{dir, attr.handled_access_fs}, {moves_into, LANDLOCK_ACCESS_FS_REFER}};
    std::size_t count = moves_into >= 0 && probed_abi() >= 2 ? 2 : 1;
    return enforce(attr, attr_size_fs, rules, count);
}

} // namespace platform
