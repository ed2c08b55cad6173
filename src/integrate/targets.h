#pragma once
// The two runtime files the installer puts hook entries into, and the
// account they belong to. Plain values.

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace kesh::integrate {

// One runtime's hooks file.
struct Target {
  std::string id;       // also the name of its memo files
  std::string label;    // shown to the owner
  std::string runtime;  // written into each hook command after --runtime
  std::string path;     // the settings file
  std::string dir;      // the runtime's folder; absent means not installed
  std::string note;     // a sentence the install command shows, or empty
};

// Whose files are edited, and the clock that stamps their backups. Tests
// point home at a temporary folder and pass a fake clock.
struct Account {
  std::string home;  // empty when the environment gives no home folder
  const Clock* clock = &SystemClock();
};

// HOME (else the password database) and the system clock.
Account CurrentAccount();

inline constexpr std::string_view kCodexTrustNote =
    "Codex will not run a hook until it is trusted; `codex exec` skips untrusted hooks "
    "silently. Run `codex` once interactively and accept the prompt.";

// Claude Code (~/.claude/settings.json) then Codex (~/.codex/hooks.json)
// under home. Without a home folder the paths are empty, and every
// operation on such a target reports that as its error.
std::vector<Target> Targets(std::string_view home);

}  // namespace kesh::integrate
