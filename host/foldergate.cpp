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

// Turns each operation on a granted folder into a run of the foldergate program, and what that run
// prints into a typed result or an error. An operation's fields become a fixed argument vector,
// start_run launches it, and a closure judges the output, either once at the end or step by step.
// A publication takes two calls: a stage function sends the content and yields a Pending after
// READY, then commit or abandon takes the run out of that Pending. The functions in stepped return
// tasks, and those of the same names outside it drive these tasks to their results.
constexpr std::string_view ready_line = "READY";
// "READY\n" then "OK\n".
constexpr std::size_t publication_output_limit = 16;
// An entry line: "ENTRY", type, size, the name in hexadecimal. Names of
// any length are encoded; 4096 bytes bounds what any file system returns.
constexpr std::size_t entry_line_limit = 64 + 2 * 4096;

// Positions 1 and 5 to 9; those an operation does not read stay empty.
struct Fields {
    // Views here are copied into strings by arguments, so their text has to live only until
    // start_run returns.
    std::string_view word;
    std::string_view path = {};
    // Held as a string, like offset and page_size, because callers make it on the spot from a
    // number with std::to_string.
    std::string length = {};
    std::string_view revision = {};
    std::string offset = {};
    std::string page_size = {};
};

std::vector<std::string> arguments(const Gate &gate, const Fields &fields)
{
    // Empty fields are passed as empty arguments, not left out, so that each value keeps its
    // position. A sweep of "a/b" in /srv with device 5 and inode 77 gives "sweep", "/srv", "5",
    // "77", "a/b", then four empty strings.
    std::vector<std::string> argv = {std::string(fields.word),
                                     gate.folder.path,
                                     std::to_string(gate.folder.device),
                                     std::to_string(gate.folder.inode),
                                     std::string(fields.path),
                                     fields.length,
                                     std::string(fields.revision),
                                     fields.offset,
                                     fields.page_size};
    // From position 10 on, as many as the gate has. They can be told apart only because the nine
    // before them are always there.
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
        // The bound is <= so that the last component is looked at too. For "/a/.." the components
        // are "", "a" and "..": the last search finds no '/', slash becomes the size, 5, and from
        // becomes 6, which ends the loop.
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

// Each run in this file starts here, so none is launched with a protected path that unmatchable
// refuses.
Result<RunOwner> start_run(const Gate &gate, const Fields &fields, std::size_t output_limit)
{
    if (auto error = unmatchable(gate.protected_paths))
        return std::move(*error);
    return detail::start_run(detail::Program::foldergate, gate.options.foldergate,
                             arguments(gate, fields), gate.options, output_limit);
}

// "ENTRY d 4096 6162"
std::optional<Entry> parse_entry(std::string_view line)
{
    constexpr std::string_view keyword = "ENTRY ";
    // The two bytes after the keyword, the type and a space, must exist before they are indexed
    // below.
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
    // In "ENTRY d 4096 6162" the type is at index 6 and its space at 7, so rest is "4096 6162".
    // The first space in it splits the size, 4096, from the name, which decodes to "ab".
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
    const std::string &out = run.output.bytes;
    // With a newline as the last byte, each search in the loop below finds one, so newline is
    // never npos there.
    if (out.empty() || out.back() != '\n')
        return detail::unexpected_output(run, "the listing does not end with a PAGE line");
    Page page;
    std::size_t from = 0;
    for (;;) {
        const std::size_t newline = out.find('\n', from);
        const std::string_view line(out.data() + from, newline - from);
        from = newline + 1;
        // No bytes follow this line, so it must be the PAGE line. One that comes earlier goes to
        // parse_entry and is refused there, as it lacks the keyword.
        if (from == out.size()) {
            const auto numbers = detail::parse_numbers(line, "PAGE");
            if (!numbers)
                return detail::unexpected_output(run, "a listing line that is not an entry");
            const std::uint64_t count = page.entries.size();
            // The first number must be the offset after the last entry, and the second a flag that
            // is 1 only for a full page. With offset 100, page_size 2 and two entries, "PAGE 102
            // 1" and "PAGE 102 0" both fit; with one entry only "PAGE 101 0" does.
            if (numbers->first != offset + count || numbers->second > 1 ||
                (numbers->second == 1 && count != page_size))
                return detail::unexpected_output(run, "a PAGE line that does not fit its entries");
            // The offset to give list for the page that follows.
            page.next = numbers->first;
            page.more = numbers->second == 1;
            return page;
        }
        auto entry = parse_entry(line);
        // The count is tested before the entry is stored, so a page never holds more than
        // page_size entries, whatever the program prints.
        if (!entry || page.entries.size() >= page_size)
            return detail::unexpected_output(run, "a listing line that is not an entry");
        page.entries.push_back(std::move(*entry));
    }
}

// What list_all holds of the program's output at most: the longest entry
// line not yet complete, and what one step reads after it (one read, and
// at the program's end what is left in its pipe).
constexpr std::size_t whole_output_limit = entry_line_limit + 4 * 65536;

// A whole directory's run, a batch of lines a step.
struct Whole {
    // A copy of the caller's callback, as the steps that call it run after list_all has returned
    // its task.
    Each each;
    // Its next starts at the caller's offset and goes up by one for each entry, so it can be
    // checked against the PAGE line at any moment.
    Listed listed;
    bool stopped = false; // the host's `each` ended it
    bool paged = false;   // its PAGE line came
};

// Hands over every complete line received, until the host's `each` says
// enough or a line breaks the listing's form.
void take_entries(Whole &whole, Run &r)
{
    // Set by any complete line, even one that breaks the form, and read after the loop to decide
    // whether the clock starts again.
    bool took = false;
    while (!whole.stopped) {
        const auto line = detail::take_line(r);
        if (!line)
            break;
        took = true;
        // Tested after a line was taken, so the PAGE line itself passes and whatever complete line
        // follows it is a violation.
        if (whole.paged) {
            detail::abandon_for_violation(r, "a line after the PAGE line");
            break;
        }
        if (line->starts_with("PAGE ")) {
            const auto numbers = detail::parse_numbers(*line, "PAGE");
            // A whole listing has no further page, so the second number must be 0. From offset 0
            // with three entries, only "PAGE 3 0" fits.
            if (!numbers || numbers->first != whole.listed.next || numbers->second != 0) {
                detail::abandon_for_violation(r, "a PAGE line that does not fit its entries");
                break;
            }
            whole.paged = true;
            continue;
        }
        auto entry = parse_entry(*line);
        if (!entry) {
            detail::abandon_for_violation(r, "a listing line that is not an entry");
            break;
        }
        // Counted before the callback is asked, so the entry at which the host stops is included.
        // From offset 10, a callback that returns false on its second entry leaves next at 12, and
        // a new listing from there does not repeat that entry.
        whole.listed.next++;
        // Entries are handed over before the listing is known to be good. The host may have
        // received some of them and still get an error at the end.
        if (!whole.each(std::move(*entry)))
            whole.stopped = true;
    }
    // Only the line not yet complete is kept; once the host has enough,
    // what it did not take is complete lines, dropped with the output.
    r.output.bytes.erase(0, r.output.scanned);
    // The kept bytes have moved to the front, so the scan mark goes back with them. Left where it
    // was, it would stand beyond bytes not yet looked at.
    r.output.scanned = 0;
    // Without this bound a line that never ends would be kept and grow from step to step. A
    // violation already recorded is left as it is, so the first cause is the one reported.
    if (!whole.stopped && r.output.bytes.size() > entry_line_limit && r.protocol_violation.empty())
        detail::abandon_for_violation(r, "a listing line longer than any entry line");
    // The time-out bounds silence: each line received starts it again.
    if (took)
        detail::restart_clock(r);
}

// Gives no value while the run goes on. Lines are taken before the end is tested, so what arrived
// in the last step is still handed over.
std::optional<Result<Listed>> whole_step(Whole &whole, detail::Job<Listed> &job)
{
    Run &r = *job.run;
    // After a stop or a violation nothing more is parsed, and the callback is not called again.
    if (!whole.stopped && r.protocol_violation.empty())
        take_entries(whole, r);
    if (whole.stopped && r.output.pipe.fd >= 0) {
        // The host has what it wanted: its next write ends the program
        // (SIGPIPE, nothing to clean up), and nothing more is read.
        r.output.pipe.close();
        r.output.bytes.clear();
    }
    if (!detail::ended(r))
        return std::nullopt;
    // The exit status is not asked for here, because a program ended by SIGPIPE does not count as
    // a success although the host got what it wanted. A violation or a run given up still goes on
    // to the failure below. complete is not set on this path, even if the host stopped at the last
    // entry.
    if (whole.stopped && r.protocol_violation.empty() && r.child.state != detail::State::given_up)
        return Result<Listed>(whole.listed);
    if (!detail::clean_success(r))
        return Result<Listed>(detail::failure(r));
    // Complete lines were erased as they were taken, so bytes left now are a last line without its
    // newline.
    if (!whole.paged || !r.output.bytes.empty())
        return Result<Listed>(
            detail::unexpected_output(r, "the listing does not end with a PAGE line"));
    whole.listed.complete = true;
    return Result<Listed>(whole.listed);
}

// The directory part of a relative path: where a publication stages.
std::string parent_of(std::string_view path)
{
    // "a/b/c" gives "a/b", and "c", which has no '/', gives the empty string.
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash));
}

