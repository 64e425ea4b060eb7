// The fuzz harness: every input runs the program's own main in a forked
// child, the way a host runs the program, inside a fixture tree made for
// the fuzz run; then the run is judged.
//
// The judge asks what any host may rely on, whatever the input: the run
// ends by exit 0 or 1 (141 where a reader of standard output that is
// gone is handled: foldergate, and savegate's write),
// never by another signal or a sanitizer report, and not after more than
// a few seconds; a failure prints exactly one known token; nothing in the
// tree changes but the one place a successful publication names, which
// then holds exactly the delivered bytes and the quarantine attribute.
//
// Coverage comes from the program's code only: the fuzz build leaves this
// file uninstrumented. The child's counters reach the fuzzer through the
// shared coverage map, which a fork keeps.
#include "harness.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/acl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// The tree is emptied and rebuilt between runs: it must be one made for
// fuzzing, never any other directory.
constexpr char tree_prefix[] = "/tmp/qel-fuzz.";

constexpr uid_t test_uid = 50001;
constexpr gid_t test_gid = 50001;
constexpr uid_t other_uid = 50002;
constexpr gid_t other_gid = 50002;

constexpr std::size_t field_limit = 24;
// Standard input goes through one pipe, filled before the program starts.
constexpr std::size_t input_limit = 1 << 20;
constexpr int run_timeout_ms = 5000;
constexpr off_t over_cap = 16777217;
constexpr std::size_t content_limit = 65536;
constexpr char quarantine_attribute[] = "user.com.apple.quarantine";
constexpr std::array<mode_t, 4> umasks = {022, 077, 0777, 0};

constexpr unsigned char variant_mask = 0x0f;
constexpr unsigned char close_in = 0x10;
constexpr unsigned char close_out = 0x20;
constexpr unsigned char close_err = 0x40;
constexpr unsigned char broken_out = 0x80;

bool privileged() { return geteuid() == 0; }

[[noreturn]] void broken(const char *what, const std::string &detail)
{
    std::fprintf(stderr, "fuzz harness: %s %s: %s\n", what, detail.c_str(), std::strerror(errno));
    std::abort();
}

// The fixture: one granted folder with every kind of entry the programs
// treat differently, and folders beside it that savegate must refuse.
struct Node {
    char kind; // d directory, f file, s sparse file, l link, h hard link, p FIFO
    const char *path;
    mode_t mode;
    const char *data = nullptr; // content, link target or linked path
    const char *acl = nullptr;
    const char *default_acl = nullptr;
    bool other_owner = false;
    const char *quarantine = nullptr;
};

const Node fixture[] = {
    {'d', "granted", 0700},
    {'f', "granted/notes.txt", 0644, fuzz::notes_text},
    {'f', "granted/empty.txt", 0600, ""},
    {'f', "granted/acl.txt", 0640, fuzz::acl_text, "u::rw-,u:50003:r--,g::r--,m::r--,o::---"},
    {'f', "granted/setuid.txt", 04755, fuzz::setuid_text},
    {'f', "granted/writeonly.txt", 0200, "w\n"},
    {'s', "granted/big.bin", 0644},
    {'f', "granted/hard.txt", 0644, "twice\n"},
    {'d', "granted/docs", 0755},
    {'h', "granted/docs/hard-twin", 0, "granted/hard.txt"},
    {'f', "granted/docs/a.txt", 0644, "a\n"},
    {'d', "granted/docs/deep", 0755},
    {'f', "granted/docs/deep/b.txt", 0644, "b\n"},
    {'l', "granted/link.txt", 0, "notes.txt"},
    {'l', "granted/dangling", 0, "missing"},
    {'l', "granted/up", 0, "../outside.txt"},
    {'p', "granted/fifo", 0644},
    {'d', "granted/secret", 0700},
    {'f', "granted/secret/key.txt", 0600, "key\n"},
    {'d', "granted/inherit", 0755, nullptr, nullptr, "u::rwx,u:50003:rwx,g::r-x,m::rwx,o::r-x"},
    {'d', "granted/.qel-operation-0123456789abcdef0123456789abcdef", 0700},
    {'f', "granted/.qel-operation-0123456789abcdef0123456789abcdef/payload", 0600, "old\n"},
    {'d', "granted/.qel-delivery-left", 0700},
    {'f', "granted/.qel-delivery-left/payload", 0600, "partial"},
    {'f', "granted/saved.txt", 0600, fuzz::saved_text, nullptr, nullptr, false, "0081;65000000;qel;"},
    {'f', "granted/sp ace \xc3\xa9.txt", 0644, "x\n"},
    {'f', "outside.txt", 0644, "outside\n"},
    {'d', "open", 0777},
    {'d', "sticky", 01777},
    {'d', "aclfolder", 0700, nullptr, "u::rwx,u:50003:rwx,g::---,m::rwx,o::---"},
    {'d', "other", 0755, nullptr, nullptr, nullptr, true},
    {'l', "link-granted", 0, "granted"},
};

