// The hexadecimal form of entry names, revisions and staging names. Names
// are written without a length limit: ext4 and tmpfs refuse names past 255
// bytes, but a file system reached through FUSE may give longer ones, and a
// listing must carry them whole.
#include "foldergate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string expected_hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 0xf];
    }
    return out;
}

std::string printed(const std::string &name, bool *ok)
{
    char *buffer = nullptr;
    std::size_t size = 0;
    std::FILE *stream = open_memstream(&buffer, &size);
    *ok = print_hex(stream, name.c_str());
    std::fclose(stream);
    std::string out(buffer, size);
    std::free(buffer);
    return out;
}

TEST(Hex, EveryByteValue)
{
    std::string all;
    for (int byte = 0; byte < 256; byte++)
        all += static_cast<char>(byte);
    std::string out(2 * all.size(), '?');
    encode_hex(reinterpret_cast<const unsigned char *>(all.data()), all.size(), out.data());
    EXPECT_EQ(out, expected_hex(all));
}

// Lengths around the pieces the encoder writes in, and far past any buffer
// a single name could once fill.
TEST(Hex, NamesOfAnyLength)
{
    for (std::size_t length : {0, 1, 127, 128, 129, 255, 256, 1000, 4096}) {
        std::string name(length, '\0');
        for (std::size_t i = 0; i < length; i++)
            name[i] = static_cast<char>(1 + i % 255);
        bool ok = false;
        EXPECT_EQ(printed(name, &ok), expected_hex(name)) << length;
        EXPECT_TRUE(ok) << length;
    }
}

} // namespace