// The publication's first step: the content goes in (from the caller's
// bytes or a stream), and READY must come after all of it.
Task<Pending> stage(const Gate &gate, const Fields &fields, std::string_view content,
                    std::shared_ptr<detail::InputStream> stream, const Streaming &streaming)
{
    // Room for the 9 bytes of both lines, since the same run and its output go on from here to
    // commit.
    auto run = start_run(gate, fields, publication_output_limit);
    if (!run)
        return detail::done_task<Pending>(run.error());
    // Used only until the task is made below; the closures there receive the run as their own
    // parameter.
    Run &r = **run;
    // Known before anything can go wrong, so that every failure names it.
    r.leftovers.sweep = parent_of(fields.path);
    // A stream wins over content, which stage_from leaves empty.
    if (stream)
        detail::set_input(r, *stream);
    else
        detail::set_input(r, content);
    // Hashed as it goes, a piece a step: what the host is told it sent.
    r.input.digest.emplace();
    detail::follow(r, streaming);
    // One line is expected, with its test and the message for when it fails. OK is not listed,
    // because it is commit that waits for it.
    detail::Handshake handshake;
    handshake.lines.push_back({[](Run &, std::string_view line) { return line == ready_line; },
                               "READY is not the first line, after the whole content"});
    // The closure does not use stream itself. It holds it because set_input was given only a
    // reference, and the content is read from it in later steps, after this function has returned.
    return detail::task<Pending>(
        std::move(*run),
        [stream, handshake = std::move(handshake)](detail::Job<Pending> &job) mutable {
            // The digest is finished here and stored in the Pending, then the hasher is dropped,
            // as nothing more is sent for it to take in.
            return detail::staged_step<Pending>(handshake, job, [](Run &r) {
                Pending pending;
                detail::Access::sent(pending) = r.input.digest->finish();
                r.input.digest.reset();
                return pending;
            });
        });
}

