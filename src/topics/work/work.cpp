#include "topics/work/work.h"

#include "topics/work/internal/units.h"
#include "topics/work/backfills.h"
#include "topics/work/detail_reads.h"
#include "topics/work/explorations_topic.h"
#include "topics/work/plan_request.h"
#include "topics/work/work_detail.h"
#include "topics/work/mirel_marks.h"
#include "topics/work/observed_runs.h"
#include "topics/work/repo_limits.h"
#include "topics/work/runs.h"
#include "topics/work/strips.h"
#include "topics/work/tells.h"
#include "topics/outputs/scan.h"
#include "topics/outputs/transition_tells.h"

#include "base/clock.h"
#include "base/path.h"
#include "engine/assembly/inputs_take.h"
#include "engine/work_bridge.h"
#include "engine/memo.h"
#include "passes/cycles.h"
#include "engine/tables.h"
#include "engine/family_needs.h"
#include "registry/store.h"
#include "server/detail_reads.h"
#include "verbs/verb.h"

namespace kesh::topics::work {

namespace {

// The work topic reads the repositories, their folders and the rules; the
// runs the repositories and the credit scopes; plans the coordinator
// limits; explorations the declaring sessions.
void TakeInputs(engine::InputsTake& take) {
  using engine::BuildInputs;
  const Gathered& was = take.Held<Gathered>();
  auto next = std::make_shared<Gathered>();
  next->work_repos = take.Share(&BuildInputs::work_repos);
  next->repo_dirs = take.Share(&BuildInputs::repo_dirs);
  next->credit_scopes = take.Share(&BuildInputs::credit_scopes);
  next->rules = take.In().rules;
  next->coordinator_limits = take.Share(&BuildInputs::coordinator_limits);
  next->mirel_declaring = take.Share(&BuildInputs::mirel_declaring);
  next->mirel_marks = take.Share(&BuildInputs::mirel_marks);
  if (engine::ValueMoved(was.work_repos, *next->work_repos)) {
    for (std::string_view t : {"runs", "flowcharts", "work"}) take.Whole(t);
  }
  if (engine::StampMoved(was.repo_dirs, *next->repo_dirs)) take.Whole("work");
  if (engine::StampMoved(was.credit_scopes, *next->credit_scopes)) take.Whole("runs");
  if (engine::RulesFingerprint(was.rules.get()) != engine::RulesFingerprint(next->rules.get()))
    take.Whole("work");
  if (engine::StampMoved(was.coordinator_limits, *next->coordinator_limits)) take.Whole("plans");
  if (engine::StampMoved(was.mirel_declaring, *next->mirel_declaring)) take.Whole("explorations");
  if (engine::ValueMoved(was.mirel_marks, *next->mirel_marks)) take.Whole("mirel");
  take.Keep(std::move(next));
}

}  // namespace

passes::Pass HoldJudgePass(engine::Engine& e) {
  const config::Config cfg = e.Config();
  passes::Pass p;
  p.name = "hold judge";
  p.period = cfg.HoldJudgeInterval > Duration::zero() ? cfg.HoldJudgeInterval : 30 * kSecond;
  p.gate = passes::IdleGate{"hold judge", cfg.HoldJudgeIdleInterval > Duration::zero() ? cfg.HoldJudgeIdleInterval
                                                                                       : kMinute};
  p.flight = passes::Flight::kSingle;
  p.body = [&e](const passes::Run& run) {
    e.Needs().JudgeHolds(run.now);
    return passes::Outcome{};
  };
  return p;
}

namespace {

// The app's detail reads of a task, a plan, a plan's documents and an
// exploration; the socket queues each on its lane within the lane's places
// and the detail deadline.
std::vector<verbs::Entry> detailVerbs(engine::Engine& e) {
  engine::Engine* eng = &e;
  std::vector<verbs::Entry> out(5);
  out[0].name = "work_detail";
  out[0].read = server::DetailReadOf<WorkDetailKind>([eng](const Context& ctx, const WorkDetailRequest& req) {
    return AnswerWorkDetail(req, [&] { return TaskDetail(*eng, ctx, req.subject); });
  });
  out[1].name = "exploration_detail";
  out[1].read = server::DetailReadOf<ExplorationDetailKind>(
      [eng](const Context& ctx, const ExplorationDetailReq& req) { return ExplorationDetail(*eng, ctx, req); });
  out[2].name = "plan_detail";
  out[2].read = server::DetailReadOf<PlanDetailKind>(
      [eng](const Context& ctx, const PlanDetailReq& req) { return PlanDetail(*eng, ctx, req); });
  out[3].name = "plan_documents";
  out[3].read = server::DetailReadOf<PlanDocumentsKind>(
      [eng](const Context& ctx, const PlanDocumentsReq& req) { return PlanDocumentsLane(*eng, ctx, req); });
  // The board's extras for `kesh work`, answered on the connection's reader:
  // the verb's connection sends nothing after it, and a hand-off to a lane
  // would only add a thread's wake to the verb's wait. The store's busy
  // timeout bounds the read.
  out[4] = verbs::Typed<WorkBoardExtrasRequest, WorkBoardExtrasResult>(
      std::string(kWorkBoardExtrasType), verbs::Kind::kRead,
      [eng](const WorkBoardExtrasRequest& req) -> Result<WorkBoardExtrasResult> {
        if (!Valid(req)) return WorkBoardExtrasFailure(req, "invalid_request", std::string(kWorkBoardExtrasInvalid));
        return BoardExtras(*eng, Context::Background(), req);
      });
  return out;
}

}  // namespace

engine::Feature Declare() {
  engine::Feature f;
  f.name = "work";
  f.units = {{.topics = {"runs", "flowcharts", "work", "plans", "mirel", "explorations"},
              .build =
                  [](engine::UnitRun& run) {
                    if (!run.StandIn()) BuildQuestions(run);
                  },
              .stage = wire::BuildStage::kFlowchartsWorkRuns,
              .full = BuildQuestionsFull,
              .live = LiveQuestions,
              .unhold_work_from = {"runs"},
              .interactive = true,
              .questions = {"work", "flowcharts"},
              .reads = {.work_repos = {"runs", "flowcharts", "work"},
                        .index = {"runs", "flowcharts"},
                        .samples = {"runs", "flowcharts"},
                        .gathered = {"work", "plans", "mirel", "explorations"}}}};
  f.marks = {
      {{"reg.session"}, {{"runs", "session"}, {"flowcharts", ""}}},
      {{"reg.agent"}, {{"runs", ""}, {"flowcharts", ""}, {"work", ""}}},
      {{"reg.agent_seen", "registry.ours", "out.reviewed", "out.verdicts", "out.assigned"},
       {{"flowcharts", ""}}},
      {{"registry.transcript", "registry.transcripts_dropped", "registry.transcripts_imported",
        "registry.usage_pruned", "out.activity"},
       {{"runs", ""}, {"flowcharts", ""}}},
      {{"work.task"},
       {{"flowcharts", ""}, {"work", ""}, {"plans", ""}, {"mirel", ""}, {"explorations", ""}}},
      {{"work.lease"}, {{"flowcharts", ""}, {"work", ""}, {"plans", ""}}},
      {{"work.slot", "work.strip_settings"}, {{"plans", ""}}},
      {{"work.heartbeat", "work.touch", "work.fold"}, {{"flowcharts", ""}, {"work", ""}}},
      {{"work.ask"}, {{"flowcharts", ""}, {"work", ""}, {"plans", ""}, {"mirel", ""}}},
      {{"work.plan"}, {{"plans", ""}, {"mirel", ""}, {"explorations", ""}}},
      {{"work.plan_step"}, {{"plans", ""}, {"mirel", ""}, {"work", ""}}},
      {{"work.exploration"}, {{"explorations", ""}}},
      {{"out.forge"}, {{"work", ""}}},
      {{"out.working_repositories"}, {{"runs", ""}, {"flowcharts", ""}, {"work", ""}}},
      {{"out.announced", "out.detected", "out.spawns", "out.subagent_runs"}, {{"runs", ""}}},
      {{"out.steps"}, {{"runs", ""}, {"flowcharts", ""}, {"plans", ""}}},
      // The repositories work rows name come from the tasks and the agents.
      {.groups = {"work.task", "reg.agent"}, .inputs = {std::string(engine::kInputWorkRepos)}},
  };
  f.edges = {
      {{"runs", "work", "flowcharts", "plans", "mirel"}, {"scopes"}, {"*"}},
      {{"mirel"}, {"workspaces"}, {"*"}},
      {{"runs"}, {"plans"}, {"step", "plan", "step_by", "parent"}},
      {{"runs"}, {"work"}, {"plan"}},
      {{"plans"}, {"explorations"}, {"#rows", "state", "id", "title"}},
      {{"explorations"}, {"scopes"}, {"*"}},
      {{"plans"}, {"onboard"}, {"#rows", "state", "repository"}},
      {{"work"}, {"arrival"}, {"*"}},
      {{"runs"}, {"flowcharts"}, {"*"}},
      {{"work"}, {"flowcharts"}, {"*"}},
      {{"flowcharts"}, {"onboard"}, {"*"}},
  };
  // A fold made or dismissed changes the board and its flowcharts.
  f.verb_marks = {{"work_fold", {"work", "flowcharts"}}, {"work_fold_dismiss", {"work", "flowcharts"}}};
  f.memo = {
      {"observed", {"runs"}, engine::MemoKind::kKey},
      {"recaps", {"flowcharts"}, engine::MemoKind::kKey},
      {"codex:found", {"plans"}, engine::MemoKind::kKey},
      {"file:strips", {"plans"}, engine::MemoKind::kFile,
       [](engine::Engine&, const std::string& dir) {
         return engine::FileStamp(path::Join(dir, "strips/strips.json"));
       }},
      {"strips:last", {"health"}, engine::MemoKind::kKey},
  };
  f.take_inputs = TakeInputs;
  f.hooks_applied = ObserveHooksApplied;
  f.verbs = detailVerbs;
  f.passes = [](engine::Engine& e) {
    // The outputs folding credits helpers through the run plans' threads:
    // offered before any pass runs, not only once the runs topic is built.
    e.WithLock([&] { runPlanThreadsLocked(e); });
    passes::PassList out = BackfillPasses(e);
    for (passes::Pass& p : StripsPasses(e)) out.push_back(std::move(p));
    out.push_back(HoldJudgePass(e));
    out.push_back(ObservedRunsPass(e, e.Needs().StateOf<passes::LoopLink>().Logger()));
    return out;
  };
  f.gather = [](engine::Engine& e, engine::BuildInputs& in) {
    registry::Registry* reg = e.Reg();
    std::shared_ptr<const registry::State> st = reg ? reg->Model().Snapshot() : nullptr;
    in.coordinator_limits = CoordinatorRepoLimits(e, st);
    in.mirel_marks = mirelMarksFor(e, in.repo_dirs);
  };
  f.serve = [](engine::Engine& e) {
    InstallStripsMemoKey(e);
    InstallObservedMemoKey(e);
  };
  f.install = [](engine::Engine& e, bool daemon) {
    if (!daemon) return;
    // The final readings of ended runs, kept across restarts.
    LoadObserved(e, SystemClock().Now());
    // A commit hook starts the loop's observe pass.
    WireObserveTrigger(e);
    // The pull requests' transition tells find the coordinators' plans
    // through the board's ties.
    topics::outputs::InstallPRTransitionTells(e, [eng = &e] {
      std::shared_ptr<const std::vector<CoordinatorTie>> got = CoordinatorTies(*eng);
      if (!got) return std::shared_ptr<const std::vector<topics::outputs::coordinatorTie>>();
      auto ties = std::make_shared<std::vector<topics::outputs::coordinatorTie>>();
      for (const CoordinatorTie& t : *got)
        ties->push_back({.plan = t.plan, .repository = t.repository, .branch = t.branch, .branchPR = t.branch_pr,
                         .session = t.session});
      return std::shared_ptr<const std::vector<topics::outputs::coordinatorTie>>(std::move(ties));
    });
    // The project manager hears of step ends and of its queue in the
    // outputs tick's third and fourth telling slots.
    topics::outputs::ScanState& tells = topics::outputs::StateOf(e);
    std::lock_guard tells_lock(tells.mu);
    tells.tells["TellPlanStepEnds"] = [](engine::Engine& eng, Time now) { (void)TellPlanStepEnds(eng, now); };
    tells.tells["TellMirelQueue"] = [](engine::Engine& eng, Time now) { (void)TellMirelQueue(eng, now); };
  };
  return f;
}

}  // namespace kesh::topics::work
