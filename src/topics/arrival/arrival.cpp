/*
 * Connects the arrival topic to the engine: Declare hands over its build functions, its input hook
 * and the looked verb. A build finds the owner's mark, makes the topic together with the time it
 * would next show, and holds the topic in the fast inputs. LookedOn later reads that held topic to
 * tell whether the view was showing when the owner looked. Each build also stores the outputs
 * state it used, so that a unit build without gathered inputs can run from it.
 */
#include "topics/arrival/arrival.h"

#include "engine/maintain/doors.h"
#include "engine/assembly/fast_inputs.h"
#include "engine/assembly/full_run.h"
#include "engine/maintain/maintain.h"
#include "forge/pr_records.h"
#include "places/state.h"
#include "server/socket_verbs.h"
#include "topics/arrival/build.h"
#include "engine/engine.h"
#include "engine/assembly/inputs_take.h"
#include "engine/rules/rules_bridge.h"
#include "engine/assembly/unit_run.h"
#include "engine/work_bridge.h"
#include "engine/family_needs.h"
#include "topics/arrival/looks.h"
#include "verbs/verb.h"
#include "wire/topics_arrival.h"

namespace kesh::topics::arrival {
namespace {

void TakeInputs(engine::InputsTake& take) {
  // The list held from the take before; it is compared with the new one before Keep puts the new
  // one in its place. A change marks the whole topic, not single rows.
  const Gathered& was = take.Held<Gathered>();
  auto next = std::make_shared<Gathered>();
  next->work_repos = take.Share(&engine::BuildInputs::work_repos);
  if (engine::ValueMoved(was.work_repos, *next->work_repos)) {
    take.Whole("arrival");
  }
  take.Keep(std::move(next));
}

// Both values come from the same inputs, so the topic and its flip time agree on one mark and one
// current time.
struct Built {
  std::shared_ptr<const wire::Arrival> topic;
  Time flip;  // when the view would next show by the clock alone; zero for never
};

// The topic from the owner's mark, the work store's recent reads and the
// outputs and work topics the fast inputs hold (built before this unit).
Built BuildLocked(engine::Engine& e, Time now, const std::shared_ptr<const engine::OutputsState>& forge,
                  const engine::FastInputs& f) {
  const config::Config& cfg = e.ConfigLocked();
  engine::StandingRulesView rules = e.Rules();
  const identity::Identity who = rules.Who();
  std::string key = MarkKey(who.Login, who.Display);
  const lastLooks& marks = marksLocked(LooksOf(e), cfg.StateDir);
  arrivalSources src;
  src.Now = now;
  // Without an owner identity the key is empty and the mark stays zero, which makes buildArrival
  // return an empty topic.
  if (auto it = marks.find(key); !key.empty() && it != marks.end()) src.Mark = it->second;
  src.Threshold = cfg.ArrivalThreshold;
  src.ReadBound = e.Needs().WorkReadBound();
  src.Selves = rules.Selves(who);
  src.Rows = places::RowRepositoriesLocked(e);
  src.Recent = e.Needs().RecentReaderLocked();
  // Read when there is no recent reader: an open store then means the tasks are elsewhere, no
  // store means a failed read.
  src.WorkOpen = e.Work() != nullptr;
  if (auto outs = f.Held<wire::Outputs>()) src.Outputs = outs->outputs;
  src.Work = f.Held<wire::Work>();
  // The lambda holds its own reference to the outputs state, so the state lives as long as the
  // inputs do. Without one Forge stays unset and no pull request is counted as merged.
  if (forge) {
    src.Forge = [forge](std::string_view ref) { return outputs::ForgeAnswer(forge.get(), ref); };
  }
  arrivalInputs in = arrivalInputsLocked(std::move(src), e.clock());
  return {std::make_shared<const wire::Arrival>(buildArrival(in)), arrivalNextFlip(in)};
}

// Without gathered inputs arrival is rebuilt from the inputs the last
// build kept; before any, it waits for a lane that gathers.
void BuildUnit(engine::UnitRun& run) {
  engine::FastInputs& f = run.Fast();
  const Inputs* kept = f.slots.Get<Inputs>();
  if (!run.Plan().in && !kept) {
    run.Carry("arrival");
    return;
  }
  if (run.StandIn()) return;
  auto next = std::make_shared<Inputs>();
  // The guard above ensures kept is set when there are no gathered inputs. The state is copied out
  // of it before Set replaces the slot's value.
  next->forge = run.Plan().in ? run.Plan().in->forge : kept->forge;
  f.slots.Set<Inputs>(next);
  Built b = BuildLocked(run.engine(), run.Now(), next->forge, f);
  run.Compare("arrival", wire::TopicValue::Of(b.topic));
  // Held for the looked verb, which reads whether the view shows.
  f.Hold(b.topic);
  run.Clocks()["arrival"].at = b.flip;
}

void BuildFull(engine::FullRun& run) {
  engine::FastInputs& f = run.Fast();
  auto next = std::make_shared<Inputs>();
  next->forge = run.Inputs().forge;
  f.slots.Set<Inputs>(next);
  Built b = BuildLocked(run.engine(), run.Now(), next->forge, f);
  // Hold has to come before the next line, which moves the topic out of b.
  f.Hold(b.topic);
  run.Out().Set(std::move(b.topic));
  run.Clocks()["arrival"].at = b.flip;
}

// The typed handler and the once-per-request action share one look function, so both act alike. It
// captures the engine by reference, so the entries must not outlive the engine.
std::vector<verbs::Entry> Verbs(engine::Engine& e) {
  std::function<wire::LookedResult(const wire::Looked&)> look = [&e](const wire::Looked& req) {
    std::optional<Time> at;
    // A request without a time arrives as zero and is passed on as none, which LookedOn takes as
    // now.
    if (!IsZero(req.at)) at = req.at;
    LookOutcome o = LookedOn(e, at, e.clock().Now());
    o.result.correlated = req.correlated;
    if (o.dismissed) e.Needs().MarkInteractive({"arrival"});
    if (o.opened) e.Needs().MarkInteractive({"plans"});
    return o.result;
  };
  verbs::Entry entry = verbs::Typed<wire::Looked, wire::LookedResult>(
      "looked", verbs::Kind::kCommand,
      [look](const wire::Looked& req) -> Result<wire::LookedResult> { return look(req); });
  // The socket runs it once per request id, through its gate.
  entry.once = server::RecordAction<wire::Looked, wire::LookedResult>(look);
  std::vector<verbs::Entry> out;
  out.push_back(std::move(entry));
  return out;
}

}  // namespace

Looks& LooksOf(engine::Engine& e) { return e.Needs().StateOf<Looks>(); }

// Must form the key as BuildLocked does, from login and display name; otherwise a look would move
// a mark the build never reads.
std::string OwnerKey(engine::Engine& e) {
  identity::Identity who = e.Rules().Who();
  return MarkKey(who.Login, who.Display);
}

LookOutcome LookedOn(engine::Engine& e, std::optional<Time> at, Time now) {
  std::string key = OwnerKey(e);
  Looks& looks = LooksOf(e);
  return e.WithLock([&] {
    const auto fast = e.FastLocked();
    const auto shown_topic = fast ? fast->Held<wire::Arrival>() : nullptr;
    // With no fast inputs or no topic held yet, the view counts as not shown.
    bool shown = shown_topic && shown_topic->show;
    const config::Config& cfg = e.ConfigLocked();
    return Looked(looks, cfg.StateDir, key, at, now, shown, cfg.ArrivalThreshold);
  });
}

engine::Feature Declare() {
  engine::Feature f;
  f.name = "arrival";
  // The clocked flag goes with the clock entry both builders set: the view can start to show
  // through time passing, with no journal entry to mark it.
  f.units = {{.topics = {"arrival"}, .build = BuildUnit,
              .stage = wire::BuildStage::kArrival,
              .full = BuildFull,
              .clocked = true,
              .reads = {.work_repos = {"arrival"}, .gathered = {"arrival"}}}};
  f.marks = {
      {{"work.task", "work.ask", "out.forge", "out.working_repositories", "out.announced",
        "out.detected", "out.plan_saves", "out.receipts", "out.reviewed", "out.verdicts",
        "out.assigned"},
       {{"arrival", ""}}},
  };
  f.take_inputs = TakeInputs;
  f.verbs = Verbs;
  return f;
}

}  // namespace kesh::topics::arrival
