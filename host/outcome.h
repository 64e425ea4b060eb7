// What a run's end means (outcome.cpp).
#pragma once

#include "task.h"

namespace qel::detail {

// Ended with status 0, stderr empty, no violation: also after the
// time-out's SIGTERM, which a program that has published holds until its
// end.
bool clean_success(const Run &run);

// What a run that did not succeed cleanly ends as.
Error failure(const Run &run);

// A run that succeeded but printed something else than `expected`.
Error unexpected_output(const Run &run, std::string_view what);

// Exit 1 with exactly this token: the answer a deliberate abandon expects.
bool ended_with_token(const Run &run, Token token);

// The whole standard output must be `expected`.
Result<void> expected_output(const Run &run, std::string_view expected);

// The name's bytes from its lowercase hexadecimal form; empty when that is
// not a name a directory could hold.
std::optional<std::string> decode_name(std::string_view hex);

// A sweep's whole output, once it ended: REMOVED lines, one FAILED line,
// one LEFT line, `success`.
Result<Swept> swept(Run &run, std::string_view success);

// Standard output of a sweep: a removal line is at most this long
// ("REMOVED " and a 255-byte name in hexadecimal); 32768 of them.
inline constexpr std::size_t sweep_output_limit = 32768 * 520;

} // namespace qel::detail
