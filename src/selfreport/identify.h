#pragma once
// The identify tool: an agent names the session it runs in, once, at the
// start of a run. It finds the session, recognises calls from sub-agents
// and helpers (which must never rename the session they run inside), binds
// the session with the rule "identified" in one registry update, and
// answers with one sentence. Runs inside `kesh mcp`; opens and closes the
// registry itself.

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/env.h"
#include "selfreport/caller.h"

namespace kesh::registry {
struct State;
}

namespace kesh::selfreport {

struct IdentifyOptions {
  std::string state_dir;
  std::string codex_sessions;
  platform::EnvLookup env = platform::ProcessEnv();
  std::string cwd;  // the process's folder; "" when unknown
};

// The answer, or the refusal whose text the tool server answers as a
// protocol error.
[[nodiscard]] Result<std::string> Identify(const IdentifyOptions& opts, const std::string& name,
                                           const Callers& callers);

// " It continues …" for a succession word, else "".
std::string SuccessionNote(const registry::State& st, const std::string& id,
                           const std::string& how);
// The sentence for an environment that names only ended sessions.
std::string EndedEnvSentence(const registry::State& st, const platform::EnvLookup& env);
// The notices held for the session, taken from the notice store and
// worded as a note (after a blank line); "" when none is due or the store
// cannot be read or written. Merge conflicts that have gone are settled
// first, so they are never told.
std::string HeldNoticesNote(const std::string& state_dir, const std::string& name,
                            const std::string& agent_id, const std::string& session_id,
                            const std::string& native, Time started);

}  // namespace kesh::selfreport