// The folder paths an input may choose, every one inside the tree; the
// identity is the directory that "@i" and "@p" stand for.
struct Variant {
    const char *suffix;
    const char *identity;
    bool relative = false; // the same path without its leading '/'
};

const Variant variants[] = {
    {"/granted", "granted"},
    {"/granted/", "granted"},
    {"//granted", "granted"},
    {"/granted/docs", "granted/docs"},
    {"/link-granted", "granted"},
    {"/granted/./docs", "granted"},
    {"/granted/../granted", "granted"},
    {"/open", "open"},
    {"/sticky", "sticky"},
    {"/aclfolder", "aclfolder"},
    {"/other", "other"},
    {"/granted/inherit", "granted/inherit"},
    {"/granted", "granted", true},
    {"/granted/secret", "granted/secret"},
};
constexpr std::size_t variant_count = sizeof variants / sizeof variants[0];

void set_acl(const std::string &path, const char *text, acl_type_t type)
{
    acl_t list = acl_from_text(text);
    if (list == nullptr || acl_set_file(path.c_str(), type, list) != 0)
        broken("acl", path);
    acl_free(list);
}

void write_all(int fd, const char *data, std::size_t size, const std::string &what)
{
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written <= 0)
            broken("write", what);
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

void make_node(const std::string &tree, const Node &node)
{
    const std::string path = tree + "/" + node.path;
    int fd = -1;
    switch (node.kind) {
    case 'd':
        if (mkdir(path.c_str(), 0700) != 0)
            broken("mkdir", path);
        break;
    case 'f':
    case 's':
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            broken("create", path);
        if (node.kind == 'f')
            write_all(fd, node.data, std::strlen(node.data), path);
        else if (ftruncate(fd, over_cap) != 0)
            broken("ftruncate", path);
        close(fd);
        break;
    case 'l':
        if (symlink(node.data, path.c_str()) != 0)
            broken("symlink", path);
        break;
    case 'h':
        if (link((tree + "/" + node.data).c_str(), path.c_str()) != 0)
            broken("link", path);
        return;
    case 'p':
        if (mkfifo(path.c_str(), 0600) != 0)
            broken("mkfifo", path);
        break;
    }
    // Owner first: a change of owner clears the set-user-ID bit.
    if (privileged()) {
        uid_t uid = node.other_owner ? other_uid : test_uid;
        gid_t gid = node.other_owner ? other_gid : test_gid;
        if (lchown(path.c_str(), uid, gid) != 0)
            broken("lchown", path);
    }
    if (node.kind == 'l')
        return;
    if (chmod(path.c_str(), node.mode) != 0)
        broken("chmod", path);
    if (node.acl != nullptr)
        set_acl(path, node.acl, ACL_TYPE_ACCESS);
    if (node.default_acl != nullptr)
        set_acl(path, node.default_acl, ACL_TYPE_DEFAULT);
    if (node.quarantine != nullptr &&
        setxattr(path.c_str(), quarantine_attribute, node.quarantine, std::strlen(node.quarantine), 0) != 0)
        broken("setxattr", path);
}

// Empties a directory without following links, whatever the programs
// left in it and with whatever modes.
void remove_inside(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *stream = opendir(dir.c_str());
    if (stream == nullptr)
        broken("opendir", dir);
    while (struct dirent *entry = readdir(stream)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    closedir(stream);
    for (const std::string &name : names) {
        const std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            chmod(path.c_str(), 0700);
            remove_inside(path);
            if (rmdir(path.c_str()) != 0)
                broken("rmdir", path);
        } else if (unlink(path.c_str()) != 0) {
            broken("unlink", path);
        }
    }
}

std::string tree_path()
{
    const char *tree = std::getenv("QEL_FUZZ_TREE");
    if (tree == nullptr || std::strncmp(tree, tree_prefix, sizeof tree_prefix - 1) != 0 ||
        std::strchr(tree + sizeof tree_prefix - 1, '/') != nullptr) {
        std::fprintf(stderr, "fuzz harness: QEL_FUZZ_TREE must name a directory %sXXXXXX\n",
                     tree_prefix);
        std::exit(2);
    }
    return tree;
}

// What the tree holds as built, one record per fixture entry (and the
// tree itself), kept in a file beside the entries between runs. A file's
// status change time moves with every change of its content, mode, owner,
// links or attributes, and a directory's with every entry added, removed
// or renamed in it, so an entry whose time has not moved needs no closer
// look; only the others are read.
struct Record {
    std::string status; // type, mode, owner, inode; links and size but for directories
    std::string changed; // status change time
    std::string details; // content, link target, extended attributes
};

