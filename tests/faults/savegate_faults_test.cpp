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

namespace {

using faults::Leftover;
using faults::Road;
using faults::Rules;
using faults::at;
using faults::closed;
using faults::confinement;
using faults::eio;
using faults::fails;
using faults::identity;
using faults::named;
using faults::ok;
using faults::on_fd;
using faults::text;
using faults::with;

const std::string delivered = faults::repeated("delivered content for the folder\n", 40000);
const std::string saved = faults::repeated("content saved by an earlier run\n", 40000);
constexpr char staging[] = ".qel-delivery-run";
constexpr char left_over[] = ".qel-delivery-left-over";

struct Paths {
    std::vector<std::string> walk; // "/" excluded, the folder last
    std::string folder;
};

Paths paths_of(const faults::Fixture &fixture)
{
    return {faults::walk_of(fixture.folder), fixture.folder};
}

enum class Mode { check, write, verify, cleanup, sweep };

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
                        driver::sha256_hex(delivered), std::to_string(delivered.size())};
        break;
    case Mode::verify:
        fixture.argv = {"savegate", "verify", folder, dev, ino, "saved",
                        support::device_of(folder + "/saved"), support::inode_of(folder + "/saved"),
                        driver::sha256_hex(saved), std::to_string(saved.size())};
        break;
    case Mode::sweep:
        fixture.target = left_over;
        fixture.argv = {"savegate", "sweep", folder, dev, ino, ""};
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

// safe_permissions: the directory's status, then its list, which passes
// only when absent.
void safe_permissions(Road &r, const std::string &dir, const std::string &when)
{
    const std::string step = when + ": " + dir;
    const auto unsafe = fails("unsafe_folder_permissions");
    const Rules status{{"EIO", unsafe}, {"ENOENT", ok()}};
    const Rules attribute{{"EIO", unsafe}, {"ENOENT", ok()}, {"ENOTSUP", ok()}};
    r.take(step + " status", "fstat", at(dir), eio(fails("folder_unavailable")));
    faults::read_list(r, dir, step + " list", unsafe, ok());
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
    faults::walk_from_root(r, p.walk, when,
                           [&r, &when](const std::string &dir) { safe_permissions(r, dir, when); });
    safe_permissions(r, p.folder, when + " (the folder)");
}

void start(Road &r, const Paths &p)
{
    faults::start_up(r, "folder_unavailable");
    walk(r, p, "start");
    identity(r, p.folder, "start");
}

void saved_line(Road &r)
{
    r.take("the line SAVED", "puts", text("SAVED"), eio(faults::unprinted("SAVED")));
}

// Content that cannot be read back is content of another size.
void digest(Road &r, const std::string &path, const std::string &step)
{
    faults::read_to_end(r, path, step, "size_mismatch");
}

void check_road(Road &r, const Paths &p)
{
    start(r, p);
    saved_line(r);
}

