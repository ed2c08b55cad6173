#include "topics/scratchpad/scratchpad.h"

#include "engine/engine.h"
#include "engine/full_run.h"
#include "engine/unit_run.h"
#include "topics/scratchpad/entry.h"
#include "topics/scratchpad/inputs.h"
#include "topics/scratchpad/topic.h"

namespace kesh::topics::scratchpad {
namespace {

std::shared_ptr<const wire::Scratchpad> heldTopic(engine::Engine& e) {
  ScratchpadState& st = scratchpadStateOf(e);
  std::lock_guard lock(st.mu);
  return scratchpadCachedLocked(st.scratchpadLast);
}

// Both builders hand on what the family last published: the pages are
// built by the timed pass, never inside a build.
void buildMaintain(engine::UnitRun& run) {
  if (run.StandIn()) return;
  run.Compare("scratchpad", wire::TopicValue::Of(heldTopic(run.engine())));
}

void buildFull(engine::FullRun& run) { run.Out().Set(heldTopic(run.engine())); }

}  // namespace

engine::Feature Declare() {
  // The stop words are read without a lock by concurrent builds: filled
  // here, before the engine starts any.
  scratchFillOverlapStop();
  engine::Feature f;
  f.name = "scratchpad";
  f.units = {{.topics = {"scratchpad"},
              .build = buildMaintain,
              .stage = wire::BuildStage::kWhere,
              .full = buildFull,
              .interactive = true,
              .enrich_ignores = {"registry.scratchpad_setting", "registry.scratchpad_items",
                                 "registry.scratchpad_mark", "registry.scratchpad_unmark",
                                 "registry.scratchpad_seen"}}};
  f.marks = {
      {{"reg.session", "reg.agent", "registry.pasted_text_cleaned", "registry.owner_answers",
        "registry.owner_statements", "registry.owner_folder_keyed", "registry.scratchpad_mark",
        "registry.scratchpad_unmark", "registry.scratchpad_items", "registry.scratchpad_seen",
        "registry.scratchpad_setting_removed", "registry.scratchpad_judgement", "work.task",
        "out.forge", "out.detected"},
       {{"scratchpad", ""}}},
      {.groups = {"registry.scratchpad_setting"}, .targets = {{"scratchpad", ""}}, .gates = true},
  };
  f.memo = {
      {"scratch", {"scratchpad"}, engine::MemoKind::kKey},
  };
  return f;
}

}  // namespace kesh::topics::scratchpad
