// foldergate with each of its calls failed in turn: every operation, the
// publications of a file with an access control list, and the refusals.
//
// The road below is foldergate's run, step by step, with the token each
// step's failure must give. Where a failure means something other than the
// step's own token, the rule says so: a create whose first look at the leaf
// fails goes on (the exclusive rename is the last guard), an absent list
// (ENOENT, or no list support) is an empty one, an event-only open refused
// with EACCES falls back to a write-only open, and a removal after
// publication is not reported.
#include "failing_calls.h"

#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <cstdint>
#include <iomanip>
#include <set>
#include <sstream>

namespace {

using faults::Leftover;
using faults::Match;
using faults::Road;
using faults::Rules;
using faults::at;
using faults::clear_list;
using faults::closed;
using faults::confinement;
using faults::done;
using faults::eio;
using faults::fails;
using faults::named;
using faults::ok;
using faults::on_fd;
using faults::read_list;
using faults::refused;
using faults::text;
using faults::untouched;
using faults::walk_down;
using faults::with;

// The fixture: a folder with one directory that carries access and default
// lists, a file with its own list, another file, a subdirectory, a link
// and a hidden staging directory of some other run.
const std::string old_content = faults::repeated("old content of the file with a list\n", 40000);
// Whole 31-byte lines up to at least 40000 bytes give 1291 lines, 40021 bytes. The length argument
// is taken from size(), so changing the text needs no other edit.
const std::string new_content = faults::repeated("new content staged by the host\n", 40000);
// Both lists name a user, so they need a mask entry and cannot be held in mode bits alone. With a
// mask present the group bits of the mode show the mask: f reads as 0660 once its list is set,
// although its owning group has only r--.
constexpr char directory_list[] = "u::rwx,u:50003:rwx,g::r-x,m::rwx,o::r-x";
constexpr char file_list[] = "u::rw-,u:50003:rw-,g::r--,m::rw-,o::---";

// False when the text does not parse or the file system refuses the list; make_fixture then gives
// up on the whole fixture.
bool set_list(const std::string &path, const char *text, acl_type_t type)
{
    acl_t list = acl_from_text(text);
    if (list == nullptr)
        return false;
    // The result is kept so that the list is freed whether or not it could be set.
    bool set = acl_set_file(path.c_str(), type, list) == 0;
    acl_free(list);
    return set;
}

// The sweep's road expects only this name to be opened and removed. The fixture's other staging
// directory, .qel-operation-of-another-run, has no step in sweep_road, so a sweep that opened it
// would leave the road.
const std::string left_over = ".qel-operation-0123456789abcdef0123456789abcdef";

struct Paths {
    std::vector<std::string> walk; // "/" excluded, the folder last
    std::string folder, parent, target;
    bool nested; // the relative path has a directory part
    // The protected paths; with any, every walk records what it opens, and
    // with any that names something, every guard also tests identities.
    std::vector<std::string> protect;
    bool resolved = false;
    // The walks and the protected objects lie on more than one mount: every
    // guard that tests identities reads the mount table too.
    bool mounts = false;
    // The run has read the table since its last walk from "/": a guard reads
    // it again only at the first guard after the walk again at commit.
    mutable bool table_read = false;
};

std::uint64_t mount_of(const std::string &path)
{
    struct statx stx {};
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) != 0)
        return 0;
    return stx.stx_mnt_id;
}

Match mount_table()
{
    return [](const fault::Call &call) { return faults::object(call).ends_with("/mountinfo"); };
}

Paths paths_of(const faults::Fixture &fixture)
{
    Paths p;
    p.walk = faults::walk_of(fixture.folder);
    p.folder = fixture.folder;
    const std::string &relative = fixture.target;
    p.nested = relative.find('/') != std::string::npos;
    p.parent = p.nested ? fixture.folder + "/" + relative.substr(0, relative.rfind('/'))
                        : fixture.folder;
    p.target = fixture.folder + "/" + relative;
    struct stat st;
    std::set<std::uint64_t> mounts{mount_of("/")};
    for (const std::string &dir : p.walk)
        mounts.insert(mount_of(dir));
    for (std::size_t i = 10; i < fixture.argv.size(); i++) {
        p.protect.push_back(fixture.argv[i]);
        if (lstat(fixture.argv[i].c_str(), &st) == 0) {
            p.resolved = true;
            mounts.insert(mount_of(fixture.argv[i]));
        }
    }
    p.mounts = mounts.size() > 1;
    return p;
}

std::string revision(const std::string &content) { return driver::sha256_hex(content); }

struct Request {
    std::string operation, relative, length, revision, offset, page;
    std::vector<std::string> protect; // relative to the folder, unless absolute
    std::string input;
};

