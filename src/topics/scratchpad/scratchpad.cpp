#include "topics/scratchpad/scratchpad.h"

#include "topics/scratchpad/entry.h"

namespace kesh::topics::scratchpad {

engine::Feature Declare() {
  // The stop words are read without a lock by concurrent builds: filled
  // here, before the engine starts any.
  scratchFillOverlapStop();
  engine::Feature f;
  f.name = "scratchpad";
  f.units = {{.topics = {"scratchpad"},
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