// The fixture's paths, the tree itself first as "".
std::vector<std::string> fixture_paths()
{
    std::vector<std::string> paths = {""};
    for (const Node &node : fixture)
        paths.emplace_back(node.path);
    return paths;
}

const std::vector<std::string> &paths() { static const std::vector<std::string> all = fixture_paths(); return all; }

// Names beside the entries that belong to the harness, not the fixture.
constexpr char canonical_name[] = ".canonical";
constexpr char canonical_taken[] = ".canonical-taken";

std::string full_path(const std::string &tree, const std::string &path)
{
    return path.empty() ? tree : tree + "/" + path;
}

std::string status_of(const struct stat &st)
{
    char text[160];
    if (S_ISDIR(st.st_mode))
        std::snprintf(text, sizeof text, "mode %o owner %u:%u inode %llu", st.st_mode,
                      static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid),
                      static_cast<unsigned long long>(st.st_ino));
    else
        std::snprintf(text, sizeof text, "mode %o owner %u:%u inode %llu links %llu size %lld",
                      st.st_mode, static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid),
                      static_cast<unsigned long long>(st.st_ino),
                      static_cast<unsigned long long>(st.st_nlink), static_cast<long long>(st.st_size));
    return text;
}

std::string changed_of(const struct stat &st)
{
    return std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

std::string printable(const std::string &text);

// Content of small files, link targets and every extended attribute
// (access lists included), all in printable form.
std::string details_of(const std::string &full, const struct stat &st)
{
    std::string text;
    if (S_ISLNK(st.st_mode)) {
        std::array<char, 4096> target;
        ssize_t length = readlink(full.c_str(), target.data(), target.size());
        if (length >= 0)
            text += "-> " + std::string(target.data(), static_cast<std::size_t>(length));
    }
    if (S_ISREG(st.st_mode) && st.st_size <= static_cast<off_t>(content_limit)) {
        int fd = open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            static std::array<char, content_limit + 1> buffer;
            ssize_t got = read(fd, buffer.data(), buffer.size());
            close(fd);
            if (got >= 0)
                text += "content " + std::string(buffer.data(), static_cast<std::size_t>(got));
        }
    }
    std::array<char, 4096> names;
    ssize_t length = llistxattr(full.c_str(), names.data(), names.size());
    for (ssize_t at = 0; at < length;) {
        const char *name = names.data() + at;
        std::array<char, 4096> value;
        ssize_t size = lgetxattr(full.c_str(), name, value.data(), value.size());
        text += std::string(" ") + name + "=" +
                (size >= 0 ? std::string(value.data(), static_cast<std::size_t>(size)) : "?");
        at += static_cast<ssize_t>(std::strlen(name)) + 1;
    }
    return printable(text);
}

bool record_of(const std::string &full, Record &record, bool with_details)
{
    struct stat st;
    if (lstat(full.c_str(), &st) != 0)
        return false;
    record.status = status_of(st);
    record.changed = changed_of(st);
    record.details = with_details ? details_of(full, st) : std::string();
    return true;
}

std::vector<Record> describe_all(const std::string &tree)
{
    std::vector<Record> records(paths().size());
    for (std::size_t i = 0; i < paths().size(); i++)
        if (!record_of(full_path(tree, paths()[i]), records[i], true))
            broken("lstat", paths()[i]);
    records[0].changed.clear();
    return records;
}

void save_canonical(const std::string &tree, const std::vector<Record> &records)
{
    std::string text;
    for (const Record &record : records)
        text += record.status + "\t" + record.changed + "\t" + record.details + "\n";
    const std::string path = tree + "/" + canonical_taken;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        broken("create", path);
    write_all(fd, text.data(), text.size(), path);
    close(fd);
    if (rename(path.c_str(), (tree + "/" + canonical_name).c_str()) != 0)
        broken("rename", path);
}

// Takes the records out of the tree: a run that is killed before they are
// put back leaves none, and the next run builds the tree anew.
bool take_canonical(const std::string &tree, std::vector<Record> &records)
{
    const std::string path = tree + "/" + canonical_name;
    const std::string taken = tree + "/" + canonical_taken;
    if (rename(path.c_str(), taken.c_str()) != 0)
        return false;
    int fd = open(taken.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string text;
    std::array<char, 65536> buffer;
    ssize_t got;
    while ((got = read(fd, buffer.data(), buffer.size())) > 0)
        text.append(buffer.data(), static_cast<std::size_t>(got));
    close(fd);
    records.clear();
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            return false;
        std::size_t first = text.find('\t', at);
        std::size_t second = text.find('\t', first + 1);
        if (first >= end || second >= end)
            return false;
        records.push_back({text.substr(at, first - at), text.substr(first + 1, second - first - 1),
                           text.substr(second + 1, end - second - 1)});
        at = end + 1;
    }
    return records.size() == paths().size();
}

