/*
 * Decides which session a call belongs to, trying sources from the most direct to the weakest:
 * transport metadata, an explicit id, environment variables, the process tree, then the working
 * directory. The first source that settles the matter returns, so the order of the blocks is the
 * precedence. Each result carries a word saying how it was found, and a refusal has an empty id
 * with the reason in that same place. Ambiguity is refused instead of settled by a pick.
 */
#include "selfreport/resolve.h"

#include <unistd.h>

#include <limits>

#include "base/strconv.h"
#include "base/strings.h"
#include "hooks/procs.h"
#include "registry/ends.h"
#include "registry/ids.h"
#include "registry/model.h"

namespace kesh::selfreport {

namespace {

struct RuntimeVar {
  const char* name;
  const char* runtime;
};
// Order matters: the first variable that leads to a usable session wins over the later ones.
constexpr RuntimeVar kRuntimeSessionEnv[] = {
    {"CLAUDE_CODE_SESSION_ID", "claude_code"}, {"CLAUDE_SESSION_ID", "claude_code"},
    {"CODEX_SESSION_ID", "codex"},             {"CODEX_THREAD_ID", "codex"},
    {"CODEX_CONVERSATION_ID", "codex"},
};

std::string EnvTrimmed(const platform::EnvLookup& env, const std::string& name) {
  std::optional<std::string> v = env(name);
  return v ? std::string(TrimSpace(*v)) : std::string();
}

Resolution Found(const registry::Session& s, std::string how) {
  return {s.ID, s.NativeID, s.Runtime, std::move(how)};
}

Resolution Refused(std::string how) { return {"", "", "", std::move(how)}; }

}  // namespace

Resolution ResolveSession(const registry::State& st, std::string_view explicit_id,
                          std::string_view cwd, const Callers& callers,
                          const platform::EnvLookup& env) {
  if (const RuntimeCaller* c = FirstCaller(callers); Transport(c)) {
    const std::string id = SessionIDOf(*c, st);
    // An explicit id may repeat the session named by the transport but cannot override it.
    if (!explicit_id.empty() && explicit_id != id) return Refused("transport_conflict");
    if (const registry::Session* s = st.FindSession(id); s && s->RuntimeReportedEnd()) {
      return Refused("transport_ended");
    }
    std::string how = "transport_metadata";
    if (!c->thread.empty()) how += ", helper thread " + c->thread;
    return {id, c->native, "codex", std::move(how)};
  }

  if (!explicit_id.empty()) {
    if (const registry::Session* s = st.FindSession(std::string(explicit_id))) {
      return Found(*s, "explicit");
    }
    // An id the registry does not know is passed on as given, with native id and runtime left
    // empty.
    return {std::string(explicit_id), "", "", "explicit"};
  }

  // Notes that a variable named an ended session with no live successor. The search continues, and
  // the flag only changes the final reason from "none" to "env_ended".
  bool env_ended = false;
  if (const std::string ks = EnvTrimmed(env, "KESH_SESSION"); !ks.empty()) {
    const registry::Session* s = st.FindSession(ks);
    if (s == nullptr) return {ks, "", "", "kesh_session"};
    if (!s->RuntimeReportedEnd()) return Found(*s, "kesh_session");
    if (const registry::Session* next = registry::LiveSuccessor(&st, s->ID)) {
      return Found(*next, "kesh_session_succession");
    }
    env_ended = true;
  }

  for (const RuntimeVar& v : kRuntimeSessionEnv) {
    const std::string native = EnvTrimmed(env, v.name);
    if (native.empty()) continue;
    const std::string id = registry::SessionID(st.MachineID, v.runtime, native);
    const registry::Session* s = st.FindSession(id);
    // A session that is not registered yet is accepted; only a reported end sends the search on to
    // a successor.
    if (s == nullptr || !s->RuntimeReportedEnd()) return {id, native, v.runtime, "runtime_env"};
    if (const registry::Session* next = registry::LiveSuccessor(&st, id)) {
      return Found(*next, "runtime_env_succession");
    }
    env_ended = true;
  }

  const std::vector<std::shared_ptr<const registry::Session>> sorted = st.SessionsSorted();
  if (auto distances = AncestorPIDs(env)) {
    Nearest n = NearestAncestorSession(sorted, *distances);
    if (n.ambiguous) return Refused("process_tree_ambiguous");
    if (n.session != nullptr) return Found(*n.session, "process_tree");
  }

  if (!cwd.empty()) {
    const registry::Session* one = nullptr;
    for (const auto& s : sorted) {
      if (s->Cwd != cwd || s->RuntimeReportedEnd()) continue;
      // Two live sessions in the same folder cannot be told apart, so neither is chosen.
      if (one != nullptr) return Refused("cwd_ambiguous");
      one = s.get();
    }
    if (one != nullptr) return Found(*one, "cwd");
  }
  return Refused(env_ended ? "env_ended" : "none");
}

std::optional<std::map<int64_t, int>> AncestorPIDs(const platform::EnvLookup& env) {
  return AncestorPIDs(env, static_cast<int64_t>(::getpid()));
}

std::optional<std::map<int64_t, int>> AncestorPIDs(const platform::EnvLookup& env,
                                                   int64_t self) {
  std::map<int64_t, int> out;
  const hooks::ProcessTable& table = hooks::Processes();
  int64_t pid = self;
  // Maps each process to its distance from self: 500 with parent 400, whose parent is 1, gives
  // {500: 0, 400: 1}. The walk stops before pid 1, at the depth limit, or at a process whose row
  // is missing or names itself as parent.
  for (int dist = 0; dist < kAncestorDepth && pid > 1; ++dist) {
    out[pid] = dist;
    std::optional<hooks::ProcRow> row = table.row ? table.row(pid) : std::nullopt;
    if (!row || row->ppid == pid) break;
    pid = row->ppid;
  }
  if (auto claude = ParseInt(EnvTrimmed(env, "CLAUDE_PID"))) {
    // Placed one step beyond the walked chain: after distances 0 to 2 it gets 3, so real ancestors
    // win. If the walk already met this pid, its nearer distance stays.
    if (!out.contains(*claude)) out[*claude] = static_cast<int>(out.size());
  }
  if (out.empty()) return std::nullopt;
  return out;
}

Nearest NearestAncestorSession(
    const std::vector<std::shared_ptr<const registry::Session>>& sessions,
    const std::map<int64_t, int>& distances) {
  const registry::Session* best = nullptr;
  int best_dist = std::numeric_limits<int>::max();
  bool ambiguous = false;
  for (const auto& s : sessions) {
    if (s->PID <= 0 || s->RuntimeReportedEnd()) continue;
    auto it = distances.find(s->PID);
    if (it == distances.end()) continue;
    if (it->second < best_dist) {
      best = s.get();
      best_dist = it->second;
      // A nearer match clears a tie found farther out. Distances 3, 3, 1 pick the last session,
      // while 1, 1 stays ambiguous.
      ambiguous = false;
    } else if (it->second == best_dist) {
      ambiguous = true;
    }
  }
  if (ambiguous) return {nullptr, true};
  return {best, false};
}

// Returns the value trimmed, not as given: {"  ", " a "} yields "a".
std::string FirstNonEmptyStr(const std::vector<std::string>& values) {
  for (const std::string& v : values) {
    std::string_view t = TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

}  // namespace kesh::selfreport
