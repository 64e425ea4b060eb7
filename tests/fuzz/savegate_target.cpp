// savegate under the fuzz harness: its vocabulary, what a run may change,
// and the seed inputs, one per kind of request a host makes.
#include "harness.h"

#include <string>
#include <vector>

// Describes one program to the generic fuzz harness through a single constant table. The harness
// takes starting inputs from its seed function, runs the entry point on them and on what it
// mutates from them, and asks two callbacks about each finished run: what the run may have changed
// in the tree, and whether ending on a broken output pipe is acceptable. The callbacks decide from
// the argument vector and the outcome alone and keep no state. Seeds and callbacks share one
// argument layout, so a changed request format has to be followed in both.
int savegate_main(int argc, char **argv);

namespace {

using Fields = std::vector<std::string>;

// A write that went through adds its file ("sync_failed" comes after the
// rename, so the file stays); a cleanup that went through removes the
// staging directory it names; a sweep may remove the folder's one staging
// directory, which a killed write left (a sweep that fails part way may
// already have). Nothing else ever changes.
fuzz::Change allowed(const fuzz::Run &run)
{
    // Starts as "none" with empty strings, so a run that died from a signal is allowed no change
    // at all.
    fuzz::Change change;
    if (!run.exited)
        return change;
    // Counts the program name and the folder the harness inserts as argv[2], so it is the number
    // of seed fields plus two: 7 fields for a write give 9, 6 for a cleanup give 8, 4 for a sweep
    // give 6.
    const std::size_t count = run.argv.size();
    if (count == 9 && run.argv[1] == "write" &&
        (run.status == 0 || (run.status == 1 && run.err == "sync_failed\n"))) {
        change.kind = fuzz::Change::publish;
        // Field 3, the file name, lands in argv[5] because the folder is inserted ahead of it. The
        // path is built from the folder's place in the tree, since a change is stated relative to
        // the tree and argv[2] is not.
        change.path = run.folder + "/" + run.argv[5];
        // Only the announced size counts as content: with size 17 and "quarterly report\n"
        // followed by "C", the file must hold the 17 bytes without the "C". A digest sent after
        // the content is left out the same way.
        change.content = fuzz::prefix(run.input, fuzz::number(run.argv[8]));
        change.quarantine_prefix = "0081;";
    } else if (count == 8 && run.argv[1] == "cleanup" && run.status == 0) {
        // Needs status 0; a cleanup that reports failure falls through to "none".
        change.kind = fuzz::Change::removal;
        change.path = run.folder + "/" + run.argv[5];
    } else if (count == 6 && run.argv[1] == "sweep") {
        change.kind = fuzz::Change::removal;
        // The name is fixed because a sweep's arguments don't name a directory; argv[5] is a
        // different field here.
        change.path = run.folder + "/.qel-delivery-left";
    }
    return change;
}

// The defaults mean folder 0, all three standard streams open and umask 022, so a seed spells out
// only what it varies.
fuzz::Seed seed(Fields fields, std::string input = {}, unsigned char control = 0,
                unsigned char umask_choice = 0)
{
    // The order follows the members of Seed, not the parameters. The two bytes have the same type,
    // so swapping them would still compile.
    return {control, umask_choice, std::move(fields), std::move(input)};
}

// Fields: "write", device, inode, file name, temporary name, digest, size.
Fields write(const std::string &name, const std::string &content,
             const std::string &temporary = ".qel-delivery-1")
{
    // Digest and size come from the content announced here, while the input is passed to seed()
    // separately. That lets a seed disagree with itself: announcing "other content\n" gives size
    // 14, and the report sent with it then has the wrong digest.
    return {"write", "@d", "@i", name, temporary, fuzz::sha256_hex(content),
            std::to_string(content.size())};
}

std::vector<fuzz::Seed> seeds()
{
    const std::string report = "quarterly report\n";
    const std::string saved = fuzz::sha256_hex(fuzz::saved_text);
    // sizeof counts the terminating NUL, hence 18 - 1 = 17; the verify seed with "16" is one short
    // of this.
    const std::string saved_size = std::to_string(sizeof fuzz::saved_text - 1);
    // The right digest in capitals, to try a spelling that sha256_hex does not produce here.
    std::string upper = fuzz::sha256_hex(report);
    for (char &c : upper)
        c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
    const Fields check = {"check", "@d", "@i"};
    // Two device and inode pairs: the folder's first, then the saved file's. The verify seeds
    // below mostly change one field of this.
    const Fields verify = {"verify", "@d", "@i", "saved.txt", "@d", "@r", saved, saved_size};

    // Numbers are also given with a leading space, a plus sign and a trailing letter, which
    // strtoull by itself accepts or stops at. The third argument of seed() is the control byte:
    // small values pick a folder, 0x10 to 0x80 close a stream or break the output pipe.
    std::vector<fuzz::Seed> all = {
        seed(check),
        seed({"check", " @d", "+@i"}),
        seed({"check", "@d", "@ix"}),
        seed(check, {}, 3),
        seed(check, {}, 4),
        seed(check, {}, 5),
        seed(check, {}, 6),
        seed(check, {}, 7),
        seed(check, {}, 8),
        seed(check, {}, 9),
        seed(check, {}, 10),
        seed(check, {}, 11),
        seed(check, {}, 12),
        seed({"CHECK", "@d", "@i"}),
        seed({"sweep", "@d", "@i", ""}),
        seed({"sweep", "@d", "@i", "x"}),
        seed({}),
        seed({"verify", "@d", "@i", "saved.txt", "@d", "@r", saved}),
        seed(write("report.txt", report), report + "C"),
        seed(write("report.txt", report), report + "C", 8),
        seed(write("report.txt", report), report + "C", 3),
        seed(write("saved.txt", report), report + "C"),
        seed(write("report.txt", report), report.substr(0, 5)),
        seed(write("report.txt", report), report + "X"),
        seed(write("report.txt", report), report),
        seed(write("report.txt", "other content\n"), report + "C"),
        seed({"write", "@d", "@i", "report.txt", ".qel-delivery-1", upper, "17"}, report + "C"),
        seed(write("empty.txt", ""), "C"),
        // The digest after the content: right, wrong, short and cut off.
        seed({"write", "@d", "@i", "report.txt", ".qel-delivery-1", "trailing", "17"},
             report + fuzz::sha256_hex(report) + "\nC"),
        seed({"write", "@d", "@i", "report.txt", ".qel-delivery-1", "trailing", "17"},
             report + fuzz::sha256_hex("other") + "\nC"),
        seed({"write", "@d", "@i", "report.txt", ".qel-delivery-1", "trailing", "17"},
             report + fuzz::sha256_hex(report).substr(1) + "\nC"),
        seed({"write", "@d", "@i", "report.txt", ".qel-delivery-1", "trailing", "17"},
             report + fuzz::sha256_hex(report).substr(0, 30)),
        seed(write("report.txt", report, ".qel-delivery-left"), report + "C"),
        seed(write("report.txt", report, ".qel-delivery-"), report + "C"),
        seed(write("report.txt", report, "qel-delivery-x"), report + "C"),
        seed(write(".hidden", report), report + "C"),
        seed(write("a/b", report), report + "C"),
        seed(write(std::string(240, 'n'), report), report + "C"),
        seed(write(std::string(241, 'n'), report), report + "C"),
        seed(write("\xc3\xa9 x ", report), report + "C"),
        seed({"write", "@d", "@i", "report.txt", ".qel-delivery-1", std::string(63, 'a'), "17"}),
        seed({"write", "@d", "@i", "report.txt", ".qel-delivery-1", upper, "104857601"}),
        seed({"write", "@d", "@i", "report.txt", ".qel-delivery-1", upper, "-1"}),
        seed(write("report.txt", report), report + "C", 0x10),
        seed(write("report.txt", report), report + "C", 0x20),
        seed(write("report.txt", report), report + "C", 0x40),
        seed(write("report.txt", report), report + "C", 0x80),
        seed(write("report.txt", report), report + "C", 0, 1),
        seed(write("report.txt", report), report + "C", 0, 2),
        seed(verify),
        seed({"verify", "@d", "@i", "saved.txt", "@d", "@i", saved, saved_size}),
        seed({"verify", "@d", "@i", "missing.txt", "@d", "@r", saved, saved_size}),
        seed({"verify", "@d", "@i", "link.txt", "@d", "@r", saved, saved_size}),
        seed({"verify", "@d", "@i", "fifo", "@d", "@r", saved, saved_size}),
        seed({"verify", "@d", "@i", "docs", "@d", "@r", saved, saved_size}),
        seed({"verify", "@d", "@i", "saved.txt", "@d", "@r", saved, "16"}),
        seed({"verify", "@d", "@i", "notes.txt", "@d", "@r", saved, saved_size}),
        seed({"cleanup", "@d", "@i", ".qel-delivery-left", "@d", "@s"}),
        seed({"cleanup", "@d", "@i", ".qel-delivery-left", "@d", "@r"}),
        seed({"cleanup", "@d", "@i", ".qel-delivery-gone", "@d", "@s"}),
        seed({"cleanup", "@d", "@i", ".qel-operation-0123456789abcdef0123456789abcdef", "@d", "@s"}),
        seed({"cleanup", "@d", "@i", "saved.txt", "@d", "@r"}),
        seed({"cleanup", "@d", "@i", ".qel-delivery-left", "@d"}),
    };
    return all;
}

// Only a write, which prints nothing before its handler is installed; the
// other modes keep the signal's default action.
bool handles_sigpipe(const std::vector<std::string> &argv)
{
    // Status 141 is 128 + 13, the shell's way of writing death by SIGPIPE. The count matters too:
    // a "write" with a field missing or added is not excused.
    return argv.size() == 9 && argv[1] == "write";
}

} // namespace

// The extern declaration in the header gives this constant external linkage; a namespace-scope
// const would otherwise be private to its file. It also makes the functions in the unnamed
// namespace reachable, through their pointers. A new error token in the program has to be added to
// the list as well.
const fuzz::Target fuzz::target = {
    "savegate",
    savegate_main,
    {"invalid_request", "invalid_filename", "invalid_temporary", "invalid_folder",
     "folder_unavailable", "unsafe_folder_permissions", "folder_changed", "invalid_size",
     "staging_changed", "staging_failed", "disk_full", "write_failed", "size_mismatch",
     "hash_mismatch", "quarantine_failed", "cancelled", "filename_exists", "publish_failed",
     "sync_failed", "receipt_missing", "receipt_mismatch"},
    handles_sigpipe,
    allowed,
    seeds,
};