void put_back_canonical(const std::string &tree)
{
    if (rename((tree + "/" + canonical_taken).c_str(), (tree + "/" + canonical_name).c_str()) != 0)
        broken("rename", canonical_taken);
}

std::vector<Record> rebuild(const std::string &tree)
{
    // The programs run as the test user, who must be able to walk in.
    if (chmod(tree.c_str(), privileged() ? 0755 : 0700) != 0)
        broken("chmod", tree);
    remove_inside(tree);
    for (const Node &node : fixture)
        make_node(tree, node);
    return describe_all(tree);
}

// One difference between the tree as built and as a run left it.
struct Difference {
    std::string path;
    bool was = false; // the path had an entry before the run
    bool is = false;  // and has one now
    std::string before;
    std::string after;
};

std::string shown(const Record &record) { return record.status + " " + record.details; }

void list_names(const std::string &full, std::vector<std::string> &names)
{
    DIR *stream = opendir(full.c_str());
    if (stream == nullptr)
        return;
    while (struct dirent *entry = readdir(stream))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    closedir(stream);
}

// An entry that the fixture does not have, and everything below it.
void added(const std::string &tree, const std::string &path, std::vector<Difference> &differences)
{
    Record record;
    const std::string full = full_path(tree, path);
    if (!record_of(full, record, true))
        return;
    differences.push_back({path, false, true, "", shown(record)});
    struct stat st;
    if (lstat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    std::vector<std::string> names;
    list_names(full, names);
    for (const std::string &name : names)
        added(tree, path + "/" + name, differences);
}

std::vector<Difference> compare(const std::string &tree, std::vector<Record> &records)
{
    std::vector<Difference> differences;
    std::map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < paths().size(); i++)
        index[paths()[i]] = i;
    for (std::size_t i = 0; i < paths().size(); i++) {
        const std::string &path = paths()[i];
        const std::string full = full_path(tree, path);
        Record &record = records[i];
        struct stat st;
        if (lstat(full.c_str(), &st) != 0) {
            differences.push_back({path, true, false, shown(record), ""});
            continue;
        }
        // The tree's own time moves with the harness's records beside the
        // fixture: the tree is always listed instead.
        Record now{status_of(st), i == 0 ? "" : changed_of(st), ""};
        if (i != 0 && now.status == record.status && now.changed == record.changed)
            continue;
        now.details = details_of(full, st);
        if (now.status != record.status || now.details != record.details) {
            differences.push_back({path, true, true, shown(record), shown(now)});
            continue;
        }
        // Only the time moved: nothing a host can see, but a directory may
        // have gained entries. The record takes the new time.
        record.changed = now.changed;
        if (!S_ISDIR(st.st_mode))
            continue;
        std::vector<std::string> names;
        list_names(full, names);
        for (const std::string &name : names) {
            const std::string child = path.empty() ? name : path + "/" + name;
            if (path.empty() && (name == canonical_name || name == canonical_taken))
                continue;
            if (index.count(child) == 0)
                added(tree, child, differences);
        }
    }
    return differences;
}

void remove_path(const std::string &full)
{
    struct stat st;
    if (lstat(full.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        chmod(full.c_str(), 0700);
        remove_inside(full);
        if (rmdir(full.c_str()) != 0)
            broken("rmdir", full);
    } else if (unlink(full.c_str()) != 0) {
        broken("unlink", full);
    }
}

bool linked(const Node &node)
{
    if (node.kind == 'h')
        return true;
    for (const Node &other : fixture)
        if (other.kind == 'h' && std::strcmp(other.data, node.path) == 0)
            return true;
    return false;
}

bool under(const std::string &path, const std::string &place);

// Puts back what an allowed change altered: removes what was added and
// makes the changed fixture entries again, with everything below them.
// False when only a new tree will do (a hard-linked pair, the tree itself).
bool repair(const std::string &tree, const std::vector<Difference> &differences,
            std::vector<Record> &records)
{
    std::vector<bool> again(paths().size(), false);
    for (const Difference &difference : differences) {
        if (difference.path.empty())
            return false;
        remove_path(full_path(tree, difference.path));
        if (!difference.was)
            continue;
        for (std::size_t i = 1; i < paths().size(); i++)
            if (under(paths()[i], difference.path)) {
                if (linked(fixture[i - 1]))
                    return false;
                again[i] = true;
            }
    }
    for (std::size_t i = 1; i < paths().size(); i++) {
        if (!again[i])
            continue;
        remove_path(full_path(tree, paths()[i]));
        make_node(tree, fixture[i - 1]);
        if (!record_of(full_path(tree, paths()[i]), records[i], true))
            return false;
    }
    return true;
}

struct Decoded {
    unsigned char control = 0;
    unsigned char umask_choice = 0;
    std::vector<std::string> fields;
    std::string input;
};

Decoded decode(const std::string &data)
{
    Decoded decoded;
    std::size_t at = 0;
    auto next_byte = [&]() -> unsigned char {
        return at < data.size() ? static_cast<unsigned char>(data[at++]) : 0;
    };
    decoded.control = next_byte();
    decoded.umask_choice = next_byte();
    std::size_t count = next_byte() % field_limit;
    for (std::size_t i = 0; i < count; i++) {
        std::size_t end = data.find('\0', at);
        if (end == std::string::npos)
            end = data.size();
        decoded.fields.push_back(data.substr(std::min(at, data.size()), end - std::min(at, end)));
        at = end + 1;
    }
    if (at < data.size())
        decoded.input = data.substr(at, input_limit);
    return decoded;
}

std::string encode(const fuzz::Seed &seed)
{
    std::string data;
    data += static_cast<char>(seed.control);
    data += static_cast<char>(seed.umask_choice);
    data += static_cast<char>(seed.fields.size());
    for (const std::string &field : seed.fields) {
        data += field;
        data += '\0';
    }
    return data + seed.input;
}

const Variant &variant_of(const Decoded &decoded)
{
    return variants[(decoded.control & variant_mask) % variant_count];
}

std::string folder_path(const std::string &tree, const Variant &variant)
{
    std::string path = tree + variant.suffix;
    return variant.relative ? path.substr(1) : path;
}

std::string decimal(unsigned long long value) { return std::to_string(value); }

unsigned long long inode_of(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_ino) : 0;
}

