// The one file that calls SHA256: OpenSSL 3 marks it deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "operations.h"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>

namespace driver {

namespace {

constexpr std::string_view commit_byte = "C";

} // namespace

// Nothing here requires a directory: the fixtures also use this to get the numbers of files and
// links.
std::optional<GrantedFolder> identify(const std::string &path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) < 0)
        return std::nullopt;
    return GrantedFolder{path, std::to_string(st.st_dev), std::to_string(st.st_ino)};
}

std::string sha256_hex(std::string_view content)
{
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char *>(content.data()), content.size(),
           digest.data());
    std::string hex;
    for (unsigned char byte : digest) {
        // Room for two digits and the terminating NUL. The padding keeps byte 0x0a as "0a", so the
        // result always has 64 characters.
        std::array<char, 3> pair{};
        std::snprintf(pair.data(), pair.size(), "%02x", byte);
        hex += pair.data();
    }
    return hex;
}

namespace foldergate {

namespace {

constexpr std::string_view ready_line = "READY";

// For operations that send no content: the input is empty, and run closes standard input right
// after the start.
Result run_fields(const Invocation &gate, const Fields &fields)
{
    return driver::run(gate.program, arguments(gate, fields), {}, gate.options);
}

// send writes what the pipe takes at once and keeps the rest pending; the bytes left over move
// while the caller waits for output. Standard input stays open, because the commit byte has still
// to follow.
Session start_publication(const Invocation &gate, const Fields &fields, std::string_view content)
{
    Session session = start(gate.program, arguments(gate, fields), gate.options);
    send(session, content);
    return session;
}

} // namespace

std::vector<std::string> arguments(const Invocation &gate, const Fields &fields)
{
    // Positions are fixed, so an unused field is passed as an empty string and not left out. A
    // read of "a.txt" has "a.txt" at position 5 and empty strings at 6 to 9.
    std::vector<std::string> argv = {
        gate.program,   fields.word,     gate.folder.path, gate.folder.dev,
        gate.folder.ino, fields.path,     fields.length,    fields.revision,
        fields.offset,  fields.page_size};
    argv.insert(argv.end(), gate.protected_paths.begin(), gate.protected_paths.end());
    return argv;
}

Result check(const Invocation &gate) { return run_fields(gate, {.word = "check"}); }

Result list(const Invocation &gate, const std::string &path, std::uint64_t offset,
            std::uint64_t page_size)
{
    // Both numbers are passed even when they are 0, as "0"; an empty string would mean a field
    // that is not given.
    return run_fields(gate, {.word = "list",
                             .path = path,
                             .offset = std::to_string(offset),
                             .page_size = std::to_string(page_size)});
}

Result read(const Invocation &gate, const std::string &path)
{
    return run_fields(gate, {.word = "read", .path = path});
}

Session start_create(const Invocation &gate, const std::string &path, std::string_view content)
{
    // The length is the byte count of exactly what is sent. The program reads that many bytes
    // before it announces "READY", so the two must agree.
    return start_publication(
        gate, {.word = "create", .path = path, .length = std::to_string(content.size())},
        content);
}

Session start_edit(const Invocation &gate, const std::string &path, std::string_view content,
                   const std::string &revision)
{
    // The revision goes through unchecked, so a test can pass an outdated one to see how the
    // program answers.
    return start_publication(gate,
                             {.word = "edit",
                              .path = path,
                              .length = std::to_string(content.size()),
                              .revision = revision},
                             content);
}

Session start_replace(const Invocation &gate, const std::string &path, std::string_view content)
{
    return start_publication(
        gate, {.word = "replace", .path = path, .length = std::to_string(content.size())},
        content);
}

Result commit(Session &session)
{
    // The host decides only once the content is staged: the program reads
    // exactly the content, announces "READY", then reads this one byte.
    if (wait_line(session, ready_line).found)
        send(session, commit_byte);
    // Also reached without "READY": no commit byte is sent then, and finish closes standard input
    // and collects the output and status.
    return finish(session);
}

Result create(const Invocation &gate, const std::string &path, std::string_view content)
{
    Session session = start_create(gate, path, content);
    return commit(session);
}

Result edit(const Invocation &gate, const std::string &path, std::string_view content,
            const std::string &revision)
{
    Session session = start_edit(gate, path, content, revision);
    return commit(session);
}

Result replace(const Invocation &gate, const std::string &path, std::string_view content)
{
    Session session = start_replace(gate, path, content);
    return commit(session);
}

} // namespace foldergate