// Takes fields by value, because the length is filled in here and the callers' other fields are
// passed on unchanged.
Task<Pending> stage_from(const Gate &gate, Fields fields, int fd, std::uint64_t length,
                         const Streaming &streaming)
{
    // Made before the run, so a descriptor or length it refuses costs no process.
    auto stream = detail::content_stream(fd, length);
    if (!stream)
        return detail::done_task<Pending>(stream.error());
    fields.length = std::to_string(length);
    return stage(gate, fields, {}, std::move(*stream), streaming);
}

} // namespace

// Declaring the moves leaves no implicit copies, so the run a Pending holds passes from one owner
// to the next and is not shared.
Pending::Pending() noexcept = default;
Pending::Pending(Pending &&) noexcept = default;
Pending &Pending::operator=(Pending &&) noexcept = default;
Pending::~Pending() = default;

namespace stepped {

Task<void> check(const Gate &gate) noexcept
{
    // The function is noexcept, while building the arguments allocates and can throw; an exception
    // that left it would end the process. For this reason the body runs inside shielded_task, as
    // in the other functions of this namespace.
    return detail::shielded_task<void>([&] {
        // Only the word is given, but the folder's identity and the protected paths go along as
        // for any operation. The answer, "OK\n", is 3 bytes, within the limit of 8.
        return detail::run_to_end<void>(start_run(gate, {.word = "check"}, 8), [](Run &r) {
            return detail::expected_output(r, "OK\n");
        });
    });
}

Task<Page> list(const Gate &gate, std::string_view path, std::uint64_t offset,
                unsigned page_size) noexcept
{
    return detail::shielded_task<Page>([&] {
        // One line more than the entries, for the PAGE line: a page_size of 2 allows 3 * 8256 =
        // 24768 bytes. The minimum keeps a huge page_size from raising the bound, while the
        // program is still given the number as the caller wrote it.
        const std::size_t limit = (std::min(page_size, page_limit) + 1) * entry_line_limit;
        auto run = start_run(gate,
                         {.word = "list",
                          .path = path,
                          .offset = std::to_string(offset),
                          .page_size = std::to_string(page_size)},
                         limit);
        return detail::run_to_end<Page>(std::move(run), [offset, page_size](Run &r) -> Result<Page> {
            // The way the program ended is judged first, so a failed run reports its own error and
            // not a complaint about its cut-off listing.
            if (!detail::clean_success(r))
                return detail::failure(r);
            return parse_page(r, offset, page_size);
        });
    });
}

Task<Listed> list_all(const Gate &gate, std::string_view path, const Each &each,
                      std::uint64_t offset) noexcept
{
    return detail::shielded_task<Listed>([&] {
        // Refused before anything starts, as an empty callback could only fail later, at the first
        // entry.
        if (!each)
            return detail::done_task<Listed>(detail::invalid_argument("no callback for the entries"));
        // The page size is checked as for a page and bounds nothing.
        auto run = start_run(gate,
                         {.word = "listall",
                          .path = path,
                          .offset = std::to_string(offset),
                          .page_size = std::to_string(page_limit)},
                         whole_output_limit);
        if (!run)
            return detail::done_task<Listed>(run.error());
        detail::close_input_after_queued(**run);
        // Shared with the closure, so that the count and the flags last from one step to the next.
        auto whole = std::make_shared<Whole>();
        whole->each = each;
        // take_entries counts up from here and compares the sum with the PAGE line, so starting at
        // 0 would make each listing from a later offset a violation.
        whole->listed.next = offset;
        return detail::task<Listed>(std::move(*run), [whole](detail::Job<Listed> &job) {
            return whole_step(*whole, job);
        });
    });
}

Task<File> read(const Gate &gate, std::string_view path) noexcept
{
    return detail::shielded_task<File>([&] {
        auto run = start_run(gate, {.word = "read", .path = path}, size_limit);
        return detail::run_to_end<File>(std::move(run), [](Run &r) -> Result<File> {
            if (!detail::clean_success(r))
                return detail::failure(r);
            File file;
            // Hashed before the next line moves the bytes away; in the other order the digest
            // would be of a moved-from string.
            file.revision = digest_of(r.output.bytes);
            file.content = std::move(r.output.bytes);
            return file;
        });
    });
}

Task<Streamed> read_to(const Gate &gate, std::string_view path, int fd,
                       const Streaming &streaming) noexcept
{
    return detail::shielded_task<Streamed>([&] {
        if (fd < 0)
            return detail::done_task<Streamed>(detail::invalid_argument("no descriptor to stream to"));
        // Examined before the run starts, so a descriptor that cannot be used is reported without
        // launching the program.
        const auto reach = detail::reach_of(fd);
        if (!reach)
            return detail::done_task<Streamed>(detail::system_error(errno, "the descriptor to stream to"));
        auto sink = std::make_shared<detail::OutputSink>();
        sink->fd = fd;
        sink->reach = *reach;
        auto run = start_run(gate, {.word = "read", .path = path}, size_limit);
        if (!run)
            return detail::done_task<Streamed>(run.error());
        (*run)->output.sink = sink.get();
        detail::follow(**run, streaming);
        detail::close_input_after_queued(**run);
        // The run has only a plain pointer to the sink. The closure's shared pointer is what keeps
        // the sink alive until the result is made.
        return detail::when_ended<Streamed>(std::move(*run), [sink](Run &r) -> Result<Streamed> {
            // Asked first, because a failed write can also make the run end badly, and the host
            // needs the cause. On any error, part of the content may already have gone to the
            // descriptor.
            if (sink->error != 0)
                return detail::system_error(sink->error, "writing the content to the descriptor");
            if (!detail::clean_success(r))
                return detail::failure(r);
            return Streamed{sink->received, sink->hasher.finish()};
        });
    });
}

Task<Pending> stage_create(const Gate &gate, std::string_view path,
                           std::string_view content) noexcept
{
    return detail::shielded_task<Pending>([&] {
        // The length is sent as an argument ahead of the content, here taken from the bytes
        // themselves.
        return stage(gate,
                     {.word = "create", .path = path, .length = std::to_string(content.size())},
                     content, nullptr, {});
    });
}

Task<Pending> stage_edit(const Gate &gate, std::string_view path, std::string_view content,
                         const Digest &revision) noexcept
{
    return detail::shielded_task<Pending>([&] {
        // The revision is a Digest such as read returns with the content. Its text lives to the
        // end of this return expression, and by then start_run has copied it into the argument
        // vector.
        return stage(gate,
                     {.word = "edit",
                      .path = path,
                      .length = std::to_string(content.size()),
                      .revision = revision.text()},
                     content, nullptr, {});
    });
}

Task<Pending> stage_replace(const Gate &gate, std::string_view path,
                            std::string_view content) noexcept
{
    return detail::shielded_task<Pending>([&] {
        // Differs from stage_create only in the word; unlike an edit it sends no revision, so
        // position 7 stays empty.
        return stage(gate,
                     {.word = "replace", .path = path, .length = std::to_string(content.size())},
                     content, nullptr, {});
    });
}

Task<Pending> stage_create(const Gate &gate, std::string_view path, int fd, std::uint64_t length,
                           const Streaming &streaming) noexcept
{
    return detail::shielded_task<Pending>([&] {
        // No length is set here; stage_from writes the caller's figure into the fields.
        return stage_from(gate, {.word = "create", .path = path}, fd, length, streaming);
    });
}

Task<Pending> stage_edit(const Gate &gate, std::string_view path, int fd, std::uint64_t length,
                         const Digest &revision, const Streaming &streaming) noexcept
{
    return detail::shielded_task<Pending>([&] {
        return stage_from(gate, {.word = "edit", .path = path, .revision = revision.text()}, fd,
                          length, streaming);
    });
}

Task<Pending> stage_replace(const Gate &gate, std::string_view path, int fd, std::uint64_t length,
                            const Streaming &streaming) noexcept
{
    return detail::shielded_task<Pending>([&] {
        return stage_from(gate, {.word = "replace", .path = path}, fd, length, streaming);
    });
}

Task<void> commit(Pending &pending) noexcept
{
    return detail::shielded_task<void>([&] {
        // Asked before the run is moved out, since a Pending gives up its run once. A second
        // commit, or a commit after abandon, ends here with an error.
        if (auto error = detail::already_decided(pending, "publication"))
            return detail::done_task<void>(std::move(*error));
        // The output still holds the READY line that stage accepted, so the expected text is both
        // lines and not OK alone.
        return detail::commit_run(std::move(detail::Access::run(pending)), "READY\nOK\n");
    });
}

Task<void> abandon(Pending &pending) noexcept
{
    return detail::shielded_task<void>([&] {
        if (auto error = detail::already_decided(pending, "publication"))
            return detail::done_task<void>(std::move(*error));
        // Takes the run out of the Pending just as commit does, so only one of the two can decide
        // a publication.
        return detail::abandon_run(std::move(detail::Access::run(pending)),
                                   Token::access_revoked);
    });
}

Task<Swept> sweep(const Gate &gate, std::string_view path) noexcept
{
    return detail::shielded_task<Swept>([&] {
        // The path is a directory, not a file. For a publication of "a/b/c" it is "a/b", which
        // stage records in leftovers.sweep.
        auto run = start_run(gate, {.word = "sweep", .path = path}, detail::sweep_output_limit);
        return detail::run_to_end<Swept>(std::move(run),
                                         [](Run &r) { return detail::swept(r, "OK"); });
    });
}

} // namespace stepped

