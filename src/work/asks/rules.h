#pragma once
// The owner's standing rules: the document rules.json holds, its offers,
// the owner's verbs on it, the rule book a work store fires rules from, and
// the reads of answer streaks and rule uses from work.db.
//
// Rules is a plain value: its operations change it in place and do no input
// or output (LoadRules alone reads a file); it must not be shared between
// threads while it changes. RuleBook is safe for concurrent use.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/time.h"
#include "work/core/questions.h"
#include "work/core/records.h"

namespace kesh::work {

// Why a change to standing rules is refused on a machine that is not signed
// in, and the step that signs it in.
inline constexpr std::string_view kRulesNeedSignIn =
    "a standing rule is made and changed only for a signed-in owner, and this machine is not signed in — "
    "`kesh login` signs it in to a team service (the hosted one, or your own: `kesh team serve --help` says how "
    "to run one, and KESH_TEAM_SERVICE_URL names it)";

// A rules file past this is refused rather than read whole.
inline constexpr size_t kRulesFileMax = 16 << 20;

// One offer to make a standing rule.
struct RuleOffer {
  std::string ID;  // O<n>
  RuleFacts Facts;
  std::string Repository;
  std::vector<std::string> Answer;
  std::map<std::string, std::string> Labels;
  int64_t Times = 0;
  Time OfferedAt;
  std::string Login;
  std::optional<Time> ClosedAt;
  std::string SupersededBy;
  std::string Rule;  // the rule it was made into, or the resumed one
  std::string ResumeRule;

  bool Open() const { return !ClosedAt; }
  // Closed with neither a rule nor a successor.
  bool Declined() const { return ClosedAt && Rule.empty() && SupersededBy.empty(); }
  friend bool operator==(const RuleOffer&, const RuleOffer&) = default;
};
KESH_JSON_RECORD(RuleOffer, KESH_F(ID, "id"), KESH_INLINE(Facts),
                 KESH_F(Repository, "repository", json::kOmitEmpty), KESH_F(Answer, "answer"),
                 KESH_F(Labels, "labels", json::kOmitEmpty), KESH_F(Times, "times"),
                 KESH_F(OfferedAt, "offered_at", json::kTimeNano), KESH_F(Login, "login", json::kOmitEmpty),
                 KESH_F(ClosedAt, "closed_at", json::kTimeNano, json::kOmitEmpty),
                 KESH_F(SupersededBy, "superseded_by", json::kOmitEmpty),
                 KESH_F(Rule, "rule", json::kOmitEmpty), KESH_F(ResumeRule, "resume_rule", json::kOmitEmpty));

// The owner's newest run of identical answers to one keyed question.
struct Streak {
  RuleFacts Facts;
  std::vector<std::string> Answer;
  std::vector<Time> AnsweredAt;  // newest first
  std::string Repository;
  std::map<std::string, std::string> Labels;

  int64_t Len() const { return static_cast<int64_t>(AnsweredAt.size()); }
  // The answers given strictly after t.
  int64_t Since(Time t) const;
};

// How often a rule answered, and when it last did.
struct RuleUse {
  int64_t Count = 0;
  Time Last;
};

// Whether a rule has gone 30 days unused: from its making, or its last use
// when that is later.
bool Stale(const Rule& r, const RuleUse& use, Time now);
inline constexpr Duration kStaleAfter = 30 * 24 * kHour;

// A rule made or resumed by Make.
struct Made {
  ::kesh::work::Rule Rule;
  bool Resumed = false;
};

// The whole of rules.json. Every failed operation leaves it unchanged; every
// refusal is a Refusal carrying the owner's sentence.
struct Rules {
  int64_t Version = 0;  // 0 read from no file; above 1 written by a newer build
  std::string Owner;
  std::vector<::kesh::work::Rule> RuleList;
  std::vector<RuleOffer> Offers;

  bool Newer() const { return Version > 1; }
  // The login and the owner are both set and differ.
  bool OwnedByAnother(std::string_view login) const;

  // Adds or raises an offer for the streak; true exactly when it did. Never
  // fails: where it may not act it changes nothing.
  bool Consider(std::string_view login, Time now, const Streak& s);
  [[nodiscard]] Result<Made> Make(std::string_view offer, std::string_view login, Time now);
  [[nodiscard]] Result<RuleOffer> Decline(std::string_view offer, std::string_view login, Time now);
  [[nodiscard]] Result<::kesh::work::Rule> Pause(std::string_view rule, std::string_view login, Time now);
  [[nodiscard]] Result<::kesh::work::Rule> Resume(std::string_view rule, std::string_view login, Time now);
  [[nodiscard]] Result<::kesh::work::Rule> Remove(std::string_view rule, std::string_view login, Time now);
  // Copies of the open offers, in file order.
  std::vector<RuleOffer> OpenOffers() const;
  // Copies of the rules not removed, paused ones included, in file order.
  std::vector<::kesh::work::Rule> Listed() const;

