// foldergate "list" and "read", run the way a host runs them, on real
// directories with links, FIFOs, sockets, hard links and staging
// directories mixed in, and with other processes changing a file while its
// bytes are on their way.
//
// A listing is judged against the directory as readdir returns it, with
// eligibility known from how each entry was made; a read against the bytes
// the test wrote.
#include "operations.h"
#include "run.h"
#include "fault.h"
#include "support/expect.h"
#include "support/fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fg = driver::foldergate;

constexpr std::size_t cap = 16777216;

struct Fixture {
    support::TempDir dir;
    fg::Invocation gate;
    Fixture() { gate = {support::foldergate(), support::folder(dir.path), {}, {}}; }
};

bool give_to_test_user(const std::string &path)
{
    return !driver::drops_privileges() || support::set_owner(path, driver::test_uid, driver::test_gid);
}

bool make_fifo(const std::string &path)
{
    if (mkfifo(path.c_str(), 0644) != 0) {
        ADD_FAILURE() << "mkfifo " << path << ": " << std::strerror(errno);
        return false;
    }
    return give_to_test_user(path);
}

bool make_socket(const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        ADD_FAILURE() << "socket path too long: " << path;
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    if (!bound)
        ADD_FAILURE() << "socket " << path << ": " << std::strerror(errno);
    if (fd >= 0)
        close(fd);
    return bound && give_to_test_user(path);
}

bool make_link(const std::string &existing, const std::string &path)
{
    if (link(existing.c_str(), path.c_str()) != 0) {
        ADD_FAILURE() << "link " << path << ": " << std::strerror(errno);
        return false;
    }
    return true;
}

bool append(const std::string &path, std::string_view bytes)
{
    FILE *file = std::fopen(path.c_str(), "ab");
    bool ok = file != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    ok = file != nullptr && std::fclose(file) == 0 && ok;
    if (!ok)
        ADD_FAILURE() << "append to " << path;
    return ok;
}

std::string hex(std::string_view name)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : name) {
        text += digits[c >> 4];
        text += digits[c & 0xf];
    }
    return text;
}

// Content that shows a byte out of place: no two 64 KiB chunks alike.
std::string pattern(std::size_t size)
{
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; i++)
        content[i] = static_cast<char>((i * 7 + i / 65536) & 0xff);
    return content;
}

