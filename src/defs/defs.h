#pragma once
// Claude Code's sub-agent definitions: one Markdown file per agent under a
// repository's (or the home folder's) .claude/agents, whose front matter
// names the agent. Scan reads them, merges the files that define one name
// and gives one Definition per name; Builtins names Claude Code's own
// sub-agent types, which nobody wrote. Scan keeps nothing between calls and
// is safe for concurrent use; Builtins is fixed at start.

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace kesh::defs {

// Definition files are read only when regular and at most this size: the
// folders come from sessions' working folders (the size charters are read at).
inline constexpr size_t kMaxDefinitionBytes = 8 << 20;

struct Definition {
  std::string Name;                  // never empty
  std::string Runtime;               // always "claude_code"
  std::string Description;           // the first non-empty one, in scan order
  std::string Model;                 // likewise
  std::vector<std::string> FoundIn;  // every defining file, in byte order
  std::string Scope;                 // "user" when any file is the home folder's, else "repo"
  bool Conflicting = false;          // some file's body differs from the first one's
};

struct ScanResult {
  std::vector<Definition> definitions;  // sorted by name
  int files_read = 0;                   // every file read, defining or not
};

// Reads <root>/.claude/agents of each root in order, then <home>/.claude/agents
// when home is not empty. Never fails: unreadable folders and files are
// passed over, and files without front matter or a name define nothing.
ScanResult Scan(const std::vector<std::string>& roots, const std::string& home);

// Claude Code's own sub-agent types (compared exactly).
const std::set<std::string, std::less<>>& Builtins();

}  // namespace kesh::defs
