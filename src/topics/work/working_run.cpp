// Which run a task's standing line shows as working on it: the helper that
// made the claim, the lease's own run, or the run that took a hand-off up.
#include <algorithm>
#include <charconv>
#include <deque>
#include <set>

#include "base/strings.h"
#include "registry/bind.h"
#include "registry/ids.h"
#include "topics/work/lease_runs.h"

namespace kesh::topics::work {
namespace {

bool openAttempt(const kesh::work::Attempt& a) { return !a.EndedAt || IsZero(*a.EndedAt); }

const leaseRuns::RunList* childrenOf(const leaseRuns& lr, std::string_view session) {
  if (!lr.children) return nullptr;
  auto it = lr.children->find(session);
  return it == lr.children->end() ? nullptr : &it->second;
}

// A bare run has no ID and a zero start: it says which session and agent hold the work while
// leaving open which run does it.
kesh::work::WorkingRun bareRun(std::string_view session, std::string_view agent) {
  kesh::work::WorkingRun w;
  w.Session = std::string(session);
  w.Agent = std::string(agent);
  return w;
}

// Digits alone may follow "T-": "T-07" gives 7, while "T-", "T-x" and a number too large for 64
// bits give none.
std::optional<uint64_t> taskNumber(std::string_view id) {
  if (!HasPrefix(id, "T-")) return std::nullopt;
  std::string_view rest = id.substr(2);
  if (rest.empty() ||
      !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || p != rest.data() + rest.size()) return std::nullopt;
  return n;
}

}  // namespace

// The highest attempt number decides, not the place in the list; of equal numbers the first stays.
// Null for an empty list.
const kesh::work::Attempt* latestAttempt(const std::vector<kesh::work::Attempt>& attempts) {
  const kesh::work::Attempt* best = nullptr;
  for (const auto& a : attempts) {
    if (best == nullptr || a.N > best->N) best = &a;
  }
  return best;
}

bool helperIs(std::string_view type, std::string_view agent) {
  if (TrimSpace(type).empty() || TrimSpace(agent).empty()) return false;
  return registry::TypeNamesAgent(type, agent);
}

// Gives the key that helperTask is searched by: transcript session "claude-child:th-c2" becomes
// "th-c2". An unknown run, or one without a transcript session, falls back to its own id.
std::string threadOfRun(const RunIndex* runs, std::string_view run_id) {
  const wire::Run* r = runs ? runs->find(run_id) : nullptr;
  if (r && !r->lineage->transcript_session.empty()) {
    return std::string(
        TrimPrefix(TrimPrefix(r->lineage->transcript_session, "claude-child:"), "codex-child:"));
  }
  return std::string(TrimPrefix(run_id, "codex-child:"));
}

std::string leaseRuns::threadOf(std::string_view run_id) const {
  return threadOfRun(runs.get(), run_id);
}

// Numbered ids come first, by number, so T-9 precedes T-10. Equal numbers are compared as text,
// which keeps T-07 and T-7 apart; only identical strings give 0.
int compareTaskIDs(std::string_view a, std::string_view b) {
  const auto na = taskNumber(a);
  const auto nb = taskNumber(b);
  if (na && nb && *na != *nb) return *na < *nb ? -1 : 1;
  if (na.has_value() == nb.has_value()) return a < b ? -1 : (a == b ? 0 : 1);
  return na ? -1 : 1;
}

// A registry binding wins, even when the agent's record is gone: the name is then split from the
// agent id. An unbound session takes its run's agent, but a run with a parent gives "", being a
// helper itself.
std::string leaseRuns::sessionAgent(std::string_view session) const {
  if (reg) {
    const registry::Session* s = reg->FindSession(std::string(session));
    if (s && !TrimSpace(s->AgentID).empty()) {
      const registry::Agent* a = reg->FindAgent(s->AgentID);
      if (a && !a->Name.empty()) return std::string(TrimSpace(a->Name));
      return std::string(TrimSpace(registry::SplitAgentID(s->AgentID).first));
    }
  }
  const wire::Run* r = run(session);
  if (r == nullptr || !r->lineage->parent.empty()) return "";
  return std::string(TrimSpace(r->agent));
}

// Asks for evidence: the claim's agent differs from the session's own, ignoring case, and a child
// of that type exists. An unknown own agent does not rule a helper out.
bool leaseRuns::helperClaim(const kesh::work::Attempt& a) const {
  const std::string_view agent = TrimSpace(a.Agent);
  if (agent.empty() || TrimSpace(a.Session).empty()) return false;
  const std::string own = sessionAgent(a.Session);
  if (!own.empty() && EqualFold(own, agent)) return false;
  const RunList* kids = childrenOf(*this, a.Session);
  if (kids == nullptr) return false;
  return std::any_of(kids->begin(), kids->end(),
                     [&](const kesh::work::WorkingRun& c) { return helperIs(c.Agent, agent); });
}

// Looser than helperClaim: children are not looked at, and an unknown agent on either side already
// counts as a helper.
bool leaseRuns::claimedByHelper(const kesh::work::Attempt& a) const {
  const std::string_view agent = TrimSpace(a.Agent);
  const std::string own = sessionAgent(a.Session);
  return agent.empty() || own.empty() || !EqualFold(own, agent);
}

// Tries the helpers tied to the task itself, then those tied to tasks that block it, directly or
// through others. Undecided means the ties say too little, untied that all live helpers are tied
// to tasks outside that chain, ambiguous that no single one can be picked.
std::pair<std::optional<kesh::work::WorkingRun>, int> leaseRuns::helperFor(std::string_view task,
                                                                     const RunList& live) const {
  if (!claims || !claims->helperTask || claims->helperTask->empty() || live.empty()) {
    return {std::nullopt, helperUndecided};
  }
  std::map<std::string, std::vector<size_t>, std::less<>> tied;
  bool untied = false;
  for (size_t i = 0; i < live.size(); i++) {
    auto it = claims->helperTask->find(threadOf(live[i].ID));
    if (it == claims->helperTask->end()) {
      untied = true;
    } else {
      tied[it->second].push_back(i);
    }
  }
  if (tied.empty()) return {std::nullopt, helperUndecided};
  if (auto own = tied.find(task); own != tied.end()) {
    if (own->second.size() == 1) return {live[own->second[0]], helperFound};
    return {std::nullopt, helperAmbiguous};
  }
  std::vector<size_t> collected;
  // Blockers may form a loop. With T-1 behind T-2, and T-2 behind T-3 and T-1, the second T-1 is
  // dropped here; without that the walk would not end.
  std::set<std::string, std::less<>> visited{std::string(task)};
  std::deque<std::string> queue{std::string(task)};
  while (!queue.empty()) {
    const std::string at = std::move(queue.front());
    queue.pop_front();
    if (!claims->blockers) break;
    auto b = claims->blockers->find(at);
    if (b == claims->blockers->end()) continue;
    for (const auto& before : b->second) {
      if (!visited.insert(before).second) continue;
      if (auto t = tied.find(before); t != tied.end()) {
        collected.insert(collected.end(), t->second.begin(), t->second.end());
      }
      queue.push_back(before);
    }
  }
  // An untied helper might be the one on this task, so a lone match found through blockers counts
  // only when every live helper is tied.
  if (collected.size() == 1 && !untied) return {live[collected[0]], helperFound};
  if (collected.empty()) return {std::nullopt, untied ? helperUndecided : helperUntied};
  return {std::nullopt, helperAmbiguous};
}

kesh::work::WorkingRun leaseRuns::helperRun(std::string_view session, std::string_view agent,
                                      std::string_view task, Time opened) const {
  RunList live;
  std::optional<kesh::work::WorkingRun> ended;
  if (const RunList* kids = childrenOf(*this, session)) {
    for (const auto& c : *kids) {
      if (!helperIs(c.Agent, agent)) continue;
      // A run that began after the claim opened cannot have made it; a run with no known start
      // stays a candidate.
      if (!IsZero(c.Started) && c.Started > opened) continue;
      if (!c.EndedAt) {
        live.push_back(c);
      } else if (*c.EndedAt >= opened && (!ended || *c.EndedAt > *ended->EndedAt)) {
        ended = c;
      }
    }
  }
  auto [found, outcome] = helperFor(task, live);
  if (outcome == helperFound) return *found;
  if (outcome == helperAmbiguous) return bareRun(session, agent);
  // The ties gave no verdict, so a run is named only if it is the sole kind of candidate: one live
  // with none ended, or an ended one with none live.
  if (live.size() == 1 && !ended) return live[0];
  if (live.empty() && ended) return *ended;
  return bareRun(session, agent);
}

std::optional<kesh::work::WorkingRun> leaseRuns::forHandoff(
    std::string_view task, const std::vector<kesh::work::Attempt>& attempts) const {
  const kesh::work::Attempt* a = latestAttempt(attempts);
  if (a == nullptr || a->Outcome != "handed_off" || TrimSpace(a->CheckpointPath).empty() ||
      IsZero(a->StartedAt)) {
    return std::nullopt;
  }
  const Time next = nextClaim(a->Session, a->StartedAt);
  const std::optional<Time> attemptEnd =
      a->EndedAt && !IsZero(*a->EndedAt) ? a->EndedAt : std::optional<Time>{};
  std::optional<kesh::work::WorkingRun> keptLive, keptEnded;
  // For an attempt from 0 to 10 and a next claim at 30, a child started at 5 passes and one
  // started at 30 does not. An ended run must outlast the attempt's end, so an attempt still open
  // accepts live runs only.
  auto consider = [&](const kesh::work::WorkingRun& w, bool child) {
    if (IsZero(w.Started) || w.Started < a->StartedAt) return;
    if (child && !IsZero(next) && w.Started >= next) return;
    if (w.EndedAt) {
      if (!attemptEnd || !(*w.EndedAt > *attemptEnd)) return;
      if (!keptEnded || *w.EndedAt > *keptEnded->EndedAt) keptEnded = w;
    } else if (!keptLive || w.Started > keptLive->Started) {
      keptLive = w;
    }
  };
  // Children are judged by the session's other claims, so they are left out while those are
  // unread; runs on the checkpoint's branch are still considered.
  if (!unread()) {
    if (const RunList* kids = childrenOf(*this, a->Session)) {
      const bool helper = helperClaim(*a);
      for (const auto& c : *kids) {
        if (heldOther(a->Session, task, c.Started)) continue;
        if (helper && !helperIs(c.Agent, a->Agent)) continue;
        consider(c, true);
      }
    }
  }
  if (const std::string branch = branchName(a->CheckpointBranch); !branch.empty() && byBranch) {
    if (auto it = byBranch->find(branch); it != byBranch->end()) {
      for (const auto& w : it->second) consider(w, false);
    }
  }
  if (keptLive) return keptLive;
  return keptEnded;
}

std::optional<kesh::work::WorkingRun> rowWorking(std::string_view task, std::string_view state,
                                           std::string_view lease,
                                           const std::vector<kesh::work::Attempt>& attempts,
                                           const leaseRuns& lr) {
  if (!lease.empty()) {
    const kesh::work::Attempt* open = nullptr;
    for (const auto& a : attempts) {
      if (!openAttempt(a) || IsZero(a.StartedAt)) continue;
      if (open == nullptr || a.N > open->N) open = &a;
    }
    // A helper's claim is settled here even if only a bare run results, so the session's own run
    // is not shown in the helper's place.
    if (open && open->Session == lease && lr.helperClaim(*open)) {
      return lr.helperRun(lease, open->Agent, task, open->StartedAt);
    }
    if (std::optional<kesh::work::WorkingRun> own = lr.sessionRun(lease)) return own;
  }
  // A ready task can get here with a lease whose session has no run to show; in another state that
  // shows nothing.
  if (state != "ready") return std::nullopt;
  return lr.forHandoff(task, attempts);
}

heldTasks helperIndex::of(std::string_view run_id) const {
  // Recorded holdings win. The thread's tie is a fallback for runs in the index, and gives at most
  // one task.
  if (auto it = byRun.find(run_id); it != byRun.end()) return it->second;
  if (runs && runs->find(run_id) && helperTask) {
    auto t = helperTask->find(threadOfRun(runs.get(), run_id));
    if (t != helperTask->end()) {
      heldTasks h{.tasks = {t->second}, .plan = ""};
      if (taskPlan) {
        if (auto p = taskPlan->find(t->second); p != taskPlan->end()) h.plan = p->second;
      }
      return h;
    }
  }
  return {};
}

helperIndex leaseRuns::helperHolds() const {
  helperIndex idx;
  if (claims) {
    idx.helperTask = claims->helperTask;
    idx.taskPlan = claims->taskPlan;
  }
  idx.runs = runs;
  if (!helperHeld) return idx;
  std::map<std::string, std::vector<std::pair<Time, std::string>>, std::less<>> held;
  for (const auto& [task, run_id] : *helperHeld) {
    const wire::Run* r = run(run_id);
    if (r == nullptr) continue;
    held[run_id].emplace_back(claimedAt(r->lineage->parent, task), task);
  }
  for (auto& [run_id, list] : held) {
    // Earliest claim first, unknown claim times last, ties by task number. The order matters
    // beyond display: the first task alone supplies the run's plan.
    std::stable_sort(list.begin(), list.end(), [](const auto& x, const auto& y) {
      if (IsZero(x.first) != IsZero(y.first)) return IsZero(y.first);
      if (x.first != y.first) return x.first < y.first;
      return compareTaskIDs(x.second, y.second) < 0;
    });
    heldTasks h;
    for (auto& [at, task] : list) h.tasks.push_back(std::move(task));
    if (idx.taskPlan && !h.tasks.empty()) {
      if (auto p = idx.taskPlan->find(h.tasks.front()); p != idx.taskPlan->end())
        h.plan = p->second;
    }
    idx.byRun.emplace(run_id, std::move(h));
  }
  return idx;
}

}  // namespace kesh::topics::work