// As in the functions below, the checks and the work are all in the stepped version; this one only
// drives its task to the result.
Result<void> check(const Gate &gate) { return detail::drive(stepped::check(gate)); }

Result<Page> list(const Gate &gate, std::string_view path, std::uint64_t offset,
                  unsigned page_size)
{
    return detail::drive(stepped::list(gate, path, offset, page_size));
}

Result<Listed> list_all(const Gate &gate, std::string_view path, const Each &each,
                        std::uint64_t offset)
{
    return detail::drive(stepped::list_all(gate, path, each, offset));
}

Result<File> read(const Gate &gate, std::string_view path)
{
    return detail::drive(stepped::read(gate, path));
}

Result<Streamed> read_to(const Gate &gate, std::string_view path, int fd,
                         const Streaming &streaming)
{
    return detail::drive(stepped::read_to(gate, path, fd, streaming));
}

// The run is not over when this returns: the content has been sent and READY has come, and the
// publication waits in the Pending for commit or abandon.
Result<Pending> stage_create(const Gate &gate, std::string_view path, std::string_view content)
{
    return detail::drive(stepped::stage_create(gate, path, content));
}

Result<Pending> stage_edit(const Gate &gate, std::string_view path, std::string_view content,
                           const Digest &revision)
{
    return detail::drive(stepped::stage_edit(gate, path, content, revision));
}

