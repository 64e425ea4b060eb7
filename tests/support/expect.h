// How a run of foldergate or savegate ended, as the suites assert it: every
// helper checks that the program exited, its status, all of standard error
// and all of standard output. `what` names the case in the messages.
#pragma once

#include "run.h"

#include <string>

namespace support {

// Status 0, nothing on standard error, exactly `out` on standard output.
void expect_success(const driver::Result &result, const std::string &out, const std::string &what);

// Status 1, exactly `token` and a newline on standard error, nothing on
// standard output.
void expect_refused(const driver::Result &result, const std::string &token, const std::string &what);

// Status 1, exactly `token` and a newline on standard error, and exactly
// `printed` on standard output: what the run printed before it refused.
void expect_refused_after(const driver::Result &result, const std::string &printed,
                          const std::string &token, const std::string &what);

// For tables whose rows are refusals or successes: expect_refused with
// `token`, or, when `token` is empty, expect_success with `out_on_success`.
void expect_refused_or_success(const driver::Result &result, const std::string &token,
                               const std::string &out_on_success, const std::string &what);

} // namespace support
