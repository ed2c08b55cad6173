#include "registry/runtimes_seen.h"

namespace kesh::registry {

runtimes::SeenSessions SeenRuntimes(const State& st) {
  runtimes::SeenSessions out;
  out.reserve(st.Sessions.size());
  for (const auto& [id, s] : st.Sessions) {
    if (!s) continue;
    runtimes::SeenSession v;
    v.Runtime = s->Runtime;
    v.NativeID = s->NativeID;
    v.ID = s->ID;
    v.Exe = s->RuntimeExe;
    v.Env = s->Rare->RuntimeEnv;
    v.StartedAt = s->StartedAt;
    v.Ours = st.IsOurs(s.get());
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace kesh::registry