// Replaces the stand-ins by the numbers and paths of the tree as it is now.
std::string substitute(const std::string &field, const std::string &tree, const Variant &variant)
{
    std::string out;
    for (std::size_t i = 0; i < field.size(); i++) {
        char code = i + 1 < field.size() && field[i] == '@' ? field[i + 1] : '\0';
        struct stat st;
        switch (code) {
        case 'd':
            out += decimal(stat(tree.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_dev) : 0);
            break;
        case 'i':
            out += decimal(inode_of(tree + "/" + variant.identity));
            break;
        case 'r':
            out += decimal(inode_of(tree + "/granted/saved.txt"));
            break;
        case 's':
            out += decimal(inode_of(tree + "/granted/.qel-delivery-left"));
            break;
        case 'p':
            out += tree + "/" + variant.identity;
            break;
        default:
            out += field[i];
            continue;
        }
        i++;
    }
    return out;
}

std::vector<std::string> argument_vector(const Decoded &decoded, const std::string &tree)
{
    const Variant &variant = variant_of(decoded);
    std::vector<std::string> argv = {fuzz::target.name};
    for (std::size_t i = 0; i < decoded.fields.size(); i++) {
        if (i == 1)
            argv.push_back(folder_path(tree, variant));
        argv.push_back(substitute(decoded.fields[i], tree, variant));
    }
    return argv;
}

std::string read_back(int fd)
{
    std::string text;
    std::array<char, 65536> buffer;
    if (lseek(fd, 0, SEEK_SET) < 0)
        return text;
    ssize_t got;
    while ((got = read(fd, buffer.data(), buffer.size())) > 0)
        text.append(buffer.data(), static_cast<std::size_t>(got));
    return text;
}

// QEL_FUZZ_UNCONFINED set: the program runs as on a kernel without
// Landlock (its probe refused), so that a coverage build can write its
// counts outside the folder.
void refuse_landlock()
{
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_landlock_create_ruleset, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        _exit(125);
}

// In the child: the descriptors, identity and mask a host gives, then the
// program's own main.
[[noreturn]] void become_program(const Decoded &decoded, std::vector<std::string> &argv, int in,
                                 int out, int err, pid_t harness)
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // A host's child starts with default dispositions; the sanitizer's own
    // handlers, which an exec would install again, stay.
    for (int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGCHLD, SIGUSR1,
                              SIGUSR2, SIGTTIN, SIGTTOU, SIGXFSZ})
        std::signal(signal_number, SIG_DFL);
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
        _exit(125);
    close_range(3, ~0U, 0);
    if (decoded.control & close_in)
        close(0);
    if (decoded.control & close_out)
        close(1);
    if (decoded.control & close_err)
        close(2);
    umask(umasks[decoded.umask_choice % umasks.size()]);
    if (chdir("/") != 0)
        _exit(125);
    if (privileged()) {
        if (setgroups(0, nullptr) != 0 || setresgid(test_gid, test_gid, test_gid) != 0 ||
            setresuid(test_uid, test_uid, test_uid) != 0)
            _exit(125);
        // A changed identity makes the process undumpable; the exec this
        // start stands in for would have made it dumpable again, and the
        // program's own main decides from there. (The leak check works
        // either way.)
        prctl(PR_SET_DUMPABLE, 1);
    }
    // Killed with the harness, so that no program outlives a fuzzer's
    // time-out.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != harness)
        _exit(125);
    if (std::getenv("QEL_FUZZ_UNCONFINED") != nullptr)
        refuse_landlock();
    std::vector<char *> pointers;
    for (std::string &arg : argv)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    int status = fuzz::target.entry(static_cast<int>(argv.size()), pointers.data());
    std::exit(status);
}

