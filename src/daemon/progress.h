#pragma once
// The daemon's progress channel: one line per call through the process-wide
// logger (standard error, with its date and time prefix), so its lines and
// those of the components read alike, and nothing at all under --quiet.
// Errors that must show under --quiet go to the logger directly. Safe for
// concurrent use: each line is one write(2).

#include <functional>
#include <string_view>

#include "base/line_sink.h"

namespace kesh::daemon {

// A sink writing each finished line (given without its line feed) + "\n" to
// fd in one write, with no prefix; a no-op when quiet.
LineSink MakeProgressSink(bool quiet, int fd = 1);

// The daemon's own: each line through kesh::Log; a no-op when quiet.
LineSink LoggerSink(bool quiet);

// Writes nothing.
LineSink SilentSink();

// Calls logf when it is set.
inline void LogTo(const LineSink& logf, std::string_view line) {
  if (logf) logf(line);
}

}  // namespace kesh::daemon
