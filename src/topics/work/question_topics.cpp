// The question topics: flowcharts, work, runs, plans, mirel and
// explorations, built together in one order because they read one another.
//
// Their builders belong to the work board bridge, the plans view, the
// built-in agents' lines and the agent pages; of those only the work board's
// own read and the runs list are in this program, so work and runs are the
// topics built here and the others stay absent with their clocks unset.
#include "engine/marks/clock_flips.h"
#include "engine/enrich.h"
#include "engine/owner_grade.h"
#include "planview/coordinator.h"
#include "planview/mirel.h"
#include "planview/inputs.h"
#include "planview/plans_topic.h"
#include "topics/arrival/arrival.h"
#include "topics/work/observed_runs.h"
#include "topics/work/strips.h"
#include "topics/runtimes/limits.h"
#include "topics/work/plan_docs.h"
#include "topics/work/plan_read.h"
#include "engine/engine.h"
#include "engine/feature_state.h"
#include "engine/reminder_notes.h"
#include "engine/stores.h"
#include "engine/family_needs.h"
#include "outputs/store.h"
#include "registry/store.h"
#include "topics/agents/memo.h"
#include "topics/work/eta_notes.h"
#include "topics/work/explorations_topic.h"
#include "topics/work/untied.h"
#include "topics/work/rule_offers.h"
#include "topics/work/board_questions.h"
#include "topics/work/agent_items.h"
#include "topics/work/agent_pages.h"
#include "topics/work/codex_children.h"
#include "topics/work/internal/units.h"
#include "places/askers.h"
#include "places/state.h"
#include "topics/work/lease_runs.h"
#include "topics/work/runs.h"
#include "topics/work/work_topic.h"
#include "wire/scalars.h"

