#pragma once
// The keys a Codex helper's runs and step records go by: a child thread's
// run id, an unlinked launch's run id, the key of one agent path under one
// root session, and the agent path a helper named by its path stands for.
// Pure functions; safe from any thread.

#include <string>
#include <string_view>

namespace kesh::outputs {

inline constexpr std::string_view kCodexChildPrefix = "codex-child:";
inline constexpr std::string_view kCodexLaunchPrefix = "codex-launch:";
inline constexpr std::string_view kCodexPathPrefix = "codex-path:";

// "codex-child:" + thread id.
std::string CodexChildKey(std::string_view thread);
// "codex-launch:" + launching session id + ":" + spawn receipt.
std::string CodexLaunchKey(std::string_view parent, std::string_view receipt);
// "codex-path:" + root session id + ":" + agent path.
std::string CodexPathKey(std::string_view root, std::string_view path);

// The agent path a name stands for: the name trimmed of white space and
// then without a leading "codex-child:" (no second trim), when that is
// exactly "/root" or begins with "/root/"; "" otherwise.
std::string CodexHelperPath(std::string_view name);

}  // namespace kesh::outputs