  friend bool operator==(const Rules&, const Rules&) = default;
};
KESH_JSON_RECORD(Rules, KESH_F(Version, "version"), KESH_F(Owner, "owner", json::kOmitEmpty),
                 KESH_F(RuleList, "rules", json::kAlwaysArray), KESH_F(Offers, "offers", json::kAlwaysArray));

// The document in <state_dir>/rules.json; an empty document for an empty
// state_dir or a missing file. Errors: "reading rules.json: %w",
// "rules.json will not parse: %w".
[[nodiscard]] Result<Rules> LoadRules(const std::string& state_dir);
// The document decoded from the file's text; "rules.json will not parse: %w".
[[nodiscard]] Result<Rules> DecodeRules(std::string_view text);
// The complete bytes of rules.json: indented two spaces, one trailing
// newline, version 1. A newer document is refused.
[[nodiscard]] Result<std::string> EncodeRules(const Rules& doc);
// The prefix and one more than the largest number after it among ids; ids
// that do not read are skipped.
std::string nextID(std::string_view prefix, const std::vector<std::string>& ids);

// ---- answering by rule ----

// The rules that may fire, replaced whole by Set and read by For without a
// lock. Safe for concurrent use; a book never set fires nothing.
class RuleBook {
 public:
  RuleBook();
  // Keeps the active rules the login owns; none for an empty login, a
  // newer document or one another login owns.
  void Set(std::string_view login, const Rules& doc);
  // Reads <state_dir>/rules.json and sets the book. On an error the book is
  // emptied and the error returned: LoadRules's, or a Refusal when the file
  // is not the running user's or group or others may write it.
  [[nodiscard]] Status Load(const std::string& state_dir, std::string_view login);
  // The first rule for these facts; false when there is none.
  bool For(const RuleFacts& facts, ::kesh::work::Rule* out) const;

 private:
  // Reached only through std::atomic_load and std::atomic_store: this
  // library's std::atomic<std::shared_ptr> guards itself with a lock bit
  // ThreadSanitizer cannot see.
  std::shared_ptr<const std::vector<::kesh::work::Rule>> list_;
};

// The sentence the work tool adds to its reply for a question a rule
// answered; held says whether the task is held for the asking session.
std::string RuleFiledSentence(bool held, const HumanRequest& q);

// ---- streaks and uses ----

// What a streak is read for.
struct StreakReq {
  std::string Agent;
  std::string Repository;
  std::string RuleKey;
  std::vector<std::string> Selves;  // the owner's names in answered_by
};

// One group of answered keyed questions.
struct KeyedAnswer {
  std::string Agent;
  std::string Repository;
  std::string RuleKey;
  friend bool operator==(const KeyedAnswer&, const KeyedAnswer&) = default;
};

// The offer pass's and the rules view's reads of the work store. Every
// method only reads.
class RuleStreaker {
 public:
  virtual ~RuleStreaker() = default;
  // By agent, repository, rule key. Error: "work: reading the answered
  // keyed questions: %w".
  [[nodiscard]] virtual Result<std::vector<KeyedAnswer>> KeyedAnswerGroups(const Context& ctx) = 0;
  // The newest keyed answer's store timestamp; "" when none. Error: "work:
  // reading the newest keyed answer: %w".
  [[nodiscard]] virtual Result<std::string> LatestKeyedAnswer(const Context& ctx) = 0;
  // The owner's newest run, at most 100 answers; empty when none. Errors:
  // "work: reading the answers to %q: %w", "work: reading an answer to %q:
  // %w", "work: reading %s's repository: %w", "work: reading reroutes of
  // %s: %w".
  [[nodiscard]] virtual Result<Streak> RuleStreak(const Context& ctx, const StreakReq& req) = 0;
  // Rule id to its uses; a rule that never answered is absent. Errors:
  // "work: reading the standing rules' uses: %w", "work: reading a standing
  // rule's uses: %w", "work: reading rule %s's last use: %w".
  [[nodiscard]] virtual Result<std::map<std::string, RuleUse>> RuleUses(const Context& ctx) = 0;
};

// RuleUses of the work.db at path, opened read-only; only a file at this
// build's schema is read. Errors: RuleUses's, "work: opening %s read-only:
// %w", "work: reading %s's schema version: %w", "work: %s is at schema %d
// and this build reads %d — its rules' uses are not read".
[[nodiscard]] Result<std::map<std::string, RuleUse>> ReadRuleUses(const Context& ctx, const std::string& path);

}  // namespace kesh::work
