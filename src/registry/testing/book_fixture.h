#pragma once
// Small builders of sessions, agents, states and inputs shared by the row and
// book tests and the book benchmark. Header only; for tests and benchmarks.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "base/time.h"
#include "registry/book.h"
#include "registry/ids.h"
#include "registry/model.h"
#include "registry/rows.h"
#include "registry/store.h"

namespace kesh::registry::bookfix {

inline const std::string kMachine = "mac_abc123";
inline const Time kNow = FromCivil(2026, 5, 1, 12, 0, 0);

// Writes s through the registry's own write path, under that store's
// machine id, and gives the id it was stored under.
inline Result<std::string> PutThrough(Registry& r, Session s) {
  std::string id;
  Status st = r.Model().Update([&](State& state) {
    s.ID = SessionID(state.MachineID, s.Runtime, s.NativeID);
    id = s.ID;
    state.PutSession(s);
    state.Touch(id);
  });
  if (!st) return std::unexpected(st.error());
  return id;
}

// A hook-announced Claude Code session, in a turn, last heard from `quiet`
// before now, started an hour before that.
inline Session Live(const std::string& native, Duration quiet = 10 * kSecond, int64_t pid = 0) {
  Session s;
  s.Runtime = "claude_code";
  s.NativeID = native;
  s.ID = SessionID(kMachine, s.Runtime, native);
  s.Provenance = "observed";
  s.BoundBy = "adhoc";
  s.Model = "claude-opus-4-1";
  s.Discovery = "hook";
  s.TurnOpen = true;
  s.LastEventAt = kNow - quiet;
  s.StartedAt = s.LastEventAt - kHour;
  s.PID = pid;
  return s;
}

// A session whose runtime reported its end `ago` before now.
inline Session Ended(const std::string& native, Duration ago) {
  Session s = Live(native, ago);
  s.EndedAt = s.LastEventAt;
  s.EndReason = "completed";
  s.TurnOpen = false;
  return s;
}

inline Agent MakeAgent(const std::string& name) {
  Agent a;
  a.ID = AgentIDUnscoped(name);
  a.Name = name;
  a.Kind = "adhoc";
  a.FirstSeenAt = kNow - 48 * kHour;
  a.LastSeenAt = kNow - kHour;
  return a;
}

// A published state holding the records.
inline std::shared_ptr<const State> Publish(const std::vector<Session>& sessions,
                                            const std::vector<Agent>& agents = {}) {
  auto st = std::make_shared<State>();
  st->MachineID = kMachine;
  for (const Session& s : sessions) st->Sessions[s.ID] = std::make_shared<const Session>(s);
  for (const Agent& a : agents) st->Agents[a.ID] = std::make_shared<const Agent>(a);
  return st;
}

// The daemon's default thresholds at kNow; every process alive unless
// `dead` (when given) holds it.
inline BuildInputs In(std::shared_ptr<const std::set<int64_t>> dead = nullptr) {
  BuildInputs in;
  in.Inputs.Now = kNow;
  in.Inputs.WorkingGapS = 120;
  in.Inputs.StallAfterS = 600;
  in.Inputs.EndAfterS = 14400;
  in.Inputs.Alive = [dead](int64_t pid) { return dead == nullptr || !dead->contains(pid); };
  in.MachineID = kMachine;
  return in;
}

template <class V>
BySession<V> Shared(std::map<std::string, V> m) {
  return std::make_shared<const std::map<std::string, V>>(std::move(m));
}

}  // namespace kesh::registry::bookfix
