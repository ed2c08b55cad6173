/*
 * Gathers the readings behind `kesh plan list` and `kesh plan show` and turns them into JSON or
 * terminal text. Both commands open the work store read-only, read their plans and lay task
 * standings over them. JSON output stops there, while the text form goes on to ask about servers,
 * lanes and, for one plan, documents and waiting items. These further readings are optional: when
 * one fails it comes back empty or null and the text is printed without it. Only a failure to read
 * the plans themselves is passed on as an error.
 */
#include "cli/work/plan_readings.h"

#include <sys/stat.h>

#include <map>
#include <utility>

#include "base/text/outside_text.h"
#include "base/path.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "cli/common/daemon_reads.h"
#include "cli/common/open_short.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"
#include "outputs/store.h"
#include "planview/documents.h"
#include "planview/plan_servers.h"
#include "plantool/doors.h"
#include "registry/store.h"
#include "topics/work/plan_docs.h"
#include "work/core/plan_derive.h"
#include "work/core/plan_model.h"
#include "work/core/records.h"
#include "work/core/standing.h"
#include "work/plans/plans.h"
#include "workbridge/repository_index.h"
#include "workbridge/store_bridge.h"
#include "workbridge/door.h"

namespace kesh::cli {

namespace {

// Any failure of stat counts as absent, a missing permission included. Links are followed.
bool planFileThere(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// The empty string means that no repository could be told from the current folder. runPlanList
// hands it to ListPlans as it is, the same argument cliPlanServersRead uses for its wider listing.
std::string cliHereRepository() {
  Result<std::string> wd = path::Getwd();
  if (!wd) return "";
  Result<std::string> abs = path::Abs(*wd);
  if (!abs) return "";
  std::optional<wire::RepositoryRef> ref = workbridge::repositoryRefOf(*abs);
  return ref ? ref->id : std::string();
}

// Returns the one instance of the process by reference, so a change made through it holds for
// every later reading until it is set back.
planReadBounds& planReadBoundsForTesting() {
  static planReadBounds b;
  return b;
}

// The daemon's snapshot is preferred, and the store is asked only when that gives no work.
// Standings are keyed by task id, so a task that appears in several plans gets the same one
// everywhere.
cliStandings withCLIStandings(const Context& ctx, const config::Config& cfg, work::Store* store,
                              std::vector<work::PlanView> views) {
  std::map<std::string, work::Standing, std::less<>> standings;
  std::string note;
  WorkRead topic = WorkTopicSnapshotWhy(cfg.Socket);
  if (topic.work) {
    for (const wire::WorkAgent& a : topic.work->agents)
      for (const wire::WorkTask& t : a.tasks)
        if (t.standing) standings[t.id] = *t.standing;
  } else if (store != nullptr) {
    for (const work::PlanView& v : views) {
      for (const work::StepView& s : v.Steps) {
        // Only steps with a task that has not ended need a standing, which also saves a store read
        // for each finished one.
        if (s.Step.Kind != "task" || !s.Task || work::IsEndedState(s.Task->State)) continue;
        const std::string id = s.StepTaskID();
        // One detail read per task, however many steps name it.
        if (standings.contains(id)) continue;
        Result<work::Detail> d = store->ReadDetail(ctx, id);
        // A task that cannot be read is passed over and its step stays without a standing; the
        // others are still laid.
        if (!d) continue;
        standings[id] = work::TaskStanding(std::nullopt, work::DetailStandingFacts({}, *d));
      }
    }
    // The note goes out only if the store supplied at least one standing. With none to qualify,
    // the daemon's absence is not mentioned.
    if (!standings.empty())
      note = "\n(standing from the store alone — " + topic.reason + "; holds not re-checked)\n";
  }
  for (work::PlanView& v : views) v = work::ApplyStandings(v, standings);
  return {std::move(views), std::move(note)};
}

// Nothing is returned as soon as one source fails, because a map built from part of them would
// show a served plan as unserved. The callers can then tell "not known" from an empty map.
std::optional<plantool::PlanServerMap> cliPlanServersRead(const Context& ctx, const config::Config& cfg,
                                                          work::Store& store,
                                                          const std::vector<work::PlanView>& views) {
  work::PlanStore* plans = store.Capabilities().plans;
  if (plans == nullptr) return std::nullopt;
  bool moving = false;
  // A plan counts only while in motion and not done. Without one the daemon is not asked at all,
  // so listing finished plans costs no connection.
  for (const work::PlanView& v : views) moving = moving || (v.Plan.State == "in_motion" && !v.Done);
  if (!moving) return std::nullopt;
  const planReadBounds& b = planReadBoundsForTesting();
  std::optional<SessionsAndRuns> snap = SessionsAndRunsFromDaemon(cfg.Socket, b.sessions_and_runs, b.dial);
  if (!snap || !snap->runs) return std::nullopt;
  // Lists again without a repository instead of reusing views, so the claims and servers are
  // worked out over that whole list and not just over the plans being printed.
  Result<std::vector<work::PlanView>> all = plans->ListPlans(ctx, "");
  if (!all) return std::nullopt;
  std::vector<std::string> ids;
  ids.reserve(all->size());
  for (const work::PlanView& v : *all) ids.push_back(v.Plan.ID);
  std::map<std::string, std::vector<std::string>> claims;
  if (!plans->PlanClaimSessions(ctx, ids, claims)) return std::nullopt;
  cliSteps steps = cliStatedSteps(cfg);
  if (!steps.ok) return std::nullopt;
  std::shared_ptr<const registry::State> reg = registry::Registry::ReadSnapshotOf(cfg.StateDir);
  // steps and reg are passed as bare pointers; the locals above own what they point to and stay
  // alive through the call.
  return planview::PlanServers(*all, claims, snap->sessions.sessions, snap->runs->runs, steps.steps, reg.get());
}

// The context, configuration and views are copied into the shared reading, but the store is held
// by reference, so the two returned functions must not be called after it is closed.
cliServed cliPlanServed(const Context& ctx, const config::Config& cfg, work::Store& store,
                        const std::vector<work::PlanView>& views) {
  // One reading shared by both functions, made at the first question.
  struct reading {
    Context ctx;
    config::Config cfg;
    std::vector<work::PlanView> views;
    bool read = false;
    std::optional<plantool::PlanServerMap> servers;
  };
  auto r = std::make_shared<reading>(reading{ctx, cfg, views});
  auto get = [r, &store]() -> const plantool::PlanServerMap* {
    if (!r->read) {
      // Set before the reading is made, so a failed one is remembered too and the daemon is not
      // asked again for each plan.
      r->read = true;
      r->servers = cliPlanServersRead(r->ctx, r->cfg, store, r->views);
    }
    return r->servers ? &*r->servers : nullptr;
  };
  cliServed out;
  out.coordinated = [get](std::string_view plan) {
    const plantool::PlanServerMap* servers = get();
    // An unknown answer counts as not coordinated here, while served below passes the null on and
    // leaves the wording to planServedText.
    if (servers == nullptr) return false;
    auto it = servers->find(plan);
    return it != servers->end() && it->second.Running();
  };
  out.served = [get](const work::PlanView& v) { return plantool::planServedText(get(), v); };
  return out;
}

// ok tells "read, with no steps" from "could not be read". The steps pointer leads into state, so
// it is valid only as long as the returned state is kept.
cliSteps cliStatedSteps(const config::Config& cfg) {
  cliSteps out;
  Result<std::unique_ptr<outputs::Store>> opened = openShort(cfg.StateDir, {"steps"});
  if (!opened || !*opened) return out;
  outputs::Store& store = **opened;
  std::shared_ptr<const outputs::State> st = store.Snapshot();
  // Asked before the store is closed. The snapshot is shared and stays usable afterwards.
  const bool failed = !store.ReadFailed().empty();
  (void)store.Close();
  if (failed || !st) return out;
  out.state = std::move(st);
  out.steps = out.state->Steps.get();
  out.ok = true;
  return out;
}

// Without a state folder the result is an empty function, which the text builders also accept, as
// the empty list in runPlanList shows. The configuration is captured by value because the inner
// function may run after this one has returned.
work::LaneLive cliLaneLive(const config::Config& cfg) {
  if (TrimSpace(cfg.StateDir).empty()) return nullptr;
  return workbridge::LaneLiveFromSnapshot(cfg.StateDir, [cfg](std::shared_ptr<const registry::State> st) {
    return workbridge::SessionLiveFn(workbridge::CliDecideOnce(std::move(st), cfg));
  });
}

plantool::planDocsText cliPlanDocs(const Context& ctx, const config::Config& cfg, work::Store& store,
                                   const work::PlanView& view) {
  std::shared_ptr<const outputs::State> outs;
  // The reader is opened only if its database file is there. Without it the documents are still
  // worked out, from the plan and the work store, with a null outputs state.
  if (!cfg.StateDir.empty() && planFileThere(cfg.StateDir + "/" + std::string(outputs::kDBFile))) {
    std::unique_ptr<outputs::Store> reader = outputs::Store::NewReader(cfg.StateDir);
    outs = reader->Snapshot();
    (void)reader->Close();
  }
  planview::planDocumentsAnswer got =
      planview::PlanDocuments(ctx, &store, view, std::move(outs), topics::work::planDocLinks());
  plantool::planDocsText d;
  d.docs = std::move(got.documents);
  d.none = std::move(got.none);
  d.inputs = std::move(got.inputs);
  d.max = 0;
  d.plan = view.Plan.ID;
  return d;
}

// A queue that cannot be read gives the same empty list as one with nothing for this plan. A
// folded step is written out as a sentence, since its id alone would not say what is waited for;
// other items are given by id.
std::vector<std::string> planMirelItems(const Context& ctx, work::Store& store, std::string_view plan) {
  std::vector<std::string> out;
  Result<std::vector<work::MirelItem>> queue = store.MirelQueue(ctx);
  if (!queue) return out;
  for (const work::MirelItem& m : *queue) {
    if (m.Plan != plan) continue;
    if (m.Kind == "folded_step") out.push_back(m.From + " — folded into " + m.FoldedInto + ", waits on Mirel to settle it");
    else out.push_back(m.ID);
  }
  return out;
}

namespace {

// The plans as `kesh plan list --json` prints them.
struct PlanListJSON {
  std::vector<work::PlanView> plans;
};
// Keeps "plans" an array even when there are none, so a reader of the JSON can loop over it
// without a special case.
KESH_JSON_RECORD(PlanListJSON, KESH_F(plans, "plans", json::kAlwaysArray));

}  // namespace

int runPlanList(std::FILE* out, std::FILE* err, bool json) {
  return plantool::withStoreReadOnly<work::PlanStore>(
      plantool::planDoor(), "kesh plan list", out, err,
      [json] {
        // This first function gets no store to read and answers with an empty list in the same
        // form, JSON or text, as a full one.
        if (json) return JSONLine(PlanListJSON{});
        return Result<std::string>(FitLines(plantool::planListText({}, Now(), nullptr, nullptr), OutputColumns()));
      },
      [json](const Context& ctx, const config::Config& cfg, work::Store& store,
             work::PlanStore& plans) -> Result<std::string> {
        KESH_ASSIGN_OR_RETURN(std::vector<work::PlanView> views, plans.ListPlans(ctx, cliHereRepository()));
        cliStandings laid = withCLIStandings(ctx, cfg, &store, std::move(views));
        // The note about where the standings came from is left out here; it is appended to the
        // text form only.
        if (json) return JSONLine(PlanListJSON{std::move(laid.views)});
        const cliServed served = cliPlanServed(ctx, cfg, store, laid.views);
        const std::string text =
            plantool::planListText(laid.views, Now(), cliLaneLive(cfg), served.coordinated) + laid.note;
        // Titles and steps are others' words: nothing they hold reaches the
        // terminal as a control.
        return FitLines(VisibleControls(text, true), OutputColumns());
      });
}

int runPlanShow(std::string_view raw, std::FILE* out, std::FILE* err, bool json) {
  std::string id(TrimSpace(raw));
  // A step's id is accepted too and shows the plan it belongs to. The text is trimmed first, and
  // anything that is not a step id is looked up unchanged.
  if (work::StepID step = work::SplitStepID(id); step.ok) id = step.plan;
  return plantool::withStoreReadOnly<work::PlanStore>(
      plantool::planDoor(), "kesh plan show", out, err, [id] { return Result<std::string>(Fail(work::NoPlan(id))); },
      [id, json](const Context& ctx, const config::Config& cfg, work::Store& store,
                 work::PlanStore& plans) -> Result<std::string> {
        KESH_ASSIGN_OR_RETURN(work::PlanView view, plans.GetPlan(ctx, id));
        std::vector<work::PlanView> one;
        one.push_back(std::move(view));
        cliStandings laid = withCLIStandings(ctx, cfg, &store, std::move(one));
        // Refers into laid, which therefore has to stay in place until the text is built.
        const work::PlanView& v = laid.views.front();
        // Prints the plan itself, without the "plans" wrapper that the list uses.
        if (json) return JSONLine(v);
        const cliServed served = cliPlanServed(ctx, cfg, store, laid.views);
        const work::LaneLive live = cliLaneLive(cfg);
        const std::vector<std::string> items = planMirelItems(ctx, store, v.Plan.ID);
        const plantool::planDocsText docs = cliPlanDocs(ctx, cfg, store, v);
        const std::string text =
            plantool::planShowText(v, Now(), live, served.coordinated, items, docs, served.served(v)) + laid.note;
        return FitLines(VisibleControls(text, true), OutputColumns());
      });
}

}  // namespace kesh::cli
