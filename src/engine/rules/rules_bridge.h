#pragma once
// The daemon's side of the owner's standing rules: the rules block of the
// scopes topic, the offer shown on an answered question, and the
// fingerprint the offer pass's mark compares (pure functions, safe for
// concurrent use); and EngineRules, the engine's part that reads and writes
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
#include "base/context.h"
#include "base/sync/mutex.h"
#include "base/time.h"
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

// The engine's standing-rules part: every reading and writing of
// rules.json in the daemon is under its mu_, a leaf but for the store reads
// of the offer pass (which take the engine's main mutex only to reach the
// store); the logged state and the offer pass's mark are touched only under
// it. Safe for concurrent use.
class EngineRules {
 public:
  // What the part works on, each living as long as it.
  struct Needs {
    std::string state_dir;  // "" keeps no rules
    // The owner's identity hook; empty: identity::Resolve, and answers
    // given before signing in count under the git display name.
    std::function<identity::Identity()> identity;
    // The work store's capabilities; none without a store. Takes the
    // engine's main mutex.
    std::function<WorkCapabilities()> work_caps;
    // The work store's read bound as set; zero or below: kWorkReadWait.
    std::function<Duration()> read_wait;
    // Where the part's lines go (a line ends in "\n"); empty: "kesh: "
    // and the line on standard error.
    std::function<void(std::string_view)> work_log;
    Context life;  // the engine's life: the store reads end with it
  };

  explicit EngineRules(Needs needs) : needs_(std::move(needs)) {}
  EngineRules(const EngineRules&) = delete;
  EngineRules& operator=(const EngineRules&) = delete;

  // The owner's identity: the identity hook's, else resolved.
  identity::Identity Who() const;
  // The names the owner's answers may be recorded under: display name and
  // login, and without an identity hook the unverified git display name.
  std::vector<std::string> Selves(const identity::Identity& id) const;
  // Before each maintainer pass: writes an offer into rules.json when the
  // owner's answers to one keyed question ran identical often enough; true
  // when it saved a new or changed offer. Takes mu_ for the whole pass.
  bool OfferPass(Time now) KESH_EXCLUDES(mu_);
  // The owner's rules request, under mu_: load, change, save.
  wire::RulesResult Verb(const wire::RulesRequest& req, Time now) KESH_EXCLUDES(mu_);
  // The build's reading of the rules; null without a state folder. Takes
  // mu_ for the file's read only; the uses are read after it.
  std::shared_ptr<const RulesView> PassWith(Time now) KESH_EXCLUDES(mu_);
  // The work log's line, else "kesh: <line>" on standard error.
  void Log(std::string_view line) const;
  // Forgets the last offer pass's mark, so the next one reads every group.
  void ClearMark() KESH_EXCLUDES(mu_);

  // The offer pass's mark: the newest keyed answer, the login and the
  // file's fingerprint the last full pass saw.
  struct Mark {
    std::string answered_at;
    std::string login;
    std::string file;
    friend bool operator==(const Mark&, const Mark&) = default;
  };

 private:
  // The standing rules' read (rules_bridge.cpp).
  struct rulesRead;
  // The view, the owner and whether offers may be made.
  rulesRead readLocked() KESH_REQUIRES(mu_);
  // Takes mu_ for readLocked.
  RulesView readFile() KESH_EXCLUDES(mu_);
  // Logs line once per change of state.
  void logOnce(std::string_view state, std::string_view line) KESH_REQUIRES(mu_);
  // The store's answer streaks and fold operations; none without a store.
  WorkCapabilities workCapsNow() const;
  // The bound of each store read.
  Duration readWait() const;

  const Needs needs_;
  Mutex mu_;
  std::string logged_ KESH_GUARDED_BY(mu_);
  std::optional<Mark> mark_ KESH_GUARDED_BY(mu_);
};

}  // namespace kesh::engine
