#pragma once
// The owner's last-look marks: one instant per identity key, kept in
// lastlook.json in the state folder, and the look that moves one. The file
// functions touch only the state folder; Looked runs on state its caller
// guards (the engine's main lock).

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "wire/commands/agents.h"

namespace kesh::topics::arrival {

inline constexpr std::string_view kLastLookFile = "lastlook.json";

// Mark key -> the mark, UTC, whole seconds.
using lastLooks = std::map<std::string, Time, std::less<>>;

// The marks and look windows of a daemon.
struct Looks {
  std::optional<lastLooks> looks;  // absent until first needed
  std::map<std::string, Time, std::less<>> lookWindows;  // key -> the mark a long look moved
  bool looksUnread = false;  // lastlook.json exists but could not be read
};

// The result of a look: the reply, whether it dismissed a showing view and
// whether it opened a look window.
struct LookOutcome {
  wire::LookedResult result;
  bool dismissed = false;
  bool opened = false;
};

// The mark key of an identity: its login, else its display name.
std::string MarkKey(std::string_view login, std::string_view name);

// The marks, loaded from the state folder on first need; an unreadable
// file is logged, its marks start empty and looksUnread is set.
lastLooks& marksLocked(Looks& s, const std::string& state_dir);

// A look at `at` (none: now) for key. shown: the last published arrival
// topic shows. threshold: a move of at least it opens a window.
LookOutcome Looked(Looks& s, const std::string& state_dir, std::string_view key, std::optional<Time> at,
                   Time now, bool shown, Duration threshold);

// The window start of key; zero when none.
Time lookWindowLocked(const Looks& s, std::string_view key);

// A threshold of zero or less counts as 30 minutes.
Duration LookThreshold(Duration configured);

// Missing file: empty marks, no error. Errors: "reading lastlook.json: %w",
// "lastlook.json will not parse, so there is no mark: %w".
Result<lastLooks> loadLastLooks(const std::string& state_dir);
// Renames lastlook.json to lastlook.json.bad-YYYYMMDDTHHMMSSZ; the new path,
// or empty when there was no file.
Result<std::string> moveAsideLastLooks(const std::string& state_dir, Time now);
// Sorted by key, indented two spaces, one final newline; 0600 in a 0755
// folder, written atomically.
Status saveLastLooks(const std::string& state_dir, const lastLooks& marks);

}  // namespace kesh::topics::arrival
