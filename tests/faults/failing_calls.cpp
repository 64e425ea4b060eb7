// Recording, reading the road, running every failed call and judging it.
#include "failing_calls.h"

#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

namespace faults {

// Leaves the Outcome at its defaults, which resolve() replaces with the scenario's normal ending.
// run_suite() also passes it to judge() for the recorded run, where no rule is being tried.
Outcome ok() { return {}; }

// judge() turns this into status 1 and exactly the token plus a newline on standard error, with
// the folder the same as before the run.
Outcome fails(const std::string &token)
{
    Outcome outcome;
    outcome.end = End::token;
    outcome.token = token;
    outcome.state = State::unchanged;
    return outcome;
}

// For a failure that comes after the change has taken hold: the run still ends with the token and
// status 1, yet check_effect() must find the new state in the folder.
Outcome fails_published(const std::string &token)
{
    Outcome outcome = fails(token);
    outcome.state = State::effect;
    return outcome;
}

// Status 1 with an empty standard error. judge() gets there because the end is neither normal nor
// a token, so the expected error text stays empty.
Outcome silent()
{
    Outcome outcome;
    outcome.end = End::silent;
    outcome.state = State::unchanged;
    return outcome;
}

// Takes the outcome by value, so a call can build on a shared outcome without altering it. The
// leftover is a permission: compare_state() also accepts a run that leaves nothing behind.
Outcome with(Outcome outcome, Leftover leftover)
{
    outcome.leftover = leftover;
    return outcome;
}

// Overrides the state alone. unchanged(skipping("left")) is thus a run that ends as the scenario
// normally does and reports an entry, but has not touched the folder.
Outcome unchanged(Outcome outcome)
{
    outcome.state = State::unchanged;
    return outcome;
}

// The text need only be the start of the missing line, since without_line() compares by prefix and
// drops the first line that matches.
Outcome unprinted(const std::string &line)
{
    Outcome outcome;
    outcome.unprinted = line;
    return outcome;
}

// The word goes to the scenario's listing function, which builds the expected standard output from
// it. It has no effect in a scenario without such a function, or in one that ends in failure.
Outcome skipping(const std::string &entry)
{
    Outcome outcome;
    outcome.skipped = entry;
    return outcome;
}

// Demands the effect by name, where ok() would take the state from the scenario. The way the run
// ends still follows the scenario.
Outcome done()
{
    Outcome outcome;
    outcome.state = State::effect;
    return outcome;
}

// The counterpart of done(): the run ends as the scenario does, but the folder must be exactly
// what it was before.
Outcome untouched()
{
    Outcome outcome;
    outcome.state = State::unchanged;
    return outcome;
}

// ---- reading the log ----

namespace {

// Empty text is refused, so a detail that begins with a colon is not taken for one with a
// descriptor. The unsigned char parameter keeps isdigit() within its defined range for bytes above
// 127.
bool all_digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](unsigned char c) { return std::isdigit(c) != 0; });
}

// The detail without "/proc/self/fd/<n>=" and without the "<n>:" of a
// descriptor.
std::string_view bare(const fault::Call &call)
{
    std::string_view detail = call.detail;
    // For example "/proc/self/fd/5=/a/b" becomes "/a/b". Without an equals sign the text stays
    // whole, so a call that really names such a path can still be matched by it.
    if (detail.starts_with("/proc/self/fd/")) {
        std::size_t equals = detail.find('=');
        if (equals != std::string_view::npos)
            detail.remove_prefix(equals + 1);
    }
    // Only a number or "cwd" before the first colon is cut off: "7:/a/b" gives "/a/b", while
    // "anon_inode:[x]" keeps its colon and confinement_call() can compare the full name.
    std::size_t colon = detail.find(':');
    if (colon != std::string_view::npos &&
        (all_digits(detail.substr(0, colon)) || detail.substr(0, colon) == "cwd"))
        detail.remove_prefix(colon + 1);
    return detail;
}

} // namespace

// The first word of the bare detail, or all of it when there is no space. Paths in a fixture must
// therefore contain no spaces, or at() would compare against a cut-off name.
std::string object(const fault::Call &call)
{
    std::string_view detail = bare(call);
    return std::string(detail.substr(0, detail.find(' ')));
}

// The second word of the bare detail: "5:/a/b system.posix_acl_access 132" gives
// "system.posix_acl_access". A detail of one word gives an empty string.
std::string argument(const fault::Call &call)
{
    std::string_view detail = bare(call);
    std::size_t space = detail.find(' ');
    if (space == std::string_view::npos)
        return {};
    detail.remove_prefix(space + 1);
    return std::string(detail.substr(0, detail.find(' ')));
}

// Reads the raw detail, because bare() would already have removed the number. "2:some text" gives
// 2; a detail without a numeric prefix, such as one that starts with "cwd:", gives -1, which no
// real descriptor equals.
int descriptor(const fault::Call &call)
{
    std::string_view detail = call.detail;
    std::size_t colon = detail.find(':');
    if (colon == std::string_view::npos || !all_digits(detail.substr(0, colon)))
        return -1;
    return std::stoi(std::string(detail.substr(0, colon)));
}

// Unlike object(), this keeps everything after the first colon, with spaces and later colons,
// because a printed line is one piece: "1:READY 3 4" gives "READY 3 4".
std::string stream_text(const fault::Call &call)
{
    std::size_t colon = call.detail.find(':');
    return colon == std::string::npos ? std::string() : call.detail.substr(colon + 1);
}

// The path is captured by copy, so the matcher stays valid after the caller's string is gone.
Match at(const std::string &path)
{
    return [path](const fault::Call &call) { return object(call) == path; };
}

Match any()
{
    return [](const fault::Call &) { return true; };
}

