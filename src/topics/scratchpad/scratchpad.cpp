#include "topics/scratchpad/scratchpad.h"

namespace kesh::topics::scratchpad {

engine::Feature Declare() {
  engine::Feature f;
  f.name = "scratchpad";
  f.units = {{.topics = {"scratchpad"}}};
  f.marks = {
      {{"reg.session", "reg.agent", "registry.pasted_text_cleaned", "registry.owner_answers",
        "registry.owner_statements", "registry.owner_folder_keyed", "registry.scratchpad_mark",
        "registry.scratchpad_unmark", "registry.scratchpad_items", "registry.scratchpad_seen",
        "registry.scratchpad_setting", "registry.scratchpad_setting_removed",
        "registry.scratchpad_judgement", "work.task", "out.forge", "out.detected"},
       {{"scratchpad", ""}}},
  };
  f.memo = {
      {"scratch", {"scratchpad"}, engine::MemoKind::kKey},
  };
  return f;
}

}  // namespace kesh::topics::scratchpad
