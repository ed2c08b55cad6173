#pragma once
// The registry updates that name a session as an agent: the bind verb's
// clear and bind, and the identify tool's bind. Each runs inside one
// registry update and changes nothing before the session to bind is found
// or proven, so a refusal writes no row.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace kesh::registry {
struct Session;
struct State;
}  // namespace kesh::registry

namespace kesh::selfreport {

// The known session; else, when the id is the one the runtime identity
// gives (SessionID of machine, runtime and native), a new observed session
// first seen by "announce", marked for writing. Error otherwise: "session
// <id> has not been observed and carries no runtime identity; cannot bind
// it".
[[nodiscard]] Result<registry::Session*> BindingSession(registry::State& st,
                                                        const std::string& id,
                                                        const std::string& native,
                                                        const std::string& runtime,
                                                        const std::string& cwd, Time now);

struct BindInputs {
  std::string session_id;
  std::string native;
  std::string runtime;
  std::string cwd;
  std::string agent_id;  // "agt_…", from the typed name and the folder's scope
  std::string name;      // as typed
};

// Unbinds a known session (bound by "adhoc"); an unknown one is left alone.
void ClearUpdate(registry::State& st, const std::string& session_id);
// Binds by the explicit word ("explicit"), creating the agent record when
// the registry has none. The error is BindingSession's.
[[nodiscard]] Status BindUpdate(registry::State& st, const BindInputs& in, Time now);
// Binds by the identify tool ("identified") unless another agent holds the
// session: "session <id> was bound to <agent> by another call; identify
// will not relabel it". Gives the session's start time.
[[nodiscard]] Result<Time> IdentifyUpdate(registry::State& st, const BindInputs& in, Time now);

}  // namespace kesh::selfreport
