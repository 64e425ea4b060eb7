// foldergate under the fuzz harness: its vocabulary, what a run may change,
// and the seed inputs, one per kind of request a host makes.
#include "harness.h"

#include <string>
#include <vector>

// Plugs foldergate's main into the harness: it supplies the error tokens, the seed inputs and the
// rule for what a run may change. The harness turns an input's fields into an argv, calls
// foldergate_main in a forked child, then hands the finished run to allowed() and compares the
// tree with the Change it returns. The seeds pass the other way: request() lays out the fields,
// seed() adds the standard input and the process settings, and the harness encodes them to files.
// Both directions depend on the same field order, so request() and the argv indexes in allowed()
// must change together.
int foldergate_main(int argc, char **argv);

namespace {

using Fields = std::vector<std::string>;

// The match is exact and case-sensitive, so for a run of "Create" or "READ" no publication is
// allowed and a changed tree counts as a problem.
bool publishing(const std::string &operation)
{
    return operation == "create" || operation == "edit" || operation == "replace";
}

// A publication that went through changes its target and nothing else.
// "sync_failed" comes after the rename: the file stays published. A sweep
// of the folder may remove the one staging directory a killed run left
// there (a sweep that fails part way may already have); no other
// directory holds one.
fuzz::Change allowed(const fuzz::Run &run)
{
    fuzz::Change change;
    // The harness puts its own name first and the folder path after the operation, so the eight
    // fields of request() become ten arguments: argv[1] operation, argv[2] folder, argv[5]
    // relative path, argv[6] length. The size test must come first, because an input may decode to
    // fewer fields. The exit status is left open, as a sweep that fails may already have removed
    // something.
    if (run.argv.size() >= 10 && run.argv[1] == "sweep" && run.argv[5].empty() && run.exited) {
        change.kind = fuzz::Change::removal;
        // Must spell the same name as the staging directory in the harness fixture. A removal
        // covers this path and everything below it, but only entries that are gone: one altered
        // and still there is a problem.
        change.path = run.folder + "/.qel-operation-0123456789abcdef0123456789abcdef";
        return change;
    }
    if (run.argv.size() < 10 || !publishing(run.argv[1]) || !run.exited)
        return change;
    // Standard error must be this token and its newline, nothing more; any other failure leaves no
    // room for a changed tree.
    if (run.status != 0 && !(run.status == 1 && run.err == "sync_failed\n"))
        return change;
    change.kind = fuzz::Change::publish;
    // Differences are matched by plain string, relative to the tree. run.folder is the real
    // directory rather than the path the input used, so a run through "/link-granted" on notes.txt
    // still gives "granted/notes.txt".
    change.path = run.folder + "/" + run.argv[5];
    // Input past the declared length is not content: length "6" with input "hello\nC" expects
    // "hello\n". prefix() stops at the end of a shorter input.
    change.content = fuzz::prefix(run.input, fuzz::number(run.argv[6]));
    // Only the start of the attribute is compared; what follows the last semicolon may vary.
    change.quarantine_prefix = "0081;00000000;qel;";
    return change;
}

// Fields: operation, device, inode, relative path, length, revision,
// offset, page size, then protected paths.
Fields request(const std::string &operation, const std::string &relative,
               const std::string &length = "", const std::string &revision = "",
               const std::string &offset = "", const std::string &page = "", Fields protect = {})
{
    // "@d" and "@i" stay symbolic here, and the harness puts in the device and inode numbers just
    // before each run, since a rebuilt tree gets new inodes.
    Fields fields = {operation, "@d", "@i", relative, length, revision, offset, page};
    fields.insert(fields.end(), protect.begin(), protect.end());
    return fields;
}

std::string length_of(const std::string &content) { return std::to_string(content.size()); }

// The low four bits of control pick the folder path: 4 goes through a link, 12 drops the leading
// slash. 0x10, 0x20 and 0x40 close descriptors 0, 1 and 2, and 0x80 makes standard output a pipe
// without a reader. umask_choice 0, 1 and 2 give 022, 077 and 0777.
fuzz::Seed seed(Fields fields, std::string input = {}, unsigned char control = 0,
                unsigned char umask_choice = 0)
{
    // The encoding ends each field with a NUL and the count is read back modulo 24, so a field may
    // hold no NUL and a seed must have fewer than 24 fields.
    return {control, umask_choice, std::move(fields), std::move(input)};
}

std::vector<fuzz::Seed> seeds()
{
    // Hashed from the same constants the fixture writes, so the edit seeds still carry matching
    // revisions when those texts change.
    const std::string notes = fuzz::sha256_hex(fuzz::notes_text);
    const std::string acl = fuzz::sha256_hex(fuzz::acl_text);
    const std::string setuid = fuzz::sha256_hex(fuzz::setuid_text);
    const std::string body = "hello\n";
    // The length field counts the body alone, 6 bytes, while the input has 7. Other seeds cut the
    // input short or end it with "X" or "c" instead.
    const std::string commit = body + "C";
    // The same digest value in capital letters, with digits left alone: 'b' becomes 'B'.
    std::string upper = notes;
    for (char &c : upper)
        c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);

