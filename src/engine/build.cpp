// The full snapshot build: a pre-lock half that pays the journal marks and
// gathers the inputs, then every topic builder in a fixed order under mu_.
// Builders of subsystems not in this program leave their topics absent; the
// stages they would fill are still lapped, so the timing record keeps its
// shape.
#include "engine/clock_flips.h"
#include "engine/engine.h"
#include "wire/scalars.h"

namespace kesh::engine {

// Everything before the lock runs without mu_; everything after it, down to the return, runs under
// it. The agents come first, since the question topics and the work topic are built from their
// session rows.
wire::Snapshot Engine::Snapshot(Time now) {
  using S = wire::BuildStage;
  builds_.fetch_add(1);
  auto timing = std::make_shared<wire::BuildTiming>();
  Lap lap(clock_);
  timing->marks = PayMarksForBuild();
  timing->Add(S::kJournal, lap.Next());

  BuildInputs in = GatherInputs(now, *timing, lap);
  // Runs between gathering and locking, so state guarded by mu_ can still change after the inputs
  // were read.
  if (after_inputs_) after_inputs_();

  std::unique_lock lock(mu_);
  timing->Add(S::kLockWait, lap.Next());

  row_work_repos_ = in.work_repos;
  credit_scopes_ = in.credit_scopes;
  // A missing or failed work read leaves work_addressed_ as the last good read set it. The strip
  // set is judged on its own and replaced whenever the read carries one.
  bool work_ok = in.work && !in.work->err;
  if (work_ok) work_addressed_ = in.work->addressed;
  if (in.work && in.work->strip_set) strip_set_ = in.work->strip_set;
  // Only a daemon's wakes compare against the base; a one-shot build leaves it.
  if (MaintainerRunning()) memo_base_ = MemoKeysLocked();

  // Runtimes, spend, outputs and messages.
  timing->Add(S::kRuntimes, lap.Next());
  timing->Add(S::kSpend, lap.Next());
  timing->Add(S::kOutputs, lap.Next());
  timing->Add(S::kMessages, lap.Next());

  // The record is filled step by step while fast_ still points at the previous one.
  auto f = std::make_shared<FastInputs>();
  f->unread = std::make_shared<const UnreadCounts>();
  f->review_horizon = std::make_shared<const std::vector<wire::Output>>();
  // The unread counts passed here are the empty ones made above. The call also writes into the
  // record: its pending part is handed over separately.
  AgentRows rows = AgentsLocked(now, nullptr, f->pending, *f, f->unread.get());
  f->book = rows.book;
  timing->Add(S::kAgentsSessions, lap.Next());

  // Each agent's seven-day spend, watch, health and definitions.
  timing->Add(S::kAgentSpend, lap.Next());
  timing->Add(S::kWatch, lap.Next());
  if (in.work) {
    // The read's own error wins; the error carried by the topic is used only when the read
    // succeeded.
    f->mirel_items_err = in.work->err ? in.work->err : in.work->topic.ForMirelErr;
  }
  timing->Add(S::kHealth, lap.Next());
  timing->Add(S::kDefinitions, lap.Next());

  // Copied rather than moved, because `in` is still read further down, by the work callback and
  // the clock plan.
  f->repo_dirs = std::make_shared<const RepositoryDirs>(in.repo_dirs);
  f->mirel_marks = in.mirel_marks;
  f->forge = in.forge;
  f->coordinator_limits = std::make_shared<const std::map<std::string, int>>(in.coordinator_limits);
  f->mirel_declaring = std::make_shared<const std::vector<std::string>>(in.mirel_declaring);
  f->work_held = false;
  const wire::Sessions* ses = rows.sessions.get();
  const std::optional<WorkRead>& read = in.work;
  // The work topic is built through the callback, from the sessions of this build and the work
  // read gathered before the lock. It makes no use of the lease runs it is handed.
  QuestionTopics q = QuestionTopicsLocked(
      now, rows.sessions, nullptr, nullptr, f.get(), f->unread.get(),
      [&](const LeaseRuns&) { return WorkLockedWith(now, ses, read); });
  timing->Add(S::kFlowchartsWorkRuns, lap.Next());

  // Onboard, team, scopes, workspaces, arrival, where.
  timing->Add(S::kOnboard, lap.Next());
  timing->Add(S::kTeam, lap.Next());
  timing->Add(S::kScopes, lap.Next());
  timing->Add(S::kWorkspaces, lap.Next());
  timing->Add(S::kArrival, lap.Next());
  timing->Add(S::kWhere, lap.Next());

  f->work = q.work;
  f->ag = rows.agents;
  f->ses = rows.sessions;
  f->rules = in.rules;
  f->work_repos = std::make_shared<const std::vector<std::string>>(in.work_repos);
  f->credit_scopes = std::make_shared<const std::map<std::string, std::string>>(in.credit_scopes);
  f->runs = q.runs;
  f->fc = q.flowcharts;
  f->mirror = in.mirror;
  // The new record replaces the old one only here, with the fields above already set. `f` stays
  // usable below, as both pointers share it.
  fast_ = f;

  ClockPlan plan;
  // These topics get an entry with no instant and no ids, so the plan names them although the
  // build has no deadline for them.
  for (std::string_view t : {"runtimes", "spend", "health", "watch", "outputs", "onboard",
                             "workspaces", "arrival"}) {
    plan[std::string(t)] = ClockTopic{};
  }
  plan["agents"] = ClockTopic{.held = f->ag_week_next,
                              .by = "agent",
                              .ids = {rows.deadlines.Agents.begin(), rows.deadlines.Agents.end()},
                              .all = true};
  plan["sessions"] = ClockTopic{
      .by = "session",
      .ids = {rows.deadlines.Sessions.begin(), rows.deadlines.Sessions.end()},
      .all = true};
  plan["runs"] = ClockTopic{.at = q.clocks.runs};
  plan["flowcharts"] = ClockTopic{.at = q.clocks.flowcharts, .held = q.clocks.flowcharts_held};
  // The topic's next flip is read only after a good work read; otherwise the instant stays at its
  // default.
  plan["work"] = ClockTopic{.at = work_ok ? in.work->topic.NextFlip : Time{}};
  plan["mirel"] = ClockTopic{.at = q.clocks.mirel};
  plan["plans"] = ClockTopic{.at = q.clocks.plans};
  plan["explorations"] = ClockTopic{.at = q.clocks.explorations};
  jtail_->PlanClock(now, plan);

  wire::Snapshot snap;
  snap.Set(rows.agents);
  snap.Set(rows.sessions);
  snap.Set(q.runs);
  snap.Set(q.work);
  // Taken from the clock at the end of the build, so it can be later than the `now` the builders
  // worked with.
  snap.read_at = clock_.Now();
  timing->Add(S::kScratchpad, lap.Next());
  timing->Finish();
  snap.timing = std::move(timing);
  return snap;
}

// The copy shares what the record points to. Only held_back gets a map of its own: without that, a
// pass writing to its clone would also change the record it was cloned from.
std::shared_ptr<FastInputs> FastInputs::Clone() const {
  auto c = std::make_shared<FastInputs>(*this);
  if (held_back) c->held_back = std::make_shared<std::map<std::string, bool>>(*held_back);
  return c;
}

}  // namespace kesh::engine
