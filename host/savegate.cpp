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

Result<void> run_mode(const Gate &gate, std::string_view word, std::vector<std::string> rest)
{
    auto run = begin(gate, arguments(gate, word, std::move(rest)), saved_output.size());
    if (!run)
        return run.error();
    return detail::expect(**run, saved_output);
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

Result<void> check(const Gate &gate)
{
    return detail::shielded([&]() -> Result<void> { return run_mode(gate, "check", {}); });
}

Result<void> verify(const Gate &gate, const Receipt &receipt)
{
    return detail::shielded([&]() -> Result<void> {
        return run_mode(gate, "verify",
                        {receipt.name, std::to_string(receipt.device),
                         std::to_string(receipt.inode), std::string(receipt.digest.text()),
                         std::to_string(receipt.size)});
    });
}

Result<void> cleanup(const Gate &gate, const Staging &staging)
{
    return detail::shielded([&]() -> Result<void> {
        return run_mode(gate, "cleanup",
                        {staging.temporary, std::to_string(staging.device),
                         std::to_string(staging.inode)});
    });
}

Result<Swept> sweep(const Gate &gate)
{
    return detail::shielded([&]() -> Result<Swept> {
        // One argument more than check, reserved and empty.
        auto run = begin(gate, arguments(gate, "sweep", {""}), detail::sweep_output_limit);
        if (!run)
            return run.error();
        return detail::swept(**run, "SAVED");
    });
}

Result<Pending> stage_write(const Gate &gate, std::string_view name, std::string_view content)
{
    return detail::shielded([&]() -> Result<Pending> {
        Pending pending;
        pending.staging.temporary = temporary_name();
        pending.receipt.name = std::string(name);
        pending.receipt.digest = digest_of(content);
        pending.receipt.size = content.size();
        auto run = begin(gate,
                         arguments(gate, "write",
                                   {pending.receipt.name, pending.staging.temporary,
                                    std::string(pending.receipt.digest.text()),
                                    std::to_string(content.size())}),
                         write_output_limit);
        if (!run)
            return run.error();
        Run &r = **run;
        detail::queue(r, content);

        // STAGING comes before savegate reads any content, READY after it
        // has read all of it.
        const auto first = detail::next_line(r);
        if (first) {
            if (const auto numbers = detail::parse_numbers(*first, "STAGING")) {
                pending.staging.device = numbers->first;
                pending.staging.inode = numbers->second;
                r.staging = pending.staging;
            } else {
                detail::refuse(r, "the first line is not STAGING with two numbers");
            }
        }
        const auto second = first && r.violation.empty() ? detail::next_line(r) : std::nullopt;
        if (second) {
            const auto numbers = detail::parse_numbers(*second, "READY");
            if (numbers && detail::input_taken(r)) {
                pending.receipt.device = numbers->first;
                pending.receipt.inode = numbers->second;
            } else {
                detail::refuse(r, "READY with two numbers is not the second line, after the "
                                  "whole content");
            }
        }
        if (!second || !r.violation.empty()) {
            detail::finish(r);
            return detail::failure(r);
        }
        detail::queue(r, {}); // the caller's bytes are not ours past this call
        pending.run = std::move(*run);
        return pending;
    });
}

Result<void> commit(Pending &pending)
{
    return detail::shielded([&]() -> Result<void> {
        if (auto error = not_waiting(pending))
            return std::move(*error);
        const std::string expected =
            numbers_line("STAGING", pending.staging.device, pending.staging.inode) +
            numbers_line("READY", pending.receipt.device, pending.receipt.inode) +
            std::string(saved_output);
        return detail::commit_run(std::move(pending.run), expected);
    });
}

Result<void> abandon(Pending &pending)
{
    return detail::shielded([&]() -> Result<void> {
        if (auto error = not_waiting(pending))
            return std::move(*error);
        return detail::abandon_run(std::move(pending.run), Token::cancelled);
    });
}

} // namespace qel::savegate