faults::Fixture make_fixture(const Request &request, const std::string &target,
                             const std::string &content)
{
    faults::Fixture fixture;
    fixture.dir = std::make_unique<support::TempDir>();
    const support::TempDir &dir = *fixture.dir;
    const std::string folder = dir / "folder";
    const std::string d = folder + "/d";
    bool made = support::make_dir(folder) && support::make_dir(d) &&
                support::write_file(d + "/f", old_content, 0640) &&
                support::write_file(d + "/g", "another file\n", 0644) &&
                support::make_dir(d + "/sub") && support::make_symlink("f", d + "/link") &&
                support::make_dir(d + "/.qel-operation-of-another-run", 0700) &&
                set_list(d, directory_list, ACL_TYPE_ACCESS) &&
                set_list(d, directory_list, ACL_TYPE_DEFAULT) &&
                set_list(d + "/f", file_list, ACL_TYPE_ACCESS);
    // A sweep's work: what a killed publication left in d.
    if (made && request.operation == "sweep")
        made = support::make_dir(d + "/" + left_over, 0700) &&
               support::write_file(d + "/" + left_over + "/payload", "half a publication\n", 0600);
    if (!made)
        return fixture;
    fixture.folder = folder;
    fixture.target = target;
    fixture.content = content;
    fixture.input = request.input;
    fixture.argv = {"foldergate", request.operation, folder, support::device_of(folder),
                    support::inode_of(folder), request.relative, request.length,
                    request.revision, request.offset, request.page};
    for (const std::string &path : request.protect)
        fixture.argv.push_back(path.starts_with("/") ? path : folder + "/" + path);
    return fixture;
}

// ---- the road ----

Match staging_in(const std::string &parent)
{
    // The run picks the staging name, so it can only be matched by prefix. The search for another
    // slash starts behind the parent's own: for "/t/d" it starts at index 5, so
    // "/t/d/.qel-operation-1" matches and "/t/d/.qel-operation-1/payload" does not. The parent is
    // captured by value because the match outlives this call.
    return [parent](const fault::Call &call) {
        const std::string name = faults::object(call);
        return name.starts_with(parent + "/.qel-operation-") &&
               name.find('/', parent.size() + 1) == std::string::npos;
    };
}

Match payload_in(const std::string &parent)
{
    // Only the start and the end are tested, because the part between them is the staging name the
    // run chose.
    return [parent](const fault::Call &call) {
        const std::string name = faults::object(call);
        return name.starts_with(parent + "/.qel-operation-") && name.ends_with("/payload");
    };
}

// The spelling first; a refusal there ends the run before identities.
void guard(Road &r, const Paths &p, const std::string &path, const std::string &when,
           bool refused_by_spelling = false)
{
    r.take(when + ": path of " + path, "readlink", at(path), eio(fails("io_failed")));
    if (!p.resolved || refused_by_spelling)
        return;
    r.take(when + ": identity of " + path, "fstat", at(path), eio(fails("io_failed")));
    r.take(when + ": mount of " + path, "statx", at(path), eio(fails("io_failed")));
    if (!p.mounts || p.table_read)
        return;
    p.table_read = true;
    r.take(when + ": the mount table from its start", "lseek", mount_table(), eio(fails("io_failed")));
    faults::read_to_end(r, faults::object(r.calls[r.next]), when + ": the mount table", "io_failed");
}

// With protected paths, each walk records every directory it opens, the
// one it starts from included.
void recorded(Road &r, const Paths &p, const std::string &dir, const std::string &when)
{
    if (p.protect.empty())
        return;
    r.take(when + ": record " + dir, "fstat", at(dir), eio(fails("io_failed")));
    r.take(when + ": record the mount of " + dir, "statx", at(dir), eio(fails("io_failed")));
}

// The starting directory is recorded again here, even when the walk that reached it has recorded
// it already, so a walk down one level with protected paths takes an fstat on each side of the
// open.
void walk_down(Road &r, const Paths &p, const std::string &from, const std::string &dir,
               const std::string &when)
{
    recorded(r, p, from, when);
    faults::walk_down(r, dir, when);
    recorded(r, p, dir, when);
}

void walk_from_root(Road &r, const Paths &p, const std::string &when)
{
    p.table_read = false;
    faults::walk_from_root(r, p.walk, when,
                           [&](const std::string &dir) { recorded(r, p, dir, when); });
}

// Each protected path walked from "/" as the folder is: a missing
// component leaves it to its spelling, a file or link on the way refuses
// it, and anything else is a protection that cannot be established. The
// directories a path shares with the one before are held, not opened
// again; `missing_is_normal`: a missing component leaves the run as it
// ends without a fault (not so where that end is a path refused here).
void resolution(Road &r, const Paths &p, bool missing_is_normal = true)
{
    if (p.protect.empty())
        return;
    Rules component{{"EIO", fails("io_failed")},
                    {"EACCES", fails("io_failed")},
                    {"ENOTDIR", fails("invalid_request")}};
    if (missing_is_normal)
        component.push_back({"ENOENT", ok()});
    r.take("resolve: open /", "openat", at("/"), eio(fails("io_failed")));
    r.take("resolve: the mount of /", "statx", at("/"), eio(fails("io_failed")));
    r.take("resolve: open the mount table", "open", at("/proc/self/mountinfo"), eio(fails("io_failed")));
    for (const std::string &path : p.protect) {
        while (r.looking_at("close", faults::any()))
            closed(r, "resolve " + path + ": close what it does not share");
        for (const std::string &dir : faults::walk_of(path))
            if (r.looking_at("openat", at(dir)))
                r.take("resolve " + path + ": open " + dir, "openat", at(dir), component);
        if (r.maybe("resolve " + path + ": identity", "fstat", at(path), eio(fails("io_failed"))))
            r.take("resolve " + path + ": its mount", "statx", at(path), eio(fails("io_failed")));
    }
    while (r.looking_at("close", faults::any()))
        closed(r, "resolve: close the held directories");
}

