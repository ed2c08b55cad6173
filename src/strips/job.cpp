#include "strips/job.h"

#include "runtimes/failure.h"

namespace kesh::strips {

std::pair<std::string, bool> Job::Pass(const Context& ctx) {
  if (!loaded_) {
    Result<ReadAnswer> read = ReadState(StateDir);
    if (!read) {
      std::string line = "strips: the state file cannot be read — " + runtimes::FirstChildLine(read.error().text());
      if (line == bad_state_) return {line, false};
      bad_state_ = line;
      return {line, true};
    }
    loaded_ = true;
    st_ = std::move(read->state);
    bad_state_.clear();
  }
  const std::string before = st_.last_draw;
  bool changed = false;
  if (Walk) changed = Walk(*this, ctx);
  return {st_.last_draw, changed || st_.last_draw != before};
}

}  // namespace kesh::strips
