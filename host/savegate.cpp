// savegate's protocol: its four argument vectors (the mode is chosen by
// their length), the STAGING and READY lines of a write, and "SAVED".
#include "internal.h"

#include <stdlib.h>

#include <array>
#include <utility>

namespace qel::savegate {

using detail::Run;
using detail::RunOwner;

namespace {

constexpr std::string_view saved_output = "SAVED\n";
constexpr std::string_view temporary_prefix = ".qel-delivery-";
// Two lines with two numbers each, then "SAVED".
constexpr std::size_t write_output_limit = 128;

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

Result<RunOwner> begin(const Gate &gate, const std::vector<std::string> &argv,
                       std::size_t output_limit)
{
    return detail::begin(detail::Program::savegate, gate.options.savegate, argv, gate.options,
                         output_limit);
}

Task<void> run_mode(const Gate &gate, std::string_view word, std::vector<std::string> rest)
{
    auto run = begin(gate, arguments(gate, word, std::move(rest)), saved_output.size());
    return detail::run_to_end<void>(std::move(run), [](Run &r) {
        return detail::expected_output(r, saved_output);
    });
}

// 16 random bytes in hexadecimal after the prefix: within the name rule,
// and never the name of another write's directory.
std::string temporary_name()
{
    std::array<unsigned char, 16> random;
    arc4random_buf(random.data(), random.size());
    constexpr std::string_view hex_digits = "0123456789abcdef";
    std::string name(temporary_prefix);
    for (unsigned char byte : random) {
        name += hex_digits[byte >> 4];
        name += hex_digits[byte & 0xf];
    }
    return name;
}

std::string numbers_line(std::string_view keyword, std::uint64_t device, std::uint64_t inode)
{
    return std::string(keyword) + " " + std::to_string(device) + " " + std::to_string(inode) +
           "\n";
}

std::optional<Error> not_waiting(const Pending &pending)
{
    if (pending.waiting())
        return std::nullopt;
    return detail::invalid_argument("the delivery was already decided");
}

} // namespace

Pending::Pending() noexcept = default;
Pending::Pending(Pending &&) noexcept = default;
Pending &Pending::operator=(Pending &&) noexcept = default;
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

Task<Swept> sweep(const Gate &gate) noexcept
{
    return detail::shielded_task<Swept>([&] {
        // One argument more than check, reserved and empty.
        auto run = begin(gate, arguments(gate, "sweep", {""}), detail::sweep_output_limit);
        return detail::run_to_end<Swept>(std::move(run),
                                         [](Run &r) { return detail::swept(r, "SAVED"); });
    });
}

} // namespace stepped

namespace {

// A digest pass reads this much per step: about a millisecond of SHA-256.
constexpr std::size_t digest_piece = 1024 * 1024;

// A write's progress through its run, step by step.
struct Write {
    enum Phase { digesting, staging, ready, failing } phase = staging;
    Gate gate;
    Pending pending;
    std::string_view content;
    std::shared_ptr<detail::Stream> stream;
    detail::Hasher hasher;
    std::uint64_t hashed = 0;
    std::string piece;
};

Receipt &receipt_of(Write &write) { return detail::Access::receipt(write.pending); }

Staging &staging_of(Write &write) { return detail::Access::staging(write.pending); }

std::optional<Error> launch(Write &write, Run &r)
{
    const std::vector<std::string> argv =
        arguments(write.gate, "write",
                  {receipt_of(write).name, staging_of(write).temporary,
                   std::string(receipt_of(write).digest.text()),
                   std::to_string(receipt_of(write).size)});
    if (auto error = detail::start(r, detail::Program::savegate, write.gate.options.savegate, argv,
                                   write.gate.options))
        return error;
    if (write.stream)
        detail::queue(r, *write.stream);
    else
        detail::queue(r, write.content);
    write.phase = Write::staging;
    return std::nullopt;
}

// One piece of the first pass over the content, which gives the digest
// savegate needs before it reads a byte.
std::optional<Error> digest_piece_of(Write &write, Run &r)
{
    detail::Stream &stream = *write.stream;
    if (r.stop.stop_requested())
        return detail::stopped_first();
    if (write.hashed < stream.length) {
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(digest_piece, stream.length - write.hashed));
        const ssize_t n = detail::read_stream(stream, r.wake.fd, write.hashed, write.piece, want);
        if (n < 0 && errno == EINTR) {
            r.busy = true;
            return std::nullopt;
        }
        if (n < 0 && errno == EAGAIN) {
            // The file's thread reads it and wakes the run: a file system
            // that stops answering holds the call no longer than the
            // time-out, counted from the last piece.
            if (detail::Clock::now() >= r.deadline)
                return detail::system_error(ETIMEDOUT, "reading the content to digest it");
            r.host_wait = true;
            return std::nullopt;
        }
        if (n < 0)
            return detail::system_error(errno, "reading the content to digest it");
        if (n == 0)
            return detail::system_error(ENODATA, "the descriptor ended after " +
                                                     std::to_string(write.hashed) + " of " +
                                                     std::to_string(stream.length) + " bytes");
        write.hasher.update({write.piece.data(), static_cast<std::size_t>(n)});
        write.hashed += static_cast<std::uint64_t>(n);
        detail::restart_clock(r);
    }
    if (write.hashed < stream.length) {
        r.busy = true;
        return std::nullopt;
    }
    receipt_of(write).digest = write.hasher.finish();
    std::string().swap(write.piece);
    return launch(write, r);
}

