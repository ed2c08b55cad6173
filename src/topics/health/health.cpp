#include "topics/health/health.h"

#include "base/path.h"
#include "engine/engine.h"
#include "engine/inputs_take.h"
#include "engine/memo.h"
#include "hooks/spool.h"

namespace kesh::topics::health {
namespace {

void TakeInputs(engine::InputsTake& take) {
  const Gathered& was = take.Held<Gathered>();
  auto next = std::make_shared<Gathered>();
  next->mirel_items_err = std::make_shared<const std::optional<Error>>(engine::MirelItemsErr(take.In()));
  if (engine::StampMoved(was.mirel_items_err, *next->mirel_items_err))
    take.Whole("health");
  take.Keep(std::move(next));
}

}  // namespace

engine::Feature Declare() {
  engine::Feature f;
  f.name = "health";
  f.units = {
      {.topics = {"health"}, .clocked = true, .reads = {.index = {"health"}, .samples = {"health"}}}};
  f.marks = {
      {{"registry.transcript", "registry.transcripts_dropped", "registry.transcripts_imported",
        "registry.usage_pruned"},
       {{"health", ""}}},
      {{"work.strip_settings", "out.forge"}, {{"health", ""}}},
  };
  f.memo = {
      {"trees", {"health"}, engine::MemoKind::kKey},
      {"scan",
       {"flowcharts", "health", "definitions", "onboard", "scopes"},
       engine::MemoKind::kKey},
      {"unplaced", {"health"}, engine::MemoKind::kKey},
      {"goals", {"health"}, engine::MemoKind::kKey},
      {"codex", {"health"}, engine::MemoKind::kKey},
      {"file:rulebook", {"health"}, engine::MemoKind::kFile,
       [](engine::Engine& e, const std::string& dir) -> uint64_t {
         return e.RulebookFixHeld() ? engine::FileStamp(path::Join(dir, "rulebook.json")) : 0;
       }},
      {"file:drawing", {"health"}, engine::MemoKind::kFile,
       [](engine::Engine&, const std::string& dir) { return engine::DrawingStamp(dir); }},
      {"file:notices", {"health"}, engine::MemoKind::kFile,
       [](engine::Engine&, const std::string& dir) {
         return engine::FileStamp(path::Join(dir, "notices.json"));
       }},
      // Health prints the pending spool, which the drain it reports on
      // changes: a moved stamp settles at the next wake.
      {"file:spool", {"health"}, engine::MemoKind::kFile,
       [](engine::Engine& e, const std::string&) {
         return engine::HashOf(e.Spool().Pending(), e.SpoolPrinted());
       },
       true},
  };
  f.take_inputs = TakeInputs;
  return f;
}

}  // namespace kesh::topics::health