// The revision: one seek, then reads to the end.
void hash(Road &r, const std::string &path, const std::string &step)
{
    // The rewind matters most in the second hash of an edit: carry_over takes no new open of the
    // file, so the descriptor still stands at the end from the first hash, and without the seek
    // nothing would be read.
    r.take(step + ": rewind", "lseek", at(path), eio(fails("io_failed")));
    faults::read_to_end(r, path, step, "io_failed");
}

// The common beginning of the roads here. It leaves the run holding the folder, which is where
// later walks down start from.
void start(Road &r, const Paths &p)
{
    faults::start_up(r, "io_failed");
    walk_from_root(r, p, "start");
    faults::identity(r, p.folder, "start");
}

// A publication's second layer, beneath the parent, comes before the guard.
void split(Road &r, const Paths &p, bool refused_by_spelling = false, bool publishing = false)
{
    resolution(r, p);
    confinement(r, "io_failed");
    if (p.nested)
        walk_down(r, p, p.folder, p.parent, "parent");
    if (publishing)
        confinement(r, "io_failed");
    guard(r, p, p.parent, "parent guard", refused_by_spelling);
}

void check_road(Road &r, const Paths &p)
{
    start(r, p);
    // A lost OK line does not turn the check into a failure: the run still ends as it normally
    // does, with only that line missing from its output.
    r.take("the line OK", "puts", text("OK"), eio(faults::unprinted("OK")));
}

void list_road(Road &r, const Paths &p)
{
    // The list scenarios carry no target, so the listed directory is fixed here and has to agree
    // with the "d" in their requests.
    const std::string listed = p.folder + "/d";
    start(r, p);
    resolution(r, p);
    confinement(r, "io_failed");
    walk_down(r, p, p.folder, listed, "listed directory");
    guard(r, p, listed, "listed directory guard");
    r.take("directory stream", "fdopendir", at(listed), eio(fails("folder_unavailable")));
    // Directory order is not fixed, so the loop follows whichever known call comes next. Each turn
    // either takes a call, records a deviation that ends the road, or breaks, and so it cannot
    // spin.
    while (!r.ended()) {
        if (r.maybe("read an entry", "readdir", at(listed), eio(fails("io_failed"))))
            continue;
        // A failed look at one entry only drops that entry. Its name is cut from the recorded
        // path, "…/d/g" giving "g", and skipping() then selects the listing expected without it.
        if (r.looking_at("fstatat", faults::any())) {
            const std::string name = faults::object(r.calls[r.next]);
            const std::string entry = name.substr(name.rfind('/') + 1);
            r.take("examine " + entry, "fstatat", at(name),
                   {{"EIO", faults::skipping(entry)}, {"ENOENT", faults::skipping(entry)}});
            continue;
        }
        // One entry is three stream calls: the line's start, the name and the line's end. Unlike a
        // lost status line, a failure in any of them fails the listing, since the host would get a
        // damaged page.
        if (r.maybe("entry line", "printf", text("ENTRY"), eio(fails("io_failed")))) {
            r.take("entry name", "fwrite", on_fd(1),
                   {{"EIO", fails("io_failed")}, {"short", fails("io_failed")}});
            r.take("entry end", "putc", on_fd(1), eio(fails("io_failed")));
            continue;
        }
        // An unknown call also ends up here, where take reports it as a deviation from the page
        // line.
        r.take("page line", "printf", text("PAGE"), eio(fails("io_failed")));
        r.take("page flush", "fflush", on_fd(1), eio(fails("io_failed")));
        break;
    }
}

