#pragma once
// The daemon's side of the owner's standing rules: the rules block of the
// scopes topic, the offer shown on an answered question, and the
// fingerprint the offer pass's mark compares (pure functions, safe for
// concurrent use); and EngineRules, the engine's own reading and writing of
// rules.json (the build's read, the offer pass, the rules request).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/assembly/build_inputs.h"
#include "engine/engine.h"
#include "identity/identity.h"
#include "wire/commands/board.h"
#include "wire/questions.h"
#include "wire/topics_workspaces.h"
#include "work/core/questionfacts.h"
#include "work/asks/rules.h"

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

// The standing rules' state in the engine (its feature states): every
// reading and writing of rules.json in the daemon is under mu, a leaf but
// for the store reads of the offer pass; logged and mark are touched only
// under it.
struct RulesState {
  struct Mark {
    std::string answered_at;
    std::string login;
    std::string file;
    friend bool operator==(const Mark&, const Mark&) = default;
  };
  std::mutex mu;
  std::string logged;
  std::optional<Mark> mark;
};

// The owner's standing rules over an engine: every reading and writing of
// rules.json in the daemon is under the rules state's mu.
class EngineRules {
 public:
  explicit EngineRules(Engine& e) : e_(e) {}
  // The owner's identity: the identity hook's, else resolved.
  identity::Identity Who() const;
  // The names the owner's answers may be recorded under: display name and
  // login, and without an identity hook the unverified git display name.
  std::vector<std::string> Selves(const identity::Identity& id) const;
  // Before each maintainer pass: writes an offer into rules.json when the
  // owner's answers to one keyed question ran identical often enough; true
  // when it saved a new or changed offer. Takes the state's mu for the whole
  // pass.
  bool OfferPass(Time now);
  // The owner's rules request, under the state's mu: load, change, save.
  wire::RulesResult Verb(const wire::RulesRequest& req, Time now);
  // The build's reading of the rules; null without a state folder. Takes
  // the state's mu for the file's read only; the uses are read after it.
  std::shared_ptr<const RulesView> PassWith(Time now);
  // The work log's line, else "kesh: <line>" on standard error.
  void Log(std::string_view line) const;

 private:
  // The standing rules' read (rules_bridge.cpp).
  struct rulesRead;
  // The engine's rules state.
  RulesState& state() const;
  // The state's mu held: the view, the owner and whether offers may be made.
  rulesRead readLocked();
  // Takes the state's mu for readLocked.
  RulesView readFile();
  // Logs line once per change of state; the state's mu held.
  void logOnce(std::string_view state, std::string_view line);
  // The store's answer streaks and fold operations; none without a store.
  WorkCapabilities workCapsNow() const;

  Engine& e_;
};

}  // namespace kesh::engine
