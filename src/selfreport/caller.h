#pragma once
// Who made one tool call or command: the caller record read from a tool
// call's transport metadata (Claude Code's tool-use id, Codex's session and
// thread ids), and for a Codex helper thread the claim that credits the
// call to that helper's run, with the thread's type read from Codex's
// rollouts. The thread-type cache is process-wide and safe for concurrent
// use; everything else is pure.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "hooks/claims.h"

namespace kesh::registry {
struct State;
}

namespace kesh::selfreport {

struct RuntimeCaller {
  std::string native;     // the Codex root session id; empty for other callers
  std::string thread;     // a Codex helper thread id that differs from native
  std::string toolUseID;  // Claude Code's tool-use id, reduced to [A-Za-z0-9_-]
  bool mcp = false;       // the call came through the tool server
};
using Callers = std::vector<RuntimeCaller>;

// There is a caller and it carries a Codex native id.
bool Transport(const RuntimeCaller* c);
// There is a caller and it carries a tool-use id.
bool NamesCall(const RuntimeCaller* c);
// The registry id of the caller's Codex session ("ses_" + 12 hex digits).
std::string SessionIDOf(const RuntimeCaller& c, const registry::State& st);
// The first caller, or nullptr.
const RuntimeCaller* FirstCaller(const Callers& callers);

// Whether s is a Codex id (a UUID in either case).
bool IsCodexID(std::string_view s);

// The caller of a tool call from its raw params; none when _meta is absent
// or null, or names nothing. Errors (their text is the whole sentence):
// the params' decoder error; "invalid MCP metadata: <decoder error>";
// "invalid Codex turn metadata"; "Codex turn metadata has no thread
// identity"; "Codex transport thread identity must be a nonempty UUID";
// "conflicting Codex transport thread identities" (or "session").
[[nodiscard]] Result<std::optional<RuntimeCaller>> MCPRuntimeCaller(std::string_view params);

// One id from several raw JSON values: every one a UUID string and all
// equal; no values give "". what is "thread" or "session".
[[nodiscard]] Result<std::string> OneThreadID(const std::vector<std::string>& raws,
                                             std::string_view what);

// The claim crediting a Codex helper thread's call to its run
// ("codex-child:<thread>"), or none for any other caller.
std::optional<hooks::SubagentClaim> CodexHelperNote(const RuntimeCaller* c,
                                                    const std::string& codex_sessions,
                                                    std::string_view door);

// ---- Codex rollouts ----

// The type (agent role) of a helper thread, from its rollout; "" when
// unknown. Settled answers are cached for the process; a miss is looked up
// again after 30 s.
std::string CodexThreadType(const std::string& sessions, const std::string& thread);

struct RolloutHead {
  std::string session_id;
  std::string thread_id;    // empty for a session's own rollout
  std::string thread_type;
};
// The head facts of the thread's rollout, or none.
std::optional<RolloutHead> CodexRollout(const std::string& sessions, const std::string& thread);
// For a time-ordered (version 7) id: the folders of its local day, the day
// before and the day after; otherwise none.
std::optional<std::vector<std::string>> CodexDayDirs(const std::string& sessions,
                                                     const std::string& thread);
// The head facts of the first rollout matching the pattern, in descending
// name order, that yields any.
std::optional<RolloutHead> FirstHeadMeta(const std::string& sessions, const std::string& pattern);

// Test seams: the clock of the cache, a hook handed every search pattern,
// and a way to forget every cached answer.
std::function<Time()>& CodexNowForTests();
std::function<void(const std::string& pattern)>& CodexGlobHookForTests();
void ForgetCodexThreadTypesForTests();

}  // namespace kesh::selfreport