void read_road(Road &r, const Paths &p)
{
    start(r, p);
    split(r, p);
    // The parent's path is read again after the guard in split, so this readlink is a step of its
    // own and not a repeat of the guard's.
    r.take("the opened path: path of " + p.parent, "readlink", at(p.parent), eio(fails("io_failed")));
    r.take("open the file", "openat", at(p.target),
           {{"EIO", fails("file_unavailable")},
            {"ENOENT", fails("file_unavailable")},
            {"EACCES", fails("file_unavailable")}});
    // The file is judged from the open descriptor, first its type and links and then its path, and
    // before any byte is sent.
    r.take("type and links", "fstat", at(p.target), eio(fails("unsafe_file")));
    guard(r, p, p.target, "the file's own path");
    r.take("rewind", "lseek", at(p.target), eio(fails("io_failed")));
    while (r.looking_at("read", at(p.target))) {
        // A read followed by a send carried data, and if short it is simply followed by another
        // read. The last read finds the end and returns nothing, so "short" has no meaning there
        // and only the error is tried.
        if (r.next + 1 < r.calls.size() && r.calls[r.next + 1].name == "fwrite") {
            r.take("read", "read", at(p.target), {{"EIO", fails("io_failed")}, {"short", ok()}});
            r.take("send", "fwrite", on_fd(1),
                   {{"EIO", fails("io_failed")}, {"short", fails("io_failed")}});
        } else {
            r.take("read to the end", "read", at(p.target), eio(fails("io_failed")));
        }
    }
    r.take("flush what was sent", "fflush", on_fd(1), eio(fails("io_failed")));
    // The file may have changed while it was being sent, so it is checked a second time. The
    // content has gone out by then; the token and the status are what tell the host not to use it.
    r.take("type and links after sending", "fstat", at(p.target), eio(fails("unsafe_file")));
    // The entries are not needed, only the wait for an unlink under way, so that the readlink
    // after it sees the finished state. A failure here therefore changes nothing.
    r.take("wait for an unlink in the parent", "getdents64", at(p.parent), eio(ok()));
    r.take("still where it was opened", "readlink", at(p.target),
           {{"EIO", fails("unsafe_file")}, {"ENOENT", fails("unsafe_file")}});
}

// A sweep of the directory that holds the left-over staging directory
// (staging_removal). Output that cannot be written after the removal fails
// the run with the removal done.
void sweep_road(Road &r, const Paths &p)
{
    const std::string &swept = p.parent, &dir = p.target;
    const auto late = faults::fails_published("io_failed");
    start(r, p);
    resolution(r, p);
    confinement(r, "io_failed");
    walk_down(r, p, p.folder, swept, "swept directory");
    guard(r, p, swept, "swept directory guard");
    r.take("directory stream", "fdopendir", at(swept), eio(fails("folder_unavailable")));
    faults::sweep_scope(r, swept, "io_failed");
    // Each entry about to go is guarded as the swept directory was, but a
    // protected or unreadable one is only counted.
    auto entry_guard = [&r, &p](const std::string &path, const faults::Outcome &failed) {
        if (p.protect.empty())
            return;
        r.take("entry guard: path of " + path, "readlink", at(path), eio(failed));
        if (p.resolved)
            r.take("entry guard: identity of " + path, "fstat", at(path), eio(failed));
    };
    bool removed = false;
    while (!r.ended()) {
        if (r.maybe("read an entry", "readdir", at(swept), eio(removed ? late : fails("io_failed"))))
            continue;
        if (faults::staging_removal(r, dir, entry_guard)) {
            removed = true;
            continue;
        }
        if (r.maybe("the line REMOVED", "fputs", text("REMOVED"), eio(late))) {
            r.take("the removed name", "fwrite", on_fd(1), {{"EIO", late}, {"short", late}});
            r.take("the line's end", "putc", on_fd(1), eio(late));
            continue;
        }
        break;
    }
    r.take("the line FAILED", "printf", text("FAILED"), eio(late));
    r.take("the line LEFT", "printf", text("LEFT"), eio(late));
    r.take("the line OK", "puts", text("OK"), eio(late));
    r.take("the lines flushed", "fflush", on_fd(1), eio(late));
}

enum class Op { create, edit, replace };
// Where publish_road stops reading. The order of its tests follows the run: the protected path at
// the parent guard, the existing name at the leaf snapshot, the stale revision after the first
// hash.
enum class Refusal { none, protected_path, stale_revision, existing_name };

struct Publication {
    Op op;
    Refusal refusal = Refusal::none;
    bool write_only_watch = false;
    bool read_only_lock = false;
};

// The existing file of "edit" and "replace", before anything is staged.
void preconditions(Road &r, const Paths &p, const Publication &how)
{
    const std::string &t = p.target;
    if (!how.write_only_watch) {
        // Refused, it is retried write-only, which a file the owner may
        // only read refuses too.
        r.take("watch open", "openat", at(t),
               {{"EIO", fails("revision_conflict")},
                {"ENOENT", fails("revision_conflict")},
                {"EACCES", how.read_only_lock ? fails("revision_conflict") : ok()}});
        r.take("watch open: not a link", "fstat", at(t), eio(fails("revision_conflict")));
    } else {
        r.take("watch open, refused", "openat", at(t), {});
        r.take("watch open, write-only", "openat", at(t),
               {{"EIO", fails("revision_conflict")}, {"EACCES", fails("revision_conflict")}});
    }
    r.take("watch identity", "fstat", at(t), eio(fails("revision_conflict")));
    guard(r, p, t, "watch guard");
    read_list(r, t, "list snapshot", fails("permissions_preservation_failed"),
              fails("revision_conflict"));
    if (how.op != Op::edit)
        return;
    r.take("revision open", "openat", at(t),
           {{"EIO", fails("unsafe_file")},
            {"ENOENT", fails("unsafe_file")},
            {"EACCES", fails("unsafe_file")}});
    r.take("revision descriptor type and links", "fstat", at(t), eio(fails("unsafe_file")));
    hash(r, t, "revision");
}

