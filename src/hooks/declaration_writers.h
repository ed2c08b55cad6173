#pragma once
// The three writers of a declarations file: declaring an agent, adding a
// name to the ignore list, and removing an agent. The file is the owner's,
// so each edits it line by line, keeps every line it need not touch, and
// refuses with one sentence (a Refusal, shown verbatim) any shape it cannot
// edit safely. A refused or failed call leaves the file as it was.
//
// Safe for concurrent use, across processes too: each call holds an
// exclusive flock on the file's folder from its read to its write, and
// writes through a temporary file and a rename (mode 0644). A missing
// folder is made 0755, as the rest of the owner's repository.

#include <string>

#include "base/error.h"
#include "base/time.h"

namespace kesh::hooks {

// The agent a caller asks to declare; every text is trimmed before use.
struct NewDeclaration {
  std::string Name;
  std::string Purpose;
  std::string Kind;
  std::string OwnerID;
  std::string OwnerName;
  std::string Charter;  // a charter path
  std::string Schedule;
  std::string NextWakeAt;
  std::string SplitFrom;
  std::string Formerly;
};

// Adds one agent; now dates a recorded lineage (in UTC). A new file gets a
// short header; a single-table file is first turned into [[agent]] entries.
// Refusals: "an agent needs a name", "<path> does not parse, so Kesh will not
// write to it: <err>", "<name> is already declared in <path>" (any case).
[[nodiscard]] Status WriteDeclaration(const std::string& path, const NewDeclaration& d,
                                      Time now = Now());

// Adds name to the ignore list; false when it is already there (any case).
// Refusals: "no agent name given", the "does not parse" one, and the ignore
// lists this line editor cannot rewrite (spread over several lines, or a
// line it cannot find).
[[nodiscard]] Result<bool> AddIgnore(const std::string& path, const std::string& name);

struct Removal {
  bool changed = false;
  bool deleted = false;  // the file was removed with its last agent
};
// Removes the agent (any case); a name not declared, or no file, changes
// nothing. Refusals: "no agent name given", "<path> does not parse, so Kesh
// will not rewrite it: <err>", and agents written in a shape the block scan
// cannot edit.
[[nodiscard]] Result<Removal> RemoveDeclaration(const std::string& path, const std::string& name);

// The value as a TOML basic string: double quotes, with \b \t \n \f \r \"
// \\ and \uXXXX for the other control characters.
std::string TomlBasicString(std::string_view s);

}  // namespace kesh::hooks
