/*
 * Turns hook events into changes of a session, its threads and the agent bound to it. ApplyHooks
 * sorts a batch by time, and ApplyHook finds or creates the session and runs an Applier on it. Run
 * does Common first, then the step for the event's kind, then After, which judges waits once a
 * stop has recorded its own. Edits to threads, open and closed calls, briefs and tasks go with a
 * Touch call on the state, and new code that edits them must do the same.
 */
#include "registry/apply_hooks.h"

#include <algorithm>
#include <vector>

#include "base/strings.h"
#include "registry/bind.h"
#include "registry/ends.h"
#include "registry/ids.h"

namespace kesh::registry {

namespace {

using hooks::Event;

// One event being applied to its session.
class Applier {
 public:
  Applier(State& st, Session& s, const Event& ev) : st_(st), s_(s), ev_(ev), id_(s.ID) {}

  void Run();

 private:
  void Common();
  void SessionStart();
  void ToolUse(bool pre);
  void Notification();
  void Stop();
  void SubagentStop();
  void SessionEnd();
  void After();

  // The session's thread of that id, created (taking the first pending
  // brief); nullptr for an empty id.
  Thread* ThreadOf(const std::string& tid, Time at);
  void RememberClosed(const std::string& key, Time at);
  void ClearQuestion();
  void ClearInFlight();
  void SetBackgroundTasks(const std::vector<std::string>& tasks);
  void DropInFlight(const std::string& key);
  void DropWait(const std::string& tid);
  void EndWaitsOver();
  void ReopenAfterWait();
  bool StillWork(const std::string& id, std::set<std::string>& seen) const;
  void InheritAcrossClear();
  Agent* BoundAgent();

