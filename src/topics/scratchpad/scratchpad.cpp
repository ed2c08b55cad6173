#include "topics/scratchpad/scratchpad.h"

#include "engine/change_keys.h"
#include "engine/engine.h"
#include "engine/assembly/full_run.h"
#include "engine/assembly/unit_run.h"
#include "topics/scratchpad/entry.h"
#include "topics/scratchpad/inputs.h"
#include "topics/scratchpad/judge_tick.h"
#include "topics/scratchpad/pass.h"
#include "topics/scratchpad/tables/schema.h"
#include "topics/scratchpad/tables/tables.h"
#include "topics/scratchpad/topic.h"
#include "topics/scratchpad/verbs.h"
#include "wire/topics_scratchpad.h"

namespace kesh::topics::scratchpad {
namespace {

std::shared_ptr<const wire::Scratchpad> heldTopic(engine::Engine& e, std::string* key = nullptr) {
  ScratchpadState& st = scratchpadStateOf(e);
  std::lock_guard lock(st.mu);
  std::shared_ptr<const wire::Scratchpad> t = scratchpadCachedLocked(st.scratchpadLast.pub);
  if (key) *key = st.scratchpadLast.pub.minuteKey;
  return t;
}

// Both builders hand on what the family last published: the pages are
// built by the timed pass, never inside a build. The maintainer compares
// by the minute key, so it sends exactly what the family published.
void buildMaintain(engine::UnitRun& run) {
  if (run.StandIn()) return;
  engine::Engine& e = run.engine();
  (void)scratchpadOverdueLocked(e, run.Now());
  std::string key;
  std::shared_ptr<const wire::Scratchpad> t = heldTopic(e, &key);
  if (key.empty()) {
    run.Compare(scratchpadTopicName, wire::TopicValue::Of(std::move(t)));
  } else {
    run.CompareKey(scratchpadTopicName, wire::TopicValue::Of(std::move(t)), std::move(key));
  }
}

// The maintainer keys the topic as the family does: by its minute key.
std::string minuteChangeKey(const wire::TopicValue& v) {
  const wire::Scratchpad* t = v.As<wire::Scratchpad>();
  if (t == nullptr) return engine::ChangeKeyOf(v);
  Result<std::string> key = scratchpadMinuteKey(*t);
  return key ? std::move(*key) : std::string{};
}

void buildFull(engine::FullRun& run) { run.Out().Set(heldTopic(run.engine())); }

}  // namespace

engine::Feature Declare() {
  // The stop words are read without a lock by concurrent builds: filled
  // here, before the engine starts any.
  scratchFillOverlapStop();
  engine::Feature f;
  f.name = "scratchpad";
  f.tables = ScratchpadSchema();
  // Pasted blocks out of the stored words the family's tables hold.
  f.clean_words = [](registry::Registry& reg, std::string_view mark,
                     const engine::WordsCleaner& statement, const engine::WordsCleaner& headline) {
    return ScratchpadTables(reg).CleanPastedWords(mark, statement, headline);
  };
  f.units = {{.topics = {"scratchpad"},
              .build = buildMaintain,
              .stage = wire::BuildStage::kWhere,
              .full = buildFull,
              .interactive = true,
              .enrich_ignores = {"registry.scratchpad_setting", "registry.scratchpad_items",
                                 "registry.scratchpad_mark", "registry.scratchpad_unmark",
                                 "registry.scratchpad_seen"},
              .change_key = minuteChangeKey,
              .generation = wire::ScratchpadGenOf}};
  f.journal_kinds = {"registry.scratchpad_mark",    "registry.scratchpad_unmark",
                     "registry.scratchpad_items",   "registry.scratchpad_seen",
                     "registry.scratchpad_setting", "registry.scratchpad_setting_removed",
                     "registry.scratchpad_judgement"};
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
  f.passes = [](engine::Engine& e) { return passes::PassList{scratchpadTickPass(e), scratchJudgePass(e)}; };
  f.verbs = scratchpadVerbs;
  f.stop = scratchpadStopRepublish;
  f.before_full = ScratchpadFirstPass;
  return f;
}

}  // namespace kesh::topics::scratchpad