void stage(Road &r, const Paths &p, const Publication &how)
{
    const std::string &d = p.parent;
    const Match staging = staging_in(d), payload = payload_in(d);
    r.take("staging directory", "mkdirat", staging,
           {{"EIO", fails("staging_failed")},
            {"ENOSPC", fails("staging_failed")},
            {"EEXIST", fails("staging_failed")}});
    r.take("staging open", "openat", staging, eio(fails("staging_failed")));
    if (r.ended())
        return;
    const std::string dir = faults::object(r.calls[r.next]);
    // Not known to be the run's own: left where it is.
    r.take("staging proven the run's own", "fstat", at(dir),
           eio(with(fails("staging_failed"), Leftover::empty_staging)));
    r.take("staging proven empty", "getdents64", at(dir),
           eio(with(fails("staging_failed"), Leftover::empty_staging)));
    // "create" holds removing files to the staging directory.
    if (how.op == Op::create)
        confinement(r, "staging_failed");
    clear_list(r, dir, "staging list cleared", true);
    r.maybe("staging mode", "fchmod", at(dir),
            {{"EIO", fails("staging_failed")}, {"EPERM", fails("staging_failed")}});
    r.take("payload", "openat", payload,
           {{"EIO", fails("staging_failed")}, {"ENOSPC", fails("staging_failed")}});
    // A file system that refuses locks leaves the run unlocked.
    r.take("payload locked", "flock", payload,
           {{"EIO", fails("staging_failed")},
            {"EWOULDBLOCK", fails("staging_failed")},
            {"ENOLCK", ok()},
            {"EOPNOTSUPP", ok()}});
    r.take("payload still linked", "fstat", payload, eio(fails("staging_failed")));
    clear_list(r, dir + "/payload", "payload list cleared", false);
    while (!r.ended()) {
        if (r.maybe("content", "read", on_fd(0),
                    {{"EIO", fails("invalid_content")}, {"short", ok()}}))
            continue;
        if (r.maybe("staged content", "write", payload,
                    {{"EIO", fails("io_failed")}, {"ENOSPC", fails("io_failed")}, {"short", ok()}}))
            continue;
        break;
    }
    r.take("quarantine", "fsetxattr", payload,
           {{"EIO", fails("staging_failed")},
            {"ENOSPC", fails("staging_failed")},
            {"ENOTSUP", fails("staging_failed")}});
    r.take("payload flushed", "fsync", payload, eio(fails("staging_failed")));
    if (how.op != Op::create)
        r.take("trial owner and group", "fchown", payload,
               {{"EIO", fails("permissions_preservation_failed")},
                {"EPERM", fails("permissions_preservation_failed")}});
    r.take("the line READY", "puts", text("READY"), eio(faults::unprinted("READY")));
    r.take("READY flushed", "fflush", on_fd(1), eio(ok()));
    r.take("commit byte", "read", on_fd(0),
           {{"EIO", fails("access_revoked")}, {"short", fails("access_revoked")}});
}

// Right after the commit byte: the existing file's lock, through a
// descriptor opened for writing (for reading where writing is refused),
// proved to be the examined file; the name must still lead to it once the
// lock is held. Neither open allowed, or a file system that refuses locks:
// the run goes on unlocked.
void lock(Road &r, const Paths &p, const Publication &how)
{
    const std::string &t = p.target;
    const std::string conflict = "revision_conflict";
    if (!how.read_only_lock) {
        r.take("lock open", "openat", at(t),
               {{"EIO", fails(conflict)},
                {"ENOENT", fails(conflict)},
                {"ELOOP", fails(conflict)},
                {"EACCES", ok()},
                {"EPERM", ok()},
                {"EROFS", ok()},
                {"ETXTBSY", ok()},
                {"EWOULDBLOCK", ok()}});
    } else {
        r.take("lock open, writing refused", "openat", at(t), {{"EIO", fails(conflict)}});
        r.take("lock open, read-only", "openat", at(t),
               {{"EIO", fails(conflict)}, {"EWOULDBLOCK", fails(conflict)}, {"EACCES", ok()}});
    }
    r.take("lock descriptor identity", "fstat", at(t), eio(fails(conflict)));
    r.take("the file locked", "flock", at(t),
           {{"EIO", fails("publish_failed")},
            {"EINTR", fails("publish_failed")},
            {"ENOLCK", ok()},
            {"EOPNOTSUPP", ok()}});
    r.take("locked: the name leads to the file", "fstatat", at(t),
           {{"EIO", fails(conflict)}, {"ENOENT", fails(conflict)}});
}

