/*
 * Builds the definitions topic from a running engine and declares it as a feature.
 * DefinitionsLocked takes snapshots of the registry and the outputs store and passes them to
 * BuildDefinitions. The unit build, the full build and the slot that Install fills all go through
 * it, so they share one way of making the list. It relies on the main lock being held, which the
 * slot's function takes for itself.
 */
#include "topics/definitions/definitions.h"

#include "engine/engine.h"
#include "engine/assembly/full_run.h"
#include "engine/memo.h"
#include "engine/stores.h"
#include "engine/assembly/unit_run.h"
#include "engine/family_needs.h"
#include "outputs/store.h"
#include "places/state.h"
#include "platform/dirs.h"
#include "registry/state_memo.h"
#include "registry/store.h"
#include "topics/definitions/build.h"

namespace kesh::topics::definitions {

namespace {

// The registry's folders as the last state read gave them: a build walks
// every session only when the registry moved. Touched only under the
// engine's main lock.
struct DefinitionsState {
  registry::StateMemo<std::vector<std::string>> folders;
};

}  // namespace

wire::Definitions DefinitionsLocked(engine::Engine& e, Time) {
  DefinitionsInputs in;
  // in carries raw pointers, so reg and out must hold the snapshots until BuildDefinitions
  // returns. Either stays null when its store is absent, which the build reads as no sessions and
  // agents, or no runs.
  std::shared_ptr<const registry::State> reg;
  if (registry::Registry* r = e.Reg()) reg = r->Model().Snapshot();
  std::shared_ptr<const outputs::State> out;
  if (auto* o = engine::OutputsDb(e.Outputs())) out = o->Snapshot();
  in.registry = reg.get();
  in.outputs = out.get();
  in.home = platform::HomeDir();
  // The list belongs to the memo in the engine's state and is only borrowed, which is one reason
  // the lock must last through the build.
  in.folders = &e.Needs().StateOf<DefinitionsState>().folders.Of(reg, SessionFolders);
  return BuildDefinitions(in);
}

void Install(engine::Engine& e) {
  e.WithLock([&e] {
    // The lock around this covers storing the function; each later call takes the lock anew. e is
    // captured by reference, so the engine must outlive the slot.
    places::StateOf(e).definitions = [&e](Time now) {
      return e.WithLock([&] { return DefinitionsLocked(e, now); });
    };
  });
}

namespace {

void BuildUnit(engine::UnitRun& run) {
  if (run.StandIn()) return;
  auto d = std::make_shared<const wire::Definitions>(DefinitionsLocked(run.engine(), run.Now()));
  run.Compare("definitions", wire::TopicValue::Of(d));
}

// Sets the topic directly, with no comparison as in BuildUnit.
void BuildFull(engine::FullRun& run) {
  run.Out().Set(std::make_shared<const wire::Definitions>(DefinitionsLocked(run.engine(), run.Now())));
}

}  // namespace

engine::Feature Declare() {
  engine::Feature f;
  f.name = "definitions";
  f.units = {{.topics = {"definitions"},
              .build = BuildUnit,
              .stage = wire::BuildStage::kDefinitions,
              .full = BuildFull}};
  // A moved agent record can change tracked and tracked_as; the run marks can change the counts,
  // the first times and, through them, the suggestions and order.
  f.marks = {
      {{"reg.agent"}, {{"definitions", ""}}},
      {{"out.spawns", "out.subagent_runs", "out.subagent_first_at"}, {{"definitions", ""}}},
  };
  // Definition files can change without any of the marks above, so the checkouts are stamped as
  // well.
  f.memo = {
      {"file:checkouts", {"definitions", "onboard"}, engine::MemoKind::kFile,
       [](engine::Engine& e, const std::string&) {
         registry::Registry* reg = e.Reg();
         std::shared_ptr<const registry::State> st = reg ? reg->Model().Snapshot() : nullptr;
         // The roots outlive the stamp: the family keeps them in its state.
         return engine::CheckoutsStamp(st.get(), e.Needs().StateOf<engine::CheckoutRoots>(),
                                       platform::HomeDir());
       }},
  };
  f.serve = Install;
  return f;
}

}  // namespace kesh::topics::definitions
