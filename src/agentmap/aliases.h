#pragma once
// The alias step of a repository's agent map: a coding runtime is shown
// the opening block of each agent's instruction file and asked whether a
// block gives its agent another name the instructions then use; each alias
// must cite a line it is written on, and an answer that breaks a rule is
// refused with one sentence and asked for once more. The model's accepted
// aliases are kept in aliases.json. No state; safe for concurrent use.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentmap/facts.h"
#include "agentmap/records.h"
#include "agentmap/runner.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "runtimes/choice.h"

namespace kesh::agentmap {

inline constexpr int64_t kAliasesSchema = 1;
inline constexpr std::string_view kAliasesRefusedTwice =
    "the runtime's aliases were refused twice: ";

// The model's answer.
struct AuthoredAliases {
  std::vector<FactAlias> aliases;
};
KESH_JSON_RECORD(AuthoredAliases,
    KESH_F(aliases, "aliases"));

// aliases.json: the model's accepted aliases, in the answer's order.
struct StoredAliases {
  int64_t schema = kAliasesSchema;
  std::string repository_id;
  std::vector<FactAlias> aliases;
  friend bool operator==(const StoredAliases&, const StoredAliases&) = default;
};
KESH_JSON_RECORD(StoredAliases,
    KESH_F(schema, "schema"),
    KESH_F(repository_id, "repository_id"),
    KESH_F(aliases, "aliases", json::kAlwaysArray));

// The aliases the runtime gives, validated. Asks nothing, and gives none,
// when the facts have no roster or no opening blocks; runner errors come
// back unchanged; two refusals fail with kAliasesRefusedTwice and the
// second.
[[nodiscard]] Result<std::vector<FactAlias>> AuthorAliases(const Context& ctx, const Runner& run,
                                                           const runtimes::Choice& choice,
                                                           const Facts& facts,
                                                           const Clock& clock = SystemClock());

std::string AliasPrompt(const Facts& facts);

// The accepted aliases, in the answer's order, or a refusal: an error whose
// text is one sentence for the model.
[[nodiscard]] Result<std::vector<FactAlias>> ValidateAliases(const Facts& facts,
                                                             const AuthoredAliases& answer);

// The lines a citation may point at: path → line → text.
struct lineTexts {
  std::map<std::string, std::map<int64_t, std::string>, std::less<>> byPath;

  // The cited line's text; the path is trimmed and one leading "./" dropped.
  std::optional<std::string_view> at(const AbstractSource& citation) const;
};
// Every line of every opening block, then every fact line at its own place
// and at each "also at" place; the first text given a place stays.
lineTexts lineTextsOf(const Facts& facts);

// aliases.json in the map folder of the record's repository; a blank state
// folder writes nothing.
[[nodiscard]] Status SaveAliases(std::string_view state_dir, const StoredAliases& stored);

}  // namespace kesh::agentmap
