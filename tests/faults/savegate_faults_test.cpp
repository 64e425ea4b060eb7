// savegate with each of its calls failed in turn: check, write, verify,
// cleanup, and a write whose name is taken.
//
// The road below is savegate's run, step by step, with the token each
// step's failure must give. Every directory of both walks is tested through
// its own descriptor, so a failed status or list read there is the walk's
// token; an absent list (ENOENT, or no list support) passes. ENOSPC while
// the payload is made or written is "disk_full"; the removal of the staging
// directory after publication is not reported, and a failed flush of the
// folder leaves the file published.
#include "failing_calls.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using faults::Leftover;
using faults::Match;
using faults::Road;
using faults::Rules;
using faults::at;
using faults::fails;
using faults::ok;
using faults::with;

const std::string delivered = [] {
    std::string text;
    while (text.size() < 40000)
        text += "delivered content for the folder\n";
    return text;
}();
const std::string saved = [] {
    std::string text;
    while (text.size() < 40000)
        text += "content saved by an earlier run\n";
    return text;
}();
constexpr char staging[] = ".qel-delivery-run";
constexpr char left_over[] = ".qel-delivery-left-over";

struct Paths {
    std::vector<std::string> walk; // "/" excluded, the folder last
    std::string folder;
};

Paths paths_of(const faults::Fixture &fixture)
{
    Paths p;
    p.folder = fixture.folder;
    std::string at;
    std::istringstream parts(fixture.folder);
    std::string part;
    while (std::getline(parts, part, '/'))
        if (!part.empty())
            p.walk.push_back(at += "/" + part);
    return p;
}

enum class Mode { check, write, verify, cleanup };

// The folder: a file saved earlier (verify), a file whose name a write may
// take (an existing name), and a staging directory a killed write left.
faults::Fixture make_fixture(Mode mode, const std::string &name)
{
    faults::Fixture fixture;
    fixture.dir = std::make_unique<support::TempDir>();
    const std::string folder = *fixture.dir / "folder";
    bool made = support::make_dir(folder) && support::write_file(folder + "/saved", saved, 0600) &&
                support::write_file(folder + "/kept", "kept by the user\n", 0644) &&
                support::make_dir(folder + "/" + left_over, 0700) &&
                support::write_file(folder + "/" + left_over + "/payload", "half a save\n", 0600);
    if (!made)
        return fixture;
    fixture.folder = folder;
    const std::string dev = support::device_of(folder), ino = support::inode_of(folder);
    switch (mode) {
    case Mode::check:
        fixture.argv = {"savegate", "check", folder, dev, ino};
        break;
    case Mode::write:
        fixture.target = name;
        fixture.content = delivered;
        fixture.input = delivered + "C";
        fixture.argv = {"savegate", "write", folder, dev, ino, name, staging,
                        host::sha256_hex(delivered), std::to_string(delivered.size())};
        break;
    case Mode::verify:
        fixture.argv = {"savegate", "verify", folder, dev, ino, "saved",
                        support::device_of(folder + "/saved"), support::inode_of(folder + "/saved"),
                        host::sha256_hex(saved), std::to_string(saved.size())};
        break;
    case Mode::cleanup:
        fixture.target = left_over;
        fixture.argv = {"savegate", "cleanup", folder, dev, ino, left_over,
                        support::device_of(folder + "/" + left_over),
                        support::inode_of(folder + "/" + left_over)};
        break;
    }
    return fixture;
}

// ---- the road ----

Rules eio(const faults::Outcome &outcome) { return {{"EIO", outcome}}; }

Match named(const std::string &path, const std::string &attribute)
{
    return [path, attribute](const fault::Call &call) {
        return faults::object(call) == path && faults::argument(call) == attribute;
    };
}

Match on_fd(int fd)
{
    return [fd](const fault::Call &call) { return faults::descriptor(call) == fd; };
}

Match text(const std::string &start)
{
    return [start](const fault::Call &call) { return faults::stream_text(call).starts_with(start); };
}

void closed(Road &r, const std::string &step)
{
    r.take(step, "close", faults::any(), eio(ok()));
}

void standard_descriptors(Road &r)
{
    for (int fd = 0; fd <= 2; fd++)
        r.take("standard descriptor " + std::to_string(fd), "fcntl", on_fd(fd),
               {{"EIO", ok()}, {"EBADF", faults::silent()}});
}

// safe_permissions: the directory's status, then its list, which passes
// only when absent.
void safe_permissions(Road &r, const std::string &dir, const std::string &when)
{
    const std::string step = when + ": " + dir;
    const auto unsafe = fails("unsafe_folder_permissions");
    const Rules status{{"EIO", unsafe}, {"ENOENT", ok()}};
    const Rules attribute{{"EIO", unsafe}, {"ENOENT", ok()}, {"ENOTSUP", ok()}};
    r.take(step + " status", "fstat", at(dir), eio(fails("folder_unavailable")));
    r.take(step + " list: status", "fstat", at(dir), status);
    r.take(step + " list: access list", "fgetxattr", named(dir, "system.posix_acl_access"),
           attribute);
    r.maybe(step + " list: access list by path", "getxattr",
            named(dir, "system.posix_acl_access"), attribute);
    r.maybe(step + " list: permission bits", "fstat", at(dir), status);
    r.maybe(step + " list: permission bits by path", "stat", at(dir), status);
    r.take(step + " list: default list", "getxattr", named(dir, "system.posix_acl_default"),
           attribute);
    r.maybe(step + " list: default list of a directory", "stat", at(dir), status);
}

