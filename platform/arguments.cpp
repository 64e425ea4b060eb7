// The argument vector in hexadecimal, for hosts whose way of starting a
// program passes only text (Node.js encodes every argument as UTF-8): with
// it they can name any bytes; and the numbers it holds.
#include "platform.h"

#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

int digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Two digits per byte, never longer than the text, so it is decoded where
// it lies. A lone last digit or a NUL byte cannot be an argument.
bool decode(char *text)
{
    char *out = text;
    for (const char *at = text; *at != '\0'; at += 2) {
        int high = digit(at[0]);
        int low = digit(at[1]);
        if (high < 0 || low < 0 || (high | low) == 0)
            return false;
        *out++ = static_cast<char>(high << 4 | low);
    }
    *out = '\0';
    return true;
}

} // namespace

int hex_arguments(int argc, char **argv)
{
    if (argc < 2 || std::strcmp(argv[1], "--hex") != 0)
        return argc;
    for (int i = 2; i < argc; i++) {
        if (!decode(argv[i]))
            return -1;
        argv[i - 1] = argv[i];
    }
    argv[argc - 1] = nullptr;
    return argc - 1;
}

unsigned long long decimal(const char *text)
{
    return std::strtoull(text, nullptr, 10);
}

} // namespace platform
