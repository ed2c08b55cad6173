#include "topics/outputs/outputs.h"

#include <atomic>

#include "engine/engine.h"
#include "engine/assembly/fast_inputs.h"
#include "engine/assembly/full_run.h"
#include "engine/assembly/inputs_take.h"
#include "engine/stores.h"
#include "engine/assembly/unit_run.h"
#include "engine/family_needs.h"
#include "outputs/horizon.h"
#include "outputs/store.h"
#include "server/record_command.h"
#include "topics/agents/rows.h"
#include "topics/outputs/announced_fold.h"
#include "topics/outputs/conflict_tells.h"
#include "topics/outputs/fold.h"
#include "topics/outputs/held_notices.h"
#include "topics/outputs/observation_repair.h"
#include "topics/outputs/poll.h"
#include "topics/outputs/pr_backfill.h"
#include "topics/outputs/review.h"
#include "topics/outputs/scan.h"
#include "topics/outputs/snapshot.h"

namespace kesh::topics::outputs {

Rows& RowsOf(engine::Engine& e) { return e.Needs().StateOf<Rows>(); }

std::shared_ptr<const std::vector<wire::Output>> AllRows(engine::Engine& e) {
  Rows& r = RowsOf(e);
  std::lock_guard lock(r.mu);
  return r.all;
}

namespace {

// The topic over the outputs state; the pending work goes to the agents'
// rows and every row to the family's state.
std::shared_ptr<const wire::Outputs> Topic(engine::Engine& e, Time now, engine::FastInputs& f,
                                           std::shared_ptr<const engine::OutputsState> s,
                                           const engine::RepositoryDirs& dirs) {
  if (!s) {
    if (auto* h = engine::OutputsDb(e.Outputs())) s = h->Snapshot();
  }
  if (!s) return nullptr;
  kesh::outputs::HorizonBuild b = OutputsSnapshotLocked(e, now, *s, dirs);
  auto pending = std::make_shared<std::map<std::string, wire::PendingWork>>(
      std::make_move_iterator(b.pending.begin()), std::make_move_iterator(b.pending.end()));
  f.slots.Set(std::make_shared<const agents::RowsInputs>(agents::RowsInputs{std::move(pending)}));
  auto all = std::make_shared<const std::vector<wire::Output>>(std::move(b.rows));
  // Every row the build considered, not only those shown: the agents'
  // review badges count them.
  f.review_horizon = all;
  {
    Rows& r = RowsOf(e);
    std::lock_guard lock(r.mu);
    r.all = std::move(all);
  }
  return std::make_shared<const wire::Outputs>(std::move(b.topic));
}

void Build(engine::UnitRun& run) {
  if (run.StandIn()) return;
  engine::FastInputs& f = run.Fast();
  const Gathered* g = f.slots.Get<Gathered>();
  static const engine::RepositoryDirs kNoDirs;
  const engine::RepositoryDirs& dirs = g && g->repo_dirs ? *g->repo_dirs : kNoDirs;
  std::shared_ptr<const wire::Outputs> t = Topic(run.engine(), run.Now(), f, nullptr, dirs);
  if (!t) return;
  f.Hold(t);
  run.Compare("outputs", wire::TopicValue::Of(t));
}

void BuildFull(engine::FullRun& run) {
  std::shared_ptr<const wire::Outputs> t =
      Topic(run.engine(), run.Now(), run.Fast(), run.Inputs().forge, run.Inputs().repo_dirs);
  if (!t) return;
  run.Fast().Hold(t);
  run.Out().Set(t);
}

// The first build of a daemon finds every output's file version unread, and
// reading one runs git three times: for a machine's outputs that was
// seconds of the engine's lock held, with every click waiting. The first
// gathering reads them before the lock is taken, so that the build under it
// finds them read. Later builds meet few new files and read them in place.
struct versionsWarmed {
  std::atomic<bool> done = false;
};
constexpr int kWarmWorkers = 4;

void WarmVersionsOnce(engine::Engine& e, engine::BuildInputs&) {
  if (e.Needs().StateOf<versionsWarmed>().done.exchange(true)) return;
  if (!e.Config().OutputsGit) return;
  auto* h = engine::OutputsDb(e.Outputs());
  if (h == nullptr) return;
  if (std::shared_ptr<const engine::OutputsState> s = h->Snapshot()) {
    kesh::outputs::WarmVersions(*s, kWarmWorkers);
  }
}

void TakeInputs(engine::InputsTake& take) {
  const Gathered& was = take.Held<Gathered>();
  auto next = std::make_shared<Gathered>();
  next->work_repos = take.Share(&engine::BuildInputs::work_repos);
  next->repo_dirs = take.Share(&engine::BuildInputs::repo_dirs);
  next->credit_scopes = take.Share(&engine::BuildInputs::credit_scopes);
  next->forge = take.In().forge;
  if (engine::ValueMoved(was.work_repos, *next->work_repos) ||
      engine::StampMoved(was.repo_dirs, *next->repo_dirs) ||
      engine::StampMoved(was.credit_scopes, *next->credit_scopes)) {
    take.Whole("outputs");
  }
  take.Keep(std::move(next));
}

}  // namespace

engine::Feature Declare() {
  engine::Feature f;
  f.name = "outputs";
  f.units = {{.topics = {"outputs"},
              .build = Build,
              .stage = wire::BuildStage::kOutputs,
              .full = BuildFull,
              .clocked = true,
              .interactive = true,
              .reads = {.work_repos = {"outputs"}, .index = {"outputs"}, .gathered = {"outputs"}},
              .carries_clicks = true}};
  f.marks = {
      {{"reg.agent"}, {{"outputs", ""}}},
      {{"registry.transcript", "registry.transcripts_dropped", "registry.transcripts_imported"},
       {{"outputs", ""}}},
      {{"work.task", "work.lease", "work.heartbeat", "work.ask"}, {{"outputs", ""}}},
      {{"out.forge", "out.working_repositories", "out.announced", "out.detected", "out.plan_saves",
        "out.receipts", "out.reviewed", "out.verdicts", "out.assigned", "out.steps"},
       {{"outputs", ""}}},
      {{"out.repository_counted", "out.repository_entries_version", "out.known_carts",
        "out.spawn_counted", "out.codex_spawn_version", "out.scanned", "out.subagent_counted",
        "out.claims", "out.claim_counted", "out.pr_backfill_done", "out.pr_observation_repairs"},
       {}},
  };
  f.edges = {
      {{"outputs"}, {"agents", "sessions"}, {"*"}},
      {{"outputs"}, {"flowcharts"}, {"*"}},
      {{"outputs"}, {"scopes"}, {"*"}},
      {{"outputs"}, {"arrival"}, {"*"}},
      {{"outputs"}, {"onboard"}, {"*"}},
  };
  f.memo = {
      {"places", {"outputs"}, engine::MemoKind::kKey},
      {"outscan", {"outputs"}, engine::MemoKind::kKey},
  };
  // A review shows on the outputs, the sessions that made them and their
  // flowcharts.
  f.verb_marks = {{"review_output", {"outputs", "sessions", "flowcharts"}, true}};
  f.verbs = [](engine::Engine& e) {
    engine::Engine* eng = &e;
    std::function<wire::ReviewOutputResult(const wire::ReviewOutput&, journal::Pending*)> fn =
        [eng](const wire::ReviewOutput& req, journal::Pending* receipt) {
          return ReviewOutputs(*eng, req.ids, eng->clock().Now(), receipt);
        };
    verbs::Entry entry = server::RecordCommand<wire::ReviewOutput, wire::ReviewOutputResult>(
        ReviewRefusal, std::string(kNoReviews), std::move(fn), server::RecordRefusal::kByError);
    return std::vector<verbs::Entry>{std::move(entry)};
  };
  f.take_inputs = TakeInputs;
  f.gather = WarmVersionsOnce;
  f.serve = InstallOutputsMemoKeys;
  f.passes = [](engine::Engine& e) { return passes::PassList{CyclePass(e)}; };
  f.install = [](engine::Engine& e, bool daemon) {
    // A one-shot verb's engine continues the one-time backfill as the
    // daemon does; the folds, polls and tells are the daemon's alone.
    if (!daemon) {
      InstallLedgerAndBackfill(e);
      return;
    }
    WireForget(e);
    InstallFolds(e);
    InstallPoll(e);
    InstallLedgerAndBackfill(e);
    InstallHeldNotices(e);
    InstallPRMergeConflictTells(e);
    InstallPRRepair(e);
    InstallAnnouncedFold(e);
  };
  return f;
}

}  // namespace kesh::topics::outputs
