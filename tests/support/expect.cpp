/*
 * Turns a finished run into non-fatal GoogleTest checks, so one failing case reports each mismatch
 * and the test carries on. The refusal helpers funnel into expect_refused_after, and both outcomes
 * end in expect_output, which compares standard output.
 */
#include "support/expect.h"

#include <gtest/gtest.h>

namespace support {

namespace {

// A long standard output (a whole listing, a file read) is compared
// without being printed.
constexpr std::size_t shown_output = 4096;

void expect_output(const std::string &out, const std::string &expected, const std::string &what)
{
    // Both strings must fit: 5000 bytes against an expected 10 takes the second branch, which
    // reports only the sizes. Equal sizes in that message mean the contents differ.
    if (out.size() <= shown_output && expected.size() <= shown_output)
        EXPECT_EQ(out, expected) << what;
    else
        EXPECT_TRUE(out == expected) << what << ": standard output of " << out.size()
                                     << " bytes, expected " << expected.size();
}

} // namespace

void expect_success(const driver::Result &result, const std::string &out, const std::string &what)
{
    EXPECT_TRUE(result.exited) << what << ": " << driver::describe(result);
    // Standard error goes into the message because it usually says why the status is nonzero.
    EXPECT_EQ(result.status, 0) << what << ": " << result.err;
    EXPECT_EQ(result.err, "") << what;
    expect_output(result.out, out, what);
}

void expect_refused(const driver::Result &result, const std::string &token, const std::string &what)
{
    expect_refused_after(result, "", token, what);
}

void expect_refused_after(const driver::Result &result, const std::string &printed,
                          const std::string &token, const std::string &what)
{
    EXPECT_TRUE(result.exited) << what << ": " << driver::describe(result);
    EXPECT_EQ(result.status, 1) << what;
    // The match is exact, so an extra line after the token fails.
    EXPECT_EQ(result.err, token + "\n") << what;
    expect_output(result.out, printed, what);
}

void expect_refused_or_success(const driver::Result &result, const std::string &token,
                               const std::string &out_on_success, const std::string &what)
{
    // An empty token selects success, so a refusal with a blank error line can't be expressed
    // here.
    if (token.empty())
        expect_success(result, out_on_success, what);
    else
        expect_refused(result, token, what);
}

} // namespace support
