/*
 * Picks the coordinator session that speaks for each plan and turns that choice into the line on
 * the plan's row. coordinatorLines builds one candidate per coordinator session, ties it to plans
 * by launch, claim or mention, keeps the best for each plan and has decide settle its state. The
 * resulting coordinatorRun holds copies and no pointers into the inputs. The row builder then
 * calls sentence on it with the row's own facts, which adds slots, work in progress and the reason
 * for a wait.
 */
#include "planview/coordinator.h"

#include "wire/topics_runs.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <set>
#include <utility>

#include "base/strings.h"
#include "registry/bind.h"
#include "registry/rows.h"
#include "work/core/ids.h"
#include "work/core/records.h"
#include "work/core/repository.h"

namespace kesh::planview {

namespace {

constexpr std::string_view kCoordinatorAgent = "kesh-coordinator";
constexpr std::string_view kStoppedLead = "coordinator stopped: ";

bool coordStepRemoved(const work::StepView& s) { return s.Step.RemovedAt.has_value(); }

// The zero time stands for "not set": a session whose end is zero counts as alive, and decide
// turns a zero time into no time at all.
bool coordNonZero(Time t) { return t != Time{}; }

// The first "started_in" repository, else the first; empty for none.
std::string coordNotedRepository(const wire::Session& s) {
  for (const wire::RowRepository& r : s.repositories) {
    if (r.relation == "started_in") return r.id;
  }
  return s.repositories.empty() ? std::string() : s.repositories.front().id;
}

const registry::State& coordEmptyRegistry() {
  // Static, so the reference handed out stays valid after the call; coordinatorLines falls back to
  // it when it is given no registry.
  static const registry::State empty;
  return empty;
}

}  // namespace

// Compares life first, then tie, then time, then id, so a live session that merely names a plan
// beats an ended one launched for it. The id settles equal times, which keeps the choice
// independent of the order sessions are listed in.
bool coordinatorCandidate::beats(const coordinatorCandidate& o) const {
  if (alive != o.alive) return alive;
  if (tie != o.tie) return tie > o.tie;
  // Both sides agree on `alive` by now, so starts are compared with starts or ends with ends; the
  // later one wins.
  const Time mine = alive ? s->started_at : s->ended_at;
  const Time theirs = alive ? o.s->started_at : o.s->ended_at;
  if (mine != theirs) return mine > theirs;
  return s->id < o.s->id;
}

std::string coordinatorCandidate::saidStopped() const {
  std::string_view words = said;
  constexpr std::string_view lead = "STOPPED —";
  // Dropped just at the very start: "STOPPED — waiting for CI" gives "waiting for CI", while "now
  // STOPPED — x" stays whole.
  if (words.starts_with(lead)) words.remove_prefix(lead.size());
  return std::string(TrimSpace(words));
}

std::string coordinatorCandidate::failed(std::string_view reason) const {
  std::string out = std::string(kStoppedLead) + std::string(reason);
  const std::string words = saidStopped();
  if (!words.empty()) out += " — it last said: " + words;
  return out;
}

// For a live session the usage limit outranks whatever the session stated. For an ended one the
// stated state is not read, so a session that said "done" and then ended comes out as "stopped".
coordinatorRun decide(const coordinatorCandidate& c) {
  coordinatorRun r;
  r.session = c.s->id;
  r.said = c.said;
  auto at = [](Time t) { return coordNonZero(t) ? std::optional<Time>(t) : std::nullopt; };
  // Here the session's own words replace the fallback, whereas `failed` puts the reason first and
  // appends the words.
  auto stoppedSaying = [&](std::string_view fallback) {
    const std::string words = c.saidStopped();
    return std::string(kStoppedLead) + (words.empty() ? std::string(fallback) : words);
  };
  if (c.alive) {
    if (c.s->status.state == "capped") {
      r.state = "stopped";
      r.stopped = c.failed("it reached its usage limit");
      r.at = at(c.s->status.since);
    } else if (c.stated == "stopped") {
      r.state = "stopped";
      r.stopped = stoppedSaying("it has not said why");
    } else if (c.stated == "done") {
      r.state = "done";
      r.milestone = c.milestone;
    } else {
      r.state = "running";
    }
    return r;
  }
  r.state = "stopped";
  const std::string reason = c.s->end_reason.value_or("");
  if (reason == "killed") {
    r.stopped = c.failed("its session was killed");
  } else if (reason == "error") {
    r.stopped = c.failed("its session ended with an error");
  } else {
    r.stopped = stoppedSaying("its session ended");
  }
  r.at = at(c.s->ended_at);
  return r;
}

std::map<std::string, std::string, std::less<>> statedLines(const std::vector<wire::Run>* runs) {
  std::map<std::string, std::string, std::less<>> out;
  if (runs == nullptr) return out;
  for (const wire::Run& r : *runs) {
    // Nested runs and steps not stated by the run itself are passed over. A stated but blank step
    // is kept as an empty line, and of two rows with one id the later wins.
    if (!r.lineage->parent.empty() || r.step_by != "stated") continue;
    out[r.id.str()] = std::string(TrimSpace(r.step));
  }
  return out;
}

const std::map<std::string, std::string, std::less<>>& statedKept::of(const std::shared_ptr<const wire::Runs>& runs) {
  if (!runs) {
    said_.clear();
    // runs_ still points at the earlier topic after this. Were held_ left true, giving that same
    // topic again would match and return the emptied map instead of making its lines anew.
    held_ = false;
    return said_;
  }
  // Once the kept topic is freed, lock() gives null and so differs from any topic passed here,
  // even one at the same address. The reference returned shows new contents after the next call
  // that remakes the map.
  if (!held_ || runs_.lock() != runs) {
    said_ = statedLines(&runs->runs);
    runs_ = runs;
    held_ = true;
  }
  return said_;
}

std::vector<std::string> plansNamedIn(std::string_view line) {
  static const re2::RE2 kPlanWord(R"((\bP-[0-9]+\b))");
  std::vector<std::string> out;
  re2::StringPiece in(line.data(), line.size());
  re2::StringPiece m;
  // Each match moves `in` past itself, which ends the loop. The pattern lets "P-04" through, so
  // IsPlanID decides what counts as an id.
  while (re2::RE2::FindAndConsume(&in, kPlanWord, &m)) {
    std::string id(m.data(), m.size());
    if (work::IsPlanID(id) && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
  }
  return out;
}

bool sameSlotRepository(std::string_view a, std::string_view b) {
  // A repository without a key matches just another without one, so such slots gather in a single
  // group instead of one group each.
  const std::string ka = work::RepositoryKey(a);
  if (!ka.empty()) return work::SameRepository(a, b);
  return work::RepositoryKey(b).empty();
}

std::optional<coordinatorSlots> slotsOf(const work::SlotsView* slots, const std::map<std::string, int>* limits,
                                        const wire::Session& s) {
  if (slots == nullptr || limits == nullptr) return std::nullopt;
  auto it = limits->find(s.cwd);
  if (it == limits->end()) return std::nullopt;
  coordinatorSlots out;
  out.mac = slots->Limit;
  out.repo = it->second;
  for (const work::Slot& h : slots->Held) {
    if (!h.Held()) continue;
    if (h.Session == s.id) {
      ++out.held;
      continue;
    }
    // Groups stand in order of first appearance, and the first spelling of a repository stands for
    // its group. The session's own slots were counted in `held` above and do not come here.
    auto same = std::find_if(out.others.begin(), out.others.end(),
                             [&](const slotsTaken& t) { return sameSlotRepository(t.repository, h.Repository); });
    if (same == out.others.end()) {
      out.others.push_back(slotsTaken{h.Repository, 1});
    } else {
      ++same->n;
    }
  }
  return out;
}

std::string coordinatorSlots::words() const {
  std::string count = work::SlotCountWords(held, mac, repo);
  int n = 0;
  std::vector<std::string> names;
  for (const slotsTaken& t : others) {
    n += t.n;
    names.push_back(work::RepositoryKey(t.repository).empty() ? std::string("another session")
                                                              : work::SlotRepositoryWords(t.repository));
  }
  if (n < 1) return count;
  const std::string addition = fmt::format("{} taken by {}", n, Join(names, ", "));
  // Keeps a single pair of parentheses: a count ending in ")" is reopened and the addition joined
  // with "; ". Otherwise the addition gets its own pair, as in "(2 taken by A, another session)".
  if (count.ends_with(")")) {
    count.pop_back();
    return count + "; " + addition + ")";
  }
  return count + " (" + addition + ")";
}

CoordinatorLines coordinatorLines(const coordinatorInputs& in) {
  CoordinatorLines out;
  // One unread input empties the whole result, because a choice made from partial facts could name
  // the wrong session.
  if (in.read.views == nullptr || !in.read.note.empty() || !in.read.claimsRead || !in.sessionsRead ||
      in.sessions == nullptr) {
    return out;
  }
  const registry::State& reg = in.reg != nullptr ? *in.reg : coordEmptyRegistry();
  // Owns the lines made here, so that the reference `said` below has something to point at until
  // the function returns.
  std::optional<std::map<std::string, std::string, std::less<>>> made;
  if (in.said == nullptr) made = statedLines(in.runs);
  const auto& said = in.said != nullptr ? *in.said : *made;
  std::map<std::string, coordinatorCandidate, std::less<>> choice;
  std::map<std::string, std::vector<std::string>, std::less<>> live;
  std::vector<std::string> noted;  // repositories of live coordinators without a plan
  for (const wire::Session& s : *in.sessions) {
    if (s.visibility.hidden_because == registry::kHiddenOurs) continue;
    const std::string_view agent = s.agent ? s.agent->view() : std::string_view();
    if (agent.empty() || !registry::BoundToBuiltIn(reg, agent, kCoordinatorAgent)) continue;
    coordinatorCandidate c;
    c.s = &s;
    c.alive = !coordNonZero(s.ended_at);
    if (auto it = said.find(s.id); it != said.end()) c.said = it->second;
    if (in.steps != nullptr) {
      auto it = in.steps->find(s.id);
      // A step record counts just when its trimmed text equals the line the session states now.
      // Without this a state recorded with another line, such as "done", would be applied to the
      // current one.
      if (it != in.steps->end() && it->second && !it->second->State.empty() &&
          TrimSpace(it->second->Text) == c.said) {
        c.stated = it->second->State;
        c.milestone = std::string(TrimSpace(it->second->Milestone));
      }
    }
    std::vector<std::string> plans;
    // The strongest tie found ends the search: a launch hides claims, and claims hide plans named
    // in the line. Only the last kind reads the session's words, and either of the last two can
    // give several plans.
    if (const registry::Session* rs = reg.FindSession(s.id); rs != nullptr && !rs->Rare->Plan.empty()) {
      plans.push_back(rs->Rare->Plan);
      c.tie = coordinatorTieKind::launched;
    }
    if (plans.empty() && in.read.claims != nullptr) {
      for (const auto& [plan, sessions] : *in.read.claims) {
        if (std::find(sessions.begin(), sessions.end(), s.id) != sessions.end()) plans.push_back(plan);
      }
      if (!plans.empty()) c.tie = coordinatorTieKind::claimed;
    }
    if (plans.empty()) {
      plans = plansNamedIn(c.said);
      c.tie = coordinatorTieKind::named;
    }
    if (plans.empty()) {
      if (c.alive) {
        // A live coordinator tied to no plan is remembered by repository; the pass over the views
        // below uses it to drop ended choices there.
        if (std::string repo = coordNotedRepository(s); !repo.empty()) noted.push_back(std::move(repo));
      }
      continue;
    }
    for (const std::string& plan : plans) {
      // Lists each live session tied to the plan, chosen or not, unless it stated that it is done
      // or stopped.
      if (c.alive && c.stated != "done" && c.stated != "stopped") live[plan].push_back(s.id.str());
      auto it = choice.find(plan);
      if (it == choice.end()) {
        choice.emplace(plan, c);
      } else if (c.beats(it->second)) {
        it->second = c;
      }
    }
  }
  for (const work::PlanView& v : *in.read.views) {
    auto it = choice.find(v.Plan.ID);
    // A live choice stays whatever was noted. An ended one is dropped when a live coordinator
    // without a plan works in the plan's repository, so the plan gets no line.
    if (it == choice.end() || it->second.alive) continue;
    const bool taken = std::any_of(noted.begin(), noted.end(), [&](const std::string& repo) {
      return work::SameRepository(repo, v.Plan.Repository);
    });
    if (taken) choice.erase(it);
  }
  // Counted after the removals above, so `plans` tells how many plans the session still speaks
  // for.
  std::map<std::string, int, std::less<>> chosen;
  for (const auto& [plan, c] : choice) ++chosen[c.s->id.str()];
  for (const auto& [plan, c] : choice) {
    coordinatorRun run = decide(c);
    if (auto it = live.find(plan); it != live.end()) {
      run.live = it->second;
      std::sort(run.live.begin(), run.live.end());
    }
    run.plans = chosen[c.s->id.str()];
    if (run.state != "stopped") run.slots = slotsOf(in.read.slots, in.repoLimits, *c.s);
    out.emplace(plan, std::move(run));
  }
  return out;
}

std::string buildingWords(const std::vector<wire::PlanWorking>& working) {
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (const wire::PlanWorking& w : working) {
    if (w.agent == "mirel" || w.task.empty()) continue;
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& p) { return p.first == w.agent; });
    if (g == groups.end()) {
      groups.push_back({w.agent, {}});
      // push_back may move the vector's storage, so the iterator is taken again rather than
      // reused.
      g = groups.end() - 1;
    }
    if (std::find(g->second.begin(), g->second.end(), w.task) == g->second.end()) g->second.push_back(w.task);
  }
  if (groups.empty()) return "";
  std::vector<std::string> parts;
  // T-3 and T-4 by ostra and T-7 by tumbrel read "building T-3 and T-4 (ostra), T-7 (tumbrel)".
  // Agents and tasks keep the order in which they first appear, each once.
  for (const auto& [agent, tasks] : groups) parts.push_back(JoinAnd(tasks) + " (" + agent + ")");
  return "building " + Join(parts, ", ");
}

