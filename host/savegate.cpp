// savegate's protocol: its five argument vectors (the mode is chosen by
// their length), the STAGING and READY lines of a write, and "SAVED".
#include "internal.h"

#include <stdlib.h>

#include <array>
#include <utility>

namespace qel::savegate {

using detail::Run;
using detail::RunOwner;

namespace {

// Its 6 bytes are also the output limit that run_mode sets, and commit ends its expected text with
// them, so a change here moves all three.
constexpr std::string_view saved_output = "SAVED\n";
constexpr std::string_view temporary_prefix = ".qel-delivery-";
// Two lines with two numbers each, then "SAVED".
constexpr std::size_t write_output_limit = 128;

// savegate picks its mode from the length of this vector, so the five must stay distinct: check
// has 4 strings, sweep 5, cleanup 7, write 8 and verify 9. The word comes first, then the folder's
// path, device and inode, then what the mode adds.
std::vector<std::string> arguments(const Gate &gate, std::string_view word,
                                   std::vector<std::string> rest)
{
    std::vector<std::string> argv = {std::string(word), gate.folder.path,
                                     std::to_string(gate.folder.device),
                                     std::to_string(gate.folder.inode)};
    for (std::string &argument : rest)
        argv.push_back(std::move(argument));
    return argv;
}

Result<RunOwner> start_run(const Gate &gate, const std::vector<std::string> &argv,
                           std::size_t output_limit)
{
    return detail::start_run(detail::Program::savegate, gate.options.savegate, argv, gate.options,
                             output_limit);
}

// For the modes that need no decision from the host. A run that did not start goes on to
// run_to_end as the error it holds.
Task<void> run_mode(const Gate &gate, std::string_view word, std::vector<std::string> rest)
{
    auto run = start_run(gate, arguments(gate, word, std::move(rest)), saved_output.size());
    return detail::run_to_end<void>(std::move(run), [](Run &r) {
        return detail::expected_output(r, saved_output);
    });
}

// 16 random bytes in hexadecimal after the prefix: within the name rule,
// and never the name of another write's directory.
std::string temporary_name()
{
    // 16 bytes become 32 digits, so with the 14 characters of the prefix a name has 46.
    std::array<unsigned char, 16> random;
    arc4random_buf(random.data(), random.size());
    constexpr std::string_view hex_digits = "0123456789abcdef";
    std::string name(temporary_prefix);
    for (unsigned char byte : random) {
        // The high half goes first: 0x3f becomes "3f".
        name += hex_digits[byte >> 4];
        name += hex_digits[byte & 0xf];
    }
    return name;
}

// Rebuilds a line as savegate printed it, for the comparison in commit: READY with 5 and 78 gives
// "READY 5 78" and a newline. A change of spacing here would make good commits fail.
std::string numbers_line(std::string_view keyword, std::uint64_t device, std::uint64_t inode)
{
    return std::string(keyword) + " " + std::to_string(device) + " " + std::to_string(inode) +
           "\n";
}

} // namespace

Pending::Pending() noexcept = default;
Pending::Pending(Pending &&) noexcept = default;
Pending &Pending::operator=(Pending &&) noexcept = default;
// A Pending that still holds its run drops it here, and RunDeleter then closes the program's
// input, which abandons the delivery.
Pending::~Pending() = default;

namespace stepped {

Task<void> check(const Gate &gate) noexcept
{
    return detail::shielded_task<void>([&] { return run_mode(gate, "check", {}); });
}

Task<void> verify(const Gate &gate, const Receipt &receipt) noexcept
{
    return detail::shielded_task<void>([&] {
        return run_mode(gate, "verify",
                        {receipt.name, std::to_string(receipt.device),
                         std::to_string(receipt.inode), std::string(receipt.digest.text()),
                         std::to_string(receipt.size)});
    });
}

Task<void> cleanup(const Gate &gate, const Staging &staging) noexcept
{
    return detail::shielded_task<void>([&] {
        return run_mode(gate, "cleanup",
                        {staging.temporary, std::to_string(staging.device),
                         std::to_string(staging.inode)});
    });
}

// The output carries more than "SAVED", so swept reads it under a limit of its own instead of a
// comparison with saved_output.
Task<Swept> sweep(const Gate &gate) noexcept
{
    return detail::shielded_task<Swept>([&] {
        // One argument more than check, reserved and empty.
        auto run = start_run(gate, arguments(gate, "sweep", {""}), detail::sweep_output_limit);
        return detail::run_to_end<Swept>(std::move(run),
                                         [](Run &r) { return detail::swept(r, "SAVED"); });
    });
}

} // namespace stepped

namespace {

// A write's progress through its run, step by step.
struct Write {
    // A copy, since the steps run after the call that was given the gate has returned.
    Gate gate;
    Pending pending;
    // Only a view: the caller's bytes must stay in place until the task has ended.
    std::string_view content;
    // Null when the content is in memory; write_task chooses the input by it.
    std::shared_ptr<detail::InputStream> stream;
    // No digest was given: savegate takes the one computed as the content
    // goes, after it.
    bool trailing = false;
    // STAGING comes before savegate reads any content, READY after it has
    // read all of it.
    detail::Handshake handshake;
};

Receipt &receipt_of(Write &write) { return detail::Access::receipt(write.pending); }

Staging &staging_of(Write &write) { return detail::Access::staging(write.pending); }

// Name, temporary name, size and either the digest or `trailing` must be set before this is
// called. The word "trailing" takes the digest's place, so the length stays 8 in both cases.
std::vector<std::string> write_arguments(Write &write)
{
    return arguments(write.gate, "write",
                     {receipt_of(write).name, staging_of(write).temporary,
                      write.trailing ? std::string("trailing")
                                     : std::string(receipt_of(write).digest.text()),
                      std::to_string(receipt_of(write).size)});
}

// The two lambdas keep a reference to the Write that holds them, so it must not be copied or moved
// afterwards; write_task keeps it behind a shared_ptr.
void expect_lines(Write &write)
{
    auto staging_line = [&write](Run &r, std::string_view line) {
        const auto numbers = detail::parse_numbers(line, "STAGING");
        if (!numbers)
            return false;
        staging_of(write).device = numbers->first;
        staging_of(write).inode = numbers->second;
        // The run gets its own copy as soon as the numbers are known, so a write that fails later
        // can still tell what was staged.
        r.leftovers.staging = staging_of(write);
        return true;
    };
    // hear_lines calls this only once the whole input is taken; an early READY leaves the receipt
    // untouched and is a violation.
    auto ready_line = [&write](Run &, std::string_view line) {
        const auto numbers = detail::parse_numbers(line, "READY");
        if (!numbers)
            return false;
        receipt_of(write).device = numbers->first;
        receipt_of(write).inode = numbers->second;
        return true;
    };
    write.handshake.lines = {
        {staging_line, "the first line is not STAGING with two numbers"},
        {ready_line, "READY with two numbers is not the second line, after the whole content"}};
}

// Gives nothing while lines are still awaited. The callable runs once, after READY, and moves
// `pending` out; staged_step then puts the run into it.
std::optional<Result<Pending>> write_step(Write &write, detail::Job<Pending> &job)
{
    return detail::staged_step<Pending>(write.handshake, job, [&write](Run &r) {
        // READY was accepted only after all the input, the trailing digest included, had gone, and
        // this line relies on `trailed` being set by then.
        if (write.trailing)
            receipt_of(write).digest = *r.input.trailed;
        // savegate has compared the digest of every byte it took.
        detail::Access::sent(write.pending) = receipt_of(write).digest;
        return std::move(write.pending);
    });
}

Task<Pending> write_task(const Gate &gate, std::string_view name, std::shared_ptr<Write> write,
                         const Streaming &streaming)
{
    write->gate = gate;
    staging_of(*write).temporary = temporary_name();
    receipt_of(*write).name = std::string(name);
    // With numbers of 20 digits the lines take 50, 48 and 6 bytes, 104 in all, which fits the
    // limit of 128.
    auto run = start_run(gate, write_arguments(*write), write_output_limit);
    if (!run)
        return detail::done_task<Pending>(run.error());
    // Stays valid after the owner is moved into the task below, as the Run itself does not move.
    Run &r = **run;
    if (write->stream)
        detail::set_input(r, *write->stream);
    else
        detail::set_input(r, write->content);
    r.input.trail_digest = write->trailing;
    detail::follow(r, streaming);
    expect_lines(*write);
    // Comes after the input, the stop and the lines are set, so that the first poll set already
    // watches for them.
    detail::arm(r);
    // The captured shared_ptr keeps the Write alive for as long as the task may step.
    return detail::task<Pending>(std::move(*run), [write](detail::Job<Pending> &job) {
        return write_step(*write, job);
    });
}

} // namespace

namespace stepped {

// The digest is computed before the start, so it goes as an argument and nothing trails. The empty
// Streaming means no progress calls and no stop.
Task<Pending> stage_write(const Gate &gate, std::string_view name,
                          std::string_view content) noexcept
{
    return detail::shielded_task<Pending>([&] {
        auto write = std::make_shared<Write>();
        write->content = content;
        receipt_of(*write).digest = digest_of(content);
        receipt_of(*write).size = content.size();
        return write_task(gate, name, std::move(write), {});
    });
}

Task<Pending> stage_write(const Gate &gate, std::string_view name, int fd, std::uint64_t length,
                          std::optional<Digest> digest, const Streaming &streaming) noexcept
{
    return detail::shielded_task<Pending>([&] {
        auto stream = detail::content_stream(fd, length);
        if (!stream)
            return detail::done_task<Pending>(stream.error());
        auto write = std::make_shared<Write>();
        write->stream = std::move(*stream);
        receipt_of(*write).size = length;
        // Without the sender's digest the content is read once: hashed as
        // it goes, its digest sent after it.
        if (digest)
            receipt_of(*write).digest = *digest;
        else
            write->trailing = true;
        // A stop that came first returns before any process is started.
        if (streaming.stop.stop_requested())
            return detail::done_task<Pending>(detail::stopped_first());
        return write_task(gate, name, std::move(write), streaming);
    });
}

Task<void> commit(Pending &pending) noexcept
{
    return detail::shielded_task<void>([&] {
        if (auto error = detail::already_decided(pending, "delivery"))
            return detail::done_task<void>(std::move(*error));
        // The whole output is compared, not just its end. With staging 5 and 77 and receipt 5 and
        // 78 it must be "STAGING 5 77", "READY 5 78" and "SAVED", each with its newline.
        std::string expected =
            numbers_line("STAGING", pending.staging().device, pending.staging().inode) +
            numbers_line("READY", pending.receipt().device, pending.receipt().inode) +
            std::string(saved_output);
        // The run leaves the Pending here, so a second commit or abandon is refused, even if this
        // one fails.
        return detail::commit_run(std::move(detail::Access::run(pending)), std::move(expected));
    });
}

Task<void> abandon(Pending &pending) noexcept
{
    return detail::shielded_task<void>([&] {
        if (auto error = detail::already_decided(pending, "delivery"))
            return detail::done_task<void>(std::move(*error));
        // Success means that savegate answered with the cancelled token; a clean exit is an error
        // here, as it would have published.
        return detail::abandon_run(std::move(detail::Access::run(pending)), Token::cancelled);
    });
}

} // namespace stepped

// The blocking forms from here on drive the stepped task of the same name to its end, so a change
// there reaches both.
Result<void> check(const Gate &gate) { return detail::drive(stepped::check(gate)); }

Result<void> verify(const Gate &gate, const Receipt &receipt)
{
    return detail::drive(stepped::verify(gate, receipt));
}

Result<void> cleanup(const Gate &gate, const Staging &staging)
{
    return detail::drive(stepped::cleanup(gate, staging));
}

// On success savegate is still running and waits for commit or abandon.
Result<Pending> stage_write(const Gate &gate, std::string_view name, std::string_view content)
{
    return detail::drive(stepped::stage_write(gate, name, content));
}

Result<Pending> stage_write(const Gate &gate, std::string_view name, int fd,
                            std::uint64_t length, std::optional<Digest> digest,
                            const Streaming &streaming)
{
    return detail::drive(stepped::stage_write(gate, name, fd, length, digest, streaming));
}

Result<void> commit(Pending &pending) { return detail::drive(stepped::commit(pending)); }

Result<void> abandon(Pending &pending) { return detail::drive(stepped::abandon(pending)); }

Result<Swept> sweep(const Gate &gate) { return detail::drive(stepped::sweep(gate)); }

} // namespace qel::savegate