// Names in the order the file system returns them, "." and ".." left out:
// the order a listing must follow.
std::vector<std::string> directory_order(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *stream = opendir(dir.c_str());
    if (stream == nullptr) {
        ADD_FAILURE() << "opendir " << dir;
        return names;
    }
    while (const dirent *entry = readdir(stream)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(stream);
    return names;
}

// The entry lines of the names in `shown`, in directory order.
std::vector<std::string> expected_entries(const std::string &dir, const std::set<std::string> &shown)
{
    std::vector<std::string> lines;
    for (const std::string &name : directory_order(dir)) {
        if (shown.count(name) == 0)
            continue;
        struct stat st {};
        if (lstat((dir + "/" + name).c_str(), &st) != 0) {
            ADD_FAILURE() << "lstat " << name;
            continue;
        }
        lines.push_back(std::string("ENTRY ") + (S_ISDIR(st.st_mode) ? 'd' : 'f') + " " +
                        std::to_string(st.st_size) + " " + hex(name));
    }
    EXPECT_EQ(lines.size(), shown.size()) << "names missing from " << dir;
    return lines;
}

// The whole standard output of one page: the slice of entry lines and the
// page line with the next offset and the more flag.
std::string expected_page(const std::vector<std::string> &lines, std::size_t offset, std::size_t size)
{
    std::string out;
    std::size_t shown = 0;
    for (std::size_t i = offset; i < lines.size() && shown < size; i++, shown++)
        out += lines[i] + "\n";
    int more = offset < lines.size() && offset + size < lines.size() ? 1 : 0;
    return out + "PAGE " + std::to_string(offset + shown) + " " + std::to_string(more) + "\n";
}

driver::Result list_raw(const fg::Invocation &gate, const std::string &path, const std::string &offset,
                        const std::string &page_size, const std::string &word = "list")
{
    return driver::run(gate.program,
                       fg::arguments(gate, {.word = word, .path = path, .offset = offset, .page_size = page_size}),
                       {}, gate.options);
}

// What "listall" must print: every entry line from the offset on, then a
// page line whose next offset counts them and whose more flag is 0.
std::string expected_whole(const std::vector<std::string> &lines, std::size_t offset)
{
    std::string out;
    std::size_t shown = 0;
    for (std::size_t i = offset; i < lines.size(); i++, shown++)
        out += lines[i] + "\n";
    return out + "PAGE " + std::to_string(offset + shown) + " 0\n";
}

// Passed over without being counted: links of every kind, a FIFO, a
// socket, a file with two links and foldergate's own staging names.
bool add_ineligible(const support::TempDir &dir, const std::string &sub)
{
    std::string at = sub.empty() ? dir.path : dir / sub;
    return support::write_file(at + "/linked-a", "two names") && make_link(at + "/linked-a", at + "/linked-b") &&
           support::make_symlink("linked-a", at + "/link-file") && support::make_symlink(".", at + "/link-dir") &&
           support::make_symlink("missing", at + "/link-dangling") && make_fifo(at + "/fifo") &&
           make_socket(at + "/socket") &&
           support::make_dir(at + "/.qel-operation-0123456789abcdef0123456789abcdef", 0700) &&
           support::write_file(at + "/.qel-operation-", "") &&
           support::write_file(at + "/.qel-operation-x.txt", "staged");
}

// Every page of a large directory, at several page sizes: together the
// pages show each eligible entry once, in directory order, with exact
// page lines and nothing ineligible counted.
TEST(List, PagesShowEachEligibleEntryOnce)
{
    Fixture f;
    std::set<std::string> shown;
    for (int i = 0; i < 240; i++) {
        char name[32];
        std::snprintf(name, sizeof name, "file-%03d", i);
        ASSERT_TRUE(support::write_file(f.dir / name, std::string(static_cast<std::size_t>(i % 17), 'x')));
        shown.insert(name);
    }
    for (int i = 0; i < 20; i++) {
        char name[32];
        std::snprintf(name, sizeof name, "dir-%02d", i);
        ASSERT_TRUE(support::make_dir(f.dir / name));
        shown.insert(name);
    }
    ASSERT_TRUE(support::write_file(f.dir / "dir-00/inside", "not listed from above"));
    ASSERT_TRUE(add_ineligible(f.dir, ""));
    // Near the staging prefix but not it, and savegate's staging directory:
    // ordinary entries.
    for (const char *name : {".qel-Operation-x", ".qel-operation", ".qel-operation_x", ".QEL-OPERATION-x"}) {
        ASSERT_TRUE(support::write_file(f.dir / name, name));
        shown.insert(name);
    }
    ASSERT_TRUE(support::make_dir(f.dir / ".qel-delivery-0123456789abcdef"));
    shown.insert(".qel-delivery-0123456789abcdef");
    std::vector<std::string> lines = expected_entries(f.dir.path, shown);
    ASSERT_EQ(lines.size(), 265u);
    std::vector<std::string> before = support::entries(f.dir.path);

    for (std::size_t size : {1u, 7u, 200u}) {
        for (std::size_t offset = 0;; offset += size) {
            std::string what = "page size " + std::to_string(size) + " offset " + std::to_string(offset);
            support::expect_success(fg::list(f.gate, "", offset, size), expected_page(lines, offset, size), what);
            if (offset + size >= lines.size() || ::testing::Test::HasFailure())
                break;
        }
    }
    EXPECT_EQ(support::entries(f.dir.path), before);

    // The whole directory in one run is the pages joined, from any offset,
    // whatever the page size (checked as for a page, and no limit).
    for (std::size_t offset : {0u, 1u, 7u, 264u, 265u, 1000u})
        for (const char *size : {"1", "200"})
            support::expect_success(list_raw(f.gate, "", std::to_string(offset), size, "listall"),
                                    expected_whole(lines, offset),
                                    "listall offset " + std::to_string(offset) + " size " + size);
    EXPECT_EQ(support::entries(f.dir.path), before);
}

// Where a page starts and ends, and how offsets and page sizes are read:
// the more flag is set only when a further eligible entry exists, also
// when ineligible entries follow the last one shown.
TEST(List, PageBoundaries)
{
    Fixture f;
    ASSERT_TRUE(support::make_dir(f.dir / "empty"));
    std::set<std::string> three = {"a", "b", "c"}, four = {"a", "b", "c", "d"};
    for (const char *sub : {"three", "four"}) {
        ASSERT_TRUE(support::make_dir(f.dir / sub));
        ASSERT_TRUE(add_ineligible(f.dir, sub));
        for (const std::string &name : std::string(sub) == "three" ? three : four)
            ASSERT_TRUE(support::write_file(f.dir / sub + "/" + name, name + name));
    }
    std::vector<std::string> lines3 = expected_entries(f.dir / "three", three);
    std::vector<std::string> lines4 = expected_entries(f.dir / "four", four);
    auto take = [](const std::vector<std::string> &lines, std::size_t from, std::size_t count) {
        std::string out;
        for (std::size_t i = from; i < from + count; i++)
            out += lines[i] + "\n";
        return out;
    };
    struct Case {
        std::string path, offset, page_size, out;
    } cases[] = {
        {"empty", "0", "10", "PAGE 0 0\n"},
        {"three", "0", "3", take(lines3, 0, 3) + "PAGE 3 0\n"},
        {"three", "2", "1", take(lines3, 2, 1) + "PAGE 3 0\n"},
        {"three", "3", "1", "PAGE 3 0\n"},
        {"three", "10", "5", "PAGE 10 0\n"},
        {"four", "0", "3", take(lines4, 0, 3) + "PAGE 3 1\n"},
        {"four", "3", "3", take(lines4, 3, 1) + "PAGE 4 0\n"},
        {"four", "1", "200", take(lines4, 1, 3) + "PAGE 4 0\n"},
        {"four", "abc", "2", take(lines4, 0, 2) + "PAGE 2 1\n"}, // no digits: 0
        {"four", " +1", "2x", take(lines4, 1, 2) + "PAGE 3 1\n"},
        {"four", "18446744073709551615", "200", "PAGE 18446744073709551615 0\n"},
        {"four", "99999999999999999999", "1", "PAGE 18446744073709551615 0\n"}, // saturates
    };
    for (const Case &c : cases)
        support::expect_success(list_raw(f.gate, c.path, c.offset, c.page_size), c.out,
                                c.path + " offset '" + c.offset + "' size '" + c.page_size + "'");
}

// A page size outside 1 to 200 is refused, but only for a directory that
// could be walked, guarded and opened.
// A listing that fails part way keeps the entry lines already written and
// ends with the token: the host trusts standard output only with status 0.
TEST(List, FailureAfterSomeEntriesKeepsThem)
{
    Fixture f;
    for (const char *name : {"a", "b", "c"})
        ASSERT_TRUE(support::write_file(f.dir / name, name));
    support::TempDir logs;
    const std::string log = logs / "calls";
    driver::Result whole;
    {
        fault::Scope scope({.log = log});
        whole = fg::list(f.gate, "", 0, 10);
    }
    ASSERT_EQ(whole.status, 0) << driver::describe(whole);
    unsigned long reads = 0;
    for (const fault::Call &call : fault::read_log(log))
        if (call.name == "readdir")
            reads = call.ordinal;
    ASSERT_GT(reads, 3u);
    // The read that would have found the end fails instead.
    driver::Result r;
    {
        fault::Scope scope({.faults = "readdir:" + std::to_string(reads) + ":EIO"});
        r = fg::list(f.gate, "", 0, 10);
    }
    const std::string entries = whole.out.substr(0, whole.out.rfind("PAGE "));
    EXPECT_EQ(std::count(entries.begin(), entries.end(), '\n'), 3);
    support::expect_refused_after(r, entries, "io_failed", "readdir failing at its end");
    {
        fault::Scope scope({.faults = "readdir:" + std::to_string(reads) + ":EIO"});
        r = list_raw(f.gate, "", "0", "1", "listall");
    }
    support::expect_refused_after(r, entries, "io_failed", "listall, readdir failing at its end");
}

TEST(List, PageSizeOutOfRange)
{
    Fixture f;
    ASSERT_TRUE(support::make_dir(f.dir / "sub"));
    ASSERT_TRUE(support::write_file(f.dir / "sub/a", "a"));
    struct Case {
        std::string path, page_size, token;
        std::vector<std::string> protect;
    } cases[] = {
        {"sub", "0", "invalid_request", {}},
        {"sub", "201", "invalid_request", {}},
        {"sub", "abc", "invalid_request", {}},
        {"sub", "", "invalid_request", {}},
        {"sub", "-1", "invalid_request", {}},
        {"sub", "18446744073709551817", "invalid_request", {}},
        {"missing", "0", "folder_unavailable", {}},
        {"sub/a", "0", "folder_unavailable", {}},
        {"sub", "0", "protected_path", {f.dir / "sub"}},
    };
    // The whole directory in one run checks its vector as a page does.
    for (const char *word : {"list", "listall"}) {
        for (const Case &c : cases) {
            fg::Invocation gate = f.gate;
            gate.protected_paths = c.protect;
            support::expect_refused(list_raw(gate, c.path, "0", c.page_size, word), c.token,
                                    std::string(word) + " " + c.path + " size '" + c.page_size + "'");
        }
    }
}

// Every run counts from the first entry again, so an entry removed
// between two pages shifts the pages after it: the entry that followed
// the first page now ends it and is never shown.
TEST(List, RemovedEntryShiftsLaterPages)
{
    Fixture f;
    std::set<std::string> names;
    for (int i = 0; i < 120; i++) {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "n%d", i);
        std::string name = buffer;
        ASSERT_TRUE(support::write_file(f.dir / name, name));
        names.insert(name);
    }
    std::vector<std::string> order;
    for (const std::string &name : directory_order(f.dir.path))
        order.push_back(name);
    std::vector<std::string> lines = expected_entries(f.dir.path, names);
    support::expect_success(fg::list(f.gate, "", 0, 50), expected_page(lines, 0, 50), "first page");

    ASSERT_EQ(unlink((f.dir / order[10]).c_str()), 0);
    names.erase(order[10]);
    std::vector<std::string> after = expected_entries(f.dir.path, names);
    ASSERT_EQ(after.size(), 119u);
    driver::Result second = fg::list(f.gate, "", 50, 50);
    support::expect_success(second, expected_page(after, 50, 50), "second page");
    EXPECT_EQ(second.out.substr(0, lines[51].size() + 1), lines[51] + "\n");
    EXPECT_EQ(second.out.find(lines[50]), std::string::npos);
    support::expect_success(fg::list(f.gate, "", 100, 50), expected_page(after, 100, 50), "last page");
}

