// The failing-call suite: every call a run of foldergate or savegate makes
// is recorded, then failed on its own, one run per call and error, and the
// run must end the way the failure tables say for that step.
//
// What is expected is written down as the run's road: the calls a
// scenario makes, in order, each with the step it belongs to and what its
// failure means there; the recorded calls are read against it. A recorded
// call that the road does not expect is a mismatch too, so a new call site
// cannot go unjudged.
#pragma once

#include "fault.h"
#include "support/fixture.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace faults {

// How a run with one failed call must end.
enum class End {
    normal, // as the scenario ends without a fault (its success or its refusal)
    token,  // status 1 and exactly this token on standard error
    silent, // status 1 and nothing on standard error: the token itself could not be written
};

// What the folder must look like afterwards.
enum class State {
    normal,    // as after the scenario without a fault
    unchanged, // as before the run
    effect,    // the scenario's effect done (a file published, a directory removed)
};

// What the run may leave behind beside that state, where the tables let a
// removal fail unreported or tell the run to leave a directory alone.
enum class Leftover { none, empty_staging, staging_with_payload };

struct Outcome {
    End end = End::normal;
    std::string token{};
    State state = State::normal;
    Leftover leftover = Leftover::none;
    std::string unprinted{}; // a success whose line of standard output was lost
    std::string skipped{};   // a listing that passed over this entry
};

Outcome ok();
Outcome fails(const std::string &token);                // unchanged
Outcome fails_published(const std::string &token);      // the effect stays done
Outcome silent();                                       // unchanged, no token
Outcome with(Outcome outcome, Leftover leftover);
Outcome unchanged(Outcome outcome);
Outcome unprinted(const std::string &line);
Outcome skipping(const std::string &entry);
Outcome done();      // the scenario's effect, however the scenario ends
Outcome untouched(); // the folder as before, however the scenario ends

// One error (or "short") given to a call, and what it must lead to.
struct Rule {
    std::string what;
    Outcome outcome;
};
using Rules = std::vector<Rule>;

// A recorded call with the step the road puts it in.
struct Site {
    std::size_t index;
    fault::Call call;
    std::string step;
    Rules rules;
};

// What a call acts on: its first path, without descriptor numbers.
std::string object(const fault::Call &call);
// The second word of the detail (an attribute's name, "cmd=1", ...).
std::string argument(const fault::Call &call);
// The descriptor a call acts on, -1 when the detail names none.
int descriptor(const fault::Call &call);
// A stream call's text ("READY", "%s %llu %llu.").
std::string stream_text(const fault::Call &call);

using Match = std::function<bool(const fault::Call &)>;
Match at(const std::string &path);
Match any();

// The recorded calls read in order against what the program must do.
struct Road {
    const std::vector<fault::Call> &calls;
    std::size_t next = 0;
    std::vector<Site> sites;
    std::string error{}; // the first place the calls leave the road

    explicit Road(const std::vector<fault::Call> &recorded) : calls(recorded) {}

    // The next call, when it is `name` and matches; false (and nothing
    // taken) otherwise.
    bool maybe(const std::string &step, const std::string &name, const Match &match,
               const Rules &rules);
    // The same, but anything else is a deviation.
    void take(const std::string &step, const std::string &name, const Match &match,
              const Rules &rules);
    bool looking_at(const std::string &name, const Match &match) const;
    bool ended() const { return !error.empty() || next >= calls.size(); }
    // Every recorded call must have been read.
    void finish();
};

// ---- pieces of road both programs share ----

Rules eio(const Outcome &outcome);
// A call on `path` whose second word is `attribute`.
Match named(const std::string &path, const std::string &attribute);
Match on_fd(int fd);
// A stream call whose text starts with `start`.
Match text(const std::string &start);

