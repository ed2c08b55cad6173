#include "planview/waiting.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string_view>

#include "base/strings.h"
#include "work/plans/plan_words.h"

namespace kesh::planview {
namespace {

bool wholeNumber(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string runPosition(const wire::Run& run) {
  if (!run.live || !run.plan || run.plan->final || !run.plan->why.empty()) return "";
  const wire::RunPlan& plan = *run.plan;
  for (const auto& p : plan.parts) {
    if (!p.now || p.state == "done" || p.state == "stated_seen" || p.state == "stated_not_seen")
      continue;
    if (!wholeNumber(p.key)) return p.key;
    if (plan.total > 0) return "part " + p.key + " of " + std::to_string(plan.total);
    return "";
  }
  return "";
}

}  // namespace kesh::planview

namespace kesh::planview {

namespace {

bool OpenQuestion(const work::StepView& s) { return s.Question && !s.Question->Answered(); }

std::optional<Time> NonZero(Time t) {
  if (IsZero(t)) return std::nullopt;
  return t;
}

std::string CollapsedSpaces(std::string_view s) {
  std::string out;
  for (const std::string& f : Fields(s)) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

}  // namespace

std::string askingSession(std::string_view session) {
  if (session == "an unbound session") return {};
  return std::string(session);
}

std::optional<wire::Question> stepQuestion(const work::StepView& step) {
  if (!step.Question) return std::nullopt;
  const work::HumanRequest& q = *step.Question;
  wire::Question out;
  out.id = fmt::format("q-{}", q.ID);
  out.step = step.ID;
  out.question = q.Question;
  out.asked_at = q.AskedAt;
  out.session = askingSession(q.AskedBySession);
  out.addressee = q.Addressee;
  out.kind = q.Kind.empty() ? "words" : q.Kind;
  for (const work::QuestionOption& o : q.Options)
    out.options.push_back({.id = o.ID, .label = o.Label, .consequence = o.Consequence, .ref = o.Ref});
  out.recommended = q.Recommended;
  out.rule_key = q.RuleKey;
  if (q.Prepared) {
    out.prepared = wire::QuestionPrepared{q.Prepared->Decision, q.Prepared->Context, q.Prepared->Reason,
                                          q.Prepared->Suggested};
    const std::string_view lane = TrimSpace(step.Step.Lane);
    if (!lane.empty()) out.prepared_line = fmt::format("Prepared by Mirel from {}'s question.", lane);
  }
  if (q.Answered()) {
    wire::QuestionAnswer a;
    a.by = q.AnsweredBy;
    a.at = *q.AnsweredAt;
    a.via = q.AnsweredVia;
    a.relayed_by = q.RelayedBySession;
    a.options = q.ChosenOptions;
    a.words = q.Answer;
    if (q.Event) a.event = wire::AnswerEvent{q.Event->URL, q.Event->State, q.Event->At, q.Event->SHA};
    out.answer = std::move(a);
  }
  out.age_s = 0;
  return out;
}

wire::PlanWaiting questionRow(const work::HumanRequest& question, std::string_view kind,
                              const work::StepView& step) {
  wire::PlanWaiting w;
  w.step = step.ID;
  w.kind = std::string(kind);
  w.title = step.Step.Title;
  w.since = NonZero(question.AskedAt);
  w.asked_by_session = askingSession(question.AskedBySession);
  w.question = stepQuestion(step);
  return w;
}

void planGateWalk(bool own, const GateFn& gate, const StepFn& other, const work::PlanView& view) {
  if (own) {
    if (view.SetInMotion) {
      const work::StepView& s = *view.SetInMotion;
      if (!s.Step.RemovedAt && !s.Ended && s.Step.Kind == "gate" && OpenQuestion(s)) gate(*s.Question, s);
    } else if (view.DraftGate && !view.DraftGate->Answered()) {
      const work::StepView s = *work::PlanStartGate(view);
      gate(*s.Question, s);
    }
  }
  for (const work::StepView& s : view.Steps) {
    if (s.Step.RemovedAt) continue;
    if (s.Ended && !(s.Step.Kind == "launch" && OpenQuestion(s))) continue;
    if (s.Step.Kind == "gate") {
      if (!s.Ended && OpenQuestion(s)) gate(*s.Question, s);
      continue;
    }
    if (other) other(s);
  }
}

std::vector<wire::PlanWaiting> planWaiting(bool coordinated, const work::PlanView& view) {
  std::vector<wire::PlanWaiting> out;
  if (view.Plan.State != "in_motion") return out;
  planGateWalk(
      false, [&](const work::HumanRequest& q, const work::StepView& s) { out.push_back(questionRow(q, "gate", s)); },
      [&](const work::StepView& s) {
        const std::string lane(TrimSpace(s.Step.Lane));
        if (s.Step.Kind == "launch") {
          const bool observed = s.Step.ObservedAt.has_value() || !s.Step.ObservedSession.empty();
          const bool must = s.Ready && !observed && !(coordinated && !lane.empty());
          const std::string command = must && !lane.empty() ? "kesh run " + lane : "";
          if (OpenQuestion(s)) {
            wire::PlanWaiting w = questionRow(*s.Question, "launch", s);
            w.lane = lane;
            w.command = command;
            out.push_back(std::move(w));
          } else if (must) {
            out.push_back(wire::PlanWaiting{
                .step = s.ID, .kind = "launch", .title = s.Step.Title, .since = s.ReadySince, .lane = lane,
                .command = command});
          }
          return;
        }
        if (s.Step.Kind == "handoff") {
          if (s.Ready && !s.Step.SuppliedAt) {
            out.push_back(wire::PlanWaiting{.step = s.ID,
                                            .kind = "handoff",
                                            .title = s.Step.Title,
                                            .since = s.ReadySince,
                                            .expected = s.Step.Expected});
          }
          return;
        }
        if (s.Step.Kind == "task" && s.Task && work::StepKindWord(s) == "waiting_on_you") {
          out.push_back(wire::PlanWaiting{.step = s.ID, .kind = "task", .title = s.Step.Title,
                                          .task = s.StepTaskID()});
        }
      },
      view);
  return out;
}

bool sameAskWords(std::string_view a, std::string_view b) {
  return EqualFold(CollapsedSpaces(a), CollapsedSpaces(b));
}

bool gateAsks::accounts(const std::string& session, std::string_view words) const {
  auto it = bySession.find(session);
  if (it == bySession.end() || it->second.empty()) return false;
  if (TrimSpace(words).empty()) return true;
  for (const gateAsk& a : it->second) {
    if (a.bySession || TrimSpace(a.words).empty()) return true;
    if (sameAskWords(a.words, words)) return true;
  }
  return false;
}

std::optional<gateAsks> planAskers(const wire::Plans* plans, const wire::Explorations* explorations) {
  if (plans == nullptr && explorations == nullptr) return std::nullopt;
  gateAsks out;
  if (plans != nullptr && plans->plans) {
    for (const wire::PlanRow& row : *plans->plans) {
      for (const wire::PlanWaiting& w : row.waiting_on) {
        if ((w.kind != "gate" && !w.question) || w.asked_by_session.empty()) continue;
        out.bySession[w.asked_by_session].push_back({w.question ? w.question->question : "", false});
      }
    }
  }
  if (explorations != nullptr && explorations->explorations) {
    for (const wire::ExplorationRow& row : *explorations->explorations) {
      if (!row.waiting_on) continue;
      const std::string& asker = row.waiting_on->asked_by;
      if (asker.empty() || asker == "kesh") continue;
      out.bySession[asker].push_back(
          {row.waiting_on->question ? row.waiting_on->question->question : "", true});
    }
  }
  return out;
}

gateAsks countedGateAsks(const std::vector<work::PlanView>& views) {
  gateAsks out;
  for (const work::PlanView& v : views) {
    if (v.Plan.State != "in_motion" || !v.Derived) continue;
    for (const wire::PlanWaiting& w : planWaiting(false, v)) {
      if ((w.kind != "gate" && !w.question) || w.asked_by_session.empty()) continue;
      out.bySession[w.asked_by_session].push_back({w.question ? w.question->question : "", false});
    }
  }
  return out;
}

workingIndex newWorkingIndex(const wire::Work* work, std::map<std::string, work::WorkingRun> by_task,
                             const std::set<std::string_view>* only) {
  workingIndex idx;
  idx.byTask = std::move(by_task);
  if (work == nullptr) return idx;
  for (const wire::WorkAgent& a : work->agents) {
    for (const wire::WorkTask& t : a.tasks) {
      if (only == nullptr || only->contains(t.id)) idx.tasks[t.id] = workingTask{a.agent, &t};
    }
    for (const wire::Question& q : a.questions) {
      if (q.task.empty() || q.answer || q.lost) continue;
      auto [it, fresh] = idx.asked.try_emplace(q.task, q.asked_at);
      if (!fresh && q.asked_at < it->second) it->second = q.asked_at;
    }
  }
  return idx;
}

std::string laneOrAgent(std::string_view agent, std::string_view lane) {
  if (!TrimSpace(agent).empty()) return std::string(agent);
  return std::string(TrimSpace(lane));
}

std::vector<wire::PlanWorking> workingIndex::working(const work::PlanView& view) const {
  std::vector<wire::PlanWorking> out;
  for (const work::StepView& s : view.Steps) {
    if (s.Step.RemovedAt || s.Step.Kind != "task" || work::StepKindWord(s) != "in_hand") continue;
    const std::string task_id = s.StepTaskID();
    auto t = tasks.find(task_id);
    auto r = byTask.find(task_id);
    if (t == tasks.end() || r == byTask.end() || r->second.Session.empty() || r->second.EndedAt) continue;
    const work::WorkingRun& run = r->second;
    const wire::WorkTask& task = *t->second.task;
    wire::PlanWorking w;
    w.agent = laneOrAgent(t->second.agent, s.Step.Lane);
    w.step = s.ID;
    w.task = task_id;
    w.session = run.Session;
    if (task.state == "active") {
      for (auto a = task.attempts.rbegin(); a != task.attempts.rend(); ++a) {
        if (!a->closed && a->session == run.Session && !IsZero(a->opened)) {
          w.since = a->opened;
          break;
        }
      }
    }
    if (!w.since && !IsZero(run.Started)) w.since = run.Started;
    if (w.since) {
      for (const wire::WorkAttempt& a : task.attempts) {
        if (IsZero(a.opened)) continue;
        if (!w.first_since || a.opened < *w.first_since) w.first_since = a.opened;
      }
    }
    w.line = run.Line;
    w.parts_done = run.PartsDone;
    w.parts_total = run.PartsTotal;
    w.part = run.Part;
    if (run.ETA) {
      const work::WorkingETA& e = *run.ETA;
      w.eta = wire::RunETA{.state = e.state, .at = e.at, .stated_at = e.stated_at, .first = e.first, .by = e.by,
                           .for_ = e.for_, .line = e.line, .word = e.word, .first_word = e.first_word};
    }
    out.push_back(std::move(w));
  }
  return out;
}

std::string workingLine(const std::vector<wire::PlanWorking>& entries) {
  std::set<std::string> agents;
  for (const wire::PlanWorking& w : entries) agents.insert(w.agent);
  if (agents.empty()) return "Nobody is working on this plan right now.";
  if (agents.size() == 1) return "1 agent working now";
  return fmt::format("{} agents working now", agents.size());
}

}  // namespace kesh::planview
