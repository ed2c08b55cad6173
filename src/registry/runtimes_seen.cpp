#include "registry/runtimes_seen.h"

namespace kesh::registry {

runtimes::SeenSessions SeenRuntimes(const State& st) {
  // Held for every published state: a session without a recorded
  // executable, or run by one of our own children, is one the choice never
  // picks, and copying it cost a few hundred bytes a session.
  size_t n = 0;
  for (const auto& [id, s] : st.Sessions) {
    if (s && !s->RuntimeExe.empty() && !st.IsOurs(s.get())) ++n;
  }
  runtimes::SeenSessions out;
  out.reserve(n);
  for (const auto& [id, s] : st.Sessions) {
    if (!s || s->RuntimeExe.empty() || st.IsOurs(s.get())) continue;
    runtimes::SeenSession v;
    v.Runtime = s->Runtime;
    v.NativeID = s->NativeID;
    v.ID = s->ID;
    v.Exe = s->RuntimeExe;
    v.Env = s->Rare->RuntimeEnv;
    v.StartedAt = s->StartedAt;
    v.Ours = false;
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace kesh::registry