std::string coordinatorRun::idleWords() const {
  std::string_view words = said;
  constexpr std::string_view lead = "NOTHING BEING BUILT —";
  if (words.starts_with(lead)) words = TrimSpace(words.substr(lead.size()));
  return words.empty() ? std::string("the coordinator has not said why") : std::string(words);
}

namespace {

// The waiting part of the row's first waiting entry, with its needs-you.
std::string coordFirstWaiting(const wire::PlanWaiting& w, std::optional<wire::PlanCoordinatorNeedsYou>& needs) {
  if (w.kind == "task" && !w.task.empty()) {
    needs = wire::PlanCoordinatorNeedsYou{w.task, w.task + " needs you"};
    return "waiting: " + w.task + " needs you";
  }
  return "waiting: " + w.title + " needs you";
}

}  // namespace

std::string coordinatorRun::waitingWords(const sentenceFacts& f, std::optional<wire::PlanCoordinatorNeedsYou>& needs,
                                         bool& owner) const {
  owner = false;
  // Reasons are tried in a fixed order and the first found is returned: the owner, then a failed
  // task that an open step waits on, then the lack of a slot. Only the first sets `owner`, and
  // `needs` is filled just for a waiting task.
  if (f.waiting != nullptr && !f.waiting->empty()) {
    owner = true;
    return coordFirstWaiting(f.waiting->front(), needs);
  }
  if (f.v == nullptr) return "";
  const std::vector<work::StepView>& steps = f.v->Steps;
  for (const work::StepView& s : steps) {
    if (coordStepRemoved(s) || s.Step.Kind != "task" || !s.Task || s.Task->State != "failed") continue;
    const bool waitedOn = std::any_of(steps.begin(), steps.end(), [&](const work::StepView& o) {
      // OpenBefore holds full step IDs such as "P-4/a", not bare keys, so the failed step is
      // looked up by ID. A failure nothing open waits on gives no words.
      return !coordStepRemoved(o) && !o.Ended &&
             std::find(o.OpenBefore.begin(), o.OpenBefore.end(), s.ID) != o.OpenBefore.end();
    });
    if (waitedOn) return "waiting: " + s.ID + " failed — what comes after it waits";
  }
  if (slots && slots->held == 0) {
    int others = 0;
    for (const slotsTaken& t : slots->others) others += t.n;
    // The repository's limit counts when it is set and lower: 2 under a machine limit of 4 gives
    // 2, while 0 or 4 leaves the machine's 4.
    const int limit = slots->repo > 0 && slots->repo < slots->mac ? slots->repo : slots->mac;
    if (others >= limit) {
      for (const work::StepView& s : steps) {
        if (coordStepRemoved(s) || s.Step.Kind != "task") continue;
        const std::string task = s.StepTaskID();
        if (task.empty()) continue;
        if (f.kinds == nullptr) break;
        auto k = f.kinds->find(s.Step.Key);
        if (k != f.kinds->end() && k->second == "ready") return "waiting: no slot free for " + task;
      }
    }
  }
  return "";
}

