#pragma once
// The plain reads the transcript scanners make of an open file: a piece at
// an offset, its tail, the lines of what was read, and a bounded line scan
// from the file's position.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kesh::txread {

// read(2) with EINTR retried: bytes read, 0 at the end, -1 with errno.
ssize_t ReadSome(int fd, char* p, size_t n);
// Up to n bytes at offset; shorter at the end of the file or on an error.
std::string ReadAt(int fd, int64_t offset, size_t n);
// The last n bytes (the whole file when shorter); *from_start tells whether
// they begin at offset 0.
std::string ReadTail(int fd, size_t n, bool* from_start);
// Splits at every "\n": a last piece without one is
// kept (it may be empty).
std::vector<std::string_view> SplitLines(std::string_view s);

// The error of a line longer than a scan allows.
inline constexpr std::string_view kTokenTooLong = "bufio.Scanner: token too long";

// Reads fd from its position, line by line, through a buffer of `initial`
// bytes grown as needed up to `max_line`: each line without its "\n" and
// one "\r" before it; a last line without a line end is given too. A line
// longer than max_line ends the scan with kTokenTooLong
// (Code::kInvalidArgument); a failed read with "read <path>: <errno text>".
// `fn` returns false to stop early.
Status ScanLines(int fd, const std::string& path, size_t initial, size_t max_line,
                 const std::function<bool(std::string_view)>& fn);

}  // namespace kesh::txread