int memory_file(const char *name)
{
    int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0)
        broken("memfd_create", name);
    return fd;
}

fuzz::Run execute(const Decoded &decoded, const std::string &tree, bool &hung)
{
    fuzz::Run run;
    run.argv = argument_vector(decoded, tree);
    run.input = decoded.input;
    run.folder = variant_of(decoded).identity;
    run.out_closed = (decoded.control & close_out) != 0;
    run.err_closed = (decoded.control & close_err) != 0;
    // Only where the program handles SIGPIPE: elsewhere the signal's
    // default action is the expected end.
    run.out_broken = !run.out_closed && (decoded.control & broken_out) != 0 &&
                     fuzz::target.handles_sigpipe(run.argv);

    // The whole input waits in the pipe, its end already marked.
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        broken("pipe", "stdin");
    if (decoded.input.size() > 65536 &&
        fcntl(in[1], F_SETPIPE_SZ, static_cast<int>(decoded.input.size())) < 0)
        run.input.resize(65536);
    write_all(in[1], run.input.data(), run.input.size(), "stdin");
    close(in[1]);

    int out = memory_file("stdout");
    int err = memory_file("stderr");
    int child_out = out;
    if (run.out_broken) {
        int pipe_out[2];
        if (pipe2(pipe_out, O_CLOEXEC) != 0)
            broken("pipe", "stdout");
        close(pipe_out[0]);
        child_out = pipe_out[1];
    }

    pid_t harness = getpid();
    pid_t pid = fork();
    if (pid < 0)
        broken("fork", "program");
    if (pid == 0) {
        std::vector<std::string> argv = run.argv;
        become_program(decoded, argv, in[0], child_out, err, harness);
    }
    close(in[0]);
    if (child_out != out)
        close(child_out);

    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        struct pollfd waiting = {pidfd, POLLIN, 0};
        if (poll(&waiting, 1, run_timeout_ms) == 0) {
            hung = true;
            kill(pid, SIGKILL);
        }
        close(pidfd);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        broken("waitpid", "program");
    run.exited = WIFEXITED(status);
    run.status = run.exited ? WEXITSTATUS(status) : -1;
    run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    run.out = read_back(out);
    run.err = read_back(err);
    close(out);
    close(err);
    return run;
}

std::string printable(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        }
    }
    return out;
}

bool under(const std::string &path, const std::string &place)
{
    return path == place || (path.size() > place.size() && path.compare(0, place.size(), place) == 0 &&
                             path[place.size()] == '/');
}

// What a publication left: whether it is a file with one link, its content
// and its quarantine value.
struct Published {
    bool regular = false;
    std::string content;
    std::string quarantine;
};

Published read_published(const std::string &path)
{
    Published published;
    struct stat st;
    published.regular = lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
    // A write-only file (writeonly.txt) is read by root anyway; its owner
    // borrows read permission for the moment, the run being over.
    const bool lend = published.regular && st.st_uid == geteuid() && geteuid() != 0 &&
                      (st.st_mode & S_IRUSR) == 0 && chmod(path.c_str(), (st.st_mode & 07777) | S_IRUSR) == 0;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        published.content = read_back(fd);
        close(fd);
    }
    std::array<char, 256> value;
    ssize_t length = getxattr(path.c_str(), quarantine_attribute, value.data(), value.size());
    if (length >= 0)
        published.quarantine.assign(value.data(), static_cast<std::size_t>(length));
    if (lend && chmod(path.c_str(), st.st_mode & 07777) != 0)
        broken("chmod", path);
    return published;
}

void judge_tree(const fuzz::Run &run, const std::string &tree,
                const std::vector<Difference> &differences, std::vector<std::string> &problems)
{
    const fuzz::Change change = fuzz::target.allowed(run);
    for (const Difference &difference : differences) {
        if (change.kind == fuzz::Change::publish && difference.path == change.path && difference.is)
            continue;
        if (change.kind == fuzz::Change::removal && under(difference.path, change.path) &&
            !difference.is)
            continue;
        problems.push_back("changed " + printable(difference.path) + ": " +
                           (difference.was ? difference.before : "(absent)") + " => " +
                           (difference.is ? difference.after : "(absent)"));
    }
    if (change.kind != fuzz::Change::publish)
        return;
    // What was published holds exactly what the host sent, and is sealed.
    const std::string path = tree + "/" + change.path;
    const Published published = read_published(path);
    if (!published.regular) {
        problems.push_back("published " + printable(change.path) + " is not a file with one link");
        return;
    }
    if (published.content != change.content)
        problems.push_back("published " + printable(change.path) + " holds \"" + printable(published.content) +
                           "\", sent \"" + printable(change.content) + "\"");
    const std::string &quarantine = published.quarantine;
    if (quarantine.empty() ||
        quarantine.compare(0, change.quarantine_prefix.size(), change.quarantine_prefix) != 0)
        problems.push_back("published " + printable(change.path) + " has quarantine \"" +
                           printable(quarantine) + "\"");
}

