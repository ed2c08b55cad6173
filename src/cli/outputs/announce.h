#pragma once
// `kesh announce`: an agent declares a deliverable from a shell; and the
// reply words the announce tool shares with it.

#include <string>
#include <vector>

#include "outputs/state/records.h"

namespace kesh::cli {

int RunAnnounce(const std::vector<std::string>& args);

// The words with the flags (and their values) moved ahead of the
// positional words, each in its order.
std::vector<std::string> ReorderAnnounce(const std::vector<std::string>& args);
// The what and summary lines, each ending in a newline.
std::string KeptLines(const outputs::Announced& rec, const std::string& what_name,
                      const std::string& summary_name);
std::string RefWarning(const std::string& kind, const std::string& ref, const std::string& folder);
std::string SubagentSentence(const outputs::Announced& rec);
std::string HandoffSentence(const outputs::Announced& rec);
// Why the announcing session could not be told (how: the resolver's word,
// "cwd_ambiguous", "none", …) and what names it, as the report's line.
std::string UnresolvedSession(std::string_view how, std::string_view folder);

}  // namespace kesh::cli
