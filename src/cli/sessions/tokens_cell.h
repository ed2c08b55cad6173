#pragma once
// The TOKENS cell of a session row: the tokens Kesh counted, or "not
// counted" where it counted none because the session's transcript was last
// written before the window the daemon reads transcripts in. A zero that
// means "not looked at" never prints as 0.
//
// Pure over its arguments but for one stat of the transcript path.

#include <string>
#include <string_view>

#include "base/time.h"
#include "wire/records.h"

namespace kesh::cli {

inline constexpr std::string_view kNotCounted = "not counted";

// Whether the transcript at path is a regular file last written before
// horizon; false for an empty path or one that cannot be read.
bool WrittenBefore(std::string_view path, Time horizon);

// The cell: the counted tokens with thousands separators, or kNotCounted
// when none were counted and the transcript lies before the horizon.
std::string TokensCell(const wire::Tokens& counted, std::string_view transcript, Time horizon);

// The note under the table for the rows that read kNotCounted; window is
// how far back transcripts are read.
std::string NotCountedNote(int64_t rows, Duration window);

}  // namespace kesh::cli
