// Lowercase hexadecimal: revisions, staging names and listed entry names.
#include "foldergate.h"

#include <array>

namespace {

constexpr char hex_digits[] = "0123456789abcdef";
// Bytes of a name encoded per write; any length goes out piece by piece.
constexpr std::size_t piece = 128;

} // namespace

void encode_hex(const unsigned char *bytes, std::size_t count, char *out)
{
    for (std::size_t i = 0; i < count; i++) {
        out[2 * i] = hex_digits[bytes[i] >> 4];
        out[2 * i + 1] = hex_digits[bytes[i] & 0xf];
    }
}

bool print_hex(std::FILE *stream, const char *name)
{
    std::array<char, 2 * piece> encoded;
    const unsigned char *at = reinterpret_cast<const unsigned char *>(name);
    for (;;) {
        std::size_t count = 0;
        while (count < piece && at[count] != '\0')
            count++;
        if (count == 0)
            return true;
        encode_hex(at, count, encoded.data());
        if (std::fwrite(encoded.data(), 1, 2 * count, stream) != 2 * count)
            return false;
        at += count;
    }
}
