#include "hooks/shelltool.h"

#include <re2/re2.h>

#include <array>

namespace kesh::hooks {

bool IsShell(std::string_view tool) {
  static constexpr std::array<std::string_view, 7> kShells = {
      "Bash", "exec", "shell", "local_shell", "run_command", "exec_command", "container.exec"};
  for (auto s : kShells)
    if (tool == s) return true;
  return false;
}

bool IsCommit(std::string_view command) {
  static const re2::RE2 kCommit(R"re((^|[^A-Za-z0-9_-])git(\s+-C\s+\S+)?\s+commit(\s|"|$))re");
  return re2::RE2::PartialMatch(command, kCommit);
}

}  // namespace kesh::hooks