// The trusted walk: "/" and every directory tested as it is opened, the
// folder tested again as the folder.
void walk(Road &r, const Paths &p, const std::string &when)
{
    const auto unavailable = fails("folder_unavailable");
    r.take(when + ": open /", "openat", at("/"), eio(unavailable));
    safe_permissions(r, "/", when);
    for (const std::string &dir : p.walk) {
        r.take(when + ": open " + dir, "openat", at(dir),
               {{"EIO", unavailable}, {"ENOENT", unavailable}});
        closed(r, when + ": close the directory above");
        safe_permissions(r, dir, when);
    }
    safe_permissions(r, p.folder, when + " (the folder)");
}

void identity(Road &r, const Paths &p, const std::string &when)
{
    r.take(when + ": folder identity", "fstat", at(p.folder), eio(fails("folder_changed")));
}

bool confinement_call(const fault::Call &call, bool inside)
{
    const std::string name = faults::object(call);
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

// A failed probe means no Landlock and the run goes on unconfined; once the
// probe has answered, a ruleset that cannot be built or enforced fails the
// run closed.
void confinement(Road &r)
{
    r.maybe("Landlock probe", "landlock_create_ruleset",
            [](const fault::Call &call) { return call.detail == "flags=1"; },
            {{"ENOSYS", ok()}, {"EIO", ok()}});
    bool inside = false;
    while (!r.ended() && confinement_call(r.calls[r.next], inside)) {
        const fault::Call &call = r.calls[r.next];
        if (call.name == "close")
            closed(r, "confinement: close");
        else
            r.take("confinement: " + call.name, call.name, faults::any(),
                   eio(fails("folder_unavailable")));
        inside = true;
    }
}

void start(Road &r, const Paths &p)
{
    standard_descriptors(r);
    walk(r, p, "start");
    identity(r, p, "start");
}

void saved_line(Road &r)
{
    r.take("the line SAVED", "puts", text("SAVED"), eio(faults::unprinted("SAVED")));
}

void empty_list(Road &r, const std::string &path, const std::string &step, bool directory)
{
    const Rules removal{{"EIO", fails("staging_failed")}, {"ENOTSUP", ok()}, {"ENODATA", ok()}};
    r.take(step + ": status", "fstat", at(path), eio(fails("staging_failed")));
    r.take(step + ": access list", "fremovexattr", named(path, "system.posix_acl_access"), removal);
    if (directory)
        r.take(step + ": default list", "fremovexattr", named(path, "system.posix_acl_default"),
               removal);
}

// Reads to the end; a short read only means another read.
void digest(Road &r, const std::string &path, const std::string &step)
{
    while (r.looking_at("read", at(path))) {
        bool last = r.next + 1 >= r.calls.size() || r.calls[r.next + 1].name != "read";
        if (last)
            r.take(step + ": read to the end", "read", at(path), eio(fails("size_mismatch")));
        else
            r.take(step + ": read", "read", at(path),
                   {{"EIO", fails("size_mismatch")}, {"short", ok()}});
    }
}

void check_road(Road &r, const Paths &p)
{
    start(r, p);
    saved_line(r);
}

void verify_road(Road &r, const Paths &p)
{
    start(r, p);
    confinement(r);
    const std::string file = p.folder + "/saved";
    r.take("open the saved file", "openat", at(file),
           {{"EIO", fails("receipt_mismatch")},
            {"ENOENT", fails("receipt_missing")},
            {"EACCES", fails("receipt_mismatch")}});
    r.take("the saved file's status", "fstat", at(file), eio(fails("receipt_mismatch")));
    digest(r, file, "content");
    closed(r, "close the saved file");
    saved_line(r);
}

void cleanup_road(Road &r, const Paths &p)
{
    start(r, p);
    confinement(r);
    const std::string dir = p.folder + "/" + left_over;
    r.take("open the staging directory", "openat", at(dir),
           {{"EIO", fails("staging_changed")},
            {"ENOENT", faults::unchanged(ok())},
            {"EACCES", fails("staging_changed")}});
    r.take("the staging directory's identity", "fstat", at(dir), eio(fails("folder_changed")));
    // Removals whose results are not examined.
    r.take("payload removed", "unlinkat", at(dir + "/payload"), eio(faults::unchanged(ok())));
    r.take("staging directory removed", "unlinkat", at(dir),
           eio(with(ok(), Leftover::empty_staging)));
    saved_line(r);
}

void write_road(Road &r, const Paths &p, bool name_taken)
{
    start(r, p);
    confinement(r);
    const std::string dir = p.folder + "/" + staging, payload = dir + "/payload";
    const auto failed = fails("staging_failed");
    r.take("staging directory", "mkdirat", at(dir),
           {{"EIO", failed}, {"ENOSPC", failed}, {"EEXIST", failed}});
    r.take("staging open", "openat", at(dir), eio(failed));
    empty_list(r, dir, "staging list emptied", true);
    r.take("staging owner and mode", "fstat", at(dir), eio(failed));
    r.take("the line STAGING", "printf", text("%s"), eio(faults::unprinted("STAGING")));
    r.take("STAGING flushed", "fflush", on_fd(1), eio(ok()));
    r.take("payload", "openat", at(payload),
           {{"EIO", fails("write_failed")}, {"ENOSPC", fails("disk_full")}});
    empty_list(r, payload, "payload list emptied", false);
    while (!r.ended()) {
        if (r.maybe("content", "read", on_fd(0), {{"EIO", fails("size_mismatch")}, {"short", ok()}}))
            continue;
        if (r.maybe("content written", "write", at(payload),
                    {{"EIO", fails("write_failed")},
                     {"ENOSPC", fails("disk_full")},
                     {"short", ok()}}))
            continue;
        break;
    }
    r.take("rewind", "lseek", at(payload), eio(fails("write_failed")));
    digest(r, payload, "content read back");
    const auto quarantine = fails("quarantine_failed");
    r.take("quarantine", "fsetxattr", named(payload, "user.com.apple.quarantine"),
           {{"EIO", quarantine}, {"ENOSPC", quarantine}, {"ENOTSUP", quarantine}});
    r.take("payload flushed", "fsync", at(payload), eio(fails("write_failed")));
    r.take("receipt", "fstat", at(payload), eio(fails("write_failed")));
    r.take("the line READY", "printf", text("%s"), eio(faults::unprinted("READY")));
    r.take("READY flushed", "fflush", on_fd(1), eio(ok()));
    r.take("commit byte", "read", on_fd(0),
           {{"EIO", fails("cancelled")}, {"short", fails("cancelled")}});
    walk(r, p, "commit walk");
    identity(r, p, "commit");
    closed(r, "commit: close the folder found again");
    r.take("publish", "renameat2", at(payload),
           {{"EIO", fails("publish_failed")},
            {"EEXIST", fails("filename_exists")},
            {"EXDEV", fails("publish_failed")},
            {"EINVAL", fails("publish_failed")}});
    if (name_taken) {
        // cleanup after the refusal: its removals are not examined.
        r.take("payload removed", "unlinkat", at(payload),
               eio(with(fails("filename_exists"), Leftover::staging_with_payload)));
        r.take("staging directory removed", "unlinkat", at(dir),
               eio(with(fails("filename_exists"), Leftover::empty_staging)));
        r.take("the token", "fprintf", on_fd(2), eio(faults::silent()));
        return;
    }
    r.take("payload name removed", "unlinkat", at(payload), eio(ok()));
    r.take("staging directory removed", "unlinkat", at(dir),
           eio(with(ok(), Leftover::empty_staging)));
    r.take("folder flushed", "fsync", at(p.folder), eio(faults::fails_published("sync_failed")));
    closed(r, "close the payload");
    closed(r, "close the folder");
    saved_line(r);
}

// ---- scenarios ----

faults::Outcome state(faults::State state)
{
    faults::Outcome outcome;
    outcome.state = state;
    return outcome;
}

faults::Scenario scenario(const std::string &name, Mode mode, const std::string &file,
                          const faults::Outcome &normal, const std::string &effect,
                          std::function<void(Road &, const Paths &)> road)
{
    faults::Scenario s;
    s.name = name;
    s.program = support::savegate();
    s.make = [mode, file] { return make_fixture(mode, file); };
    s.normal = normal;
    s.effect = effect;
    s.line_output = true;
    s.full_output = mode == Mode::write ? "STAGING 0 0\nREADY 0 0\nSAVED\n" : "SAVED\n";
    s.road = [road](Road &r, const faults::Fixture &fixture) { road(r, paths_of(fixture)); };
    return s;
}

std::vector<faults::Scenario> scenarios()
{
    using faults::State;
    std::vector<faults::Scenario> all;
    all.push_back(scenario("check", Mode::check, "", state(State::unchanged), "", check_road));
    all.push_back(scenario("write", Mode::write, "new", state(State::effect), "create",
                           [](Road &r, const Paths &p) { write_road(r, p, false); }));
    all.push_back(scenario("verify", Mode::verify, "", state(State::unchanged), "", verify_road));
    all.push_back(scenario("cleanup", Mode::cleanup, "", state(State::effect), "remove",
                           cleanup_road));
    all.push_back(scenario("existing name", Mode::write, "kept", fails("filename_exists"), "",
                           [](Road &r, const Paths &p) { write_road(r, p, true); }));
    return all;
}

// Every call of every scenario, failed on its own, gives the step's token.
TEST(FailingCalls, Savegate)
{
    const std::vector<std::string> mismatches = faults::run_suite("savegate", scenarios());
    for (const std::string &mismatch : mismatches)
        ADD_FAILURE() << mismatch;
}

} // namespace
