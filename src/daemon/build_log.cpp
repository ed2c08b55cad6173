#include "daemon/build_log.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>

#include "base/files.h"
#include "daemon/pprof_trace.h"

namespace kesh::daemon {

namespace {

struct LineBuffer {
  std::mutex mu;
  std::string buf;  // guarded by mu
};

}  // namespace

BuildLogger MakeBuildLogger(bool on, int fd) {
  if (!on) return [](std::string_view, const wire::Snapshot&) {};
  auto state = std::make_shared<LineBuffer>();
  return [state, fd](std::string_view id, const wire::Snapshot& snap) {
    if (!snap.timing) return;
    std::lock_guard lock(state->mu);
    state->buf.clear();
    snap.timing->AppendLine(state->buf, id);
    state->buf.push_back('\n');
    (void)WriteAll(fd, state->buf);
  };
}

BuildFunc LoggedBuild(std::function<wire::Snapshot(Time)> snapshot, BuildLogger logger) {
  return [snapshot = std::move(snapshot), logger = std::move(logger)](Time at,
                                                                      std::string_view id) {
    wire::Snapshot snap;
    {
      ScopedStage stage("build", "full build");
      snap = snapshot(at);
    }
    if (logger) logger(id, snap);
    return snap;
  };
}

}  // namespace kesh::daemon
