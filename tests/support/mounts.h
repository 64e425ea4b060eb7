// Mounts a test makes in a mount namespace of its own: the programs it
// starts inherit them, nothing outside the test process sees them.
#pragma once

#include <string>
#include <vector>

namespace support {

// The scratch directory is bound onto itself and made private first; every
// mount made here is undone, in reverse, before the scratch directory goes.
// `error` says why a mount could not be made (not root, no namespace).
struct Mounts {
    std::vector<std::string> points;
    std::string error;

    explicit Mounts(const std::string &scratch);
    ~Mounts();
    Mounts(const Mounts &) = delete;
    Mounts &operator=(const Mounts &) = delete;

    bool bind(const std::string &from, const std::string &to);
    // An overlay of `lower` with a fresh upper layer; false (with the
    // kernel's reason) where the kernel refuses one.
    bool overlay(const std::string &lower, const std::string &upper, const std::string &work,
                 const std::string &at);
};

} // namespace support

#define SKIP_WITHOUT_MOUNTS(mounts)                                                                \
    do {                                                                                           \
        if (!(mounts).error.empty())                                                               \
            GTEST_SKIP() << "bind mounts are not allowed here: " << (mounts).error;                \
    } while (0)