// False for good once an error is set, so maybe() and the loops built on this function stop at the
// first departure from the road.
bool Road::looking_at(const std::string &name, const Match &match) const
{
    return error.empty() && next < calls.size() && calls[next].name == name &&
           match(calls[next]);
}

// An optional step: when the next recorded call does not fit, nothing moves and no error is set,
// and the caller can go on with the step that follows.
bool Road::maybe(const std::string &step, const std::string &name, const Match &match,
                 const Rules &rules)
{
    if (!looking_at(name, match))
        return false;
    // The index into the recording is kept with the site, because run_job() later needs it to
    // count the lines printed before this call.
    sites.push_back({next, calls[next], step, rules});
    next++;
    return true;
}

// A step the program must make at this point. The check for an earlier error comes first, so later
// steps do not overwrite the message about the first departure, which is the one that explains the
// rest.
void Road::take(const std::string &step, const std::string &name, const Match &match,
                const Rules &rules)
{
    if (!error.empty() || maybe(step, name, match, rules))
        return;
    std::ostringstream text;
    text << "at " << step << ": expected " << name << ", ";
    // Counts calls from 1 for the reader, and tells a wrong call apart from a recording that has
    // run out.
    if (next < calls.size())
        text << "recorded call " << next + 1 << " is \"" << calls[next].name << " "
             << calls[next].ordinal << " " << calls[next].detail << "\"";
    else
        text << "the run made no further call";
    error = text.str();
}

// Must follow the last step of a road. Without it, calls the program makes after the final
// expected one would go unnoticed and would never be made to fail.
void Road::finish()
{
    if (error.empty() && next < calls.size())
        error = "recorded call " + std::to_string(next + 1) + " \"" + calls[next].name + " " +
                std::to_string(calls[next].ordinal) + " " + calls[next].detail +
                "\" is on no step of the road";
}

// ---- pieces of road both programs share ----

Rules eio(const Outcome &outcome) { return {{"EIO", outcome}}; }

// Both words must match, since one file may have several attributes read or removed in a row and
// the path alone would not tell those calls apart.
Match named(const std::string &path, const std::string &attribute)
{
    return [path, attribute](const fault::Call &call) {
        return object(call) == path && argument(call) == attribute;
    };
}

Match on_fd(int fd)
{
    return [fd](const fault::Call &call) { return descriptor(call) == fd; };
}

// Compares the start only, so a road can name a line such as "READY " without knowing the numbers
// that follow.
Match text(const std::string &start)
{
    return [start](const fault::Call &call) { return stream_text(call).starts_with(start); };
}

// Accepts a close of whatever descriptor comes next, and requires that its failure change nothing
// in how the run ends.
void closed(Road &r, const std::string &step)
{
    r.take(step, "close", any(), eio(ok()));
}

// An odd error from the check is tolerated, but EBADF, the answer for a descriptor that is not
// open, must end the run with status 1 and nothing on standard error.
void standard_descriptors(Road &r)
{
    for (int fd = 0; fd <= 2; fd++)
        r.take("standard descriptor " + std::to_string(fd), "fcntl", on_fd(fd),
               {{"EIO", ok()}, {"EBADF", silent()}});
}

// The order is part of the expectation: the process setting first, then descriptors 0 to 2, then
// everything from 3 up. A kernel that lacks close_range, or refuses its arguments, must not stop
// the program.
void start_up(Road &r, const std::string &token)
{
    r.take("undumpable", "prctl", at("cmd=4"), eio(fails(token)));
    standard_descriptors(r);
    r.take("inherited descriptors closed", "close_range", at("from=3"),
           {{"ENOSYS", ok()}, {"EINVAL", ok()}});
}

void hold_signals(Road &r)
{
    r.take("signals held", "sigprocmask", any(), eio(fails("publish_failed")));
}

// The directory below is opened before the one above is closed, so the program holds a descriptor
// on the path throughout. dir is the full path down to this level, as walk_of() builds it.
void walk_down(Road &r, const std::string &dir, const std::string &when)
{
    r.take(when + ": open " + dir, "openat", at(dir),
           {{"EIO", fails("folder_unavailable")}, {"ENOENT", fails("folder_unavailable")}});
    closed(r, when + ": close the directory above");
}

// With {"/a", "/a/b"} the steps are: open "/", tested("/"), open "/a", close the one above,
// tested("/a"), and the same for "/a/b". The callback adds the steps a program makes on each
// directory it holds; an empty one adds none.
void walk_from_root(Road &r, const std::vector<std::string> &dirs, const std::string &when,
                    const std::function<void(const std::string &dir)> &tested)
{
    r.take(when + ": open /", "openat", at("/"), eio(fails("folder_unavailable")));
    if (tested)
        tested("/");
    for (const std::string &dir : dirs) {
        walk_down(r, dir, when);
        if (tested)
            tested(dir);
    }
}

// A failed fstat here is expected to read as a changed folder, not an unavailable one, because the
// folder has already been opened when its identity is compared.
void identity(Road &r, const std::string &folder, const std::string &when)
{
    r.take(when + ": folder identity", "fstat", at(folder), eio(fails("folder_changed")));
}

namespace {

// Tells whether the next call belongs to the Landlock set-up, whose length the road does not fix.
// The probe with "flags=1" is excluded because confinement() takes it as a step of its own.
// Closing "/" or something under "/proc/" counts only once the set-up has begun, as such a close
// could otherwise belong to another part of the run.
bool confinement_call(const fault::Call &call, bool inside)
{
    const std::string name = object(call);
    if (call.name == "landlock_create_ruleset")
        return call.detail != "flags=1";
    if (call.name.starts_with("landlock_") || call.name == "prctl")
        return true;
    if (call.name == "open")
        return name == "/" || name == "/proc/self";
    if (call.name == "close")
        return name == "anon_inode:[landlock-ruleset]" ||
               (inside && (name == "/" || name.starts_with("/proc/")));
    return false;
}

} // namespace

