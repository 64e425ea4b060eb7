// Inside the client library: what every part uses (descriptors, digests,
// the Errors it makes, the programs' numbers).
#pragma once

// The SHA256_ routines keep their state in the caller's memory and cannot
// fail, so a digest never needs an error path; OpenSSL 3 marks them
// deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "qel/client.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::detail {

using Clock = std::chrono::steady_clock;

// A descriptor closed when its owner goes; move-only.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int value) : fd(value) {}
    Fd(Fd &&other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Fd &operator=(Fd &&other) noexcept
    {
        if (this != &other) {
            close();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { close(); }
    void close() noexcept
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

// SHA-256 over bytes that arrive in pieces (digest.cpp).
struct Hasher {
    SHA256_CTX context;
    Hasher() noexcept;
    void update(std::string_view bytes) noexcept;
    Digest finish() noexcept;
};

enum class Program { foldergate, savegate };

// ---- tokens.cpp, generated from protocol/ ----

// The token a program said, when the text is one of that program's words.
std::optional<Token> token_named(Program program, std::string_view said);
// Whether a commit the program refused with this token has published (a
// token given after the rename).
bool published_by(Program program, Token token);

// ---- texts.cpp ----

Error invalid_argument(std::string detail);
Error system_error(int error, std::string detail);
Error not_started(int error, std::string detail);
// A stop requested before the program started: nothing was done.
Error stopped_first();

// ---- outcome.cpp, beside the lines that carry them ----

// Decimal as the programs print numbers; empty unless all digits, no
// sign, no overflow.
std::optional<std::uint64_t> parse_number(std::string_view text);

// "KEYWORD <dev> <ino>"
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_numbers(std::string_view line,
                                                                      std::string_view keyword);

// ---- around every public call ----

// Runs a public call; out of memory becomes an Error instead of an exception.
template <class F>
auto shielded(F body) noexcept -> decltype(body())
{
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return system_error(ENOMEM, "out of memory");
    }
}

} // namespace qel::detail
