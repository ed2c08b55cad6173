#pragma once
// The steps the hook-entry and guard installers share on a runtime's hooks
// file: reading it down to its `hooks` object, and writing the new content
// with its backup and memos. For this component's sources only.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "integrate/hook_entries.h"
#include "integrate/jsonedit.h"

namespace kesh::integrate::internal {

inline constexpr std::string_view kSettingsIndent = "  ";

bool IsDir(const std::string& p);
void AddOnce(std::vector<std::string>& list, const std::string& s);
std::string Joined(const std::vector<std::string>& parts, std::string_view sep);

// A hooks file as read.
struct HooksFile {
  std::string content;  // empty for a missing file
  bool exists = false;
  Object root;
  Object hooks;           // empty when the file has no `hooks` member
  bool had_ours = false;  // it held hook or guard entries of the system's
};

// The sentence refusing a file where the member kesh edits stands twice:
// the runtime reads the last one, so an edit of the first does nothing.
Error DuplicateKey(const std::string& path, std::string_view key);

// Reads and parses t's file. nullopt when nothing can be done, with r's
// skipped (the runtime's folder is missing; and would, when dry) or err set.
std::optional<HooksFile> OpenHooksFile(const Target& t, bool dry, HookResult& r);

// The list of groups under hooks[event] (empty when absent); nullopt, with
// "<path>: hooks.<event> is not an array", when the value is no list.
kesh::Result<std::vector<json::Raw>> EventGroups(const Target& t, const Object& hooks,
                                                 const std::string& event);

// Writes next in place of f's content: the backup first (a failure stops
// everything), the original memo when the file held nothing of the
// system's, then the file, then the installed memo unless someone changed
// the file since the system's last write. Fills r's backup, err, changed.
void CommitHooksFile(const Target& t, const HooksFile& f, const std::string& next,
                     std::string_view state_dir, const Clock& clock, HookResult& r);

}  // namespace kesh::integrate::internal
