#include "hooks/shelltool.h"

#include <re2/re2.h>

#include "outputs/pending_creates.h"

namespace kesh::hooks {

// One list of shell tools, the one output detection reads commands by.
bool IsShell(std::string_view tool) { return outputs::IsShellTool(tool); }

bool IsCommit(std::string_view command) {
  static const re2::RE2 kCommit(R"re((^|[^A-Za-z0-9_-])git(\s+-C\s+\S+)?\s+commit(\s|"|$))re");
  return re2::RE2::PartialMatch(command, kCommit);
}

}  // namespace kesh::hooks