namespace savegate {

namespace {

constexpr std::string_view staging_keyword = "STAGING";
constexpr std::string_view ready_keyword = "READY";

// The empty check is needed because a search in empty text finds no wrong character either. Signs
// and spaces are refused.
bool all_digits(std::string_view text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The first line of `out` that carries `keyword` and two numbers.
std::optional<Numbers> find_numbers(const std::string &out, std::string_view keyword)
{
    // Only lines ended by a newline count. A line with the keyword but malformed numbers is passed
    // over and the search goes on. In "STAGING 5 9\nREADY 5 12\n" the first newline is at 11, so
    // the second line is read from 12.
    std::size_t from = 0;
    for (std::size_t nl; (nl = out.find('\n', from)) != std::string::npos; from = nl + 1)
        if (auto numbers = parse_numbers(std::string_view(out).substr(from, nl - from), keyword))
            return numbers;
    return std::nullopt;
}

} // namespace

std::optional<Numbers> parse_numbers(std::string_view line, std::string_view keyword)
{
    // The size test keeps the index below in range, and the space stops a longer word such as
    // "READYX" from passing as "READY".
    if (!line.starts_with(keyword) || line.size() <= keyword.size() ||
        line[keyword.size()] != ' ')
        return std::nullopt;
    // "READY 5 12" leaves "5 12", split at the first space into "5" and "12". With a third number
    // the second part would be "12 7", whose space all_digits refuses; a doubled space fails the
    // same way.
    const std::string_view rest = line.substr(keyword.size() + 1);
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos)
        return std::nullopt;
    const std::string_view dev = rest.substr(0, space);
    const std::string_view ino = rest.substr(space + 1);
    if (!all_digits(dev) || !all_digits(ino))
        return std::nullopt;
    return Numbers{std::string(dev), std::string(ino)};
}

// The totals differ by mode: 5 entries for check, 8 for cleanup, 9 for write and 10 for verify.
// Adding or dropping an element of `rest` can therefore select another mode.
std::vector<std::string> arguments(const Invocation &gate, std::string_view word,
                                   const std::vector<std::string> &rest)
{
    std::vector<std::string> argv = {gate.program, std::string(word), gate.folder.path,
                                     gate.folder.dev, gate.folder.ino};
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
}

Result check(const Invocation &gate)
{
    return run(gate.program, arguments(gate, "check", {}), {}, gate.options);
}

Result cleanup(const Invocation &gate, const std::string &temporary, const Numbers &staging)
{
    // The numbers are those of the "STAGING" line, which commit returns in Written::staging.
    return run(gate.program, arguments(gate, "cleanup", {temporary, staging.dev, staging.ino}),
               {}, gate.options);
}

Result verify(const Invocation &gate, const std::string &name, const Numbers &receipt,
              const std::string &digest, std::uint64_t size)
{
    // Takes the numbers of the "READY" line, Written::receipt, along with the digest and size of
    // the content expected under that name.
    return run(gate.program,
               arguments(gate, "verify",
                         {name, receipt.dev, receipt.ino, digest, std::to_string(size)}),
               {}, gate.options);
}

Delivery delivery(const std::string &name, const std::string &temporary, std::string content)
{
    // Digest and size are taken while `content` is still whole; it is moved into the delivery only
    // afterwards.
    Delivery d{name, temporary, sha256_hex(content), content.size(), {}};
    d.content = std::move(content);
    return d;
}

// Passes digest and size as they stand in the delivery, without computing them again. A test can
// change either after calling delivery() and so declare something other than what is sent.
Session start_write(const Invocation &gate, const Delivery &delivery)
{
    Session session = start(gate.program,
                            arguments(gate, "write",
                                      {delivery.name, delivery.temporary, delivery.digest,
                                       std::to_string(delivery.size)}),
                            gate.options);
    send(session, delivery.content);
    return session;
}

Written commit(Session &session)
{
    // A prefix is matched because this "READY" line also carries two numbers, which are not known
    // beforehand.
    if (wait_prefix(session, std::string(ready_keyword) + " ").found)
        send(session, commit_byte);
    // finish comes first, so that the searches below see the whole output. Either number pair
    // stays empty if its line never came. A receipt shows only that "READY" was printed; whether
    // the run succeeded is in the result's status.
    Written written{finish(session), std::nullopt, std::nullopt};
    written.staging = find_numbers(written.result.out, staging_keyword);
    written.receipt = find_numbers(written.result.out, ready_keyword);
    return written;
}

Written write(const Invocation &gate, const Delivery &delivery)
{
    Session session = start_write(gate, delivery);
    return commit(session);
}

} // namespace savegate

} // namespace driver
