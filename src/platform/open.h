#pragma once
// Opening a file or folder with the desktop's own handler: xdg-open, the
// stand-in for the other platform's `open`. Safe for concurrent use.

#include <string>

#include "base/error.h"

namespace kesh::platform {

// Runs xdg-open (found on PATH) on path as an argument vector and waits for
// it. Errors: "xdg-open is not installed" when it is not on PATH, "xdg-open
// exited with status %d", or the start's failure.
[[nodiscard]] Status OpenWithDesktop(const std::string& path);

}  // namespace kesh::platform
