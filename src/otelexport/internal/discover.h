#pragma once
// The steps of discovery, for its own tests: one settings source each, the
// key-file step, and the readers of Claude Code's JSON settings. Not for
// other components.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_read.h"
#include "otelexport/discover.h"

namespace kesh::otelexport::internal {

// Every settings file or property list that exists but cannot be read or
// understood.
inline constexpr Sentinel errUnreadable{"unreadable", Code::kCorruption};

inline constexpr std::string_view kOffKeshSetting = "traces are off: turned off in Kesh's setting";
inline constexpr std::string_view kOffLocations =
    "traces are set but off: the settings locations were not all given";
inline constexpr std::string_view kOffAddress =
    "traces are set but off: the address is not a usable web address";
inline constexpr std::string_view kOffKeyExposed =
    "traces are set but off: Kesh's key file can be read by other accounts";
inline constexpr std::string_view kOffKeyUnreadable =
    "traces are set but off: Kesh's key file could not be read";
inline constexpr std::string_view kOffClaudeUnreadable =
    "traces are set but off: the Claude Code settings file could not be read";
inline constexpr std::string_view kOffManagedUnreadable =
    "traces are set but off: the Claude Code managed settings could not be read";
inline constexpr std::string_view kOffClaudeSetting =
    "traces are off: turned off in Claude Code settings";
inline constexpr std::string_view kOffProtocol =
    "traces are set but off: the way of sending is not one Kesh knows";
inline constexpr std::string_view kOffScript =
    "traces are set but off: the key comes from a script Kesh does not run — put it in Kesh's "
    "key file";
inline constexpr std::string_view kOffCodexUnreadable =
    "traces are set but off: the Codex settings file could not be read";
inline constexpr std::string_view kOffShellVariable =
    "traces are set but off: the key needs a shell variable Kesh cannot see — put it in Kesh's "
    "key file";
inline constexpr std::string_view kOffUnencrypted =
    "traces are set but off: the key would be sent unencrypted — use an https address";

// Claude Code's telemetry variables of one settings tier.
using Vars = std::map<std::string, std::string>;

struct Tier {
  Vars vars;
  bool script = false;  // names a headers script ("otelHeadersHelper")
};

struct Managed {
  Vars vars;
  bool script = false;
  bool found = false;  // some managed list or file exists
};

// A source's answer: decided ends discovery with target; not decided hands
// the question on.
struct Decision {
  Target target;
  bool decided = false;
};

// A target that is off with the sentence; the source kept or not.
Target OffTarget(std::string_view sentence, std::string_view source = {});

// Brings in the key file (see the header comment of Discover's steps).
Target withKeshKey(Target target, bool managed, const Roots& roots, std::string_view refusal);
// An http or https URL (any case) with a host name, brackets and port aside.
bool usableURL(std::string_view text);
// Missing file: nothing. Unreadable, not JSON, or not an object: errUnreadable.
[[nodiscard]] Result<std::optional<json::Document>> readJSONObject(const std::string& path);
[[nodiscard]] Result<json::Document> parseJSONObject(std::string_view bytes);
// The "env" member's scalars as text and the headers-script flag.
[[nodiscard]] Result<Tier> tierOf(const json::Value& object);
// Claude Code's managed property lists, else its managed files laid over
// one another.
[[nodiscard]] Result<Managed> managedTier(const Roots& roots);
// Not empty once trimmed and not an off word.
bool setOn(std::string_view value);
Decision discoverClaude(const Roots& roots);
Decision discoverCodex(const Roots& roots);

// Whether the target would send its headers over plain http to another
// machine.
bool keyInTheClear(const Target& target);

}  // namespace kesh::otelexport::internal