// What the step's owner does with a descriptor: close results are ignored.
void closed(Road &r, const std::string &step);
// Standard descriptors 0 to 2: a closed one gets /dev/null; one that only
// looks closed takes the /dev/null open another number, and the run ends.
void standard_descriptors(Road &r);
// The first steps of every run: it makes itself undumpable (a failure
// ends it with `token`), makes sure of 0 to 2, then closes every other
// descriptor (without close_range, one by one, and the run goes on).
void start_up(Road &r, const std::string &token);
// Just before the publishing rename every handled signal is held; a
// failure to hold them ends the run with publish_failed, nothing published.
void hold_signals(Road &r);
// One no-follow open below the directory held, which is then closed.
void walk_down(Road &r, const std::string &dir, const std::string &when);
// The walk from the root through `dirs` ("/" excluded, the folder last);
// `tested` is what the program checks on "/" and each directory as it is
// opened. A failed open of "/" fails at the first component.
void walk_from_root(Road &r, const std::vector<std::string> &dirs, const std::string &when,
                    const std::function<void(const std::string &dir)> &tested = {});
void identity(Road &r, const std::string &folder, const std::string &when);
// The kernel's confinement: a failed probe means no Landlock, and the run
// goes on unconfined; once the probe has answered, any failure to build or
// enforce the ruleset fails the run closed with `token`.
void confinement(Road &r, const std::string &token);
// An access control list read: the platform's status, then libacl's
// attribute read, through /proc where the descriptor is an event-only one.
// Absent (ENOENT, no list support) is an empty list, and what that means is
// the caller's.
void read_list(Road &r, const std::string &path, const std::string &step, const Outcome &failed,
               const Outcome &absent);
// An empty list set: removing what is not there, or a file system without
// lists, is success.
void clear_list(Road &r, const std::string &path, const std::string &step, bool directory);
// Reads to the end; a short read only means another read.
void read_to_end(Road &r, const std::string &path, const std::string &step,
                 const std::string &token);
// A refusal's token, on standard error.
void refused(Road &r);
// Before a sweep looks at any entry: the swept directory's mount, and
// whether it may be changed. A kernel without mount ids, or a directory
// that cannot be changed, leaves every entry as it is, counted; any other
// failure ends the run with `token`.
void sweep_scope(Road &r, const std::string &swept, const std::string &token);
// What a program's guard does with one descriptor a sweep is about to
// remove (the staging directory, its payload); a failure there means
// `failed`.
using Guarded = std::function<void(const std::string &path, const Outcome &failed)>;
// One left-over staging directory at `dir` removed by a sweep, when the
// road is at its open: everything is checked before the first removal,
// and a failure on the way leaves it as it was, counted as left or (an
// I/O error) as failed; a vanished one is not counted, and once its
// payload is gone only the empty directory may stay. False when the road
// is not at that open.
bool staging_removal(Road &r, const std::string &dir, const Guarded &guarded = {});

// ---- fixtures ----

// Whole lines of `line` until there are at least `size` bytes.
std::string repeated(const std::string &line, std::size_t size);
// The directories from the root down to `folder`: "/" excluded, the folder
// last.
std::vector<std::string> walk_of(const std::string &folder);

// A fixture made fresh for every run.
struct Fixture {
    std::unique_ptr<support::TempDir> dir;
    std::string folder;
    std::vector<std::string> argv;
    std::string input;
    // Relative to the folder: what the scenario's effect touches.
    std::string target;
    std::string content; // what a publication puts there
};

// One scenario of one program.
struct Scenario {
    std::string name;
    std::string program;
    std::function<Fixture()> make;
    Outcome normal;           // how the scenario ends without a fault
    std::string full_output;  // standard output of a run that goes all the way
    bool line_output = false; // output is lines printed by puts and printf
    // The effect on the folder: "create", "replace", "remove" or "".
    std::string effect;
    // The umask the host starts the program with.
    mode_t umask = 022;
    // Faults that every run of the scenario carries (a fallback taken),
    // worked out from a recording of the run without them.
    std::function<std::string(const std::vector<fault::Call> &, const Fixture &)> base_from;
    // The road: which calls the run makes and what failing each means.
    std::function<void(Road &, const Fixture &)> road;
    // Listings: the expected output when entry `skipped` is passed over.
    std::function<std::string(const std::string &skipped)> listing;
};

// Records each scenario, fails every call on its road with every rule,
// prints one summary line for the program and returns the mismatches.
std::vector<std::string> run_suite(const std::string &program_name,
                                   const std::vector<Scenario> &scenarios);

} // namespace faults