// The probe is optional and its failure must leave the run as it was. After that, a failure to
// build or apply the restriction must end the run with the given token; the program may not go on
// unconfined.
void confinement(Road &r, const std::string &token)
{
    r.maybe("Landlock probe", "landlock_create_ruleset",
            [](const fault::Call &call) { return call.detail == "flags=1"; },
            {{"ENOSYS", ok()}, {"EIO", ok()}});
    bool inside = false;
    // Follows the recording instead of a fixed list, and stops at the first call that is not part
    // of the set-up. Closes are split off because their failure is harmless, while the other calls
    // must succeed.
    while (!r.ended() && confinement_call(r.calls[r.next], inside)) {
        const fault::Call &call = r.calls[r.next];
        if (call.name == "close")
            closed(r, "confinement: close");
        else
            r.take("confinement: " + call.name, call.name, any(), eio(fails(token)));
        inside = true;
    }
}

// The caller chooses what a failed read and a missing list mean. ENOTSUP is a rule for the
// attribute calls only, where it says that the file system keeps no lists; the lookup by path is
// made in some runs and not in others.
void read_list(Road &r, const std::string &path, const std::string &step, const Outcome &failed,
               const Outcome &absent)
{
    const Rules status{{"EIO", failed}, {"ENOENT", absent}};
    const Rules attribute{{"EIO", failed}, {"ENOENT", absent}, {"ENOTSUP", absent}};
    r.take(step + ": status", "fstat", at(path), status);
    r.take(step + ": access list", "fgetxattr", named(path, "system.posix_acl_access"), attribute);
    r.maybe(step + ": access list by path", "getxattr", named(path, "system.posix_acl_access"),
            attribute);
}

// ENODATA and ENOTSUP both mean there is no list to remove, so the run goes on; any other error
// could leave inherited entries in place and must end it. Only a directory can carry a default
// list.
void clear_list(Road &r, const std::string &path, const std::string &step, bool directory)
{
    const Rules removal{{"EIO", fails("staging_failed")}, {"ENOTSUP", ok()}, {"ENODATA", ok()}};
    r.take(step + ": status", "fstat", at(path), eio(fails("staging_failed")));
    r.take(step + ": access list", "fremovexattr", named(path, "system.posix_acl_access"), removal);
    if (directory)
        r.take(step + ": default list", "fremovexattr", named(path, "system.posix_acl_default"),
               removal);
}

void read_to_end(Road &r, const std::string &path, const std::string &step,
                 const std::string &token)
{
    while (r.looking_at("read", at(path))) {
        // Looks one call ahead: the last read of the row is the one that finds the end, so it gets
        // no "short" rule. Three reads in a row thus give two rules, two rules and one, five
        // failing runs in all.
        bool last = r.next + 1 >= r.calls.size() || r.calls[r.next + 1].name != "read";
        if (last)
            r.take(step + ": read to the end", "read", at(path), eio(fails(token)));
        else
            r.take(step + ": read", "read", at(path), {{"EIO", fails(token)}, {"short", ok()}});
    }
}

// When even the token cannot be written, the status is all that is left to report the refusal,
// hence the silent outcome.
void refused(Road &r)
{
    r.take("the token", "fprintf", on_fd(2), eio(silent()));
}

// Separates two kinds of failure. An unexpected error ends the run with the token; an answer that
// says the directory cannot be checked or changed lets the run end normally, with its entries
// reported as left and the folder untouched.
void sweep_scope(Road &r, const std::string &swept, const std::string &token)
{
    const auto all_left = unchanged(skipping("left"));
    r.take("the swept directory's mount", "statx", at(swept),
           {{"EIO", fails(token)}, {"ENOSYS", all_left}, {"EINVAL", all_left}});
    r.take("the swept directory may be changed", "faccessat", at(swept),
           {{"EIO", fails(token)}, {"EACCES", all_left}, {"EROFS", all_left}});
}

// Returns false, with no error set, when the next call does not open this directory, so a caller
// can use it to try a removal that may not happen. The three shared outcomes all let the run end
// normally with the folder unchanged; they differ in the word the listing gets.
bool staging_removal(Road &r, const std::string &dir, const Guarded &guarded)
{
    const std::string payload = dir + "/payload";
    const auto kept = unchanged(skipping("left"));
    const auto gone = unchanged(skipping("gone"));
    const auto failed = unchanged(skipping("failed"));
    if (!r.maybe("open the staging directory", "openat", at(dir),
                 {{"EIO", failed}, {"ENOENT", gone}, {"ENOTDIR", kept}, {"ENOMEM", failed}}))
        return false;
    r.take("its mount", "statx", at(dir), eio(failed));
    r.take("its owner and mode", "fstat", at(dir), eio(failed));
    // The optional callback adds a program's own checks, here on the directory and further down on
    // the payload, and is handed the outcome that a failure in them should have.
    if (guarded)
        guarded(dir, failed);
    r.take("opened for its entries", "openat", at(dir + "/."),
           {{"EIO", failed}, {"ENOENT", gone}, {"EACCES", kept}});
    // The body is empty because maybe() itself moves on. A directory is read in as many calls as
    // it takes, and each of them becomes a site.
    while (r.maybe("its entries", "getdents64", at(dir), eio(failed))) {
    }
    closed(r, "its entries read");
    r.take("the payload's type and links", "fstatat", at(payload),
           {{"EIO", failed}, {"ENOENT", kept}});
    // EACCES is the one answer that does not stop the removal: a payload that may not be opened
    // can still be unlinked, which depends on the directory's permissions.
    r.take("the payload opened", "openat", at(payload),
           {{"EIO", failed}, {"ENOENT", kept}, {"EACCES", ok()}});
    r.take("the payload opened: the same file", "fstat", at(payload), eio(failed));
    r.take("the payload's mount", "statx", at(payload), eio(failed));
    r.take("the payload's lock", "flock", at(payload),
           {{"EWOULDBLOCK", kept}, {"ENOLCK", kept}, {"EOPNOTSUPP", kept}, {"EIO", failed}});
    // The name is looked up again after the lock is held, since the file could have been swapped
    // between opening and locking. ENOENT here means that the payload must be kept.
    r.take("the payload's name still leads to it", "fstatat", at(payload),
           {{"EIO", failed}, {"ENOENT", kept}});
    if (guarded)
        guarded(payload, failed);
    // The last step whose failure may leave everything as it was. Once this call succeeds, the
    // payload is gone and "unchanged" is no longer a possible answer.
    r.take("the payload removed", "unlinkat", at(payload),
           {{"EIO", failed}, {"EPERM", kept}, {"ENOENT", kept}});
    closed(r, "the payload closed");
    // The payload is already removed, so these outcomes leave the state to the scenario and allow
    // the emptied directory to stay behind.
    r.take("the staging directory removed", "unlinkat", at(dir),
           {{"EIO", with(skipping("failed"), Leftover::empty_staging)},
            {"ENOTEMPTY", with(skipping("left"), Leftover::empty_staging)},
            {"ENOENT", with(skipping("gone"), Leftover::empty_staging)}});
    closed(r, "the staging directory closed");
    return true;
}

