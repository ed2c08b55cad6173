#pragma once
// The stored abstraction of a map (abstract.json) and what is done to an
// accepted answer without a model: loading the record, stamping the answer
// with where it came from and with the role flows computed from it, and
// hashing every line it cites. Plain functions sharing nothing; safe for
// concurrent use.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentmap/facts.h"
#include "agentmap/records.h"
#include "agentmap/walk.h"
#include "base/error.h"
#include "base/time.h"
#include "runtimes/choice.h"

namespace kesh::agentmap {

inline constexpr std::string_view kUnclassified = "unclassified";

// abstract.json of the repository; none for a blank state folder or a
// missing file. Errors: "abstract.json could not be read: <reason>".
[[nodiscard]] Result<std::optional<StoredAbstract>> LoadAbstract(std::string_view state_dir,
                                                                 std::string_view id);

// (model for Claude, model for Codex) of the one model setting a map runner
// is given: an override reaches Claude only, Codex keeps its own default.
std::pair<std::string, std::string> runnerModels(std::string_view model);

// The answer with what the program knows overwritten: schema 1, the
// repository id, tier "derived", derived_by (the choice's name and the model
// the runner passed to that runtime, runnerModels(model)), the facts' input
// revision, authored_at = now in UTC, and the role flows of the answer over
// the flat map.
[[nodiscard]] Abstract stamp(Abstract answer, std::string_view repository_id,
                             const runtimes::Choice& choice, std::string_view model,
                             const Facts& facts, const Map& flat, Time now);

// The role flows of the primary flows, sorted by the ranks of their roles,
// and the number of relations whose two ends share a role.
[[nodiscard]] std::pair<std::vector<AbstractRoleFlow>, int64_t> RoleFlows(const Abstract& a,
                                                                          const Map& flat);

// Endpoint id → the role of that agent (trimmed; "unclassified" when empty
// or when the id is no agent of the answer, the owner for one). The
// function keeps its own copy of the table.
std::function<std::string(std::string_view)> roleOfEndpoint(const Abstract& a);

// sourceKey → "sha256:" + hex of the cited line's bytes, for every citation
// that names a line of a file of the closure; none when nothing resolved.
[[nodiscard]] std::optional<std::map<std::string, std::string>> hashesFor(const Abstract& a,
                                                                          const Closure& closure);

// The path trimmed, one leading "./" removed.
std::string citedPath(std::string_view path);
// citedPath(path) + ":" + line.
std::string sourceKey(std::string_view path, int64_t line);

}  // namespace kesh::agentmap
