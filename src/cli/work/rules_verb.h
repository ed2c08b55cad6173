#pragma once
// `kesh rules`: lists the owner's standing rules and the open offers from
// rules.json (never writing it), and asks the running daemon, the only
// writer of rules, to make, decline, pause, resume or remove one with one
// rules request on its socket. One verb run per process; the text builders
// are pure; the two replaceable functions are not safe to change while a
// verb runs.

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "config/config.h"
#include "wire/commands/board.h"
#include "work/asks/rules.h"

namespace kesh::cli {

// How many identical answers lead to an offer.
inline constexpr int kRuleOfferAfter = 3;

// The uses of each rule, or none; by default none (RunRules binds
// storeRuleUses to the loaded settings).
using RuleUsesFn = std::function<std::optional<std::map<std::string, work::RuleUse>>()>;
extern RuleUsesFn rulesUses;
// The time the list is judged at.
extern std::function<Time()> rulesNow;

// The bounds of one change; tests shorten them.
struct RulesBounds {
  Duration dial = 2 * kSecond;
  Duration exchange = 10 * kSecond;
};

int RunRules(const std::vector<std::string>& args);
int rulesMain(const std::vector<std::string>& args, const std::string& state_dir, const std::string& socket,
              const std::string& login, std::FILE* out, std::FILE* err, const RulesBounds& bounds = {});
// With json, the rules not removed and the open offers as one JSON document.
int rulesList(const std::string& state_dir, const std::string& login, std::FILE* out, std::FILE* err,
              bool json = false);
std::string rulesListText(const work::Rules& doc, const std::optional<std::map<std::string, work::RuleUse>>& uses,
                          Time now);
std::string ruleAnswerWords(const std::vector<std::string>& ids, const std::map<std::string, std::string>& labels);
int rulesSend(const std::string& socket, std::FILE* out, std::FILE* err, const wire::RulesRequest& req,
              const RulesBounds& bounds = {});
// The daemon's result, or an error whose text is the sentence to show.
[[nodiscard]] Result<wire::RulesResult> rulesRequest(const std::string& socket, const wire::RulesRequest& req,
                                                     const RulesBounds& bounds = {});
// ReadRuleUses of work.db under the state folder within 5 s; none on any
// failure, or for an empty state folder.
std::optional<std::map<std::string, work::RuleUse>> storeRuleUses(const config::Config& cfg);
void rulesUsage(std::FILE* f);

}  // namespace kesh::cli
