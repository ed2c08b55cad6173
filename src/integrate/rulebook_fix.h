#pragma once
// The outcome of a failed rulebook install for Codex that is kept to show:
// what failed, the command that fixes it, the home it was for and when it
// was noted. A plain value.

#include <string>

#include "base/time.h"

namespace kesh::integrate {

// A failed install of the rulebook for Codex and the command that fixes it.
struct RulebookFix {
  std::string Note;
  std::string Command;
  std::string Err;
  std::string Home;
  Time At{};
  std::string CodexNote;
  bool operator==(const RulebookFix&) const = default;
};

}  // namespace kesh::integrate