// The wait for the commit byte can be long, so the path is walked again from "/" and must lead to
// the same directories. Failures here still leave the folder unchanged.
void find_again(Road &r, const Paths &p)
{
    walk_from_root(r, p, "commit walk");
    faults::identity(r, p.folder, "commit");
    if (p.nested)
        walk_down(r, p, p.folder, p.parent, "commit walk");
    // Two status reads on one path: first the descriptor held since split, then the one just
    // opened. Only the second is closed; the held one is still needed to flush the parent after
    // publishing.
    r.take("commit: the parent held", "fstat", at(p.parent), eio(fails("folder_changed")));
    r.take("commit: the parent found again", "fstat", at(p.parent), eio(fails("folder_changed")));
    closed(r, "commit: close the parent found again");
    guard(r, p, p.parent, "commit guard");
}

void carry_over(Road &r, const Paths &p, const Publication &how)
{
    const std::string &t = p.target;
    const Match payload = payload_in(p.parent);
    // Looked up by name, while the watch identity came from an open descriptor. A file swapped in
    // under the same name during the wait is caught by comparing the two.
    r.take("commit: the leaf again", "fstatat", at(t),
           {{"EIO", fails("revision_conflict")}, {"ENOENT", fails("revision_conflict")}});
    read_list(r, t, "commit: list again", fails("permissions_preservation_failed"),
              fails("revision_conflict"));
    if (how.op == Op::edit)
        hash(r, t, "commit: revision again");
    const std::string ppf = "permissions_preservation_failed";
    // Owner first, then mode, then list. Changing the owner can clear set-id bits, so the mode
    // must follow it; and a chmod on a file with a list rewrites the mask, so the list must come
    // last.
    r.take("owner and group", "fchown", payload, {{"EIO", fails(ppf)}, {"EPERM", fails(ppf)}});
    r.take("mode", "fchmod", payload, {{"EIO", fails(ppf)}, {"EPERM", fails(ppf)}});
    // As in stage, the next call may be read only while the road goes on.
    if (r.ended())
        return;
    const std::string staged = faults::object(r.calls[r.next]);
    r.take("list onto the payload: status", "fstat", at(staged), eio(fails(ppf)));
    r.take("list onto the payload", "fsetxattr", named(staged, "system.posix_acl_access"),
           {{"EIO", fails(ppf)}, {"ENOTSUP", fails(ppf)}, {"ENOSPC", fails(ppf)}});
    // The list was set just above, so finding none means it did not take. That is a permissions
    // failure here, not the conflict an absent list means on the target itself.
    read_list(r, staged, "list read back", fails(ppf), fails(ppf));
    r.take("owner, group and mode read back", "fstat", at(staged), eio(fails(ppf)));
}

void publish_road(Road &r, const Paths &p, const Publication &how)
{
    start(r, p);
    split(r, p, how.refusal == Refusal::protected_path, true);
    if (how.refusal == Refusal::protected_path)
        return refused(r);
    const Rules go_on{{"EIO", ok()}, {"ENOENT", ok()}};
    const Rules unsafe{{"EIO", fails("unsafe_file")}, {"ENOENT", fails("unsafe_file")}};
    r.take("leaf snapshot", "fstatat", at(p.target), how.op == Op::create ? go_on : unsafe);
    if (how.refusal == Refusal::existing_name)
        return refused(r);
    if (how.op != Op::create)
        preconditions(r, p, how);
    if (how.refusal == Refusal::stale_revision)
        return refused(r);
    stage(r, p, how);
    if (how.op != Op::create)
        lock(r, p, how);
    find_again(r, p);
    if (how.op != Op::create)
        carry_over(r, p, how);
    const Match payload = payload_in(p.parent);
    r.take("payload flushed again", "fsync", payload, eio(fails("staging_failed")));
    Rules rename{{"EIO", fails("publish_failed")},
                 {"EEXIST", fails("filename_exists")},
                 {"EXDEV", fails("publish_failed")}};
    if (how.op == Op::create)
        rename.push_back({"EINVAL", fails("publish_failed")});
    faults::hold_signals(r);
    r.take("publish", "renameat2", payload, rename);
    r.take("payload name removed", "unlinkat", payload, eio(ok()));
    r.take("staging directory removed", "unlinkat", staging_in(p.parent),
           eio(with(ok(), Leftover::empty_staging)));
    r.take("parent flushed", "fsync", at(p.parent),
           eio(faults::fails_published("sync_failed")));
    r.take("the line OK", "puts", text("OK"), eio(faults::unprinted("OK")));
}

// ---- scenarios ----

std::string hex(const std::string &name)
{
    std::ostringstream out;
    // Going through unsigned char keeps bytes from 0x80 up from turning into negative numbers.
    // setw holds for one output only and so is repeated; "sub" becomes "737562".
    for (unsigned char c : name)
        out << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(c);
    return out.str();
}

