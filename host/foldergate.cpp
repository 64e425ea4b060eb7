// foldergate's protocol: the argument vector of each operation, the lines
// it may print, and the publication handshake.
#include "internal.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

namespace qel::foldergate {

using detail::Run;
using detail::RunOwner;

namespace {

constexpr std::string_view ready_line = "READY";
// "READY\n" then "OK\n".
constexpr std::size_t publication_output_limit = 16;
// An entry line: "ENTRY", type, size, the name in hexadecimal. Names of
// any length are encoded; 4096 bytes bounds what any file system returns.
constexpr std::size_t entry_line_limit = 64 + 2 * 4096;

// Positions 1 and 5 to 9; those an operation does not read stay empty.
struct Fields {
    std::string_view word;
    std::string_view path = {};
    std::string length = {};
    std::string_view revision = {};
    std::string offset = {};
    std::string page_size = {};
};

std::vector<std::string> arguments(const Gate &gate, const Fields &fields)
{
    std::vector<std::string> argv = {std::string(fields.word),
                                     gate.folder.path,
                                     std::to_string(gate.folder.device),
                                     std::to_string(gate.folder.inode),
                                     std::string(fields.path),
                                     fields.length,
                                     std::string(fields.revision),
                                     fields.offset,
                                     fields.page_size};
    argv.insert(argv.end(), gate.protected_paths.begin(), gate.protected_paths.end());
    return argv;
}

// A protected path that can never match what the kernel reports protects
// nothing: the program refuses it, and so does the library, before
// anything starts. Repeated '/' are harmless (they count as one).
std::optional<Error> unmatchable(const std::vector<std::string> &protected_paths)
{
    for (const std::string &path : protected_paths) {
        bool dot_component = false;
        for (std::size_t from = 0; from <= path.size();) {
            std::size_t slash = std::min(path.find('/', from), path.size());
            const std::string_view component(path.data() + from, slash - from);
            dot_component = dot_component || component == "." || component == "..";
            from = slash + 1;
        }
        if (path.empty() || path[0] != '/' || dot_component)
            return detail::invalid_argument(
                "a protected path is not absolute or has a \".\" or \"..\" component: \"" + path +
                "\"");
    }
    return std::nullopt;
}

Result<RunOwner> begin(const Gate &gate, const Fields &fields, std::size_t output_limit)
{
    if (auto error = unmatchable(gate.protected_paths))
        return std::move(*error);
    return detail::begin(detail::Program::foldergate, gate.options.foldergate,
                         arguments(gate, fields), gate.options, output_limit);
}

// "ENTRY d 4096 6162"
std::optional<Entry> parse_entry(std::string_view line)
{
    constexpr std::string_view keyword = "ENTRY ";
    if (!line.starts_with(keyword) || line.size() < keyword.size() + 2)
        return std::nullopt;
    Entry entry;
    const char type = line[keyword.size()];
    if (type == 'd')
        entry.type = Type::directory;
    else if (type == 'f')
        entry.type = Type::file;
    else
        return std::nullopt;
    if (line[keyword.size() + 1] != ' ')
        return std::nullopt;
    const std::string_view rest = line.substr(keyword.size() + 2);
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos)
        return std::nullopt;
    const auto size = detail::parse_number(rest.substr(0, space));
    auto name = detail::decode_name(rest.substr(space + 1));
    if (!size || !name)
        return std::nullopt;
    entry.size = *size;
    entry.name = std::move(*name);
    return entry;
}

// Entry lines, then exactly one page line that agrees with them.
Result<Page> parse_page(const Run &run, std::uint64_t offset, unsigned page_size)
{
    const std::string &out = run.output;
    if (out.empty() || out.back() != '\n')
        return detail::unexpected_output(run, "the listing does not end with a PAGE line");
    Page page;
    std::size_t from = 0;
    for (;;) {
        const std::size_t newline = out.find('\n', from);
        const std::string_view line(out.data() + from, newline - from);
        from = newline + 1;
        if (from == out.size()) {
            const auto numbers = detail::parse_numbers(line, "PAGE");
            if (!numbers)
                return detail::unexpected_output(run, "a listing line that is not an entry");
            const std::uint64_t count = page.entries.size();
            if (numbers->first != offset + count || numbers->second > 1 ||
                (numbers->second == 1 && count != page_size))
                return detail::unexpected_output(run, "a PAGE line that does not fit its entries");
            page.next = numbers->first;
            page.more = numbers->second == 1;
            return page;
        }
        auto entry = parse_entry(line);
        if (!entry || page.entries.size() >= page_size)
            return detail::unexpected_output(run, "a listing line that is not an entry");
        page.entries.push_back(std::move(*entry));
    }
}

// The directory part of a relative path: where a publication stages.
std::string parent_of(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash));
}

