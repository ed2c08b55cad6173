#pragma once
// The bounded reads the scanner makes of an open rollout: a piece at an
// offset, the tail, and every line in order. Errors name the path:
// "read <path>: <errno text>".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kesh::codextx::internal {

// Up to n bytes at offset; shorter at the end of the file or on an error.
std::string ReadAt(int fd, int64_t offset, size_t n);
// The last n bytes (the whole file when shorter); *from_start tells whether
// they begin at offset 0.
std::string ReadTail(int fd, size_t n, bool* from_start);

// Splits at "\n"; a last piece without one is kept (it may be empty).
std::vector<std::string_view> SplitLines(std::string_view s);

// Every line of the file from its current position, without its "\n"; a
// last line without one is given too. Lines have no length limit.
Status EachLine(int fd, const std::string& path,
                const std::function<void(std::string_view)>& fn);

}  // namespace kesh::codextx::internal