// The listing of d as the host must see it, page 1 of 2 entries, with one
// entry passed over: its entries in the order the directory gives them.
std::function<std::string(const std::string &)> listing_of_d()
{
    struct Shown {
        std::string name;
        char type;
        long long size;
    };
    std::vector<Shown> order;
    Request request{"list", "d", "", "", "0", "2", {}, ""};
    // A fixture of its own that is gone when this function returns; only names, types and sizes
    // are kept. The expected order therefore rests on directories filled in the same way being
    // read back in the same order.
    faults::Fixture fixture = make_fixture(request, "", "");
    const std::string d = fixture.folder + "/d";
    if (DIR *stream = opendir(d.c_str())) {
        while (struct dirent *entry = readdir(stream)) {
            const std::string name = entry->d_name;
            struct stat st {};
            if (name == "." || name == ".." || name.starts_with(".qel-operation-") ||
                lstat((d + "/" + name).c_str(), &st) != 0)
                continue;
            // The link is neither a directory nor a regular file and drops out, as would a file
            // with a second hard link. What remains of d is f, g and sub.
            if (S_ISDIR(st.st_mode))
                order.push_back({name, 'd', static_cast<long long>(st.st_size)});
            else if (S_ISREG(st.st_mode) && st.st_nlink == 1)
                order.push_back({name, 'f', static_cast<long long>(st.st_size)});
        }
        closedir(stream);
    }
    return [order](const std::string &skipped) {
        const std::size_t page = 2;
        std::string out;
        std::size_t printed = 0;
        for (const Shown &entry : order) {
            if (entry.name == skipped)
                continue;
            // The page is full and another entry waits, hence the 1. With three entries and none
            // passed over, two are printed and the line is "PAGE 2 1"; with one passed over the
            // loop runs out after two and the line is "PAGE 2 0".
            if (printed == page)
                return out + "PAGE 2 1\n";
            out += std::string("ENTRY ") + entry.type + " " + std::to_string(entry.size) + " " +
                   hex(entry.name) + "\n";
            printed++;
        }
        return out + "PAGE " + std::to_string(printed) + " 0\n";
    };
}

faults::Scenario scenario(const std::string &name, const Request &request,
                          const std::string &target, const faults::Outcome &normal,
                          const std::string &effect,
                          std::function<void(Road &, const Paths &)> road)
{
    faults::Scenario s;
    s.name = name;
    s.program = support::foldergate();
    const std::string content = request.operation == "read" ? "" : new_content;
    // Captured by value, because the suite calls this long after scenario() has returned, and each
    // call must build a new folder for its run.
    s.make = [request, target, content] { return make_fixture(request, target, content); };
    s.normal = normal;
    s.effect = effect;
    s.line_output = request.operation != "read" && request.operation != "list";
    // Right for check and the publications only; scenarios() replaces it for list, sweep and read.
    s.full_output = request.operation == "check" ? "OK\n" : "READY\nOK\n";
    // The paths are worked out anew from the fixture of the recorded run, as its temporary
    // directory differs from run to run.
    s.road = [road](Road &r, const faults::Fixture &fixture) { road(r, paths_of(fixture)); };
    return s;
}