void judge_run(const fuzz::Run &run, bool hung, std::vector<std::string> &problems)
{
    if (hung)
        problems.push_back("still running after " + std::to_string(run_timeout_ms) + " ms");
    if (!run.exited) {
        problems.push_back("killed by signal " + std::to_string(run.signal) + " (" +
                           strsignal(run.signal) + ")");
        return;
    }
    if (run.status == 141 && run.out_broken) {
        if (!run.err_closed && !run.err.empty())
            problems.push_back("standard error after SIGPIPE: " + printable(run.err));
        return;
    }
    if (run.status != 0 && run.status != 1) {
        problems.push_back("exit status " + std::to_string(run.status));
        return;
    }
    if (run.err_closed)
        return;
    if (run.status == 0 && !run.err.empty())
        problems.push_back("standard error after success: " + printable(run.err));
    if (run.status == 1) {
        bool known = false;
        for (const std::string &token : fuzz::target.tokens)
            known = known || run.err == token + "\n";
        if (!known)
            problems.push_back("standard error is not one token: " + printable(run.err));
    }
}

void report(const fuzz::Run &run, const std::vector<std::string> &problems)
{
    std::fprintf(stderr, "fuzz harness: %s run went wrong\n  argv:", fuzz::target.name);
    for (const std::string &arg : run.argv)
        std::fprintf(stderr, " \"%s\"", printable(arg).c_str());
    std::fprintf(stderr, "\n  stdin: \"%s\"\n  status: %d signal %d\n  stdout: \"%s\"\n  stderr: \"%s\"\n",
                 printable(run.input.substr(0, 512)).c_str(), run.status, run.signal,
                 printable(run.out.substr(0, 512)).c_str(), printable(run.err).c_str());
    for (const std::string &problem : problems)
        std::fprintf(stderr, "  %s\n", problem.c_str());
}

// One input from start to judgement. Returns a one-line outcome; a run
// that went wrong is reported and ends the harness with abort, which the
// fuzzer records as a crash.
std::string run_input(const std::string &data)
{
    const std::string tree = tree_path();
    std::vector<Record> records;
    bool kept = take_canonical(tree, records);
    if (!kept)
        records = rebuild(tree);
    const std::vector<Record> taken = records;

    const Decoded decoded = decode(data);
    bool hung = false;
    const fuzz::Run run = execute(decoded, tree, hung);
    const std::vector<Difference> differences = compare(tree, records);

    std::vector<std::string> problems;
    judge_run(run, hung, problems);
    judge_tree(run, tree, differences, problems);
    if (!problems.empty()) {
        report(run, problems);
        std::abort();
    }
    if (!differences.empty() && !repair(tree, differences, records))
        records = rebuild(tree);
    if (kept && records.size() == taken.size() &&
        std::equal(records.begin(), records.end(), taken.begin(), [](const Record &a, const Record &b) {
            return a.status == b.status && a.changed == b.changed && a.details == b.details;
        }))
        put_back_canonical(tree);
    else
        save_canonical(tree, records);

    std::string outcome = run.exited ? "exit " + std::to_string(run.status) : "signal";
    if (!run.err.empty())
        outcome += " " + printable(run.err.substr(0, run.err.size() - 1));
    return outcome;
}

bool read_file(const char *path, std::string &data)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    data = read_back(fd);
    close(fd);
    return true;
}

[[maybe_unused]] std::string read_stdin()
{
    std::string data;
    std::array<char, 65536> buffer;
    ssize_t got;
    while ((got = read(0, buffer.data(), buffer.size())) > 0 && data.size() <= input_limit)
        data.append(buffer.data(), static_cast<std::size_t>(got));
    return data;
}

int write_seeds(const char *dir)
{
    std::vector<fuzz::Seed> seeds = fuzz::target.seeds();
    for (std::size_t i = 0; i < seeds.size(); i++) {
        char name[32];
        std::snprintf(name, sizeof name, "/seed-%03zu", i);
        const std::string path = std::string(dir) + name;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            broken("create", path);
        const std::string data = encode(seeds[i]);
        write_all(fd, data.data(), data.size(), path);
        close(fd);
    }
    return 0;
}