Result<Pending> stage(const Gate &gate, const Fields &fields, std::string_view content)
{
    auto run = begin(gate, fields, publication_output_limit);
    if (!run)
        return run.error();
    Run &r = **run;
    // Known before anything can go wrong, so that every failure names it.
    r.sweep = parent_of(fields.path);
    detail::queue(r, content);
    const auto line = detail::next_line(r);
    if (line && (*line != ready_line || !detail::input_taken(r)))
        detail::refuse(r, "READY is not the first line, after the whole content");
    if (!line || !r.violation.empty()) {
        detail::finish(r);
        return detail::failure(r);
    }
    detail::queue(r, {}); // the caller's bytes are not ours past this call
    Pending pending;
    pending.run = std::move(*run);
    return pending;
}

std::optional<Error> not_waiting(const Pending &pending)
{
    if (pending.waiting())
        return std::nullopt;
    return detail::invalid_argument("the publication was already decided");
}

} // namespace

Pending::Pending() noexcept = default;
Pending::Pending(Pending &&) noexcept = default;
Pending &Pending::operator=(Pending &&) noexcept = default;
Pending::~Pending() = default;

Result<void> check(const Gate &gate)
{
    return detail::shielded([&]() -> Result<void> {
        auto run = begin(gate, {.word = "check"}, 8);
        if (!run)
            return run.error();
        return detail::expect(**run, "OK\n");
    });
}

Result<Page> list(const Gate &gate, std::string_view path, std::uint64_t offset,
                  unsigned page_size)
{
    return detail::shielded([&]() -> Result<Page> {
        const std::size_t limit = (std::min(page_size, page_limit) + 1) * entry_line_limit;
        auto run = begin(gate,
                         {.word = "list",
                          .path = path,
                          .offset = std::to_string(offset),
                          .page_size = std::to_string(page_size)},
                         limit);
        if (!run)
            return run.error();
        detail::finish(**run);
        if (!detail::clean_success(**run))
            return detail::failure(**run);
        return parse_page(**run, offset, page_size);
    });
}

Result<File> read(const Gate &gate, std::string_view path)
{
    return detail::shielded([&]() -> Result<File> {
        auto run = begin(gate, {.word = "read", .path = path}, size_limit);
        if (!run)
            return run.error();
        detail::finish(**run);
        if (!detail::clean_success(**run))
            return detail::failure(**run);
        File file;
        file.revision = digest_of((*run)->output);
        file.content = std::move((*run)->output);
        return file;
    });
}

Result<Streamed> read_to(const Gate &gate, std::string_view path, int fd)
{
    return detail::shielded([&]() -> Result<Streamed> {
        if (fd < 0)
            return detail::invalid_argument("no descriptor to stream to");
        detail::Sink sink;
        sink.fd = fd;
        auto run = begin(gate, {.word = "read", .path = path}, size_limit);
        if (!run)
            return run.error();
        (*run)->sink = &sink;
        detail::finish(**run);
        if (sink.error != 0)
            return detail::system_error(sink.error, "writing the content to the descriptor");
        if (!detail::clean_success(**run))
            return detail::failure(**run);
        return Streamed{sink.count, sink.hasher.finish()};
    });
}

Result<Pending> stage_create(const Gate &gate, std::string_view path, std::string_view content)
{
    return detail::shielded([&]() -> Result<Pending> {
        return stage(gate,
                     {.word = "create", .path = path, .length = std::to_string(content.size())},
                     content);
    });
}

Result<Pending> stage_edit(const Gate &gate, std::string_view path, std::string_view content,
                           const Digest &revision)
{
    return detail::shielded([&]() -> Result<Pending> {
        return stage(gate,
                     {.word = "edit",
                      .path = path,
                      .length = std::to_string(content.size()),
                      .revision = revision.text()},
                     content);
    });
}

Result<Pending> stage_replace(const Gate &gate, std::string_view path, std::string_view content)
{
    return detail::shielded([&]() -> Result<Pending> {
        return stage(gate,
                     {.word = "replace", .path = path, .length = std::to_string(content.size())},
                     content);
    });
}

Result<void> commit(Pending &pending)
{
    return detail::shielded([&]() -> Result<void> {
        if (auto error = not_waiting(pending))
            return std::move(*error);
        return detail::commit_run(std::move(pending.run), "READY\nOK\n");
    });
}

Result<void> abandon(Pending &pending)
{
    return detail::shielded([&]() -> Result<void> {
        if (auto error = not_waiting(pending))
            return std::move(*error);
        return detail::abandon_run(std::move(pending.run), Token::access_revoked);
    });
}

Result<Swept> sweep(const Gate &gate, std::string_view path)
{
    return detail::shielded([&]() -> Result<Swept> {
        auto run = begin(gate, {.word = "sweep", .path = path}, detail::sweep_output_limit);
        if (!run)
            return run.error();
        return detail::swept(**run, "OK");
    });
}

} // namespace qel::foldergate
