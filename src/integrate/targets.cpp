/*
 * Gives the current user's account and the hook targets under a home folder, in a fixed order.
 */
#include "integrate/targets.h"

#include "base/path.h"
#include "platform/dirs.h"

namespace kesh::integrate {

Account CurrentAccount() { return Account{platform::HomeDir(), &SystemClock()}; }

std::vector<Target> Targets(std::string_view home) {
  // An empty home gives an empty path instead of a join, so no target names a file outside a known
  // home.
  auto under = [&](std::string_view rel) {
    return home.empty() ? std::string() : path::Join(home, rel);
  };
  return {
      Target{"claude", "Claude Code", "claude_code", under(".claude/settings.json"),
             under(".claude"), ""},
      Target{"codex", "Codex", "codex", under(".codex/hooks.json"), under(".codex"),
             std::string(kCodexTrustNote)},
  };
}

}  // namespace kesh::integrate
