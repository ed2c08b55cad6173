#pragma once
// Line-by-line reading of an open transcript file from its current
// position, in the two ways the scanner's readers need. Errors name the
// path: "read <path>: <errno text>".

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kesh::claudetx::internal {

// The error of a line longer than the scan allows.
inline constexpr std::string_view kTokenTooLong = "bufio.Scanner: token too long";

// Lines without their "\n" and one "\r" before it; a last line without a
// line end is given too. A line longer than max_line ends the scan with
// kTokenTooLong (Code::kInvalidArgument). `fn` returns false to stop early.
Status ScanLines(int fd, const std::string& path, size_t initial, size_t max_line,
                 const std::function<bool(std::string_view)>& fn);

// Every line with its line end (the last one may have none), read through a
// buffer of `buffer` bytes; lines have no length limit.
Status ReadLines(int fd, const std::string& path, size_t buffer,
                 const std::function<void(std::string_view)>& fn);

}  // namespace kesh::claudetx::internal