std::optional<Result<Pending>> write_step(Write &write, detail::Job<Pending> &job)
{
    Run &r = *job.run;
    if (write.phase == Write::digesting) {
        if (auto error = digest_piece_of(write, r))
            return Result<Pending>(std::move(*error));
        return std::nullopt;
    }
    if (write.phase != Write::failing && r.cancelled)
        write.phase = Write::failing;
    // STAGING comes before savegate reads any content, READY after it has
    // read all of it.
    if (write.phase == Write::staging) {
        if (const auto line = detail::take_line(r)) {
            if (const auto numbers = detail::parse_numbers(*line, "STAGING")) {
                staging_of(write).device = numbers->first;
                staging_of(write).inode = numbers->second;
                r.staging = staging_of(write);
                write.phase = Write::ready;
            } else {
                detail::refuse(r, "the first line is not STAGING with two numbers");
                write.phase = Write::failing;
            }
        }
    }
    // The STAGING line is taken first, so that every failure names it.
    if (write.phase == Write::ready && detail::stream_failed(r))
        write.phase = Write::failing;
    if (write.phase == Write::ready) {
        if (const auto line = detail::take_line(r)) {
            const auto numbers = detail::parse_numbers(*line, "READY");
            if (numbers && detail::input_taken(r)) {
                receipt_of(write).device = numbers->first;
                receipt_of(write).inode = numbers->second;
                // savegate has compared the digest of every byte it took.
                detail::Access::sent(write.pending) = receipt_of(write).digest;
                // The caller's bytes are not ours past this step.
                detail::queue(r, {});
                detail::settle(r);
                detail::Access::run(write.pending) = std::move(job.run);
                return Result<Pending>(std::move(write.pending));
            }
            detail::refuse(r, "READY with two numbers is not the second line, after the "
                              "whole content");
            write.phase = Write::failing;
        }
    }
    if (write.phase != Write::failing && (!r.violation.empty() || detail::ended(r)))
        write.phase = Write::failing;
    if (write.phase != Write::failing)
        return std::nullopt;
    detail::finish(r);
    if (!detail::ended(r))
        return std::nullopt;
    return Result<Pending>(detail::failure(r));
}

Task<Pending> write_task(const Gate &gate, std::string_view name, std::shared_ptr<Write> write,
                         const Streaming &streaming)
{
    auto run = detail::prepare(gate.options);
    if (!run)
        return detail::done_task<Pending>(run.error());
    (*run)->output_limit = write_output_limit;
    write->gate = gate;
    staging_of(*write).temporary = temporary_name();
    receipt_of(*write).name = std::string(name);
    detail::follow(**run, streaming);
    if (write->phase == Write::digesting) {
        (*run)->busy = true;
    } else if (auto error = launch(*write, **run)) {
        return detail::done_task<Pending>(std::move(*error));
    }
    detail::arm(**run);
    return detail::task<Pending>(std::move(*run), [write](detail::Job<Pending> &job) {
        return write_step(*write, job);
    });
}

} // namespace

namespace stepped {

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
        if (digest) {
            receipt_of(*write).digest = *digest;
        } else if (length > size_limit) {
            // savegate refuses the size before it looks at the digest: no
            // pass over content it will never take.
            receipt_of(*write).digest = digest_of("");
        } else if (!write->stream->positioned) {
            return detail::done_task<Pending>(detail::invalid_argument(
                "a descriptor that cannot be read twice needs the content's digest"));
        } else {
            write->phase = Write::digesting;
        }
        if (streaming.stop.stop_requested())
            return detail::done_task<Pending>(detail::stopped_first());
        return write_task(gate, name, std::move(write), streaming);
    });
}

Task<void> commit(Pending &pending) noexcept
{
    return detail::shielded_task<void>([&] {
        if (auto error = not_waiting(pending))
            return detail::done_task<void>(std::move(*error));
        std::string expected =
            numbers_line("STAGING", pending.staging().device, pending.staging().inode) +
            numbers_line("READY", pending.receipt().device, pending.receipt().inode) +
            std::string(saved_output);
        return detail::commit_run(std::move(detail::Access::run(pending)), std::move(expected));
    });
}

Task<void> abandon(Pending &pending) noexcept
{
    return detail::shielded_task<void>([&] {
        if (auto error = not_waiting(pending))
            return detail::done_task<void>(std::move(*error));
        return detail::abandon_run(std::move(detail::Access::run(pending)), Token::cancelled);
    });
}

} // namespace stepped

Result<void> check(const Gate &gate) { return detail::drive(stepped::check(gate)); }

Result<void> verify(const Gate &gate, const Receipt &receipt)
{
    return detail::drive(stepped::verify(gate, receipt));
}

Result<void> cleanup(const Gate &gate, const Staging &staging)
{
    return detail::drive(stepped::cleanup(gate, staging));
}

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
