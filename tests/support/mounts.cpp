/*
 * Moves the test into its own mount namespace and makes bind and overlay mounts there. Each
 * success is recorded in `points` for the destructor, and a failure goes into `error` instead of
 * failing the test, so that the test can skip.
 */
#include "support/mounts.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace support {

Mounts::Mounts(const std::string &scratch)
{
    // Stop here on failure: later mounts would land in the namespace shared with the host.
    if (unshare(CLONE_NEWNS) != 0) {
        error = std::string("unshare: ") + std::strerror(errno);
        return;
    }
    // Fails in a chroot, where "/" is no mount point; the scratch
    // directory's own mount is made private in any case.
    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    // Only a mount point can be made private, hence the bind first. If bind failed, its own
    // message is kept.
    if (!bind(scratch, scratch) || mount(nullptr, scratch.c_str(), nullptr, MS_PRIVATE, nullptr) != 0)
        error = error.empty() ? std::string("private scratch: ") + std::strerror(errno) : error;
}

Mounts::~Mounts()
{
    // Newest first, since a later mount may lie inside an earlier one.
    for (auto it = points.rbegin(); it != points.rend(); ++it)
        umount2(it->c_str(), MNT_DETACH);
}

bool Mounts::bind(const std::string &from, const std::string &to)
{
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        error = "bind " + from + " at " + to + ": " + std::strerror(errno);
        return false;
    }
    points.push_back(to);
    return true;
}

bool Mounts::overlay(const std::string &lower, const std::string &upper, const std::string &work,
                     const std::string &at)
{
    const std::string options = "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", at.c_str(), "overlay", 0, options.c_str()) != 0) {
        error = "overlay at " + at + ": " + std::strerror(errno);
        return false;
    }
    points.push_back(at);
    return true;
}

} // namespace support
