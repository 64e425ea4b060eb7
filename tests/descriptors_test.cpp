// Both programs started with one of the standard descriptors closed, as a
// careless host might start them. Whatever the program opens first must not
// take that number: no line, listing, file byte or token may land in a file
// of the folder, and the run ends as it would with /dev/null in its place.
#include "client.h"
#include "run.h"
#include "support/fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fg = host::foldergate;
namespace sg = host::savegate;
using Files = std::map<std::string, std::string>;

struct Fixture {
    support::TempDir dir;
    std::string folder;
    Fixture() : folder(dir / "granted")
    {
        EXPECT_TRUE(support::make_dir(folder, 0700));
        EXPECT_TRUE(support::write_file(folder + "/file.txt", "old"));
    }
};

// Every entry of the folder with its content; directories as "<dir>".
Files contents(const std::string &folder)
{
    Files files;
    for (const std::string &name : support::entries(folder))
        files[name] = support::read_file(folder + "/" + name).value_or("<dir>");
    return files;
}

struct Case {
    const char *what;
    // Builds the argument vector and the input for the fixture's folder.
    std::function<host::Result(const Fixture &, const host::Options &)> run;
    int status;
    const char *token; // on standard error; lost when 2 is closed
    const char *last;  // the last line on standard output; lost when 1 is closed
    Files after;       // the folder afterwards
};

host::Result foldergate(const Fixture &f, const host::Options &options, const fg::Fields &fields,
                        const std::string &input = {})
{
    fg::Gate gate{support::foldergate(), support::folder(f.folder), {}, options};
    return host::run(gate.program, fg::arguments(gate, fields), input, options);
}

host::Result savegate(const Fixture &f, const host::Options &options, const std::string &word,
                      const std::vector<std::string> &rest, const std::string &input = {})
{
    sg::Gate gate{support::savegate(), support::folder(f.folder), options};
    return host::run(gate.program, sg::arguments(gate, word, rest), input, options);
}

const std::string old_revision = host::sha256_hex("old");
const std::string hello_digest = host::sha256_hex("hello");

const std::vector<Case> cases = {
    {"foldergate check",
     [](const Fixture &f, const host::Options &o) { return foldergate(f, o, {.word = "check"}); }, 0, "",
     "OK", {{"file.txt", "old"}}},
    {"foldergate list",
     [](const Fixture &f, const host::Options &o) {
         return foldergate(f, o, {.word = "list", .offset = "0", .page_size = "10"});
     },
     0, "", "PAGE 1 0", {{"file.txt", "old"}}},
    {"foldergate read",
     [](const Fixture &f, const host::Options &o) {
         return foldergate(f, o, {.word = "read", .path = "file.txt"});
     },
     0, "", "old", {{"file.txt", "old"}}},
    {"foldergate create",
     [](const Fixture &f, const host::Options &o) {
         return foldergate(f, o, {.word = "create", .path = "new.txt", .length = "3"}, "newC");
     },
     0, "", "OK", {{"file.txt", "old"}, {"new.txt", "new"}}},
    {"foldergate edit",
     [](const Fixture &f, const host::Options &o) {
         return foldergate(f, o, {.word = "edit", .path = "file.txt", .length = "3", .revision = old_revision},
                           "newC");
     },
     0, "", "OK", {{"file.txt", "new"}}},
    {"foldergate create over an existing name",
     [](const Fixture &f, const host::Options &o) {
         return foldergate(f, o, {.word = "create", .path = "file.txt", .length = "3"}, "newC");
     },
     1, "filename_exists", "", {{"file.txt", "old"}}},
    {"savegate write",
     [](const Fixture &f, const host::Options &o) {
         return savegate(f, o, "write", {"saved", ".qel-delivery-d", hello_digest, "5"}, "helloC");
     },
     0, "", "SAVED", {{"file.txt", "old"}, {"saved", "hello"}}},
    {"savegate write of a name that exists",
     [](const Fixture &f, const host::Options &o) {
         return savegate(f, o, "write", {"file.txt", ".qel-delivery-d", hello_digest, "5"}, "helloC");
     },
     1, "filename_exists", "READY", {{"file.txt", "old"}}},
    {"savegate check",
     [](const Fixture &f, const host::Options &o) { return savegate(f, o, "check", {}); }, 0, "", "SAVED",
     {{"file.txt", "old"}}},
};

std::string last_line(const std::string &out)
{
    std::string text = out;
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    std::size_t newline = text.rfind('\n');
    return newline == std::string::npos ? text : text.substr(newline + 1);
}

// A run whose standard input is closed reads /dev/null: the content is
// missing, so no publication goes ahead.
const std::map<std::string, std::string> without_input = {
    {"foldergate create", "invalid_content"},
    {"foldergate edit", "invalid_content"},
    {"savegate write", "size_mismatch"},
    {"savegate write of a name that exists", "size_mismatch"},
};

TEST(ClosedDescriptors, NothingLandsInTheFolder)
{
    for (const Case &c : cases) {
        for (int closed = 0; closed <= 2; closed++) {
            const std::string what = std::string(c.what) + ", descriptor " + std::to_string(closed) + " closed";
            Fixture f;
            host::Options options;
            options.closed_descriptor = closed;
            host::Result r = c.run(f, options);
            int status = c.status;
            std::string token = c.token;
            std::string last = c.last;
            Files after = c.after;
            if (closed == 0 && without_input.count(c.what) != 0) {
                status = 1;
                token = without_input.at(c.what);
                last = std::string(c.what).starts_with("savegate") ? "STAGING" : "";
                after = {{"file.txt", "old"}};
            }
            EXPECT_TRUE(r.exited) << what << ": " << host::describe(r);
            EXPECT_EQ(r.status, status) << what;
            EXPECT_EQ(r.err, closed == 2 || token.empty() ? "" : token + "\n") << what;
            if (closed == 1)
                EXPECT_EQ(r.out, "") << what;
            else
                EXPECT_TRUE(last_line(r.out).starts_with(last)) << what << ": " << r.out;
            EXPECT_EQ(contents(f.folder), after) << what;
        }
    }
}

} // namespace