  // The state, session and event are held by reference and must outlive the Applier; ApplyHook
  // builds one per event.
  State& st_;
  Session& s_;
  const Event& ev_;
  const std::string id_;
};

void Applier::Run() {
  Common();
  const std::string& kind = ev_.event;
  if (kind == hooks::kSessionStart) {
    SessionStart();
  } else if (kind == hooks::kUserPromptSubmit) {
    s_.AtTurnBoundary = false;
    s_.TurnOpen = true;
    ClearQuestion();
  } else if (kind == hooks::kPreToolUse || kind == hooks::kPostToolUse) {
    ToolUse(kind == hooks::kPreToolUse);
  } else if (kind == hooks::kNotification) {
    Notification();
  } else if (kind == hooks::kStop) {
    Stop();
  } else if (kind == hooks::kSubagentStop) {
    SubagentStop();
  } else if (kind == hooks::kSessionEnd) {
    SessionEnd();
  }
  After();
}

void Applier::Common() {
  s_.Discovery = kDiscoveryHook;
  // A late event leaves these two fields alone, but its transcript path, model and pid are still
  // taken below.
  if (ev_.at > s_.LastEventAt) {
    s_.LastEventAt = ev_.at;
    s_.LastEventKind = EventKindText(ev_.event);
  }
  // Events of sub-agent threads never move the session's folder.
  if (!ev_.cwd.empty() && ev_.thread_id.empty() && (s_.Cwd.empty() || !(ev_.at < s_.CwdAt))) {
    // CwdAt is when the present folder was first reported, not last confirmed. If A is set at 3
    // and repeated at 5, CwdAt stays 3, so a late event at 4 naming B still takes effect.
    if (ev_.cwd != s_.Cwd || IsZero(s_.CwdAt)) s_.CwdAt = ev_.at;
    s_.Cwd = ev_.cwd;
  }
  if (!ev_.transcript_path.empty()) s_.TranscriptPath = ev_.transcript_path;
  if (!ev_.model.empty()) s_.Model = ev_.model;
  if (ev_.pid != 0) s_.PID = ev_.pid;
  // Must run before the kind's own step, because ToolUse and SubagentStop can drop or replace the
  // wait whose ended_at it compares.
  ReopenAfterWait();
}

void Applier::SessionStart() {
  s_.StartedAt = ev_.at;
  if (!ev_.runtime_exe.empty()) s_.RuntimeExe = ev_.runtime_exe;
  if (!ev_.runtime_env.empty()) s_.Rare.Set(&SessionRare::RuntimeEnv, ev_.runtime_env);
  s_.EndedAt = Time{};
  s_.EndReason.clear();
  BindFromEvent(st_, id_, ev_);
  // Comes after BindFromEvent because it acts only while the session has no agent.
  InheritAcrossClear();
  s_.AtTurnBoundary = false;
  s_.TurnOpen = false;
  ClearInFlight();
  SetBackgroundTasks({});
  // A compact start keeps the waits, though open calls and background tasks are cleared as for any
  // start.
  if (ev_.source != "compact") s_.waits.reset();
}

void Applier::ToolUse(bool pre) {
  const std::string& tid = ev_.thread_id;
  // A tool call later than the start of the wait shows the thread at work again.
  if (auto w = s_.waits->find(tid); w != s_.waits->end() && ev_.at > w->second.since) DropWait(tid);
  if (ev_.runtime == "codex" && !tid.empty()) {
    Thread* th = ThreadOf(tid, ev_.at);
    // ThreadOf returns a thread here because tid is not empty. Only a call later than the recorded
    // end reopens it, so one that arrives late does not.
    if (ev_.at > th->EndedAt) {
      th->EndedAt = Time{};
      st_.TouchThread(id_, tid);
    }
  }
  s_.AtTurnBoundary = false;
  s_.TurnOpen = true;
  ClearQuestion();
  const std::string key = CallKey(ev_);
  if (pre) {
    // A start not after the call's recorded close is its late Pre.
    if (auto c = s_.ClosedCalls.find(key); c != s_.ClosedCalls.end() && !(ev_.at > c->second)) {
      // With a close at 10, a Pre at 8 or 10 stops here, while one at 11 opens the key again, as
      // happens when calls without an id share a key.
      return;
    }
    if (s_.InFlight.contains(key)) return;
    // Only a call seen for the first time queues its brief: a batch applied
    // again after a crash must not queue it twice.
    if (tid.empty() && !ev_.brief.empty()) {
      s_.Rare.Edit().PendingBriefs.push_back(ev_.brief);
      st_.TouchBriefs(id_);
    }
    s_.InFlight[key] = ToolCall{key, ev_.tool_name, ev_.at, tid, ev_.question, ev_.questions};
    st_.TouchInflight(id_, key);
    return;
  }
  DropInFlight(key);
  // Remembered even if no Pre was seen, so that a Pre applied afterwards is recognised as late.
  RememberClosed(key, ev_.at);
}

void Applier::Notification() {
  if (ev_.question.empty()) return;
  if (hooks::ClassifyNotification(ev_.notification_type, ev_.question) ==
      hooks::NotificationClass::kInfo) {
    return;
  }
  s_.Rare.Set(&SessionRare::Question, ev_.question);
  // A further question replaces the text but keeps the first time until ClearQuestion resets it.
  if (IsZero(s_.Rare->QuestionSince)) s_.Rare.Set(&SessionRare::QuestionSince, ev_.at);
}

void Applier::Stop() {
  // A stop that names a thread does not end the session's own turn.
  if (!ev_.thread_id.empty()) return;
  s_.AtTurnBoundary = true;
  s_.TurnOpen = false;
  ClearQuestion();
  ClearInFlight();
  SetBackgroundTasks(ev_.background_tasks);
}

void Applier::SubagentStop() {
  const std::string& tid = ev_.thread_id;
  if (Thread* th = ThreadOf(tid, ev_.at)) {
    const Thread before = *th;
    if (!ev_.waiting_on.empty()) {
      // A thread that stops while waiting on others is not ended; EndWaitsOver decides that later.
      // The new wait replaces any earlier one, including its grace period.
      ThreadWait w;
      w.ids = ev_.waiting_on;
      w.ids.insert(w.ids.end(), ev_.waiting_via.begin(), ev_.waiting_via.end());
      w.cut = ev_.waiting_cut;
      w.since = ev_.at;
      s_.waits.Edit()[tid] = std::move(w);
    } else {
      th->EndedAt = ev_.at;
      DropWait(tid);
    }
    if (!ev_.thread_type.empty()) th->Type = ev_.thread_type;
    if (*th != before) st_.TouchThread(id_, tid);
  }
  // Keys are gathered first because DropInFlight erases from the map being walked.
  std::vector<std::string> done;
  for (const auto& [key, call] : s_.InFlight) {
    if (call.ThreadID == tid) done.push_back(key);
  }
  for (const std::string& key : done) DropInFlight(key);
}

void Applier::SessionEnd() {
  s_.EndedAt = ev_.at;
  s_.EndReason = EndReasonOf(ev_.reason);
  ClearQuestion();
  s_.TurnOpen = false;
  ClearInFlight();
  s_.waits.reset();
  for (auto& [tid, th] : s_.Threads) {
    // Threads that ended earlier keep their own end time.
    if (!IsZero(th.EndedAt)) continue;
    th.EndedAt = ev_.at;
    st_.TouchThread(id_, tid);
  }
  if (Agent* a = BoundAgent()) {
    a->LastRunEndedAt = ev_.at;
    a->LastRunEndReason = s_.EndReason;
    st_.Touch(a->ID);
  }
}

void Applier::After() {
  // Waits are judged only with running_read set, since StillWork takes an id absent from the
  // running list as not running itself.
  if ((ev_.event == hooks::kStop || ev_.event == hooks::kSubagentStop) && ev_.running_read) {
    EndWaitsOver();
  }
  if (!ev_.thread_id.empty()) {
    // This also creates the thread for event kinds whose own step does not.
    Thread* th = ThreadOf(ev_.thread_id, ev_.at);
    if (!ev_.thread_type.empty() && ev_.thread_type != th->Type) {
      th->Type = ev_.thread_type;
      st_.TouchThread(id_, ev_.thread_id);
    }
  }
  if (const Agent* seen = st_.FindAgent(s_.AgentID); seen != nullptr && ev_.at > seen->LastSeenAt) {
    BoundAgent()->LastSeenAt = ev_.at;
    st_.Touch(s_.AgentID);
  }
}

Thread* Applier::ThreadOf(const std::string& tid, Time at) {
  if (tid.empty()) return nullptr;
  if (auto it = s_.Threads.find(tid); it != s_.Threads.end()) return &it->second;
  Thread th;
  th.ID = tid;
  th.StartedAt = at;
  // Briefs are matched by order alone: with A and B queued, the first new thread gets A and the
  // next B, whatever their ids.
  if (!s_.Rare->PendingBriefs.empty()) {
    std::vector<std::string>& briefs = s_.Rare.Edit().PendingBriefs;
    th.Brief = std::move(briefs.front());
    th.BriefSource = kBriefFromSpawnQueue;
    briefs.erase(briefs.begin());
    s_.Rare.Shrink();
    st_.TouchBriefs(id_);
  }
  st_.TouchThread(id_, tid);
  return &(s_.Threads[tid] = std::move(th));
}

void Applier::RememberClosed(const std::string& key, Time at) {
  s_.ClosedCalls[key] = at;
  st_.TouchClosed(id_, key);
  if (s_.ClosedCalls.size() < kClosedLimit) return;
  std::vector<std::pair<Time, std::string>> order;
  order.reserve(s_.ClosedCalls.size());
  for (const auto& [k, t] : s_.ClosedCalls) order.emplace_back(t, k);
  // The oldest closes go first, with ties ordered by key. With, say, 10 closes and 6 to keep, 4
  // are dropped; if the key just closed is among them it stays, leaving 7. The limit must not be
  // below the number kept, or this unsigned subtraction wraps.
  const size_t drop = order.size() - kClosedKeep;
  std::nth_element(order.begin(), order.begin() + static_cast<ptrdiff_t>(drop), order.end());
  for (size_t i = 0; i < drop; ++i) {
    if (order[i].second == key) continue;  // never the key just closed
    s_.ClosedCalls.erase(order[i].second);
    st_.TouchClosed(id_, order[i].second);
  }
}

void Applier::ClearQuestion() {
  s_.Rare.Set(&SessionRare::Question, std::string());
  // The zero time lets the next question set its own start.
  s_.Rare.Set(&SessionRare::QuestionSince, Time{});
  s_.Rare.Shrink();
}

void Applier::ClearInFlight() {
  // Tested before the clear, while it still shows whether there was anything to remove.
  if (!s_.InFlight.empty()) st_.TouchInflightAll(id_);
  s_.InFlight.clear();
}

void Applier::SetBackgroundTasks(const std::vector<std::string>& tasks) {
  // Replacing a filled list with an empty one is a change too; only empty over empty is skipped.
  if (!s_.Rare->BackgroundTasks.empty() || !tasks.empty()) st_.TouchTasks(id_);
  s_.Rare.Set(&SessionRare::BackgroundTasks, tasks);
  s_.Rare.Shrink();
}

void Applier::DropWait(const std::string& tid) {
  if (!s_.waits->contains(tid)) return;
  s_.waits.Edit().erase(tid);
  s_.waits.Shrink();
}

void Applier::DropInFlight(const std::string& key) {
  if (s_.InFlight.erase(key) > 0) st_.TouchInflight(id_, key);
}

void Applier::EndWaitsOver() {
  if (!s_.waits.has_value()) return;
  std::vector<std::string> over;
  // This session's own map from here: StillWork reads the same one.
  std::map<std::string, ThreadWait>& waits = s_.waits.Edit();
  for (auto it = waits.begin(); it != waits.end();) {
    const std::string& tid = it->first;
    ThreadWait& w = it->second;
    auto th = s_.Threads.find(tid);
    if (th == s_.Threads.end() ||
        (!IsZero(th->second.EndedAt) && th->second.EndedAt != w.ended_at)) {
      // The thread is unknown, or was ended by something other than this method, whose own ends
      // are marked by an equal ended_at.
      it = waits.erase(it);
      continue;
    }
    // Left as they are: the thread this event is about, waits marked cut, and threads already
    // ended here, whose wait ReopenAfterWait still needs.
    if (tid == ev_.thread_id || w.cut || !IsZero(th->second.EndedAt)) {
      ++it;
      continue;
    }
    // Ending takes two looks. With a grace of 10 and a stale limit of 60, work first found gone at
    // 100 sets gone_at; a look at 105 changes nothing and one at 112 ends the thread. If the next
    // look comes only at 170, the period restarts.
    std::set<std::string> seen;
    if (StillWork(tid, seen)) {
      w.gone_at = Time{};
    } else if (IsZero(w.gone_at) || w.gone_at < ev_.at - kWaitGoneStale) {
      w.gone_at = ev_.at;  // start (or restart) the grace period
    } else if (ev_.at - w.gone_at >= kWaitGoneGrace) {
      over.push_back(tid);
    }
    ++it;
  }
  for (const std::string& tid : over) {
    s_.Threads[tid].EndedAt = ev_.at;
    // The same time in both places marks this end as one that ReopenAfterWait may undo.
    waits[tid].ended_at = ev_.at;
    st_.TouchThread(id_, tid);
  }
  s_.waits.Shrink();
}

// Follows waits through other threads: if A waits on B, B waits on C and only C is running, A
// still has work.
bool Applier::StillWork(const std::string& id, std::set<std::string>& seen) const {
  if (std::find(ev_.running.begin(), ev_.running.end(), id) != ev_.running.end()) return true;
  // Stops cycles: when A and B wait on each other, the second visit to A returns false.
  if (!seen.insert(id).second) return false;
  auto w = s_.waits->find(id);
  auto th = s_.Threads.find(id);
  if (w == s_.waits->end() || th == s_.Threads.end() || !IsZero(th->second.EndedAt)) return false;
  if (w->second.cut) return true;
  for (const std::string& awaited : w->second.ids) {
    if (StillWork(awaited, seen)) return true;
  }
  return false;
}

void Applier::ReopenAfterWait() {
  const std::string& tid = ev_.thread_id;
  if (tid.empty() || (ev_.event != hooks::kPreToolUse && ev_.event != hooks::kPostToolUse &&
                      ev_.event != hooks::kSubagentStop)) {
    return;
  }
  auto w = s_.waits->find(tid);
  auto th = s_.Threads.find(tid);
  if (w == s_.waits->end() || th == s_.Threads.end()) return;
  // Undoes only an end made by EndWaitsOver, and only for a later event; an end from the thread's
  // own stop stays.
  if (IsZero(w->second.ended_at) || w->second.ended_at != th->second.EndedAt ||
      !(ev_.at > th->second.EndedAt)) {
    return;
  }
  th->second.EndedAt = Time{};
  st_.TouchThread(id_, tid);
  DropWait(tid);
}

void Applier::InheritAcrossClear() {
  if (ev_.source != "clear" || !s_.AgentID.empty()) return;
  const int64_t pid = ev_.pid > 0 ? ev_.pid : s_.PID;
  const Session* pred = PredecessorOf(st_.Sessions, &s_, pid);
  if (pred == nullptr || pred->AgentID.empty()) return;
  const Agent* a = st_.FindAgent(pred->AgentID);
  if (a == nullptr || a->Name.empty() || a->ID != pred->AgentID) return;
  const std::string rule = !pred->BoundBy.empty() ? pred->BoundBy.str() : a->BoundBy;
  // An ad hoc binding, or one with no known rule, is not carried over.
  if (rule.empty() || rule == kBoundAdhoc) return;

  Event inherit;
  inherit.at = ev_.at;
  hooks::Bind b;
  b.Rule = rule;
  b.Name = a->Name;
  b.ConfigPath = pred->Rare->ConfigPath;
  b.Note = "inherited from " + pred->ID + " across /clear";
  b.Plan = pred->Rare->Plan;
  inherit.bind = std::move(b);
  // Copied because pred points into the state that BindFromEvent is given to change.
  const std::string from = pred->ID;
  BindFromEvent(st_, id_, inherit);
  s_.Rare.Set(&SessionRare::InheritedFrom, from);
}

Agent* Applier::BoundAgent() { return s_.AgentID.empty() ? nullptr : st_.EditAgent(s_.AgentID); }

}  // namespace

void ApplyHooks(State& st, std::span<const Event> events) {
  std::vector<const Event*> order;
  order.reserve(events.size());
  for (const Event& ev : events) order.push_back(&ev);
  // Stability keeps the given order for equal times, so a Pre listed before its Post at the same
  // instant is still applied first.
  std::stable_sort(order.begin(), order.end(),
                   [](const Event* a, const Event* b) { return a->at < b->at; });
  for (const Event* ev : order) ApplyHook(st, *ev);
}

void ApplyHook(State& st, const Event& ev) {
  if (ev.session_id.empty() || ev.runtime.empty()) return;
  const std::string sid = SessionID(st.MachineID, ev.runtime, ev.session_id);
  if (ev.ours || st.IsOursID(ev.session_id, sid)) {
    st.MarkOurs(ev.session_id);
    return;
  }
  st.TouchRow(sid);
  Session* s = st.EditSession(sid);
  // Any event kind can create the session, not just a session start.
  if (s == nullptr) s = st.PutSession(ObservedSession(sid, ev.runtime, ev.session_id, ev.at));
  Applier(st, *s, ev).Run();
}

std::string CallKey(const Event& ev) {
  if (!ev.tool_use_id.empty()) return ev.tool_use_id;
  // Pre and Post of a call without an id meet through this key: tool Bash in thread t1 gives
  // "tool|Bash|t1".
  return "tool|" + ev.tool_name + "|" + ev.thread_id;
}

// Case and outer blanks do not matter: " Clear " gives "completed". An empty or unlisted reason
// gives "unknown".
std::string EndReasonOf(std::string_view reason) {
  const std::string r = ToLower(TrimSpace(reason));
  if (r == "exit" || r == "clear" || r == "logout" || r == "completed" ||
      r == "prompt_input_exit") {
    return "completed";
  }
  if (r == "error") return "error";
  if (r == "killed" || r == "terminated") return "killed";
  return "unknown";
}

}  // namespace kesh::registry