Result<Pending> stage_replace(const Gate &gate, std::string_view path, std::string_view content)
{
    return detail::drive(stepped::stage_replace(gate, path, content));
}

Result<Pending> stage_create(const Gate &gate, std::string_view path, int fd,
                             std::uint64_t length, const Streaming &streaming)
{
    return detail::drive(stepped::stage_create(gate, path, fd, length, streaming));
}

Result<Pending> stage_edit(const Gate &gate, std::string_view path, int fd, std::uint64_t length,
                           const Digest &revision, const Streaming &streaming)
{
    return detail::drive(stepped::stage_edit(gate, path, fd, length, revision, streaming));
}

Result<Pending> stage_replace(const Gate &gate, std::string_view path, int fd,
                              std::uint64_t length, const Streaming &streaming)
{
    return detail::drive(stepped::stage_replace(gate, path, fd, length, streaming));
}

// Takes the Pending by reference and empties it of its run, so the same object cannot be committed
// again.
Result<void> commit(Pending &pending) { return detail::drive(stepped::commit(pending)); }

Result<void> abandon(Pending &pending) { return detail::drive(stepped::abandon(pending)); }

Result<Swept> sweep(const Gate &gate, std::string_view path)
{
    return detail::drive(stepped::sweep(gate, path));
}

} // namespace qel::foldergate