std::vector<faults::Scenario> scenarios()
{
    const std::string old_revision = revision(old_content);
    const std::string length = std::to_string(new_content.size());
    const std::string commit = new_content + "C";
    std::vector<faults::Scenario> all;
    all.push_back(scenario("check", {"check", "", "", "", "", "", {}, ""}, "", untouched(), "",
                           check_road));
    faults::Scenario list = scenario("list", {"list", "d", "", "", "0", "2", {}, ""}, "",
                                     untouched(), "", list_road);
    list.listing = listing_of_d();
    list.full_output = list.listing("");
    all.push_back(list);
    faults::Scenario sweep = scenario("sweep", {"sweep", "d", "", "", "", "", {}, ""},
                                      "d/" + left_over, done(), "remove", sweep_road);
    // What the sweep prints when the left-over directory is left (counted)
    // or found gone (not counted).
    sweep.listing = [](const std::string &skipped) -> std::string {
        if (skipped == "left")
            return "FAILED 0\nLEFT 1\nOK\n";
        if (skipped == "failed")
            return "FAILED 1\nLEFT 0\nOK\n";
        if (skipped == "gone")
            return "FAILED 0\nLEFT 0\nOK\n";
        return "REMOVED " + hex(left_over) + "\nFAILED 0\nLEFT 0\nOK\n";
    };
    sweep.full_output = sweep.listing("");
    all.push_back(sweep);
    // Beside protected paths (one missing, left to its spelling): every
    // entry about to go is guarded by spelling and identity.
    faults::Scenario sweep_beside =
        scenario("sweep beside protected paths", {"sweep", "d", "", "", "", "", {"d/g", "missing/x"}, ""},
                 "d/" + left_over, done(), "remove", sweep_road);
    sweep_beside.listing = sweep.listing;
    sweep_beside.full_output = sweep.full_output;
    all.push_back(sweep_beside);
    faults::Scenario read = scenario("read", {"read", "d/f", "", "", "", "", {}, ""}, "d/f",
                                     untouched(), "", read_road);
    read.full_output = old_content;
    all.push_back(read);
    auto publication = [](Publication how) {
        return [how](Road &r, const Paths &p) { publish_road(r, p, how); };
    };
    all.push_back(scenario("create", {"create", "d/new", length, "", "", "", {}, commit},
                           "d/new", done(), "create", publication({Op::create})));
    // Without a directory part, and under a umask that takes the owner's
    // search bit: the staging directory's mode must be set anew.
    faults::Scenario in_folder = scenario("create in the folder, umask 177",
                                          {"create", "new", length, "", "", "", {}, commit}, "new",
                                          done(), "create", publication({Op::create}));
    in_folder.umask = 0177;
    all.push_back(in_folder);
    all.push_back(scenario("edit", {"edit", "d/f", length, old_revision, "", "", {}, commit},
                           "d/f", done(), "replace", publication({Op::edit})));
    all.push_back(scenario("replace", {"replace", "d/f", length, "", "", "", {}, commit}, "d/f",
                           done(), "replace", publication({Op::replace})));
    faults::Scenario write_only =
        scenario("replace with a write-only watch", {"replace", "d/f", length, "", "", "", {}, commit},
                 "d/f", done(), "replace",
                 publication({Op::replace, Refusal::none, true}));
    // The event-only open refused: the run takes the write-only open.
    write_only.base_from = [](const std::vector<fault::Call> &plain, const faults::Fixture &f) {
        const std::string target = f.folder + "/" + f.target;
        for (const fault::Call &call : plain)
            if (call.name == "openat" && faults::object(call) == target)
                return "openat:" + std::to_string(call.ordinal) + ":EACCES";
        return std::string();
    };
    all.push_back(write_only);
    faults::Scenario read_only_lock =
        scenario("edit of a file its owner may only read",
                 {"edit", "d/f", length, old_revision, "", "", {}, commit}, "d/f", done(), "replace",
                 publication({Op::edit, Refusal::none, false, true}));
    // Writing refused at commit: the lock is taken through a read-only
    // open.
    read_only_lock.make = [make = read_only_lock.make] {
        faults::Fixture fixture = make();
        if (!fixture.argv.empty() && chmod((fixture.folder + "/d/f").c_str(), 0440) != 0)
            fixture.argv.clear();
        return fixture;
    };
    all.push_back(read_only_lock);
    all.push_back(scenario("protected path",
                           {"create", "d/new", length, "", "", "", {"d"}, commit}, "d/new",
                           fails("protected_path"), "create",
                           publication({Op::create, Refusal::protected_path})));
    // Protected paths beside the target: each is resolved (one is missing
    // and left to its spelling), every walk records what it opens, and
    // every guard tests identities too.
    faults::Scenario list_beside = scenario("list beside a protected path",
                                            {"list", "d", "", "", "0", "2", {"d/sub/x", "d/g"}, ""}, "",
                                            untouched(), "", list_road);
    list_beside.listing = list.listing;
    list_beside.full_output = list.full_output;
    all.push_back(list_beside);
    faults::Scenario beside = scenario("read beside protected paths",
                                       {"read", "d/f", "", "", "", "", {"d/g", "d/sub", "missing/x"}, ""},
                                       "d/f", untouched(), "", read_road);
    beside.full_output = old_content;
    all.push_back(beside);
    // One protected directory on another mount (/dev/shm is its own
    // tmpfs): every guard that tests identities reads the mount table.
    faults::Scenario across = scenario("read with a protected path on another mount",
                                       {"read", "d/f", "", "", "", "", {"d/sub", "/dev/shm"}, ""},
                                       "d/f", untouched(), "", read_road);
    across.full_output = old_content;
    all.push_back(across);
    all.push_back(scenario("replace with a protected path on another mount",
                           {"replace", "d/f", length, "", "", "", {"/dev/shm"}, commit}, "d/f",
                           done(), "replace", publication({Op::replace})));
    all.push_back(scenario("create beside a protected path",
                           {"create", "d/new", length, "", "", "", {"d/g"}, commit}, "d/new", done(),
                           "create", publication({Op::create})));
    all.push_back(scenario("protected path through a file",
                           {"read", "d/f", "", "", "", "", {"d/sub", "d/g/x"}, ""}, "d/f",
                           fails("invalid_request"), "",
                           [](Road &r, const Paths &p) {
                               start(r, p);
                               resolution(r, p, false);
                               refused(r);
                           }));
    all.push_back(scenario("stale revision",
                           {"edit", "d/f", length, std::string(64, '0'), "", "", {}, commit}, "d/f",
                           fails("revision_conflict"), "replace",
                           publication({Op::edit, Refusal::stale_revision})));
    all.push_back(scenario("existing name", {"create", "d/f", length, "", "", "", {}, commit},
                           "d/f", fails("filename_exists"), "create",
                           publication({Op::create, Refusal::existing_name})));
    return all;
}

// Every call of every scenario, failed on its own, gives the step's token.
TEST(FailingCalls, Foldergate)
{
    const std::vector<std::string> mismatches = faults::run_suite("foldergate", scenarios());
    // Each mismatch is reported as its own failure, so one run shows them all instead of stopping
    // at the first.
    for (const std::string &mismatch : mismatches)
        ADD_FAILURE() << mismatch;
}

} // namespace