// ---- fixtures ----

std::string repeated(const std::string &line, std::size_t size)
{
    std::string text;
    // Adds whole lines, so the result may be longer than asked: "abcd" with size 10 gives 12
    // bytes. The line must not be empty, or the loop would not end.
    while (text.size() < size)
        text += line;
    return text;
}

// "/tmp/x" gives {"/tmp", "/tmp/x"}: path grows with each part and a copy is stored. Empty parts
// from leading or doubled slashes are skipped, and "/" itself is left out because walk_from_root()
// opens it separately.
std::vector<std::string> walk_of(const std::string &folder)
{
    std::vector<std::string> dirs;
    std::string path;
    std::istringstream parts(folder);
    std::string part;
    while (std::getline(parts, part, '/'))
        if (!part.empty())
            dirs.push_back(path += "/" + part);
    return dirs;
}

// ---- the folder before and after ----

namespace {

// What a run may not change unnoticed about one path. Timestamps are not part of it. The type
// stays '?' for anything but a regular file, a directory or a link. In a Snapshot the key is the
// path relative to the folder, with "" for the folder itself.
struct Entry {
    char type = '?';
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    nlink_t nlink = 0;
    ino_t ino = 0;
    std::string content{}; // a file's bytes, a link's target
    std::string acl{};     // access list and default list, numeric ids; empty when minimal
    std::string quarantine{};
};
using Snapshot = std::map<std::string, Entry>;

// An absent list and a minimal one both give empty text, so a file whose list merely restates its
// mode bits compares equal to one without a list.
std::string acl_text(const std::string &path, acl_type_t type)
{
    acl_t list = acl_get_file(path.c_str(), type);
    if (list == nullptr)
        return {};
    std::string text;
    // An access list is minimal when the mode can express it fully, which acl_equiv_mode() reports
    // as 0. A default list has no such counterpart in the mode, so there any entry counts.
    bool minimal = type == ACL_TYPE_ACCESS ? acl_equiv_mode(list, nullptr) == 0
                                           : acl_entries(list) <= 0;
    if (!minimal) {
        // The "default:" prefix keeps the two lists apart, as take_snapshot() joins them in one
        // string. Numeric ids make the text independent of the user database.
        char *words = acl_to_any_text(list, type == ACL_TYPE_DEFAULT ? "default:" : nullptr, ',',
                                      TEXT_NUMERIC_IDS);
        if (words != nullptr) {
            text = words;
            acl_free(words);
        }
    }
    acl_free(list);
    return text;
}

void take_snapshot(const std::string &root, const std::string &relative, Snapshot &out)
{
    const std::string path = relative.empty() ? root : root + "/" + relative;
    struct stat st {};
    // A path that cannot be examined is left out, so compare_state() reports it as gone if it was
    // there before.
    if (lstat(path.c_str(), &st) != 0)
        return;
    Entry entry;
    entry.mode = st.st_mode & 07777;
    entry.uid = st.st_uid;
    entry.gid = st.st_gid;
    entry.nlink = st.st_nlink;
    entry.ino = st.st_ino;
    if (S_ISREG(st.st_mode)) {
        entry.type = 'f';
        entry.content = support::read_file(path).value_or("<unreadable>");
    } else if (S_ISDIR(st.st_mode)) {
        entry.type = 'd';
    } else if (S_ISLNK(st.st_mode)) {
        entry.type = 'l';
        // readlink() does not end the text with a NUL, so the target is taken by the returned
        // length, and a failure gives an empty target.
        std::array<char, 4096> target{};
        ssize_t n = readlink(path.c_str(), target.data(), target.size() - 1);
        entry.content.assign(target.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    // Links are left out because acl_get_file() follows them and would report the list of the file
    // they point to.
    if (entry.type == 'f' || entry.type == 'd') {
        entry.acl = acl_text(path, ACL_TYPE_ACCESS);
        if (entry.type == 'd')
            entry.acl += acl_text(path, ACL_TYPE_DEFAULT);
    }
    std::array<char, 256> value{};
    ssize_t n = lgetxattr(path.c_str(), "user.com.apple.quarantine", value.data(), value.size());
    // A missing attribute gives a negative length and leaves the field empty.
    if (n > 0)
        entry.quarantine.assign(value.data(), static_cast<std::size_t>(n));
    out[relative] = entry;
    // Only real directories are entered. lstat() has reported a link as a link, so one that points
    // to "/" does not lead the walk out of the folder.
    if (entry.type == 'd')
        for (const std::string &name : support::entries(path))
            take_snapshot(root, relative.empty() ? name : relative + "/" + name, out);
}

Snapshot snapshot(const std::string &root)
{
    Snapshot out;
    take_snapshot(root, "", out);
    return out;
}

// Gives the size of the content, not the content, so two entries that differ only in equally long
// bytes look the same in a message.
std::string describe_entry(const Entry &e)
{
    std::ostringstream text;
    text << e.type << " mode " << std::oct << e.mode << std::dec << " owner " << e.uid << ":"
         << e.gid << " links " << e.nlink << " inode " << e.ino << " " << e.content.size()
         << " bytes acl [" << e.acl << "] quarantine [" << e.quarantine << "]";
    return text.str();
}

// Looks at the last component only. Without a slash, rfind() gives npos and adding 1 wraps to 0,
// which keeps the whole string.
bool staging_name(const std::string &relative)
{
    std::string name = relative.substr(relative.rfind('/') + 1);
    return name.starts_with(".qel-operation-") || name.starts_with(".qel-delivery-");
}

// The owner a newly created file must have: the test user when the driver drops privileges,
// otherwise the user running the tests.
uid_t runner_uid() { return driver::drops_privileges() ? driver::test_uid : geteuid(); }

// What must differ from before: the published file, or the removed tree.
std::string check_effect(const Scenario &scenario, const Fixture &fixture, const Snapshot &before,
                         Snapshot &expected, const Snapshot &after)
{
    // Besides checking the target, this edits expected so that the path-by-path comparison in
    // compare_state() accepts the intended change and nothing else.
    const std::string &target = fixture.target;
    if (scenario.effect == "remove") {
        // Only the expectation changes here. Whatever is still present at the target then turns up
        // as a leftover in compare_state(). The added slash keeps a sibling such as "a/bc" when
        // the target is "a/b".
        for (auto it = expected.begin(); it != expected.end();)
            it = it->first == target || it->first.starts_with(target + "/") ? expected.erase(it)
                                                                             : std::next(it);
        return {};
    }
    auto found = after.find(target);
    if (found == after.end())
        return "nothing was published at " + target;
    const Entry &now = found->second;
    std::string problem;
    if (now.type != 'f' || now.content != fixture.content)
        problem = "the published content is not the new content";
    else if (!now.quarantine.starts_with("0081;") || !now.quarantine.ends_with(";qel;"))
        problem = "the published file has no quarantine value";
    else if (now.nlink != 1)
        problem = "the published file has more than one link";
    if (scenario.effect == "create") {
        if (before.contains(target))
            problem = "the fixture already had " + target;
        else if (now.mode != (0600 & ~scenario.umask) || now.uid != runner_uid() ||
                 !now.acl.empty())
            problem = "the created file is not the runner's, mode 0600 less the umask, "
                      "without entries";
    } else {
        // A scenario that replaces a file must have the target in its fixture, as at() throws for
        // a missing key.
        const Entry &old = before.at(target);
        if (now.mode != old.mode || now.uid != old.uid || now.gid != old.gid || now.acl != old.acl)
            problem = "the old owner, group, mode or list was not carried over";
        else if (now.ino == old.ino)
            problem = "the file was written in place, not replaced";
    }
    if (!problem.empty())
        return problem + ": " + describe_entry(now);
    // The new entry has passed its own checks, so it becomes the expected one and the general
    // comparison finds no difference there.
    expected[target] = now;
    return {};
}

// Returns the first difference found, or an empty string. Changed paths are reported first, then
// missing ones, then whatever is left over, which is weighed against the outcome's leftover.
std::string compare_state(const Scenario &scenario, const Fixture &fixture, const Outcome &outcome,
                          State state, const Snapshot &before, const Snapshot &after)
{
    Snapshot expected = before;
    if (state == State::effect) {
        std::string problem = check_effect(scenario, fixture, before, expected, after);
        if (!problem.empty())
            return problem;
    }
    std::vector<std::string> leftovers;
    // Extra paths are collected rather than reported at once, because a staging directory and its
    // payload may be allowed and must be judged together.
    for (const auto &[path, now] : after) {
        auto want = expected.find(path);
        if (want == expected.end()) {
            leftovers.push_back(path);
            continue;
        }
        const Entry &was = want->second;
        // Directories gain and lose links with their subdirectories.
        bool same = now.type == was.type && now.mode == was.mode && now.uid == was.uid &&
                    now.gid == was.gid && now.ino == was.ino && now.content == was.content &&
                    now.acl == was.acl && now.quarantine == was.quarantine &&
                    (now.type == 'd' || now.nlink == was.nlink);
        if (!same)
            return path + " changed: was " + describe_entry(was) + ", is " + describe_entry(now);
    }
    for (const auto &[path, was] : expected)
        if (!after.contains(path))
            return path + " is gone";
    // At most one staging directory, and only where the tables allow it.
    std::string top;
    // The paths come in map order, so a directory is seen before its payload. The first staging
    // directory is taken as the allowed one; a second one, or any other file, is an error.
    for (const std::string &path : leftovers) {
        if (top.empty() && staging_name(path) && after.at(path).type == 'd') {
            top = path;
            continue;
        }
        if (!top.empty() && path == top + "/payload" &&
            outcome.leftover == Leftover::staging_with_payload)
            continue;
        return "left behind: " + path;
    }
    if (!top.empty() && outcome.leftover == Leftover::none)
        return "left behind: staging directory " + top;
    // If the outcome speaks of a payload and the directory is there, the payload must be too.
    // Leaving neither behind is also accepted.
    if (outcome.leftover == Leftover::staging_with_payload && !top.empty() &&
        !after.contains(top + "/payload"))
        return "left behind: staging directory " + top + " without its payload";
    return {};
}

// Numbers the programs print (device, inode) differ per fixture.
std::string without_numbers(const std::string &text)
{
    // A whole run of digits becomes one '#', so numbers of different length compare equal: "READY
    // 66 1234" and "READY 8 7" both become "READY # #".
    std::string out;
    for (std::size_t i = 0; i < text.size(); i++) {
        if (std::isdigit(static_cast<unsigned char>(text[i]))) {
            out += '#';
            while (i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])))
                i++;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Keeps the newlines: two lines of "a\nb\nc\n" give "a\nb\n". A text with fewer lines than asked
// for comes back whole.
std::string first_lines(const std::string &text, std::size_t count)
{
    std::size_t at = 0;
    for (std::size_t i = 0; i < count && at != std::string::npos; i++) {
        at = text.find('\n', at);
        if (at != std::string::npos)
            at++;
    }
    return at == std::string::npos ? text : text.substr(0, at);
}

// Removes one line at most, so a repeated line is still expected the other times. Every line kept
// is given a newline, even a last one that had none.
std::string without_line(const std::string &text, const std::string &start)
{
    std::istringstream in(text);
    std::string line, out;
    bool dropped = false;
    while (std::getline(in, line)) {
        if (!dropped && line.starts_with(start)) {
            dropped = true;
            continue;
        }
        out += line + "\n";
    }
    return out;
}

// For messages only: newlines become visible and the text is cut at 200 bytes, with dots to show
// that there was more.
std::string shown(const std::string &text)
{
    std::string out;
    for (char c : text.substr(0, 200))
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return "\"" + out + (text.size() > 200 ? "...\"" : "\"");
}

} // namespace

// ---- judging one run ----

namespace {

struct Expectation {
    End end;
    std::string token;
    State state;
};

// Fills in what the outcome leaves open. In a scenario that normally ends with a token, ok() comes
// to mean that same token; a state left open on both sides means the effect must be there.
Expectation resolve(const Scenario &scenario, const Outcome &outcome)
{
    Expectation e{outcome.end, outcome.token, outcome.state};
    if (e.end == End::normal) {
        e.end = scenario.normal.end;
        e.token = scenario.normal.token;
    }
    if (e.state == State::normal)
        e.state = scenario.normal.state == State::normal ? State::effect : scenario.normal.state;
    return e;
}

// Lines the program printed before the failed call, in the recording.
std::size_t lines_before(const std::vector<fault::Call> &calls, std::size_t index)
{
    // Counts calls on descriptor 1 before the given index, so the failing call itself is not
    // included. Each call is taken as one line.
    std::size_t lines = 0;
    for (std::size_t i = 0; i < index && i < calls.size(); i++)
        if ((calls[i].name == "puts" || calls[i].name == "printf") &&
            calls[i].detail.starts_with("1:"))
            lines++;
    return lines;
}

// Checks how the run ended, then status and standard error, then standard output, and last the
// folder, and returns the first complaint. An empty string means that everything matched.
std::string judge(const Scenario &scenario, const Fixture &fixture, const Outcome &outcome,
                  std::size_t printed_before, const Snapshot &before, const driver::Result &r)
{
    if (!r.started || !r.exited || r.signaled || r.timed_out)
        return "the run did not exit: " + driver::describe(r);
    const Expectation e = resolve(scenario, outcome);
    const bool success = e.end == End::normal;
    // Status 0 and 1 are the only ones accepted, and standard error must match to the byte, so a
    // stray warning counts as a mismatch.
    const int status = success ? 0 : 1;
    const std::string err = e.end == End::token ? e.token + "\n" : "";
    if (r.status != status || r.err != err)
        return "status " + std::to_string(r.status) + " with " + shown(r.err) + ", expected " +
               std::to_string(status) + " with " + shown(err);

    const bool numbers = scenario.line_output;
    // Applied to both sides of each comparison, since the expected text holds the numbers of one
    // fixture and the run those of another.
    auto plain = [numbers](const std::string &text) {
        return numbers ? without_numbers(text) : text;
    };
    if (success) {
        std::string want = scenario.full_output;
        if (scenario.listing)
            want = scenario.listing(outcome.skipped);
        if (!outcome.unprinted.empty())
            want = without_line(want, outcome.unprinted);
        if (plain(r.out) != plain(want))
            return "standard output " + shown(r.out) + ", expected " + shown(want);
    } else {
        // Nothing is taken back and nothing invented: what a whole run would
        // print, up to some point, and at least what was printed before.
        std::string whole = scenario.full_output;
        if (!outcome.unprinted.empty())
            whole = without_line(whole, outcome.unprinted);
        std::string out = plain(r.out), full = plain(whole);
        // A failed run may stop anywhere in its output, even within a line, but may not print
        // anything a whole run would not.
        if (!full.starts_with(out))
            return "standard output " + shown(r.out) + " is not the start of " + shown(whole);
        // The lower bound: if two lines came before the failing call in the recording, at least
        // those two must have arrived.
        if (scenario.line_output && !out.starts_with(plain(first_lines(whole, printed_before))))
            return "standard output " + shown(r.out) + " lost lines printed before the failure";
    }
    return compare_state(scenario, fixture, outcome, e.state, before, snapshot(fixture.folder));
}

driver::Result run_once(const Scenario &scenario, const Fixture &fixture, const fault::Settings &settings)
{
    // A named object, so the settings stay in force until driver::run() has returned.
    fault::Scope scope(settings);
    driver::Options options;
    options.timeout = driver::Millis{15000};
    options.umask = scenario.umask;
    return driver::run(scenario.program, fixture.argv, fixture.input, options);
}

// Faults are separated by commas, and an empty side must not leave a stray one: "read:2:EIO" and
// "statx:1:ENOSYS" give "read:2:EIO,statx:1:ENOSYS".
std::string join_faults(const std::string &one, const std::string &base)
{
    if (base.empty())
        return one;
    return one.empty() ? base : one + "," + base;
}

// The closing colon is part of the prefix, so "read:1:" does not match an item "read:12:EIO".
bool in_base(const fault::Call &call, const std::string &base)
{
    const std::string prefix = call.name + ":" + std::to_string(call.ordinal) + ":";
    std::istringstream items(base);
    std::string item;
    while (std::getline(items, item, ','))
        if (item.starts_with(prefix))
            return true;
    return false;
}

// The calls of one run, with what each acts on.
std::vector<fault::Call> record(const Scenario &scenario, const Fixture &fixture,
                                const std::string &base, driver::Result *result = nullptr)
{
    // The log gets a directory of its own, removed on return; read_log() has built the result by
    // then. The detail is needed because the road's matchers work on it.
    support::TempDir logs;
    fault::Settings settings;
    settings.log = logs / "calls";
    settings.detail = true;
    settings.faults = base;
    const driver::Result r = run_once(scenario, fixture, settings);
    if (result != nullptr)
        *result = r;
    return fault::read_log(settings.log);
}

// The numbers are indexes: the scenario, the site on that scenario's road, and the rule of that
// site. The workers get their own copy of these tables through fork().
struct Job {
    std::size_t scenario;
    std::size_t site;
    std::size_t rule;
    std::string base;
};

// Runs one failed call on a fresh fixture; empty when it ended as expected.
std::string run_job(const std::vector<Scenario> &scenarios,
                    const std::vector<std::vector<Site>> &roads,
                    const std::vector<std::vector<fault::Call>> &recorded, const Job &job)
{
    const Scenario &scenario = scenarios[job.scenario];
    const Site &site = roads[job.scenario][job.site];
    const Rule &rule = site.rules[job.rule];
    // Each job starts from a new fixture, since an earlier run may have changed or removed the
    // folder. An empty argument vector is how make() signals failure.
    Fixture fixture = scenario.make();
    if (fixture.argv.empty())
        return "the fixture could not be made";
    const Snapshot before = snapshot(fixture.folder);
    fault::Settings settings;
    // Names the call by its ordinal in the recording, for example "openat:4:EIO". This hits the
    // same call only because the program makes the same calls up to that point in every run of the
    // scenario.
    settings.faults = join_faults(site.call.name + ":" + std::to_string(site.call.ordinal) + ":" +
                                      rule.what,
                                  job.base);
    const driver::Result r = run_once(scenario, fixture, settings);
    return judge(scenario, fixture, rule.outcome,
                 lines_before(recorded[job.scenario], site.index), before, r);
}

// The workers' reports are split at newlines, so a message may not contain any.
std::string one_line(std::string text)
{
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// Forked workers share out the jobs; each reports "<job> <message>" lines.
// A worker leaves with _exit: the parent's exit handlers (the programs'
// installed copies) are not the worker's to run.
std::map<std::size_t, std::string> run_jobs(const std::vector<Scenario> &scenarios,
                                            const std::vector<std::vector<Site>> &roads,
                                            const std::vector<std::vector<fault::Call>> &recorded,
                                            const std::vector<Job> &jobs)
{
    // hardware_concurrency() may return 0 when it does not know; at least one worker is needed for
    // the jobs to run at all.
    const unsigned workers = std::max(1u, std::min(std::thread::hardware_concurrency(), 16u));
    std::vector<int> pipes;
    std::vector<pid_t> children;
    // A child starts with a copy of any unwritten stdio buffers; flushing first keeps that text
    // from being printed twice.
    std::fflush(nullptr);
    for (unsigned w = 0; w < workers; w++) {
        int ends[2];
        // Close-on-exec keeps the write end out of the programs a worker runs. One that lingered
        // with a copy would hold back the end of file the parent waits for.
        if (pipe2(ends, O_CLOEXEC) != 0)
            break;
        pid_t pid = fork();
        if (pid == 0) {
            close(ends[0]);
            // Each worker takes every workers-th job: with 4 workers, worker 1 runs jobs 1, 5, 9
            // and so on. If a worker could not be started, its share has no results, and
            // run_suite() reports that.
            for (std::size_t j = w; j < jobs.size(); j += workers) {
                std::string line =
                    std::to_string(j) + " " + one_line(run_job(scenarios, roads, recorded, jobs[j])) +
                    "\n";
                // write() may take only part of the line, so the rest is sent in further rounds.
                for (std::size_t done = 0; done < line.size();) {
                    ssize_t n = write(ends[1], line.data() + done, line.size() - done);
                    if (n <= 0)
                        _exit(2);
                    done += static_cast<std::size_t>(n);
                }
            }
            _exit(0);
        }
        // Must happen before the next fork(), or later workers would inherit this write end and
        // the pipe would not report its end when its own worker exits.
        close(ends[1]);
        if (pid < 0) {
            close(ends[0]);
            break;
        }
        pipes.push_back(ends[0]);
        children.push_back(pid);
    }
    std::map<std::size_t, std::string> results;
    std::vector<std::string> pending(pipes.size());
    std::vector<pollfd> polled;
    for (int fd : pipes)
        polled.push_back({fd, POLLIN, 0});
    std::size_t open_pipes = pipes.size();
    while (open_pipes > 0) {
        if (poll(polled.data(), polled.size(), -1) < 0)
            break;
        for (std::size_t i = 0; i < polled.size(); i++) {
            // A finished pipe has its descriptor set to -1, which poll() ignores, so the indexes
            // of polled and pending stay in step.
            if (polled[i].fd < 0 || polled[i].revents == 0)
                continue;
            std::array<char, 4096> buffer;
            ssize_t n = read(polled[i].fd, buffer.data(), buffer.size());
            if (n <= 0) {
                close(polled[i].fd);
                polled[i].fd = -1;
                open_pipes--;
                continue;
            }
            pending[i].append(buffer.data(), static_cast<std::size_t>(n));
            std::size_t newline;
            // One read may bring several lines or only part of one; an unfinished line waits in
            // pending for the next read.
            while ((newline = pending[i].find('\n')) != std::string::npos) {
                std::string line = pending[i].substr(0, newline);
                pending[i].erase(0, newline + 1);
                std::size_t space = line.find(' ');
                // A passed job sends its number, a space and nothing more, which stores an empty
                // message. That differs from no entry at all, which means the worker never got to
                // it.
                results[std::stoul(line.substr(0, space))] =
                    space == std::string::npos ? std::string() : line.substr(space + 1);
            }
        }
    }
    // Collects the workers only after their pipes have been read. Waiting first could hang, with a
    // worker blocked on a full pipe.
    for (pid_t pid : children)
        waitpid(pid, nullptr, 0);
    return results;
}

} // namespace

// Works in three stages: record every scenario and derive the jobs from its road, run the jobs in
// the workers, then gather the answers in job order. The returned list is empty when everything
// matched.
std::vector<std::string> run_suite(const std::string &program_name,
                                   const std::vector<Scenario> &scenarios)
{
    std::vector<std::string> mismatches;
    // Sized up front and indexed by scenario, so one that is skipped with continue keeps empty
    // entries and the others keep their places.
    std::vector<std::vector<Site>> roads(scenarios.size());
    std::vector<std::vector<fault::Call>> recorded(scenarios.size());
    std::vector<std::string> bases(scenarios.size());
    std::vector<Job> jobs;
    (void)fault::preload(); // installed once, before the workers fork

    // Record each scenario once and read its calls against the road.
    for (std::size_t s = 0; s < scenarios.size(); s++) {
        const Scenario &scenario = scenarios[s];
        // Some scenarios have calls that fail throughout. Their ordinals are known only from a
        // run, so a first recording without faults, on a fixture of its own, supplies them.
        if (scenario.base_from) {
            Fixture plain = scenario.make();
            const std::vector<fault::Call> calls = record(scenario, plain, "");
            bases[s] = scenario.base_from(calls, plain);
            if (bases[s].empty()) {
                mismatches.push_back(scenario.name + ": the call to fail throughout is not made");
                continue;
            }
        }
        Fixture fixture = scenario.make();
        if (fixture.argv.empty()) {
            mismatches.push_back(scenario.name + ": the fixture could not be made");
            continue;
        }
        const Snapshot before = snapshot(fixture.folder);
        driver::Result r;
        recorded[s] = record(scenario, fixture, bases[s], &r);
        // The run without a tried rule must itself be right. A problem here is noted but does not
        // stop the scenario, so its road is still read and its jobs still run.
        std::string problem = judge(scenario, fixture, ok(), 0, before, r);
        if (!problem.empty())
            mismatches.push_back(scenario.name + ", no call failed: " + problem);
        Road road(recorded[s]);
        scenario.road(road, fixture);
        road.finish();
        // Sites found before the departure are kept and still give jobs; only the calls after it
        // stay untested.
        if (!road.error.empty())
            mismatches.push_back(scenario.name + ": the calls leave the road " + road.error);
        roads[s] = road.sites;
        for (std::size_t i = 0; i < roads[s].size(); i++) {
            // These calls already fail in every run of the scenario, so a second fault for the
            // same call would have no clear meaning.
            if (in_base(roads[s][i].call, bases[s]))
                continue;
            for (std::size_t k = 0; k < roads[s][i].rules.size(); k++)
                jobs.push_back({s, i, k, bases[s]});
        }
    }

    const std::map<std::size_t, std::string> results = run_jobs(scenarios, roads, recorded, jobs);
    std::vector<std::set<std::size_t>> covered(scenarios.size());
    std::vector<std::size_t> runs(scenarios.size());
    for (std::size_t j = 0; j < jobs.size(); j++) {
        const Job &job = jobs[j];
        const Site &site = roads[job.scenario][job.site];
        // A set, because a site with three rules gives three runs but is one call site in the
        // summary.
        covered[job.scenario].insert(job.site);
        runs[job.scenario]++;
        auto found = results.find(j);
        // A job without an answer counts as a mismatch, so a worker that died or never started
        // cannot pass for success.
        std::string problem = found == results.end() ? "the worker gave no result" : found->second;
        if (!problem.empty())
            mismatches.push_back(scenarios[job.scenario].name + ": " + site.step + " (\"" +
                                 site.call.name + " " + std::to_string(site.call.ordinal) + " " +
                                 site.call.detail + "\") failed with " +
                                 site.rules[job.rule].what + ": " + problem);
    }

    std::ostringstream summary;
    summary << "failing calls, " << program_name << ":";
    std::size_t total_sites = 0, total_runs = 0;
    for (std::size_t s = 0; s < scenarios.size(); s++) {
        summary << (s == 0 ? " " : ", ") << scenarios[s].name << " " << covered[s].size();
        total_sites += covered[s].size();
        total_runs += runs[s];
    }
    summary << " call sites (" << total_sites << " in all, " << total_runs + scenarios.size()
            << " runs); mismatches " << mismatches.size();
    std::cout << summary.str() << std::endl;
    return mismatches;
}

} // namespace faults
