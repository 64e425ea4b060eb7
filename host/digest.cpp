// SHA-256 digests: of bytes at once or in pieces, and their text.
#include "internal.h"

#include <algorithm>
#include <array>

namespace qel {

namespace {

// Lower case only, for writing and parsing alike, so a digest has a single accepted spelling.
constexpr std::string_view hex_digits = "0123456789abcdef";

} // namespace

Digest digest_of(std::string_view bytes) noexcept
{
    detail::Hasher hasher;
    hasher.update(bytes);
    return hasher.finish();
}

std::optional<Digest> parse_digest(std::string_view text) noexcept
{
    Digest digest;
    // The exact length lets the copy below fill the array with no gap or overrun; upper-case
    // digits are refused, not folded.
    if (text.size() != digest.hex.size() ||
        text.find_first_not_of(hex_digits) != std::string_view::npos)
        return std::nullopt;
    std::copy(text.begin(), text.end(), digest.hex.begin());
    return digest;
}

namespace detail {

Hasher::Hasher() noexcept { SHA256_Init(&context); }

void Hasher::update(std::string_view bytes) noexcept
{
    SHA256_Update(&context, bytes.data(), bytes.size());
}

// Ends the context, which is not initialised again here: take the digest once, after the last
// update.
Digest Hasher::finish() noexcept
{
    std::array<unsigned char, SHA256_DIGEST_LENGTH> raw{};
    SHA256_Final(raw.data(), &context);
    Digest digest;
    for (std::size_t i = 0; i < raw.size(); i++) {
        // High half first: a byte 0xa5 at i = 1 puts 'a' at 2 and '5' at 3.
        digest.hex[2 * i] = hex_digits[raw[i] >> 4];
        digest.hex[2 * i + 1] = hex_digits[raw[i] & 0xf];
    }
    return digest;
}

} // namespace detail

} // namespace qel