int show(const char *path)
{
    std::string data;
    if (!read_file(path, data)) {
        std::perror(path);
        return 2;
    }
    const Decoded decoded = decode(data);
    const Variant &variant = variant_of(decoded);
    std::printf("folder: TREE%s%s\n", variant.suffix, variant.relative ? " (without the leading /)" : "");
    std::printf("closed: %s%s%s%s\n", decoded.control & close_in ? "stdin " : "",
                decoded.control & close_out ? "stdout " : "", decoded.control & close_err ? "stderr " : "",
                decoded.control & broken_out ? "(stdout unread)" : "");
    std::printf("umask: %03o\n", umasks[decoded.umask_choice % umasks.size()]);
    for (std::size_t i = 0; i < decoded.fields.size(); i++)
        std::printf("field %zu: \"%s\"\n", i, printable(decoded.fields[i]).c_str());
    std::printf("stdin: \"%s\"\n", printable(decoded.input).c_str());
    return 0;
}

// Each file in a child of its own, so that one that goes wrong does not
// stop the others.
int replay(int count, char **paths)
{
    // Without a tree given, one of its own for this replay.
    std::array<char, sizeof tree_prefix + 6> own;
    bool made = std::getenv("QEL_FUZZ_TREE") == nullptr;
    if (made) {
        std::snprintf(own.data(), own.size(), "%sXXXXXX", tree_prefix);
        if (mkdtemp(own.data()) == nullptr || setenv("QEL_FUZZ_TREE", own.data(), 1) != 0)
            broken("mkdtemp", own.data());
    }
    int failed = 0;
    for (int i = 0; i < count; i++) {
        std::string data;
        if (!read_file(paths[i], data)) {
            std::perror(paths[i]);
            failed++;
            continue;
        }
        int result[2];
        if (pipe2(result, O_CLOEXEC) != 0)
            broken("pipe", "replay");
        std::fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            close(result[0]);
            const std::string outcome = run_input(data);
            write_all(result[1], outcome.data(), outcome.size(), "outcome");
            _exit(0);
        }
        close(result[1]);
        std::string outcome;
        std::array<char, 4096> buffer;
        ssize_t got;
        while ((got = read(result[0], buffer.data(), buffer.size())) > 0)
            outcome.append(buffer.data(), static_cast<std::size_t>(got));
        close(result[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        bool good = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        failed += good ? 0 : 1;
        std::printf("%s: %s\n", paths[i], good ? outcome.c_str() : "WENT WRONG (see above)");
    }
    if (made) {
        remove_inside(own.data());
        rmdir(own.data());
    }
    return failed == 0 ? 0 : 1;
}

} // namespace

namespace fuzz {

unsigned long long number(const std::string &text) { return std::strtoull(text.c_str(), nullptr, 10); }

std::string prefix(const std::string &input, unsigned long long count)
{
    return input.substr(0, static_cast<std::size_t>(std::min<unsigned long long>(count, input.size())));
}

std::string sha256_hex(const std::string &data)
{
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest;
    SHA256(reinterpret_cast<const unsigned char *>(data.data()), data.size(), digest.data());
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : digest) {
        text += hex[byte >> 4];
        text += hex[byte & 0xf];
    }
    return text;
}

} // namespace fuzz

#ifdef __AFL_FUZZ_TESTCASE_LEN
__AFL_FUZZ_INIT();
#endif

// fuzz_PROGRAM                 one input on standard input (the fuzzer's way)
// fuzz_PROGRAM FILE...         each file, with its outcome printed
// fuzz_PROGRAM --seeds DIR     writes the seed inputs into DIR
// fuzz_PROGRAM --show FILE     prints an input decoded
// The tree is QEL_FUZZ_TREE, a directory /tmp/qel-fuzz.XXXXXX.
int main(int argc, char **argv)
{
    // Nothing below may take descriptors 0 to 2 by accident.
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) < 0)
            open("/dev/null", O_RDWR);
    if (argc == 3 && std::strcmp(argv[1], "--seeds") == 0)
        return write_seeds(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "--show") == 0)
        return show(argv[2]);
    if (argc > 1)
        return replay(argc - 1, argv + 1);
#ifdef __AFL_FUZZ_TESTCASE_LEN
    // Under the fuzzer: inputs arrive in shared memory, many per process,
    // each still run in a child of its own.
    __AFL_INIT();
    const unsigned char *buffer = __AFL_FUZZ_TESTCASE_BUF;
    while (__AFL_LOOP(10000))
        run_input(std::string(reinterpret_cast<const char *>(buffer),
                              static_cast<std::size_t>(__AFL_FUZZ_TESTCASE_LEN)));
#else
    run_input(read_stdin());
#endif
    return 0;
}
