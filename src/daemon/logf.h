#pragma once
// The daemon's progress channel: one line per call on standard output, with
// no prefix, and nothing at all under --quiet. Errors that must show under
// --quiet go straight to standard error instead. Safe for concurrent use:
// each line is one write(2).

#include <functional>
#include <string_view>

#include "base/line_sink.h"

namespace kesh::daemon {

// Takes one finished line without its line feed.
using Logf = LineSink;

// A log function writing line + "\n" to fd in one write; a no-op when quiet.
Logf MakeLogf(bool quiet, int fd = 1);

// Writes nothing.
Logf SilentLogf();

// Calls logf when it is set.
inline void LogTo(const Logf& logf, std::string_view line) {
  if (logf) logf(line);
}

}  // namespace kesh::daemon