void verify_road(Road &r, const Paths &p)
{
    start(r, p);
    confinement(r, "folder_unavailable");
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
    confinement(r, "folder_unavailable");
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

// A sweep of the folder that holds the left-over staging directory
// (staging_removal).
void sweep_road(Road &r, const Paths &p)
{
    start(r, p);
    confinement(r, "folder_unavailable");
    const std::string dir = p.folder + "/" + left_over;
    r.take("the folder opened for its entries", "openat", at(p.folder + "/."),
           eio(fails("folder_unavailable")));
    r.take("entry stream", "fdopendir", at(p.folder), eio(fails("folder_unavailable")));
    faults::sweep_scope(r, p.folder, "folder_unavailable");
    bool removed = false; // a failure after the removal leaves it done
    while (!r.ended()) {
        if (r.maybe("read an entry", "readdir", at(p.folder),
                    eio(removed ? faults::fails_published("folder_unavailable")
                                : fails("folder_unavailable"))))
            continue;
        if (faults::staging_removal(r, dir)) {
            removed = true;
            continue;
        }
        if (r.maybe("the line REMOVED", "printf", text("REMOVED"),
                    eio(faults::unprinted("REMOVED"))))
            continue;
        break;
    }
    r.take("the line FAILED", "printf", text("FAILED"), eio(faults::unprinted("FAILED")));
    r.take("the line LEFT", "printf", text("LEFT"), eio(faults::unprinted("LEFT")));
    saved_line(r);
}

void write_road(Road &r, const Paths &p, bool name_taken)
{
    start(r, p);
    confinement(r, "folder_unavailable");
    const std::string dir = p.folder + "/" + staging, payload = dir + "/payload";
    const auto failed = fails("staging_failed");
    // The handled signals wait while the directory is made, until the
    // handlers are in place: a failure to block them makes nothing, one to
    // restore them is cleaned up.
    r.take("signals blocked while staging", "sigprocmask", at("how=0"), eio(failed));
    r.take("staging directory", "mkdirat", at(dir),
           {{"EIO", failed}, {"ENOSPC", failed}, {"EEXIST", failed}});
    r.take("staging open", "openat", at(dir), eio(failed));
    confinement(r, "staging_failed");
    faults::clear_list(r, dir, "staging list emptied", true);
    r.take("signals restored once handled", "sigprocmask", at("how=2"), eio(failed));
    r.take("staging owner and mode", "fstat", at(dir), eio(failed));
    r.take("the line STAGING", "printf", text("%s"), eio(faults::unprinted("STAGING")));
    r.take("STAGING flushed", "fflush", on_fd(1), eio(ok()));
    // ENOENT: a sweep took the empty staging directory first.
    r.take("payload", "openat", at(payload),
           {{"EIO", fails("write_failed")},
            {"ENOSPC", fails("disk_full")},
            {"ENOENT", fails("staging_failed")}});
    // A file system that refuses locks leaves the run unlocked.
    r.take("payload locked", "flock", at(payload),
           {{"EIO", fails("staging_failed")},
            {"EWOULDBLOCK", fails("staging_failed")},
            {"ENOLCK", ok()},
            {"EOPNOTSUPP", ok()}});
    r.take("payload still linked", "fstat", at(payload), eio(fails("staging_failed")));
    faults::clear_list(r, payload, "payload list emptied", false);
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
    identity(r, p.folder, "commit");
    closed(r, "commit: close the folder found again");
    faults::hold_signals(r);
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
        faults::refused(r);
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
    using faults::done;
    using faults::untouched;
    std::vector<faults::Scenario> all;
    all.push_back(scenario("check", Mode::check, "", untouched(), "", check_road));
    all.push_back(scenario("write", Mode::write, "new", done(), "create",
                           [](Road &r, const Paths &p) { write_road(r, p, false); }));
    all.push_back(scenario("verify", Mode::verify, "", untouched(), "", verify_road));
    all.push_back(scenario("cleanup", Mode::cleanup, "", done(), "remove", cleanup_road));
    faults::Scenario sweep = scenario("sweep", Mode::sweep, "", done(), "remove", sweep_road);
    // What the sweep prints when the left-over directory is left (counted)
    // or found gone (not counted).
    sweep.listing = [](const std::string &skipped) -> std::string {
        if (skipped == "left")
            return "FAILED 0\nLEFT 1\nSAVED\n";
        if (skipped == "failed")
            return "FAILED 1\nLEFT 0\nSAVED\n";
        if (skipped == "gone")
            return "FAILED 0\nLEFT 0\nSAVED\n";
        std::string hex;
        for (unsigned char c : std::string(left_over)) {
            static constexpr char digits[] = "0123456789abcdef";
            hex += digits[c >> 4];
            hex += digits[c & 0xf];
        }
        return "REMOVED " + hex + "\nFAILED 0\nLEFT 0\nSAVED\n";
    };
    sweep.full_output = sweep.listing("");
    all.push_back(sweep);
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
