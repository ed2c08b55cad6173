/*
 * Keeps each live session's one-line goal current by asking a small model about its transcript.
 * GoalsTick takes a registry snapshot, lets goalsDue pick the sessions, and calls summarizeOne for
 * them one by one; the answers are collected and written in a single registry update, after which
 * the per-runtime status is published. The memory in goalsState decides when a session may be
 * tried again, so it is noted before the model is called. Files, processes and models are used
 * outside the engine's main lock, on copies taken under it.
 */
#include "topics/agents/goals_pass.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "base/strings.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "engine/work_bridge.h"
#include "engine/family_needs.h"
#include "outputs/store.h"
#include "registry/store.h"
#include "topics/health/assembly.h"
#include "topics/runtimes/limits.h"
#include "txindex/store.h"
#include "txread/safefile.h"

namespace kesh::topics::agents {

namespace {

// The time of each session's newest step record that says something.
std::map<std::string, Time> stepTimes(Engine& e) {
  std::map<std::string, Time> out;
  auto* o = engine::OutputsDb(e.Outputs());
  if (o == nullptr) return out;
  std::shared_ptr<const outputs::State> st = o->Snapshot();
  if (!st || !st->Steps) return out;
  // A step with blank text is skipped, so it cannot push back the session's next goal.
  for (const auto& [id, rec] : *st->Steps)
    if (rec && !TrimSpace(rec->Text).empty()) out[id] = rec->At;
  return out;
}

// A missing key gives a zero value: the zero time for a session never tried, and size 0, against
// which any transcript with content has grown.
template <class V>
V Lookup(const std::map<std::string, V>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? V{} : it->second;
}

Duration TickEvery() {
  // An unset, empty, unreadable or non-positive setting falls through to kGoalsTick, so the period
  // is always above zero.
  if (const char* v = std::getenv(std::string(kGoalsTickEnv).c_str()); v != nullptr && *v != '\0') {
    if (Result<Duration> d = ParseDuration(v); d && *d > Duration::zero()) return *d;
  }
  return kGoalsTick;
}

}  // namespace

goalsState& GoalsOf(Engine& e) { return e.Needs().StateOf<goalsState>(); }

int64_t transcriptSize(const std::string& path) {
  struct stat sb {};
  // With 0 an unreadable transcript never counts as grown, since no remembered size is below 0.
  if (path.empty() || ::stat(path.c_str(), &sb) != 0) return 0;
  return static_cast<int64_t>(sb.st_size);
}

// The interval runs from this time. With a goal from 11:00, an attempt at 11:30 and a step at
// 11:58 the result is 11:58, so a session that has just stated its step is left alone for a while.
Time lastGoalAt(const registry::Session& s, Time step, Time ran) {
  Time at = ran;
  if (s.Goal && s.Goal->At > at) at = s.Goal->At;
  return step > at ? step : at;
}

std::vector<dueSession> goalsDue(const registry::State& st, const std::map<std::string, Time>& steps,
                                 const std::map<std::string, Time>& ran,
                                 const std::map<std::string, int64_t>& sizes, Time now,
                                 const registry::Inputs& in, const goals::Config& cfg) {
  std::vector<dueSession> out;
  for (const auto& [id, sp] : st.Sessions) {
    // Without a process a session is never live: its transcript is not
    // looked at and its process not probed.
    if (!sp || sp->TranscriptPath.empty() || sp->PID <= 0) continue;
    const registry::Session& s = *sp;
    const int64_t size = transcriptSize(s.TranscriptPath);
    goals::Session g;
    g.ID = id;
    g.LastGoalAt = lastGoalAt(s, Lookup(steps, id), Lookup(ran, id));
    // Strictly larger: with 500 bytes remembered, 501 counts as grown, while 500 or a file cut to
    // 300 does not.
    g.Grew = Lookup(sizes, id) < size;
    // The process is probed only where the answer can matter.
    g.Live = g.Grew && cfg.On && !registry::DecideProbing(s, in, nullptr).Ended;
    if (!goals::Gate(g, now, cfg)) continue;
    dueSession d;
    d.id = id;
    d.runtime = s.Runtime;
    d.transcript = s.TranscriptPath;
    d.size = size;
    d.last = g.LastGoalAt;
    if (s.Goal) d.previous = s.Goal->Text;
    // An inheriting session's transcript can hold turns from before it started; this time lets the
    // prompt leave them out. For other sessions it stays zero.
    if (!s.Rare->InheritedFrom.empty()) d.since = s.StartedAt;
    out.push_back(std::move(d));
  }
  // Sorting comes before the cut, so the sessions that waited longest are kept. Those cut off are
  // not noted as tried and compete again on the next tick; the tie on id makes the choice
  // repeatable.
  std::sort(out.begin(), out.end(), [](const dueSession& a, const dueSession& b) {
    return a.last != b.last ? a.last < b.last : a.id < b.id;
  });
  if (cfg.PerPass > 0 && out.size() > static_cast<size_t>(cfg.PerPass)) out.resize(cfg.PerPass);
  return out;
}

std::string goalStartedWith(Engine& e, const registry::Session* s) {
  if (s == nullptr) return {};
  txindex::StatePtr f = e.Index().Get(s->TranscriptPath);
  // The indexed first prompt counts as this session's own only when the index read the same native
  // id from the transcript.
  const bool mine = f && f->SessionID == s->NativeID;
  return goals::FirstPrompt(f ? std::string_view(f->FirstPrompt) : std::string_view(), mine, s->Brief,
                            s->BriefSource);
}

summarized summarizeOne(Engine& e, const Context& ctx, const kesh::runtimes::Choice& choice,
                        const dueSession& d, const goals::Config& cfg, Time now) {
  summarized out;
  const config::Config c = e.Config();
  const txread::Roots roots({c.ClaudeProjects, c.CodexSessions});
  Result<std::string> prompt = goals::Input(roots, d.transcript, d.runtime, d.since, d.firstPrompt, d.previous);
  // No prompt means no model call, so there is no child to mark either.
  if (!prompt) {
    out.err = Fail(prompt.error());
    return out;
  }
  goals::Summarized r = goals::Summarize(ctx, choice, *prompt, cfg, GoalsOf(e).runner);
  // Taken before the error check, so that a failed call which still opened a session has that
  // session marked as ours.
  out.child = r.goal.SessionID;
  if (!r.err) {
    out.err = std::move(r.err);
    return out;
  }
  // An unchanged answer returns with neither a write nor an error, so the stored goal keeps its
  // time and the caller counts a success.
  if (r.goal.Text == d.previous) return out;
  out.write = goalWrite{d.id, std::move(r.goal.Text), Truncate(now, kSecond), std::move(r.goal.Runtime),
                        std::move(r.goal.Model)};
  return out;
}

// Both maps are copied under one lock, so they belong to the same moment and can be read while
// files and processes are being checked.
std::pair<std::map<std::string, Time>, std::map<std::string, int64_t>> goalsMemory(Engine& e) {
  goalsState& g = GoalsOf(e);
  return e.WithLock([&] { return std::make_pair(g.ranAt, g.size); });
}

void noteGoalRun(Engine& e, const std::string& session, int64_t size, Time now) {
  goalsState& g = GoalsOf(e);
  e.WithLock([&] {
    g.ranAt[session] = now;
    g.size[session] = size;
  });
}

void publishGoals(Engine& e, const GoalsByRuntime& counts, Time now) {
  if (counts.empty()) return;
  goalsState& g = GoalsOf(e);
  e.WithLock([&] {
    for (const auto& [name, status] : counts) {
      kesh::health::GoalsStatus s = status;
      s.On = true;
      s.LastRun = now;
      g.status[name] = std::move(s);
    }
    // Moves once per pass, after the entries are in place and under the same lock, so a reader who
    // sees the new number also finds the new status.
    ++g.published;
  });
}

bool publishGoalsOff(Engine& e) {
  goalsState& g = GoalsOf(e);
  return e.WithLock([&] {
    bool moved = false;
    for (const char* name : {"claude", "codex"}) {
      auto [it, fresh] = g.status.try_emplace(name);
      // A newly made entry counts as a change, so the first tick with goals off returns true and
      // the following ones false.
      moved = moved || fresh || it->second.On;
      it->second.On = false;
    }
    if (moved) ++g.published;
    return moved;
  });
}

bool GoalsTick(Engine& e, const Context& ctx, Time now) {
  const config::Config cfg = e.Config();
  goals::Config gc;
  gc.On = cfg.Goals;
  gc.Every = cfg.GoalInterval;
  gc.Model = cfg.GoalModel;
  gc.Timeout = kGoalCallLimit;
  gc.PerPass = kGoalsPerPass;
  if (!gc.On) return publishGoalsOff(e);
  registry::Registry* reg = e.Reg();
  if (reg == nullptr) return false;
  std::shared_ptr<const registry::State> st = reg->Model().Snapshot();
  if (!st) return false;
  const std::map<std::string, Time> steps = stepTimes(e);
  const auto [ran, sizes] = goalsMemory(e);
  const registry::Inputs in = e.WithLock([&] {
    registry::Inputs i = e.StatusInputsUnownedLocked(now, *st);
    // The owners are worked out from RecoveredPID, so the status inputs have to be filled first,
    // and both use the same snapshot.
    i.PIDOwner = registry::PIDOwnersOf(st->Sessions, i.RecoveredPID);
    return i;
  });
  std::vector<dueSession> due = goalsDue(*st, steps, ran, sizes, now, in, gc);
  // Nothing is published when no session is due; the status keeps the time and counts of the last
  // pass that had work.
  if (due.empty()) return false;
  // Filled in only after the cut, so the index is asked about at most six sessions.
  for (dueSession& d : due) d.firstPrompt = goalStartedWith(e, st->FindSession(d.id));
  gc.Children = topics::runtimes::ModelChildren(e);

  GoalsByRuntime counts;
  std::map<std::string, kesh::runtimes::Choice> choices;
  std::vector<std::string> marks;
  std::vector<goalWrite> writes;
  for (const dueSession& d : due) {
    // Turns the registry's word into the runtime's name: "claude_code" becomes "claude", as does
    // anything other than "codex".
    const std::string name = d.runtime == "codex" ? "codex" : "claude";
    auto [entry, fresh] = counts.try_emplace(name);
    if (fresh) {
      entry->second.On = true;
      entry->second.LastRun = now;
    }
    // Before the call: a failed or unchanged attempt waits out the interval too.
    noteGoalRun(e, d.id, d.size, now);
    auto choice = choices.find(name);
    // Each runtime is resolved at most once per pass, however many of its sessions are due.
    if (choice == choices.end())
      choice = choices.emplace(name, topics::runtimes::ResolveRuntime(e, name, now)).first;
    summarized r = summarizeOne(e, ctx, choice->second, d, gc, now);
    if (!r.child.empty()) marks.push_back(std::move(r.child));
    if (r.write) writes.push_back(std::move(*r.write));
    // A Status is true on success, so this branch is the failure; a later failure of the same
    // runtime replaces the text but adds to the count.
    if (!r.err) {
      ++entry->second.Failed;
      entry->second.Failure = r.err.error().text();
    } else {
      ++entry->second.Sessions;
    }
  }

  if (!marks.empty() || !writes.empty()) {
    // The marks and the goals in one update: a failure records neither.
    Status up = e.Needs().MarkOurs(marks, [&](registry::State& s) {
      for (const goalWrite& w : writes) {
        registry::Session* ses = s.EditSession(w.sessionID);
        // The session may have gone since the snapshot was taken; its goal is dropped while its
        // child's mark is still stored.
        if (ses == nullptr) continue;
        std::string previous = ses->Goal ? ses->Goal->Text : std::string();
        ses->Goal = registry::Goal{w.text, w.at, "summary", w.runtime, w.model, std::move(previous)};
        s.TouchRow(w.sessionID);
      }
    });
    if (!up) {
      // Every runtime tried in this pass is charged with the failed write. One that had 2 sessions
      // done and 1 failed ends with 0 and 2.
      for (auto& [name, status] : counts) {
        ++status.Failed;
        status.Sessions = 0;
        status.Failure = std::string(kGoalWriteFailed) + up.error().text();
      }
    }
  }
  // The status moved (its memo key marks health); a write moved the
  // sessions too. Either way the build is worth waking.
  publishGoals(e, counts, now);
  return true;
}

// Neither callback takes the main lock itself, so the code that calls them must hold it. They keep
// a reference to the engine and must not outlive it.
void InstallGoals(Engine& e) {
  e.Needs().SetMemoKey("goals", [&e] { return GoalsOf(e).published; });
  e.WithLock([&e] {
    topics::health::HealthOf(e).goals = [&e] { return GoalsOf(e).status; };
  });
}

passes::PassList GoalsPasses(Engine& e) {
  InstallGoals(e);
  passes::Pass p;
  p.name = "goals";
  // Read once, when the pass is created; changing the environment later does not alter the period.
  p.period = TickEvery();
  p.flight = passes::Flight::kSingle;
  p.body = [&e](const passes::Run& run) { return passes::Outcome{.changed = GoalsTick(e, run.ctx, run.now)}; };
  return {std::move(p)};
}

}  // namespace kesh::topics::agents
