#pragma once
// The one rule that finds the calling session of a verb or tool call, over
// a registry snapshot the caller holds. It never writes and never fails:
// every outcome is a provenance word the caller prints, stores or turns
// into its own refusal. Reads the environment through the lookup it is
// given and the process table through hooks::Processes().

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"
#include "selfreport/caller.h"

namespace kesh::registry {
struct Session;
struct State;
}  // namespace kesh::registry

namespace kesh::selfreport {

struct Resolution {
  std::string id;       // "ses_…"; empty for a refusal word
  std::string native;   // the runtime's own id, when known
  std::string runtime;  // "claude_code" or "codex", when known
  std::string how;      // the provenance word
};

// The process-tree walk stops after this many processes.
inline constexpr int kAncestorDepth = 16;

// explicit_id: a --session flag or tool argument; cwd: the caller's folder
// ("" skips that step); callers: transport caller records (only the first
// counts).
Resolution ResolveSession(const registry::State& st, std::string_view explicit_id,
                          std::string_view cwd, const Callers& callers,
                          const platform::EnvLookup& env = platform::ProcessEnv());

// This process (distance 0) and its ancestors up to 16 processes, never
// process 1, then CLAUDE_PID behind them when it is not one of them; none
// when no entry was made.
std::optional<std::map<int64_t, int>> AncestorPIDs(const platform::EnvLookup& env,
                                                   int64_t self);
std::optional<std::map<int64_t, int>> AncestorPIDs(const platform::EnvLookup& env);

struct Nearest {
  const registry::Session* session = nullptr;
  bool ambiguous = false;
};
// The live session whose process is the nearest ancestor; ambiguous when
// two are as near and none nearer.
Nearest NearestAncestorSession(
    const std::vector<std::shared_ptr<const registry::Session>>& sessions,
    const std::map<int64_t, int>& distances);

// The first value not blank after trimming, trimmed; "" when none.
std::string FirstNonEmptyStr(const std::vector<std::string>& values);

}  // namespace kesh::selfreport