// Names travel byte for byte in hexadecimal: every byte but '/' and NUL,
// spaces and newlines among them, comes back intact.
TEST(List, NamesRoundTripThroughHex)
{
    Fixture f;
    std::string low, high;
    for (int c = 0x01; c <= 0x7f; c++)
        if (c != '/')
            low += static_cast<char>(c);
    for (int c = 0x80; c <= 0xff; c++)
        high += static_cast<char>(c);
    std::set<std::string> names = {low, high, "\n", " ", "a b\nc\td", "\xff", "..a", "...", "-"};
    ASSERT_TRUE(support::make_dir(f.dir / "names"));
    for (const std::string &name : names)
        ASSERT_TRUE(support::write_file(f.dir / "names/" + name, name));

    driver::Result result = fg::list(f.gate, "names", 0, 200);
    EXPECT_EQ(result.status, 0) << driver::describe(result);
    EXPECT_EQ(result.err, "");
    // Decoded here without the test's own encoder: what the host sees.
    std::set<std::string> decoded;
    std::size_t start = 0;
    for (std::size_t end; (end = result.out.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = result.out.substr(start, end - start);
        if (line.rfind("ENTRY f ", 0) != 0)
            continue;
        std::string field = line.substr(line.rfind(' ') + 1);
        std::string name;
        for (std::size_t i = 0; i + 1 < field.size(); i += 2)
            name += static_cast<char>(std::stoi(field.substr(i, 2), nullptr, 16));
        EXPECT_EQ(line, "ENTRY f " + std::to_string(name.size()) + " " + field);
        decoded.insert(name);
    }
    EXPECT_EQ(decoded, names);
    EXPECT_EQ(result.out, expected_page(expected_entries(f.dir / "names", names), 0, 200));

    // The two forms a reader checks by eye.
    ASSERT_TRUE(support::make_dir(f.dir / "plain"));
    ASSERT_TRUE(support::write_file(f.dir / "plain/a", "12345"));
    ASSERT_TRUE(support::make_dir(f.dir / "plain/b"));
    // A directory's size is whatever the file system reports for it.
    struct stat st {};
    ASSERT_EQ(lstat((f.dir / "plain/b").c_str(), &st), 0);
    std::string b_size = std::to_string(st.st_size);
    std::string out;
    for (const std::string &name : directory_order(f.dir / "plain"))
        out += name == "a" ? "ENTRY f 5 61\n" : "ENTRY d " + b_size + " 62\n";
    support::expect_success(fg::list(f.gate, "plain", 0, 10), out + "PAGE 2 0\n", "a and b");
}

// Which directory a relative path lists, and which it may not: the walk
// follows no link, and only the listed directory itself is guarded, so a
// protected entry shows in the listing of the directory above it.
TEST(List, WhichDirectoryIsListed)
{
    Fixture f;
    ASSERT_TRUE(support::make_dir(f.dir / "secret"));
    ASSERT_TRUE(support::make_dir(f.dir / "secret/inner"));
    ASSERT_TRUE(support::make_dir(f.dir / "sub"));
    ASSERT_TRUE(support::write_file(f.dir / "sub/x", "x"));
    ASSERT_TRUE(support::write_file(f.dir / "file", "f"));
    ASSERT_TRUE(support::make_symlink("sub", f.dir / "link"));
    std::string top = expected_page(expected_entries(f.dir.path, {"secret", "sub", "file"}), 0, 10);
    std::string sub = expected_page(expected_entries(f.dir / "sub", {"x"}), 0, 10);
    std::string upper = f.dir / "SECRET";
    struct Case {
        std::string path;
        std::vector<std::string> protect;
        std::string token; // empty: listed as out
        std::string out;
    } cases[] = {
        {"", {f.dir / "secret"}, "", top},
        {"sub", {f.dir / "secret"}, "", sub},
        {"sub/", {}, "", sub},
        {"secret", {f.dir / "secret"}, "protected_path", ""},
        {"secret/inner", {upper}, "protected_path", ""},
        {"", {f.dir.path}, "protected_path", ""},
        {"sub", {"/"}, "protected_path", ""},
        {"link", {}, "folder_unavailable", ""},
        {"link/", {}, "folder_unavailable", ""},
        {"file", {}, "folder_unavailable", ""},
        {"missing", {}, "folder_unavailable", ""},
        {"sub/../sub", {}, "invalid_path", ""},
        {"/sub", {}, "invalid_path", ""},
    };
    // A page of 10 holds each of these directories whole, so "listall"
    // must print exactly what "list" does.
    for (const char *word : {"list", "listall"}) {
        for (const Case &c : cases) {
            fg::Invocation gate = f.gate;
            gate.protected_paths = c.protect;
            driver::Result result = list_raw(gate, c.path, "0", "10", word);
            const std::string what = std::string(word) + " '" + c.path + "'";
            if (c.token.empty())
                support::expect_success(result, c.out, what);
            else
                support::expect_refused(result, c.token, what);
        }
    }
}

// The content of a regular file with one link, and nothing else: no line
// ending, no revision, no "OK". Sizes around the chunk and the cap.
TEST(Read, SendsExactlyTheFileBytes)
{
    Fixture f;
    ASSERT_TRUE(support::make_dir(f.dir / "sub"));
    struct Case {
        std::string path;
        std::string content;
    } cases[] = {
        {"empty", ""},
        {"one", "x"},
        {"sub/bytes", pattern(256 * 3)},
        {"chunk", pattern(65536)},
        {"chunk+1", pattern(65537)},
        {"cap", pattern(cap)},
        {"read-only", "mode 0400"},
    };
    for (const Case &c : cases)
        ASSERT_TRUE(support::write_file(f.dir / c.path, c.content, c.path == "read-only" ? 0400 : 0644));
    for (const Case &c : cases) {
        support::expect_success(fg::read(f.gate, c.path), c.content, c.path);
        EXPECT_TRUE(support::read_file(f.dir / c.path) == c.content) << c.path;
    }
}

// Everything that is not a regular file with one link within the cap is
// refused before a byte is sent, and left as it was. A FIFO must not hold
// the open: the run has a short time-out.
TEST(Read, RefusedBeforeAnyByte)
{
    Fixture f;
    f.gate.options.timeout = 5000ms;
    ASSERT_TRUE(support::make_dir(f.dir / "sub"));
    ASSERT_TRUE(support::make_dir(f.dir / "secret"));
    ASSERT_TRUE(support::write_file(f.dir / "secret/f", "hidden"));
    ASSERT_TRUE(support::write_file(f.dir / "plain", "plain"));
    ASSERT_TRUE(support::write_file(f.dir / "too-large", pattern(cap + 1)));
    ASSERT_TRUE(support::write_file(f.dir / "linked-a", "two names"));
    ASSERT_TRUE(make_link(f.dir / "linked-a", f.dir / "linked-b"));
    ASSERT_TRUE(support::write_file(f.dir / "too-large-a", pattern(cap + 1)));
    ASSERT_TRUE(make_link(f.dir / "too-large-a", f.dir / "too-large-linked"));
    ASSERT_TRUE(support::make_symlink("plain", f.dir / "link-file"));
    ASSERT_TRUE(support::make_symlink("missing", f.dir / "link-dangling"));
    ASSERT_TRUE(support::make_symlink("sub", f.dir / "link-dir"));
    ASSERT_TRUE(make_fifo(f.dir / "fifo"));
    ASSERT_TRUE(make_socket(f.dir / "socket"));
    std::vector<std::string> before = support::entries(f.dir.path);
    struct Case {
        std::string path, token;
        std::vector<std::string> protect;
    } cases[] = {
        // Type and links are judged before size.
        {"too-large-linked", "unsafe_file", {}},
        {"too-large", "file_too_large", {}},
        {"link-file", "file_unavailable", {}},
        {"link-dangling", "file_unavailable", {}},
        {"missing", "file_unavailable", {}},
        {"socket", "file_unavailable", {}},
        {"sub", "unsafe_file", {}},
        {"fifo", "unsafe_file", {}},
        {"linked-a", "unsafe_file", {}},
        {"linked-b", "unsafe_file", {}},
        {"link-dir/x", "folder_unavailable", {}},
        {"sub/", "invalid_path", {}},
        {"", "invalid_path", {}},
        {"plain", "protected_path", {f.dir / "plain"}},
        {"plain", "protected_path", {f.dir / "PLAIN"}},
        {"secret/f", "protected_path", {f.dir / "secret"}},
        {"plain", "invalid_request", {""}}, // could never match: refused
    };
    for (const Case &c : cases) {
        fg::Invocation gate = f.gate;
        gate.protected_paths = c.protect;
        driver::Result result = fg::read(gate, c.path);
        EXPECT_FALSE(result.timed_out) << c.path;
        support::expect_refused(result, c.token, "'" + c.path + "'");
    }
    EXPECT_EQ(support::entries(f.dir.path), before);
    EXPECT_EQ(support::read_file(f.dir / "plain"), "plain");

    if (!driver::drops_privileges() && geteuid() == 0)
        GTEST_SKIP() << "root opens a file without read permission";
    ASSERT_TRUE(support::write_file(f.dir / "unreadable", "no", 0));
    support::expect_refused(fg::read(f.gate, "unreadable"), "file_unavailable", "mode 0000");
}

// Changes made while the bytes are on their way, with the program blocked
// mid-file on a full pipe: the checks on the open descriptor after sending
// turn a link added, a removal or growth past the cap into a failure; a
// rename alone is not one.
TEST(Read, ChangesWhileSending)
{
    const std::string content = pattern(4 << 20);
    const std::string near_cap = pattern(cap - 65536);
    const std::string growth = std::string(1 << 20, 'g');
    support::TempDir outside;
    struct Case {
        std::string what;
        std::string initial;
        std::function<bool(const support::TempDir &)> change;
        std::string token; // empty: success
        std::string out;
        std::vector<std::string> after; // entries of the folder afterwards
    } cases[] = {
        {"a link added", content,
         [](const support::TempDir &d) { return make_link(d / "file", d / "second"); }, "unsafe_file",
         content, {"file", "second"}},
        {"removed", content,
         [](const support::TempDir &d) { return unlink((d / "file").c_str()) == 0; }, "unsafe_file",
         content, {}},
        {"replaced by a rename over it", content,
         [](const support::TempDir &d) {
             return support::write_file(d / "other", "other") &&
                    rename((d / "other").c_str(), (d / "file").c_str()) == 0;
         },
         "unsafe_file", content, {"file"}},
        {"grown past the cap", near_cap,
         [&](const support::TempDir &d) { return append(d / "file", growth); }, "file_too_large",
         (near_cap + growth).substr(0, cap), {"file"}},
        // Still one link, but no longer where it was opened: the file may
        // have left the folder, so the run fails as for a removal.
        {"renamed within the folder", content,
         [](const support::TempDir &d) { return rename((d / "file").c_str(), (d / "moved").c_str()) == 0; },
         "unsafe_file", content, {"moved"}},
        {"linked outside, then unlinked inside", content,
         [&](const support::TempDir &d) {
             return make_link(d / "file", outside / "file") && unlink((d / "file").c_str()) == 0;
         },
         "unsafe_file", content, {}},
    };
    for (const Case &c : cases) {
        Fixture f;
        f.gate.options.hold_stdout = true;
        ASSERT_TRUE(support::write_file(f.dir / "file", c.initial));
        driver::Session session = driver::start(f.gate.program, fg::arguments(f.gate, {.word = "read", .path = "file"}),
                                                f.gate.options);
        ASSERT_TRUE(driver::wait_blocked(session, 10000ms)) << c.what;
        ASSERT_TRUE(c.change(f.dir)) << c.what;
        driver::Result result = driver::finish(session);
        if (c.token.empty())
            support::expect_success(result, c.out, c.what);
        else
            support::expect_refused_after(result, c.out, c.token, c.what);
        EXPECT_EQ(support::entries(f.dir.path), c.after) << c.what;
    }
}

// A host that closes its end early ends the run by SIGPIPE, reported as
// the ordinary exit status 141 with nothing on standard error.
TEST(Read, HostClosingItsEndGives141)
{
    Fixture f;
    f.gate.options.hold_stdout = true;
    ASSERT_TRUE(support::write_file(f.dir / "file", pattern(4 << 20)));
    driver::Session session = driver::start(f.gate.program, fg::arguments(f.gate, {.word = "read", .path = "file"}),
                                            f.gate.options);
    ASSERT_TRUE(driver::wait_blocked(session, 10000ms));
    driver::close_stdout(session);
    driver::Result result = driver::finish(session);
    EXPECT_TRUE(result.exited) << driver::describe(result);
    EXPECT_FALSE(result.signaled);
    EXPECT_EQ(result.status, 141);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(support::entries(f.dir.path), std::vector<std::string>{"file"});
}

// Status 0 must mean the output arrived: a standard output that refuses
// the bytes fails the run, also when the last of them are written only at
// the end.
TEST(Output, RefusedStandardOutputFailsTheRun)
{
    Fixture f;
    ASSERT_TRUE(support::write_file(f.dir / "small", "a few bytes"));
    ASSERT_TRUE(support::write_file(f.dir / "large", pattern(1 << 20)));
    struct Case {
        fg::Fields fields;
    } cases[] = {
        {{.word = "read", .path = "small"}},
        {{.word = "read", .path = "large"}},
        {{.word = "list", .path = "", .offset = "0", .page_size = "10"}},
    };
    for (const Case &c : cases) {
        std::string command = "exec";
        for (const std::string &argument : fg::arguments(f.gate, c.fields)) {
            command += ' ';
            command += support::quote(argument);
        }
        driver::Result result = support::shell(command + " >/dev/full");
        EXPECT_TRUE(result.exited) << driver::describe(result);
        EXPECT_EQ(result.status, 1) << c.fields.word << " " << c.fields.path;
        EXPECT_EQ(result.err, "io_failed\n") << c.fields.word << " " << c.fields.path;
    }
}

} // namespace
