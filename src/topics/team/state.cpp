#include "topics/team/state.h"

#include "engine/engine.h"

namespace kesh::topics::team {

TeamState& StateOf(engine::Engine& e) { return e.States().Of<TeamState>(); }

TeamRunner* RunnerOf(engine::Engine& e) {
  TeamState& st = StateOf(e);
  std::call_once(st.made, [&] {
    const std::string dir = e.Config().StateDir;
    if (dir.empty()) return;  // no state folder: no runner and no error
    if (!st.new_runner) return;  // this program has no team runner yet
    Result<std::unique_ptr<TeamRunner>> r = st.new_runner(dir);
    if (!r) {
      st.err = std::move(r).error();
      return;
    }
    st.runner = std::move(*r);
  });
  return st.runner.get();
}

std::optional<Error> ErrOf(engine::Engine& e) {
  (void)RunnerOf(e);
  return StateOf(e).err;
}

}  // namespace kesh::topics::team
