#include "daemon/progress.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/files.h"
#include "base/log.h"

namespace kesh::daemon {

namespace {

}  // namespace

LineSink MakeProgressSink(bool quiet, int fd) {
  if (quiet) return SilentSink();
  return [fd](std::string_view line) {
    std::string out;
    out.reserve(line.size() + 1);
    out.append(line);
    out.push_back('\n');
    (void)WriteAll(fd, out);  // a lost progress line has nowhere to be told
  };
}

LineSink LoggerSink(bool quiet) {
  if (quiet) return SilentSink();
  return [](std::string_view line) { Log(line); };
}

LineSink SilentSink() {
  return [](std::string_view) {};
}

}  // namespace kesh::daemon
