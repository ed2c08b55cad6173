// The full snapshot build.
#include "engine/engine.h"

namespace kesh::engine {

wire::Snapshot Engine::Snapshot(Time now) {
  (void)now;
  builds_.fetch_add(1);
  return {};
}

std::shared_ptr<FastInputs> FastInputs::Clone() const {
  auto c = std::make_shared<FastInputs>(*this);
  if (held_back) c->held_back = std::make_shared<std::map<std::string, bool>>(*held_back);
  return c;
}

}  // namespace kesh::engine