    // Seed files are numbered by position, so an entry put in the middle renames those after it.
    // Entries written without request() have shapes it does not produce: a malformed device, seven
    // fields, none at all. Some values sit just past a limit: 16777217 is 2^24 + 1, the size of
    // big.bin, and 256 letters are one more than a Linux file name may have.
    std::vector<fuzz::Seed> all = {
        seed(request("check", "")),
        seed({"check", " @d", "+@i", "", "", "", "", ""}),
        seed({"check", "@dx", "@i", "", "", "", "", ""}, {}, 3),
        seed(request("check", ""), {}, 4),
        seed(request("check", ""), {}, 5),
        seed(request("check", ""), {}, 12),
        seed({"check", "@d", "@i", "", "", "", ""}),
        seed({}),
        seed(request("list", "", "", "", "0", "2")),
        seed(request("list", "docs", "", "", "0", "200")),
        seed(request("list", "", "", "", "3", "1")),
        seed(request("list", "", "", "", "0", "0")),
        seed(request("list", "", "", "", "0", "201")),
        seed(request("list", "secret", "", "", "0", "5", {"@p/secret"})),
        seed(request("list", "docs/deep", "", "", "0", "5", {"@p/DOCS/"})),
        seed(request("list", "link.txt", "", "", "0", "5")),
        seed(request("list", "", "", "", "0", "3"), {}, 0x80),
        seed(request("read", "notes.txt")),
        seed(request("read", "docs/deep/b.txt")),
        seed(request("read", "link.txt")),
        seed(request("read", "fifo")),
        seed(request("read", "hard.txt")),
        seed(request("read", "big.bin")),
        seed(request("read", "up")),
        seed(request("read", "secret/key.txt", "", "", "", "", {"@p/SECRET"})),
        seed(request("read", "notes.txt", "", "", "", "", {"/"})),
        seed(request("read", "secret/key.txt", "", "", "", "", {"@p//secret/"})),
        seed(request("read", "secret/key.txt", "", "", "", "", {"@p/./secret"})),
        seed(request("read", "secret/key.txt", "", "", "", "", {"secret"})),
        seed(request("read", "notes.txt", "", "", "", "", {"@p/notes.txt/x", "@p/missing/x"})),
        seed(request("read", "notes.txt", "", "", "", "", {"@p/link.txt", "@p/docs/deep"})),
        seed(request("read", "sp ace \xc3\xa9.txt")),
        seed(request("read", "../outside.txt")),
        seed(request("read", "docs//a.txt")),
        seed(request("read", "docs/")),
        seed(request("read", "notes.txt"), {}, 0x80),
        seed(request("READ", "notes.txt")),
        seed(request("create", "new.txt", length_of(body)), commit),
        seed(request("create", "docs/deep/new.txt", length_of(body)), commit),
        seed(request("create", "inherit/new.txt", length_of(body)), commit),
        seed(request("create", "notes.txt", length_of(body)), commit),
        seed(request("create", "link.txt", length_of(body)), commit),
        seed(request("create", "new.txt", length_of(body)), "hel"),
        seed(request("create", "new.txt", length_of(body)), body + "X"),
        seed(request("create", "new.txt", "16777217"), commit),
        seed(request("create", "new.txt", "0"), "C"),
        seed(request("create", "new.txt", length_of(body), "", "", "", {"@p/new.txt"}), commit),
        seed(request("create", "new.txt", length_of(body)), commit, 0x10),
        seed(request("create", "new.txt", length_of(body)), commit, 0x20),
        seed(request("create", "new.txt", length_of(body)), commit, 0x40),
        seed(request("create", "new.txt", length_of(body)), commit, 0x80),
        seed(request("create", "new.txt", length_of(body)), commit, 0, 1),
        seed(request("create", "new.txt", length_of(body)), commit, 0, 2),
        seed(request("create", "new.txt", length_of(body)), commit, 3),
        seed(request("edit", "notes.txt", length_of(body), notes), commit),
        seed(request("edit", "notes.txt", length_of(body), std::string(64, '0')), commit),
        seed(request("edit", "notes.txt", length_of(body), upper), commit),
        seed(request("edit", "setuid.txt", length_of(body), setuid), commit),
        seed(request("edit", "acl.txt", length_of(body), acl), commit),
        seed(request("edit", "hard.txt", length_of(body), notes), commit),
        seed(request("edit", "big.bin", length_of(body), notes), commit),
        seed(request("edit", "notes.txt", length_of(body), notes), body + "c"),
        seed(request("replace", "notes.txt", length_of(body)), commit),
        seed(request("replace", "acl.txt", length_of(body)), commit),
        seed(request("replace", "writeonly.txt", length_of(body)), commit),
        seed(request("replace", "link.txt", length_of(body)), commit),
        seed(request("replace", "docs/a.txt", length_of(body)), commit),
        seed(request("replace", "fifo", length_of(body)), commit),
        seed(request("replace", "setuid.txt", length_of(body)), commit),
        seed(request("replace", "missing.txt", length_of(body)), commit),
        seed(request("replace", "notes.txt", length_of(body)), commit, 0, 2),
        seed(request("Create", "new.txt", length_of(body)), commit),
        seed(request("sweep", "")),
        seed(request("sweep", "docs")),
        seed(request("sweep", "secret", "", "", "", "", {"@p/secret"})),
        seed(request("create", std::string(256, 'n'), length_of(body)), commit),
        seed(request("create", ".qel-operation-x", length_of(body)), commit),
    };
    return all;
}

// Every run: the handler is installed before anything is printed.
bool handles_sigpipe(const std::vector<std::string> &) { return true; }

} // namespace

// When a run exits 1 with standard error open, its output must equal one of these tokens plus a
// newline, so a token new to foldergate has to be added here. Because handles_sigpipe returns
// true, the harness honours control bit 0x80 and then accepts exit status 141.
const fuzz::Target fuzz::target = {
    "foldergate",
    foldergate_main,
    {"invalid_request", "folder_changed", "invalid_path", "folder_unavailable", "io_failed",
     "protected_path", "file_unavailable", "unsafe_file", "file_too_large", "filename_exists",
     "revision_conflict", "permissions_preservation_failed", "staging_failed", "invalid_content",
     "access_revoked", "publish_failed", "sync_failed"},
    handles_sigpipe,
    allowed,
    seeds,
};
