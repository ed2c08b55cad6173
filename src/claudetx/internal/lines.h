#pragma once
// Line-by-line reading of an open transcript file from its current
// position with no line limit (the bounded scan is txread::ScanLines).
// Errors name the path: "read <path>: <errno text>".

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kesh::claudetx::internal {

// Every line with its line end (the last one may have none), read through a
// buffer of `buffer` bytes; lines have no length limit.
Status ReadLines(int fd, const std::string& path, size_t buffer,
                 const std::function<void(std::string_view)>& fn);

}  // namespace kesh::claudetx::internal
