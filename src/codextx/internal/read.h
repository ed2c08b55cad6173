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
#include "txread/edges.h"

namespace kesh::codextx::internal {

using txread::ReadAt;
using txread::ReadTail;
using txread::SplitLines;

// Every line of the file from its current position, without its "\n"; a
// last line without one is given too. Lines have no length limit.
Status EachLine(int fd, const std::string& path,
                const std::function<void(std::string_view)>& fn);

}  // namespace kesh::codextx::internal
