#include "topics/definitions/definitions.h"

#include "engine/engine.h"
#include "engine/memo.h"
#include "platform/dirs.h"
#include "registry/store.h"

namespace kesh::topics::definitions {

engine::Feature Declare() {
  engine::Feature f;
  f.name = "definitions";
  f.units = {{.topics = {"definitions"}}};
  f.marks = {
      {{"reg.agent"}, {{"definitions", ""}}},
      {{"out.spawns", "out.subagent_runs", "out.subagent_first_at"}, {{"definitions", ""}}},
  };
  f.memo = {
      {"file:checkouts", {"definitions", "onboard"}, engine::MemoKind::kFile,
       [](engine::Engine& e, const std::string&) {
         registry::Registry* reg = e.Reg();
         std::shared_ptr<const registry::State> st = reg ? reg->Snapshot() : nullptr;
         // The roots outlive the stamp: the family keeps them in its state.
         return engine::CheckoutsStamp(st.get(), e.States().Of<engine::CheckoutRoots>(),
                                       platform::HomeDir());
       }},
  };
  return f;
}

}  // namespace kesh::topics::definitions