std::string doneWords(std::string_view milestone, const work::PlanView& v) {
  // The session may quote the milestone, so straight and curly quotes come off before it is
  // compared with ID, key and title, ignoring case. “beta ready” finds the title "Beta ready", and
  // the line shows the plan's own spelling.
  const std::string_view words = Trim(TrimSpace(milestone), "\"'“”‘’");
  if (!words.empty()) {
    for (const work::StepView& s : v.Steps) {
      if (coordStepRemoved(s) || s.Step.Kind != "milestone") continue;
      if (EqualFold(s.ID, words) || EqualFold(s.Step.Key, words) || EqualFold(s.Step.Title, words)) {
        return "done: reached milestone “" + (s.Step.Title.empty() ? s.Step.Key : s.Step.Title) + "”";
      }
    }
  }
  return "done: reached its milestone";
}

std::optional<wire::PlanCoordinator> coordinatorRun::sentence(const sentenceFacts& f) const {
  wire::PlanCoordinator out;
  out.session = session;
  if (state == "stopped") {
    if (f.working != nullptr) {
      for (const wire::PlanWorking& w : *f.working) {
        // Entries of this session or of "mirel" do not displace the stopped line; any other agent
        // at work does, and the row then gets no coordinator line.
        if (w.agent != "mirel" && w.session != session) return std::nullopt;
      }
    }
    out.state = "stopped";
    out.line = stopped;
    out.at = at;
    return out;
  }
  std::vector<std::string> parts{"run by the coordinator"};
  if (slots) parts.push_back(slots->words());
  if (state == "done") {
    parts.push_back(f.v != nullptr ? doneWords(milestone, *f.v) : "done: reached its milestone");
    if (f.waiting != nullptr && !f.waiting->empty()) parts.push_back(coordFirstWaiting(f.waiting->front(), out.needs_you));
    out.state = "done";
    out.line = Join(parts, " · ");
    return out;
  }
  const std::string building = f.working != nullptr ? buildingWords(*f.working) : "";
  bool owner = false;
  // Must run before the state is chosen, since it sets `owner` and out.needs_you. A wait on
  // anything but the owner leaves the state "running".
  const std::string waiting = waitingWords(f, out.needs_you, owner);
  if (!building.empty()) parts.push_back(building);
  if (!waiting.empty()) parts.push_back(waiting);
  if (building.empty() && waiting.empty()) parts.push_back("waiting: " + idleWords());
  out.state = owner ? "waiting" : "running";
  out.line = Join(parts, " · ");
  return out;
}

}  // namespace kesh::planview
