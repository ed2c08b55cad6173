#pragma once
// The daemon's side of the owner's standing rules: the rules block of the
// scopes topic, the offer shown on an answered question, and the
// fingerprint the offer pass's mark compares. The engine's methods (the
// build's read, the offer pass, the rules request) are declared on Engine.
// Pure functions; safe for concurrent use.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/build_inputs.h"
#include "wire/questions.h"
#include "wire/topics_workspaces.h"
#include "work/questionfacts.h"
#include "work/rules.h"

namespace kesh::engine {

// Identical answers before an offer is made; the decline reply's figure.
inline constexpr int64_t kRulesOfferAfter = 3;

// The document as JSON with its lists never absent; only compared.
std::string rulesFingerprint(const work::Rules& doc);

// The build's short name of a repository key; "" when it has none.
using RulesShortName = std::function<std::string(std::string_view key)>;

// The scopes topic's rules block; none without a view. known: the build's
// repositories, for a name the build has not shortened.
std::optional<wire::ScopeRules> wireScopeRules(const RulesView* view, const RulesShortName& short_name,
                                               const std::vector<std::string>& known);

// The open offer to show on an answered question of that repository id,
// or none (never for an answer given by an event or a rule).
std::optional<wire::QuestionRuleOffer> questionRuleOffer(const std::vector<work::RuleOffer>& offers,
                                                         std::string_view repository,
                                                         const work::OpenQuestion& q);

}  // namespace kesh::engine
