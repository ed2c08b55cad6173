/*
 * Builds the health topic for full runs and for unit runs, and declares the feature that connects
 * both to the engine. Both ways end in Assemble, which needs the engine's main lock held because
 * it calls HealthLocked. A full run reads the other topics from the snapshot under construction,
 * while a unit run reads them from the held fast inputs and takes the gathered error and mirror
 * from the slot that TakeInputs keeps. HealthChangeKey drops the check times, so a repeated check
 * that finds the same state gives the same key.
 */
#include "topics/health/health.h"

#include "topics/health/assembly.h"

#include "base/path.h"
#include "engine/change_keys.h"
#include "engine/engine.h"
#include "engine/assembly/full_run.h"
#include "engine/assembly/inputs_take.h"
#include "engine/memo.h"
#include "engine/assembly/unit_run.h"
#include "engine/family_needs.h"
#include "hooks/spool.h"

namespace kesh::topics::health {
namespace {

// The topic handed to the build: held for the next pass and the topic's
// clock planned at its next change by itself.
std::shared_ptr<const wire::Health> Assemble(engine::Engine& e, Time now,
                                             const engine::OutputsState* forge,
                                             const engine::MirrorInputs& mirror,
                                             const std::optional<Error>& mirel_err,
                                             const HealthTopics& topics,
                                             engine::ClockPlan& plan) {
  auto [h, next] = HealthLocked(e, now, forge, mirror, mirel_err, topics);
  plan["health"] = engine::ClockTopic{.at = next};
  return std::make_shared<const wire::Health>(std::move(h));
}

void BuildHealthFull(engine::FullRun& run) {
  const wire::Snapshot& out = run.Out();
  // Borrowed pointers into the snapshot, used up before Set writes to it below.
  const HealthTopics topics{out.runtimes.As<wire::Runtimes>(), out.sessions.As<wire::Sessions>(),
                                    out.agents.As<wire::Agents>(), out.watch.As<wire::Watch>(),
                                    out.flowcharts.As<wire::Flowcharts>()};
  const engine::BuildInputs& in = run.Inputs();
  std::shared_ptr<const wire::Health> h = Assemble(run.engine(), run.Now(), in.forge.get(), *in.mirror,
                                                   engine::MirelItemsErr(in), topics, run.Clocks());
  // Hold comes first and shares the record; the move into Set leaves h empty.
  run.Fast().Hold(h);
  run.Out().Set(std::move(h));
}

void BuildHealth(engine::UnitRun& run) {
  if (run.StandIn()) return;
  engine::FastInputs& f = run.Fast();
  // HealthTopics carries raw pointers, so these five owners must stay in scope until Assemble
  // returns.
  auto rt = f.Held<wire::Runtimes>();
  auto sessions = f.Held<wire::Sessions>();
  auto agents = f.Held<wire::Agents>();
  auto watch = f.Held<wire::Watch>();
  auto charts = f.Held<wire::Flowcharts>();
  const HealthTopics topics{rt.get(), sessions.get(), agents.get(), watch.get(), charts.get()};
  // No slot, a slot before its first take and a take without an error all leave this empty.
  std::optional<Error> mirel_err;
  if (const Gathered* g = f.slots.Get<Gathered>(); g && g->mirel_items_err) mirel_err = *g->mirel_items_err;
  const Gathered* g = f.slots.Get<Gathered>();
  // Declared ahead of mirror, which may refer to it, so that it lives through the Assemble call.
  const engine::MirrorInputs none;
  const engine::MirrorInputs& mirror = g && g->mirror ? *g->mirror : none;
  std::shared_ptr<const wire::Health> h =
      Assemble(run.engine(), run.Now(), nullptr, mirror, mirel_err, topics, run.Clocks());
  f.Hold(h);
  run.Compare("health", wire::TopicValue::Of(h));
}

// Marks the topic whole when the gathered error or mirror moved. The mirror is compared by
// pointer, so a new object with equal contents counts as moved too.
void TakeInputs(engine::InputsTake& take) {
  const Gathered& was = take.Held<Gathered>();
  auto next = std::make_shared<Gathered>();
  next->mirel_items_err = std::make_shared<const std::optional<Error>>(engine::MirelItemsErr(take.In()));
  next->mirror = take.In().mirror;
  if (engine::StampMoved(was.mirel_items_err, *next->mirel_items_err) || was.mirror != next->mirror)
    take.Whole("health");
  // Comes last, since was refers to the value held until now and the comparison above needs it.
  take.Keep(std::move(next));
}

}  // namespace

std::string HealthChangeKey(const wire::TopicValue& v) {
  const wire::Health* h = v.As<wire::Health>();
  if (h == nullptr) return engine::ChangeKeyOf(v);
  // The times are cleared on a copy. Records checked at 1 s and 9 s but otherwise equal then
  // encode to the same text.
  wire::Health c = *h;
  c.checked_at = Time{};
  for (wire::Card& card : c.cards) card.checked_at = Time{};
  Result<std::string> r = json::Encode(c);
  return r ? std::move(*r) : std::string();
}

engine::Feature Declare() {
  engine::Feature f;
  f.name = "health";
  f.units = {
      {.topics = {"health"},
       .build = BuildHealth,
       .stage = wire::BuildStage::kHealth,
       .full = BuildHealthFull,
       .clocked = true,
       .after_reconcile = true,
       .reads = {.index = {"health"}, .samples = {"health"}},
       .change_key = HealthChangeKey,
       .by_default = true}};
  f.marks = {
      {{"registry.transcript", "registry.transcripts_dropped", "registry.transcripts_imported",
        "registry.usage_pruned"},
       {{"health", ""}}},
      {{"work.strip_settings", "out.forge"}, {{"health", ""}}},
  };
  // The kKey entries carry no stamp function here; "unplaced" gets its own in serve below. Each
  // kFile entry brings a function that computes its stamp.
  f.memo = {
      {"trees", {"health"}, engine::MemoKind::kKey},
      {"scan",
       {"flowcharts", "health", "definitions", "onboard", "scopes"},
       engine::MemoKind::kKey},
      {"unplaced", {"health"}, engine::MemoKind::kKey},
      {"goals", {"health"}, engine::MemoKind::kKey},
      {"traces", {"health"}, engine::MemoKind::kKey},
      {"codex", {"health"}, engine::MemoKind::kKey},
      {"file:rulebook", {"health"}, engine::MemoKind::kFile,
       [](engine::Engine& e, const std::string& dir) -> uint64_t {
         // While no fix is held the stamp is a constant 0, so edits to rulebook.json move nothing.
         return e.Rulebook().RulebookFixHeld() ? engine::FileStamp(path::Join(dir, "rulebook.json")) : 0;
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
         // Hashes the pending spool together with the size last shown, so a change in either moves
         // the stamp.
         return engine::HashOf(e.Spool().Pending(), HealthOf(e).spool_printed.load());
       },
       true},
  };
  f.take_inputs = TakeInputs;
  f.serve = [](engine::Engine& e) { e.Needs().SetMemoKey("unplaced", UnplacedMemoKey); };
  return f;
}

}  // namespace kesh::topics::health
