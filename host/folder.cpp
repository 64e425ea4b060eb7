// The granted folder and the protected paths, taken as the programs will
// see them.
#include "internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace qel {

namespace {


// A symbolic link refused by O_NOFOLLOW | O_DIRECTORY reads as ENOTDIR;
// the host is told ELOOP, what it is.
int walk_error(int dir, const std::string &component, int error)
{
    struct stat st {};
    if (error == ENOTDIR && fstatat(dir, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
        return ELOOP;
    return error;
}

} // namespace


// The same walk the programs make: from "/", one component at a time,
// never through a symbolic link, so that a folder taken here is one they
// can reach.
Result<Folder> grant_folder(std::string_view path) noexcept
{
    return detail::shielded([&]() -> Result<Folder> {
        if (path.empty() || path[0] != '/')
            return detail::invalid_argument("the folder path is not absolute");
        if (path.find('\0') != std::string_view::npos)
            return detail::invalid_argument("the folder path holds a NUL byte");
        detail::Fd current(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (current.fd < 0)
            return detail::system_error(errno, "/");
        // Recorded as the kernel reports it, one '/' between components and
        // none at the end, so that paths a host builds from it (protected
        // paths above all) come out in the same form.
        std::string canonical;
        std::size_t from = 0;
        while (from < path.size()) {
            std::size_t slash = path.find('/', from);
            if (slash == std::string_view::npos)
                slash = path.size();
            const std::string component(path.substr(from, slash - from));
            from = slash + 1;
            if (component.empty())
                continue;
            if (component == "." || component == "..")
                return detail::invalid_argument("the folder path has a \".\" or \"..\" component");
            detail::Fd next(openat(current.fd, component.c_str(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (next.fd < 0)
                return detail::system_error(walk_error(current.fd, component, errno), component);
            current = std::move(next);
            canonical += "/" + component;
        }
        struct stat st {};
        if (fstat(current.fd, &st) < 0)
            return detail::system_error(errno, "fstat");
        if (canonical.empty())
            canonical.push_back('/');
        return Folder{std::move(canonical), static_cast<std::uint64_t>(st.st_dev),
                      static_cast<std::uint64_t>(st.st_ino)};
    });
}

namespace {

// Linux's own bound on the links one lookup follows.
constexpr int link_limit = 40;

// The components of `path`, last first, so that a link's target can be
// pushed where the link stood.
void push_components(std::vector<std::string> &pending, std::string_view path)
{
    std::size_t end = path.size();
    while (end > 0) {
        std::size_t slash = path.rfind('/', end - 1);
        std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
        if (end > begin)
            pending.emplace_back(path.substr(begin, end - begin));
        if (slash == std::string_view::npos)
            break;
        end = slash;
    }
}

void drop_last(std::string &path)
{
    std::size_t slash = path.rfind('/');
    path.erase(slash == 0 ? 1 : slash);
}

} // namespace

Result<std::string> resolve_protected_path(std::string_view path) noexcept
{
    return detail::shielded([&]() -> Result<std::string> {
        if (path.empty() || path[0] != '/')
            return detail::invalid_argument("the protected path is not absolute");
        if (path.find('\0') != std::string_view::npos)
            return detail::invalid_argument("the protected path holds a NUL byte");
        std::vector<std::string> pending;
        push_components(pending, path);
        std::string resolved = "/";
        // Where the components that do not exist begin (npos: none): kept
        // as spelled, until a ".." goes back above them.
        std::size_t missing_from = std::string::npos;
        int links = 0;
        while (!pending.empty()) {
            const std::string component = std::move(pending.back());
            pending.pop_back();
            if (component == ".")
                continue;
            if (component == "..") {
                drop_last(resolved);
                if (missing_from != std::string::npos && resolved.size() <= missing_from)
                    missing_from = std::string::npos;
                continue;
            }
            std::string next = resolved == "/" ? "/" + component : resolved + "/" + component;
            if (missing_from != std::string::npos) {
                resolved = std::move(next);
                continue;
            }
            struct stat st {};
            if (lstat(next.c_str(), &st) != 0) {
                if (errno != ENOENT)
                    return detail::system_error(errno, next);
                missing_from = resolved.size();
                resolved = std::move(next);
                continue;
            }
            if (S_ISLNK(st.st_mode)) {
                if (++links > link_limit)
                    return detail::system_error(ELOOP, next);
                // Some file systems report no size for a link (procfs).
                std::string target(std::max<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, 4096), '\0');
                ssize_t length = readlink(next.c_str(), target.data(), target.size());
                if (length < 0)
                    return detail::system_error(errno, next);
                // Changed between the two looks: the user chooses again.
                if (static_cast<std::size_t>(length) >= target.size())
                    return detail::system_error(EAGAIN, next);
                target.resize(static_cast<std::size_t>(length));
                if (target.starts_with("/"))
                    resolved.assign(1, '/');
                push_components(pending, target);
                continue;
            }
            if (!S_ISDIR(st.st_mode) && !pending.empty())
                return detail::system_error(ENOTDIR, next);
            resolved = std::move(next);
        }
        return resolved;
    });
}

} // namespace qel
