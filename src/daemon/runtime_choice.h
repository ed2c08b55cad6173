#pragma once
// Which claude and which codex the daemon's own runtime commands run: both
// resolved (runtimes::Resolve) over the sessions the state folder's
// registry recorded, read without writing. Safe for concurrent use.

#include <string>
#include <string_view>
#include <utility>

#include "runtimes/choice.h"

namespace kesh::daemon {

struct BothChoices {
  runtimes::Choice claude;
  runtimes::Choice codex;
};

// Claude Code's choice, then Codex's; a registry that cannot be read
// leaves only the explicit settings and the search of PATH. explicit_path
// is the executable of the runtime runtime_flag names ("claude", "codex");
// with no flag it is not used.
BothChoices ResolveBoth(const std::string& state_dir, std::string_view runtime_flag = "",
                        std::string_view explicit_path = "");

}  // namespace kesh::daemon
