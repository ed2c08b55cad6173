#pragma once
// The definitions topic's value: the named sub-agent definitions of the
// folders the owner's sessions worked in and of the home folder, how often
// each was seen running as a sub-agent, whether an agent tracks it, and
// whether to suggest tracking it. Pure over its inputs apart from reading
// the definition folders; safe from any thread.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wire/topics_outputs.h"

namespace kesh::registry {
struct State;
}
namespace kesh::outputs {
struct State;
}

namespace kesh::topics::definitions {

inline constexpr std::string_view kScannedDetail =
    "read .claude/agents/*.md in every repo Kesh has seen a session in, plus ~/.claude/agents — "
    "nowhere else. Kesh does not walk the disk looking for agents";
inline constexpr std::string_view kCodexWhy =
    "Codex has no named-agent definitions to read — it has no equivalent of .claude/agents/. "
    "This is a fact about Codex, not a failure to look.";
inline constexpr std::string_view kRunsSeenCovers =
    "invocations as a subagent. A session started with `claude --agent <name>` is not counted: "
    "the transcript records no agent name, so Kesh cannot see it. A zero here does not mean the "
    "agent never runs.";

struct DefinitionsInputs {
  const registry::State* registry = nullptr;  // null: no sessions, no agents
  const outputs::State* outputs = nullptr;    // null: no runs seen
  std::string home;                           // empty: no user definitions
  // Folders left out of the scan (scratch, temporary, kept out); empty:
  // the system's own rule.
  std::function<bool(std::string_view)> skip;
  // SessionFolders(registry) when the caller keeps it, borrowed for the
  // call; null: made here.
  const std::vector<std::string>* folders = nullptr;
};

// The working folders of the registry's sessions, each once, in session id
// order; none for a null state.
std::vector<std::string> SessionFolders(const registry::State* st);

// Whether to suggest tracking a definition, and why.
std::pair<bool, std::string> Suggest(const wire::Definition& d);

wire::Definitions BuildDefinitions(const DefinitionsInputs& in);

}  // namespace kesh::topics::definitions
