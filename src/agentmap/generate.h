#pragma once
// One repository's agent map from end to end: the inputs collected from the
// checkout, the deterministic facts, the three model steps (aliases, map,
// reading) asked through a runner, a check that the instructions did not
// change meanwhile, and each result written into the repository's folder
// under the state folder. Generate keeps nothing between calls and takes no
// lock; the replaceable functions below are for tests and are set only
// while no generation runs.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentmap/abstract_record.h"
#include "agentmap/aliases.h"
#include "agentmap/facts.h"
#include "agentmap/folder.h"
#include "agentmap/jobs.h"
#include "agentmap/records.h"
#include "agentmap/runner.h"
#include "base/context.h"
#include "base/error.h"
#include "runtimes/children.h"

namespace kesh::agentmap {

inline constexpr std::string_view kRosterOfZero = "deterministic (roster of zero)";
inline constexpr std::string_view kNoRunner = "no runner";
inline constexpr std::string_view kAgentMapPurpose = "agent_map";

// The build's commit, empty when the build carries none.
extern std::function<std::string()> buildCommit;

// how, " · kesh " and the commit (or "unknown"), " · schema 2", the
// synthesised-roster note, then " · <name> built into Kesh" for each name.
std::string generatorLine(std::string_view how, bool synthesised,
                          const std::vector<std::string>& built_ins);
// The names of the built-in agents of the facts' roster, in roster order.
std::vector<std::string> builtInNames(const Facts& facts);

// The map of a roster of zero: present, empty lists and no owner node.
[[nodiscard]] Map EmptyMap(std::string_view repository_id, int64_t source_count);

// Where Generate writes each file; the folder's savers unless a test
// records them.
struct mapSavers {
  std::function<Status(std::string_view, const Facts&)> facts = SaveFacts;
  std::function<Status(std::string_view, const StoredAliases&)> aliases = SaveAliases;
  std::function<Status(std::string_view, const Map&)> map = SaveMap;
  std::function<Status(std::string_view, const StoredAbstract&)> abstract = SaveAbstract;
};
extern mapSavers generateSavers;

// The map of the request's repository. Errors: the collection's, "no
// runner" for a roster that is not empty without a runner, the map step's,
// the writes' (except abstract.json's, which is ignored), and
// ErrSuperseded when the inputs changed while the model worked. The
// fingerprint of the first collection is returned beside every error after
// it was computed.
[[nodiscard]] Generated Generate(const Context& ctx, const Request& req);

// A runner making one authoring call for "agent_map" with
// WithModel(runnerModels(model)), WithEffort(effort) and, when given, the
// children record (null: none; shared with the runner). The answer's text,
// or the call's error unchanged.
[[nodiscard]] Runner ExecRunnerWithModel(std::string model, std::string effort,
                                         std::shared_ptr<runtimes::Children> children);

}  // namespace kesh::agentmap
