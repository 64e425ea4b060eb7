// One call per operation of foldergate and savegate, building the exact
// argument vector a host passes and speaking the publication handshake.
// Every call returns the raw run (run.h); what a status or token means is
// the caller's to decide: standard output counts only with status 0.
#pragma once

#include "run.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace driver {

// A granted folder: its path and the identity the host recorded when the
// user granted it, as the decimal text that `stat -c %d` and `%i` print.
struct GrantedFolder {
    std::string path;
    std::string dev;
    std::string ino;
};

// The folder at `path` as it is now (a final symbolic link is not
// followed); empty when it cannot be examined.
std::optional<GrantedFolder> identify(const std::string &path);

// Lowercase hexadecimal SHA-256: a foldergate revision, a savegate digest.
std::string sha256_hex(std::string_view content);

namespace foldergate {

// What a host passes to every run of foldergate whatever the operation:
// the program, the granted folder, the protected paths, and how to run it.
struct Invocation {
    std::string program;
    GrantedFolder folder;
    std::vector<std::string> protected_paths; // from position 10 on
    Options options;
};

// Positions 1 and 5 to 9. Those an operation does not read stay empty.
struct Fields {
    std::string word{};
    std::string path{};
    std::string length{};
    std::string revision{};
    std::string offset{};
    std::string page_size{};
};

// program, word, folder path, dev, ino, path, length, revision, offset,
// page size, protected paths.
std::vector<std::string> arguments(const Invocation &gate, const Fields &fields);

Result check(const Invocation &gate);
Result list(const Invocation &gate, const std::string &path, std::uint64_t offset,
            std::uint64_t page_size);
Result read(const Invocation &gate, const std::string &path);

// Start a publication and queue its content; the caller waits for the
// "READY" line, changes what it wants, and then decides (commit below,
// or send, close_stdin, send_signal and finish from run.h).
Session start_create(const Invocation &gate, const std::string &path, std::string_view content);
Session start_edit(const Invocation &gate, const std::string &path, std::string_view content,
                   const std::string &revision);
Session start_replace(const Invocation &gate, const std::string &path, std::string_view content);

// Waits for "READY", sends the commit byte 'C' and collects the run. A
// run that ends before "READY" is collected as it ended.
Result commit(Session &session);

// start_* followed by commit.
Result create(const Invocation &gate, const std::string &path, std::string_view content);
Result edit(const Invocation &gate, const std::string &path, std::string_view content,
            const std::string &revision);
Result replace(const Invocation &gate, const std::string &path, std::string_view content);

} // namespace foldergate

namespace savegate {

// What a host passes to every run of savegate whatever the operation.
struct Invocation {
    std::string program;
    GrantedFolder folder;
    Options options;
};

// Device and inode numbers as savegate prints them on its "STAGING" and
// "READY" lines, ready to be passed back.
struct Numbers {
    std::string dev;
    std::string ino;
};

// The numbers of a line "<keyword> <dev> <ino>"; empty for any other line.
std::optional<Numbers> parse_numbers(std::string_view line, std::string_view keyword);

// program, word, folder path, dev, ino, then the mode's own arguments.
// The mode is chosen by the count, so `rest` decides it as much as `word`.
std::vector<std::string> arguments(const Invocation &gate, std::string_view word,
                                   const std::vector<std::string> &rest);

Result check(const Invocation &gate);
// Removes the staging directory an interrupted write left behind.
Result cleanup(const Invocation &gate, const std::string &temporary, const Numbers &staging);
Result verify(const Invocation &gate, const std::string &name, const Numbers &receipt,
              const std::string &digest, std::uint64_t size);

struct Delivery {
    std::string name;      // the new file inside the folder
    std::string temporary; // the staging directory, ".qel-delivery-..."
    std::string digest;    // expected
    std::uint64_t size = 0; // declared
    std::string content;   // what is sent
};

// A delivery whose digest and size are those of its content.
Delivery delivery(const std::string &name, const std::string &temporary, std::string content);

struct Written {
    Result result;
    std::optional<Numbers> staging; // from the "STAGING" line
    std::optional<Numbers> receipt; // from the "READY" line
};

// Starts a write and queues the content; savegate reads it after its
// "STAGING" line.
Session start_write(const Invocation &gate, const Delivery &delivery);
// Waits for "READY ...", sends 'C' and collects the run with its numbers.
Written commit(Session &session);
Written write(const Invocation &gate, const Delivery &delivery);

} // namespace savegate

} // namespace driver
