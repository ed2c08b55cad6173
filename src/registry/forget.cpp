/*
 * The expiry pass gathers ids first and removes them afterwards, so no table changes while it is
 * walked. Its order matters: agents are judged against the sessions that remain, and marks go last
 * because IsOurs still needs them for the sessions. Removing one agent follows the same pattern,
 * unbinding its sessions before the record goes.
 */
#include "registry/forget.h"

#include <set>
#include <vector>

#include "registry/bind.h"
#include "registry/ids.h"

namespace kesh::registry {

namespace {
// A session with neither an event nor an end is dated by its start.
Time LastTime(const Session& s) {
  Time t = std::max(s.LastEventAt, s.EndedAt);
  return IsZero(t) ? s.StartedAt : t;
}
}  // namespace

void ForgetWithMarks(State& st, Time before, Time marks_before) {
  std::vector<std::string> gone;
  for (const auto& [id, s] : st.Sessions)
    if (st.IsOurs(s.get()) || LastTime(*s) < before) gone.push_back(id);
  for (const auto& id : gone) {
    st.RemoveSession(id);
    st.Touch(id);
  }

  // Built after the removals, so an agent held only by a forgotten session no longer counts as
  // held.
  std::set<std::string> bound;
  for (const auto& [id, s] : st.Sessions)
    if (!s->AgentID.empty()) bound.insert(s->AgentID);
  gone.clear();
  for (const auto& [id, a] : st.Agents) {
    if (bound.contains(id)) continue;
    if (a->Declared && !SupersededTwin(st, id)) continue;
    if (IsZero(a->LastSeenAt) || a->LastSeenAt < before) gone.push_back(id);
  }
  for (const auto& id : gone) {
    st.RemoveAgent(id);
    st.Touch(id);
  }

  // Whole hours, so a mark lives the same span whatever minute a pass runs.
  Time horizon = Truncate(marks_before, kHour);
  // A zero ours_oldest means no dated mark, so the walk over all marks is skipped.
  if (IsZero(st.ours_oldest) || !(st.ours_oldest < horizon)) return;
  std::vector<std::string> old;
  for (const auto& [native, at] : st.ours_at)
    if (!IsZero(at) && at < horizon) old.push_back(native);
  for (const auto& native : old) st.UnmarkOurs(native);
  // Undated marks never expire and are left out here too.
  Time oldest{};
  for (const auto& [native, at] : st.ours_at)
    if (!IsZero(at) && (IsZero(oldest) || at < oldest)) oldest = at;
  st.ours_oldest = oldest;
}

std::pair<std::shared_ptr<const Agent>, int> ForgetAgent(State& st, const std::string& scope,
                                                         const std::string& name) {
  std::string id = AgentID(scope, name);
  auto it = st.Agents.find(id);
  if (it == st.Agents.end()) {
    id = name;
    it = st.Agents.find(id);
  }
  if (it == st.Agents.end()) return {nullptr, 0};
  // This shared pointer keeps the record alive for the caller after RemoveAgent.
  std::shared_ptr<const Agent> rec = it->second;
  std::vector<std::string> held;
  for (const auto& [sid, s] : st.Sessions)
    if (s->AgentID == id) held.push_back(sid);
  for (const auto& sid : held) {
    Session* s = st.EditSession(sid);
    s->AgentID.clear();
    s->BoundBy = "adhoc";
    st.Touch(sid);
  }
  st.RemoveAgent(id);
  st.Touch(id);
  return {rec, static_cast<int>(held.size())};
}

}  // namespace kesh::registry