namespace kesh::topics::work {

using engine::FastInputs;
using engine::UnreadCounts;

QuestionsState& StateOf(engine::Engine& e) { return e.Needs().StateOf<QuestionsState>(); }

std::shared_ptr<const wire::Work> WorkPublished(engine::Engine& e) {
  QuestionsState& st = StateOf(e);
  std::lock_guard lock(st.mu);
  return st.work;
}

std::shared_ptr<const std::vector<CoordinatorTie>> CoordinatorTies(engine::Engine& e) {
  QuestionsState& st = StateOf(e);
  std::lock_guard lock(st.mu);
  return st.coordinator;
}

std::shared_ptr<const wire::Plans> PlansPublished(engine::Engine& e) { return StateOf(e).plans.load(); }

std::shared_ptr<const leaseRuns> WorkingPublished(engine::Engine& e) {
  QuestionsState& st = StateOf(e);
  std::lock_guard lock(st.mu);
  return st.working;
}

namespace {

// A fresh index of the build, its claims filled from the store's read.
std::shared_ptr<leaseRuns> leaseRunsLocked(engine::Engine& e, Time now,
                                           const std::shared_ptr<const wire::Sessions>& ses,
                                           const std::shared_ptr<const wire::Runs>& runs,
                                           const engine::WorkRead* read) {
  const engine::ownerClock clock{now, e.ConfigLocked().StallAfter};
  QuestionsState& qs = StateOf(e);
  qs.runIndexBefore = RunIndex::Of(runs, std::move(qs.runIndexBefore));
  auto lr = std::make_shared<leaseRuns>(leaseRunsOver(qs.runIndexBefore, ses, clock, qs.leaseKept));
  // Each branch's commits are those of the newest reading on it, from the
  // commit parts the run's plan state keeps.
  if (runs) lr->commits = branchCommitsLocked(runs->tree ? *runs->tree : runs->runs, planPartsOf(qs.runPlans));
  if (registry::Registry* reg = e.Reg()) lr->reg = reg->Model().Snapshot();
  if (auto* o = engine::OutputsDb(e.Outputs())) {
    if (std::shared_ptr<const outputs::State> st = o->Snapshot()) lr->steps = st->Steps;
  }
  lr->now = now;
  lr->loc = ObserverZone(e);
  // Claims are read once per value, from the store's whole read when it
  // gives one.
  if (lr->claims && !lr->claims->bySession && read && !read->err && read->topic.store) {
    const kesh::work::WorkTopic& t = *read->topic.store;
    lr->claims->fill(taskRowsOf(t), t.SessionClaims, t.SessionClaimsUnread);
    lr->claims->fillHelpers(t);
  }
  return lr;
}


struct plansBuilt {
  std::shared_ptr<const wire::Plans> plans;
  Time next{};
  std::shared_ptr<const std::vector<CoordinatorTie>> ties;
};

// Each plan a coordinator line names a session for, with the plan's branch
// facts, for those who hear of its pull requests.
std::shared_ptr<const std::vector<CoordinatorTie>> tiesOfLines(const planview::CoordinatorLines& lines,
                                                              const std::vector<kesh::work::PlanView>& views) {
  auto ties = std::make_shared<std::vector<CoordinatorTie>>();
  for (const kesh::work::PlanView& v : views) {
    auto it = lines.find(v.Plan.ID);
    if (it == lines.end() || it->second.session.empty()) continue;
    ties->push_back({.plan = v.Plan.ID, .repository = v.Plan.Repository, .branch = v.Branch,
                     .branch_pr = v.BranchPR, .session = it->second.session});
  }
  return ties;
}

// The plans topic from the snapshot's plan read, with its next flip and the
// coordinator ties its lines decide.
// The runs topic's stated lines; under the engine's main lock.
struct statedLinesKept : planview::statedKept {};

plansBuilt plansLocked(engine::Engine& e, Time now, const wire::Sessions* ses,
                       const std::shared_ptr<const wire::Runs>& runs,
                       const wire::Work* work, const planRead& pr,
                       const std::map<std::string, int>* limits, const planview::mirelBuild& mirel) {
  std::shared_ptr<const outputs::State> outs;
  if (auto* o = engine::OutputsDb(e.Outputs())) outs = o->Snapshot();
  std::shared_ptr<const registry::State> reg;
  if (registry::Registry* r = e.Reg()) reg = r->Model().Snapshot();
  planview::coordinatorInputs ci;
  ci.read = {.views = &pr.views, .note = pr.note, .claims = &pr.claims, .claimsRead = pr.claimsRead,
             .slots = pr.slots ? &*pr.slots : nullptr};
  ci.sessions = ses != nullptr ? &ses->sessions : nullptr;
  ci.sessionsRead = ses != nullptr;
  ci.runs = runs != nullptr ? &runs->runs : nullptr;
  ci.said = &e.Needs().StateOf<statedLinesKept>().of(runs);
  ci.steps = outs ? outs->Steps.get() : nullptr;
  ci.reg = reg.get();
  ci.repoLimits = limits;
  const planview::CoordinatorLines lines = planview::coordinatorLines(ci);

  // The owner's zone: the run observer's, else the machine's own.
  const TimeZone loc = ObserverZone(e);
  const Civil c = loc.CivilAt(now);
  planview::plansInputs in;
  in.read = true;
  in.views = &pr.views;
  in.note = pr.note;
  in.work = work;
  in.loc = &loc;
  in.today = loc.Midnight(c.year, c.month, c.day);
  in.coordinator = &lines;
  in.mirel = mirel.working;
  // The owner's identity is asked only while some look window is open.
  if (const auto& looks = topics::arrival::LooksOf(e); !looks.lookWindows.empty()) {
    in.window = topics::arrival::lookWindowLocked(looks, topics::arrival::OwnerKey(e));
  }
  for (const std::string& plan : mirel.waits) in.mirelWaits[plan] = true;
  const planview::waitingDocs docs = planview::waitingDocsOf(pr.inputs, outs, planDocLinks());
  in.attachInputs = [&docs](wire::PlanRow& row, const kesh::work::PlanView& v) {
    planview::attachWaitingInputs(row, v, docs);
  };
  if (pr.strips) {
    in.strips = planview::stripsFacts{.stateDir = pr.strips->state_dir,
                                      .file = stripsFileNow(e),
                                      .set = {pr.strips->set.On, pr.strips->set.Cap},
                                      .noCodex = topics::runtimes::LimitsOf(e).codex_not_found.load()};
  }
  auto [plans, next] = planview::plansClock(in, now, [&loc](Time t) {
    return engine::NextDayStart(t, [&loc](Time at) { return loc.OffsetAt(at); });
  });
  plansBuilt out;
  out.plans = std::make_shared<const wire::Plans>(std::move(plans));
  out.next = next;
  out.ties = tiesOfLines(lines, pr.views);
  return out;
}

// The project manager's lane over the build's plan read, sessions and
// board; the sessions' liveness is the engine's own judgement.
planview::mirelBuild mirelLocked(engine::Engine& e, Time now, const wire::Sessions* ses, const wire::Work* work,
                                 const planRead& pr, const engine::MirelMarks* marks) {
  std::shared_ptr<const registry::State> reg;
  if (registry::Registry* r = e.Reg()) reg = r->Model().Snapshot();
  // The owner's zone: the run observer's, else the machine's own.
  const TimeZone loc = ObserverZone(e);
  const std::set<std::string, std::less<>> asked = places::questionAskers(work);
  planview::mirelInputs in;
  in.views = &pr.views;
  in.plansRead = pr.note.empty();
  in.sessions = ses != nullptr ? &ses->sessions : nullptr;
  in.live = [&e](const std::string& s) { return e.Needs().SessionLive(s); };
  in.now = now;
  in.loc = &loc;
  in.marks = marks;
  in.reg = reg.get();
  in.asked = &asked;
  in.grade = [](const wire::Session& s) { return static_cast<int>(engine::ownerState(&s, engine::ownerClock{})); };
  return planview::mirelOf(in);
}

// The flowcharts topic: a copy of every stored agent row with its page,
// repositories, review items, sub-agent runs, activity, waiting and asked
// items and tiers, in that order; the items placed go to their slot, and
// activity_next is the soonest activity change.
wire::TopicValue flowchartsLocked(engine::Engine& e, Time now, const wire::Sessions* ses, const wire::Outputs* outs,
                                  const std::shared_ptr<const std::map<std::string, wire::AgentSpend>>& ag_spend,
                                  FastInputs& f, const UnreadCounts* unread, const QuestionTopics& built,
                                  const leaseRuns* by_lease, InstanceInputs& in, Time& activity_next) {
  std::shared_ptr<const registry::State> reg;
  if (registry::Registry* r = e.Reg()) reg = r->Model().Snapshot();
  if (ag_spend) {
    in.Spend = [ag_spend](const std::string& name) -> const wire::AgentSpend* {
      auto it = ag_spend->find(name);
      return it == ag_spend->end() ? nullptr : &it->second;
    };
  }
  in.runs = built.runs;
  if (by_lease != nullptr) in.helperHolds = by_lease->helperHolds();
  const std::shared_ptr<const std::vector<wire::FlowchartRow>> scanned = places::FlowchartRowsLocked(e);
  flowchartsInputs fi{.rows = scanned.get(),
                      .reg = reg.get(),
                      .sessions = ses,
                      .outputs = outs,
                      .review = f.review_horizon.get(),
                      .unread = unread,
                      .work = built.work,
                      .plans = built.plans.get(),
                      .explorations = built.explorations.get(),
                      .now = now};
  flowchartsBuilt b = completeFlowcharts(fi, in);
  activity_next = b.activityNext;
  f.slots.Set(std::make_shared<const places::AgentItems>(std::move(b.items)));
  return wire::TopicValue::Of(wire::Flowcharts{.flowcharts = std::move(b.rows)});
}

}  // namespace

bool heldWorkMoved(const WorkInputs* held, const wire::Runs* old_runs, const wire::Runs* new_runs,
                   const wire::Work* held_work) {
  return held && held->work_join && held->work_in &&
         keptRunMoved(old_runs, new_runs, *held->work_join, held_work);
}

QuestionTopics QuestionTopicsLocked(
    engine::Engine& e, Time now, const std::shared_ptr<const wire::Sessions>& ses,
    const std::shared_ptr<const wire::Outputs>& outs,
    const std::shared_ptr<const std::map<std::string, wire::AgentSpend>>& ag_spend, FastInputs* f,
    const UnreadCounts* unread, const std::shared_ptr<const engine::WorkRead>& read) {
  QuestionTopics out;
  // The runs come first: the work topic reads them.
  if (ses) out.runs = runsLocked(e, now, ses);
  // Then the instance inputs, whose declared capacities the work topic
  // reads from their memo.
  std::optional<InstanceInputs> instances;
  if (f != nullptr) instances = instanceInputsLocked(e, now, ses.get(), *f, unread);
  QuestionsState& pub = StateOf(e);
  const WorkInputs* held = f != nullptr ? f->slots.Get<WorkInputs>() : nullptr;
  std::shared_ptr<const leaseRuns> by_lease;
  std::shared_ptr<const engine::WorkRead> work_in = read;
  if (f != nullptr && f->work_held) {
    std::shared_ptr<const wire::Work> held_work = f->Held<wire::Work>();
    // A held board is rebuilt when a run's change could move the kept
    // progress its standing lines show.
    if (heldWorkMoved(held, f->Held<wire::Runs>().get(), out.runs.get(), held_work.get())) {
      f->work_held = false;
      work_in = held->work_in;
    } else {
      by_lease = held && held->work_join ? held->work_join : leaseRunsLocked(e, now, ses, out.runs, nullptr);
      out.work = std::move(held_work);
      // The prompts in flight are read off the session rows, which move
      // without the work store: a held board takes them now, or a new
      // session's first prompt waits for an unrelated work change.
      if (out.work) {
        std::vector<wire::Question> live = liveQuestionsLocked(e, ses.get(), now);
        deriveQuestionFacts(live, indexBoard(out.work.get()));
        if (live != out.work->live_questions) {
          auto w = std::make_shared<wire::Work>(*out.work);
          w->live_questions = std::move(live);
          out.work = std::move(w);
        }
      }
    }
  }
  if (!by_lease) {
    auto lr = leaseRunsLocked(e, now, ses, out.runs, work_in.get());
    const Gathered* gathered = f != nullptr ? f->slots.Get<Gathered>() : nullptr;
    const engine::RepositoryDirs* dirs = gathered && gathered->repo_dirs ? gathered->repo_dirs.get() : nullptr;
    const std::map<std::string, engine::Declaration>* declared =
        held && held->declared_raw ? held->declared_raw.get() : nullptr;
    out.work = workLockedWith(e, now, ses.get(), dirs, declared, work_in.get(), lr.get());
    out.work = withRuleOffers(std::move(out.work), work_in ? work_in->topic.store.get() : nullptr,
                              gathered ? gathered->rules.get() : nullptr);
    if (out.work && !out.work->live_questions.empty()) {
      // A board this build alone holds is finished in place: copying it
      // would copy every task. Both builders make it as a wire::Work, so it
      // is not const underneath.
      std::shared_ptr<wire::Work> w = out.work.use_count() == 1
                                          ? std::const_pointer_cast<wire::Work>(std::move(out.work))
                                          : std::make_shared<wire::Work>(*out.work);
      deriveQuestionFacts(*w, indexBoard(w.get()));
      out.work = std::move(w);
    }
    by_lease = std::move(lr);
  }
  if (f != nullptr && !f->work_held) {
    auto next = held ? std::make_shared<WorkInputs>(*held) : std::make_shared<WorkInputs>();
    next->work_join = by_lease;
    next->work_in = work_in;
    held = next.get();
    f->slots.Set<WorkInputs>(std::move(next));
  }
  {
    std::lock_guard lock(pub.mu);
    pub.working = by_lease;
  }
  if (f != nullptr) {
    // A fresh work read gives a fresh plan read; a held board keeps its own.
    if (!f->work_held || !(held && held->plans_in)) {
      auto next = held ? std::make_shared<WorkInputs>(*held) : std::make_shared<WorkInputs>();
      next->plans_in = std::make_shared<const planRead>(planReadOf(work_in.get(), noWorkNote(std::nullopt, "plans")));
      held = next.get();
      f->slots.Set<WorkInputs>(std::move(next));
    }
    const Gathered* gathered = f->slots.Get<Gathered>();
    // The project manager's lane first: the plans show its workers and waits.
    planview::mirelBuild mirel = mirelLocked(e, now, ses.get(), out.work.get(), *held->plans_in,
                                             gathered ? gathered->mirel_marks.get() : nullptr);
    plansBuilt built = plansLocked(e, now, ses.get(), out.runs, out.work.get(), *held->plans_in,
                                   gathered ? gathered->coordinator_limits.get() : nullptr, mirel);
    out.mirel = std::make_shared<const wire::Mirel>(std::move(mirel.topic));
    out.clocks.mirel = mirel.next;
    out.plans = std::move(built.plans);
    out.clocks.plans = built.next;
    pub.plans.store(out.plans);
    std::lock_guard lock(pub.mu);
    pub.coordinator = std::move(built.ties);
  }
  // The offline threshold comes with the agent pages' instance inputs: it
  // gives no flip. The next ETA reminder does.
  // Both arms name a kept list: a temporary in either would copy every run.
  static const std::vector<wire::Run> kNoRuns;
  const std::vector<wire::Run>& runs_now = out.runs ? out.runs->runs : kNoRuns;
  out.clocks.runs = wire::Sooner(
      wire::Sooner(engine::OfflineNextFlip(ses.get(), Duration::zero(), now),
                   engine::RunsClockFlip(runs_now, e.ConfigLocked().WorkingGap, Time{}, now), now),
      ETAStateOf(e).etaNext, now);
  out.clocks.flowcharts = out.clocks.runs;
  // The explorer's untied runs come from the read the explorations topic
  // shows; without one nothing is decided.
  std::optional<planview::explorationRead> ex_got;
  if (f != nullptr) {
    const engine::WorkRead* ex_read = read ? read.get() : (held && held->work_in ? held->work_in.get() : nullptr);
    ex_got = explorationsReadLocked(e, ex_read);
  }
  Untied untied;
  if (out.runs && e.Reg() != nullptr) {
    if (std::shared_ptr<const registry::State> st = e.Reg()->Model().Snapshot())
      untied = untiedWrenfold(*st, out.runs->runs, ex_got ? &*ex_got : nullptr, now);
  }
  out.clocks.explorations = wire::Sooner(out.clocks.explorations, untied.next, now);
  if (f != nullptr) {
    // Right after the plans topic: handed explorations name their plan's row.
    const Gathered* gathered = f->slots.Get<Gathered>();
    const std::vector<wire::PlanRow>* plan_rows = out.plans && out.plans->plans ? &*out.plans->plans : nullptr;
    out.explorations = explorationsLocked(e, ex_got ? &*ex_got : nullptr, plan_rows,
                                          gathered ? gathered->mirel_declaring : nullptr, untied.sessions);
  }
  {
    std::optional<engine::noteDueSet>& due = e.Needs().StateOf<engine::ReminderNotesState>().due;
    engine::noteDueSet* due_set = due ? &*due : nullptr;
    if (untied.decided) {
      noteExploreDecisionsLocked(due_set, pub.exploreDue, untied.sessions, ses.get());
    } else if (out.runs) {
      keepExploreNotesLocked(due_set, pub.exploreDue, out.runs->runs);
    }
  }
  if (f != nullptr) {
    const agents::RowsMemo& memo = agents::MemoOf(*f);
    out.clocks.flowcharts_held = engine::Earliest(memo.burn_next, memo.week_next);
  }
  if (instances) {
    Time activity_next{};
    out.flowcharts = flowchartsLocked(e, now, ses.get(), outs.get(), ag_spend, *f, unread, out, by_lease.get(),
                                      *instances, activity_next);
    out.clocks.flowcharts = wire::Sooner(out.clocks.flowcharts, activity_next, now);
    out.instances = std::make_shared<const InstanceInputs>(std::move(*instances));
  }
  {
    // Shared, not copied: the board is const from here on, and a later pass
    // that changes it builds a new one.
    std::shared_ptr<const wire::Work> published = out.work;
    std::lock_guard lock(pub.mu);
    pub.work = std::move(published);
  }
  return out;
}

}  // namespace kesh::topics::work
