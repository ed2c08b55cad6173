/*
 * Checks the rules block, the offer on an answered question and the fingerprint on views built by
 * hand, then runs EngineRules itself against a temporary folder and a counting store. The Rows
 * helpers supply one agent, repository and question throughout, so a test changes just the field
 * it is about. The counters and the collected log lines show how far an offer pass went.
 */
#include "engine/rules/rules_bridge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time.h"
#include "engine/assembly/inputs_take.h"
#include "testing/temp_dir.h"
#include "work/core/repository.h"

namespace kesh::engine {
namespace {

Time RowsT0() { return FromCivil(2026, 9, 1, 12, 0); }
constexpr std::string_view kRowsShop = "remote:github.com/acme/shop";

work::RuleFacts RowsFacts(std::string key = "deploy-target") {
  return {"alpha", work::RepositoryKey(kRowsShop), std::move(key), "one_of", {"prod", "staging"}};
}

work::Rule RowsRule(std::string id, Time made) {
  work::Rule r;
  r.ID = std::move(id);
  r.Owner = "ana-gh";
  r.Facts = RowsFacts();
  r.Repository = std::string(kRowsShop);
  r.Answer = {"staging"};
  r.Labels = {{"staging", "staging"}};
  r.CreatedAt = made;
  return r;
}

// Ages of 29 and 31 days sit on either side of the staleness limit. R1 was made 90 days ago but
// last used 29 days ago, which shows that a recent use keeps an old rule fresh; R3 was never used
// and is judged by when it was made.
TEST(ScopeRules, RowsListTheLivingRulesWithUsesAndStaleness) {
  const Time now = RowsT0();
  RulesView v;
  v.login = "ana-gh";
  v.at = now;
  v.rules.Version = 1;
  // Owner and login must agree, or wireScopeRules returns a note and no rows; version 1 keeps the
  // note about a newer Kesh away.
  v.rules.Owner = "ana-gh";
  work::Rule used = RowsRule("R1", now - 90 * 24 * kHour);
  work::Rule fresh_unused = RowsRule("R2", now - 29 * 24 * kHour);
  work::Rule old_unused = RowsRule("R3", now - 31 * 24 * kHour);
  work::Rule paused = RowsRule("R4", now - kHour);
  paused.PausedAt = now - kMinute;
  work::Rule removed = RowsRule("R5", now - kHour);
  removed.RemovedAt = now - kMinute;
  v.rules.RuleList = {used, fresh_unused, old_unused, paused, removed};
  // Only R1 has an entry, so the other rows show that a missing entry becomes uses 0 with last_use
  // unset.
  v.uses = std::map<std::string, work::RuleUse>{{"R1", {4, now - 29 * 24 * kHour}}};

  std::optional<wire::ScopeRules> got = wireScopeRules(&v, nullptr, {});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->note, "");
  EXPECT_EQ(got->offer_after, 3);
  struct Want {
    std::string id;
    int64_t uses;
    bool last_use, stale, paused;
  };
  const std::vector<Want> want = {
      {"R1", 4, true, false, false},   // last used 29 days ago
      {"R2", 0, false, false, false},  // made 29 days ago, never used
      {"R3", 0, false, true, false},   // made 31 days ago, never used
      {"R4", 0, false, false, true},
  };
  ASSERT_EQ(got->rules.size(), want.size()) << "a removed rule is not listed";
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    const wire::RuleRow& row = got->rules[i];
    EXPECT_EQ(row.id, want[i].id);
    ASSERT_TRUE(row.uses) << "uses 0 included";
    EXPECT_EQ(*row.uses, want[i].uses);
    EXPECT_EQ(row.last_use.has_value(), want[i].last_use);
    EXPECT_EQ(row.stale, want[i].stale);
    EXPECT_EQ(row.paused_at.has_value(), want[i].paused);
    EXPECT_EQ(row.key, "deploy-target");
    EXPECT_EQ(row.answer, std::vector<std::string>{"staging"});
  }

  // Without uses read, no row says how often it answered.
  v.uses.reset();
  got = wireScopeRules(&v, nullptr, {});
  ASSERT_TRUE(got);
  for (const wire::RuleRow& row : got->rules) EXPECT_FALSE(row.uses) << row.id;
  EXPECT_FALSE(wireScopeRules(nullptr, nullptr, {}));
}

// O1 carries a recorded repository and O2 does not. With the build's name at hand the record is
// not consulted; without it, O1 falls back to the shortened record and O2 to the key.
TEST(ScopeRules, TheRepositoryIsNamedByTheBuildThenTheRecordThenTheKey) {
  RulesView v;
  v.login = "ana-gh";
  work::RuleOffer o;
  o.ID = "O1";
  o.Facts = RowsFacts();
  o.Repository = std::string(kRowsShop);
  o.Answer = {"staging"};
  o.Times = 3;
  o.ResumeRule = "R2";
  work::RuleOffer bare = o;
  bare.ID = "O2";
  bare.Repository.clear();
  v.offers = {o, bare};

  auto named = [](std::string_view key) { return key == work::RepositoryKey(kRowsShop) ? "acme shop" : ""; };
  std::optional<wire::ScopeRules> got = wireScopeRules(&v, named, {});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->offers.size(), 2u);
  EXPECT_EQ(got->offers[0].repository, "acme shop");
  EXPECT_EQ(got->offers[0].resume, "R2");
  EXPECT_EQ(got->offers[0].times, 3);

  got = wireScopeRules(&v, nullptr, {});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->offers[0].repository, work::ShortRepositoryName(kRowsShop, {}));
  EXPECT_EQ(got->offers[1].repository, work::RepositoryKey(kRowsShop)) << "no record: the key itself";
}

// Builds a question whose facts match RowsFacts, leaving via and chosen to the case. The options
// stand in the opposite order there, staging before prod, so a match also shows that their order
// does not matter.
work::OpenQuestion AnsweredDeploy(std::string via, std::vector<std::string> chosen = {"staging"}) {
  work::OpenQuestion q;
  q.ID = 7;
  q.RuleKey = "deploy-target";
  q.AskAgent = "alpha";
  q.Kind = "one_of";
  q.Options = {{"staging", "staging", "", ""}, {"prod", "production", "", ""}};
  work::QuestionAnswer a;
  a.Via = std::move(via);
  a.Options = std::move(chosen);
  q.Answer = a;
  return q;
}

// The first offer has the same answer but another rule key, so the app case passes only if the
// loop skips it and goes on to O2. The other cases each spoil one condition: how the answer came,
// which option was chosen, whether there is an answer, or the rule key.
TEST(QuestionRuleOffer, OnlyAnOwnersMatchingAnswerShowsTheOffer) {
  work::RuleOffer other;
  other.ID = "O1";
  other.Facts = RowsFacts("release-channel");
  other.Answer = {"staging"};
  work::RuleOffer match;
  match.ID = "O2";
  match.Facts = RowsFacts();
  match.Answer = {"staging"};
  match.Times = 3;
  match.OfferedAt = RowsT0();
  const std::vector<work::RuleOffer> offers = {other, match};

  struct Case {
    std::string name;
    work::OpenQuestion q;
    std::string offer;  // "" for none
  };
  work::OpenQuestion unanswered = AnsweredDeploy("app");
  unanswered.Answer.reset();
  work::OpenQuestion unkeyed = AnsweredDeploy("app");
  unkeyed.RuleKey.clear();
  const std::vector<Case> cases = {
      {"answered in the app", AnsweredDeploy("app"), "O2"},
      {"answered by an event", AnsweredDeploy("event"), ""},
      {"answered by a rule", AnsweredDeploy("rule"), ""},
      {"another answer", AnsweredDeploy("app", {"prod"}), ""},
      {"not answered", unanswered, ""},
      {"no rule key", unkeyed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<wire::QuestionRuleOffer> got = questionRuleOffer(offers, kRowsShop, c.q);
    EXPECT_EQ(got ? got->id : "", c.offer);
    if (got) {
      EXPECT_EQ(got->times, 3);
      EXPECT_EQ(got->key, "deploy-target");
      EXPECT_EQ(got->offered_at, RowsT0());
    }
  }
  EXPECT_FALSE(questionRuleOffer({}, kRowsShop, AnsweredDeploy("app")));
}

// Moving the time by an hour leaves R1 fresh and the hash unchanged; moving it by 31 days makes R1
// stale, which does change it. Going from unread uses to one entry changes it as well.
TEST(RulesFingerprint, MovesWithTheDocumentAndTheUsesOnly) {
  RulesView a;
  a.rules.Version = 1;
  a.rules.RuleList = {RowsRule("R1", RowsT0())};
  a.at = RowsT0();
  RulesView same = a;
  same.at = RowsT0() + kHour;
  EXPECT_EQ(RulesFingerprint(&a), RulesFingerprint(&same));
  RulesView used = a;
  used.uses = std::map<std::string, work::RuleUse>{{"R1", {1, RowsT0()}}};
  EXPECT_NE(RulesFingerprint(&a), RulesFingerprint(&used));
  RulesView stale = a;
  stale.at = RowsT0() + 31 * 24 * kHour;
  EXPECT_NE(RulesFingerprint(&a), RulesFingerprint(&stale)) << "a rule gone stale shows";
  EXPECT_EQ(RulesFingerprint(nullptr), 0u);
  EXPECT_EQ(rulesFingerprint(work::Rules{}), R"({"version":0,"rules":[],"offers":[]})");
}

// A work store's answer reads: one keyed group answered "staging" three
// times, each read counted; latest_err fails the newest-answer read.
class CountingStreaks : public work::RuleStreaker {
 public:
  // The count tells the tests whether the mark stopped a pass before this read.
  Result<std::vector<work::KeyedAnswer>> KeyedAnswerGroups(const Context&) override {
    ++groups;
    return std::vector<work::KeyedAnswer>{{"alpha", std::string(kRowsShop), "deploy-target"}};
  }
  Result<std::string> LatestKeyedAnswer(const Context&) override {
    ++latest;
    if (latest_err) return Fail(Code::kUnavailable, "the store is away");
    // The same text on each call, so this part of the mark stays equal from pass to pass.
    return std::string("2026-09-01T11:00:00Z");
  }
  // Ignores the request, names included, and returns three identical answers, which is the figure
  // of kRulesOfferAfter.
  Result<work::Streak> RuleStreak(const Context&, const work::StreakReq&) override {
    work::Streak st;
    st.Facts = RowsFacts();
    st.Answer = {"staging"};
    st.AnsweredAt = {RowsT0() - kMinute, RowsT0() - 2 * kMinute, RowsT0() - 3 * kMinute};
    st.Repository = std::string(kRowsShop);
    st.Labels = {{"staging", "staging"}};
    return st;
  }
  Result<std::map<std::string, work::RuleUse>> RuleUses(const Context&) override {
    return std::map<std::string, work::RuleUse>{};
  }
  int groups = 0;
  int latest = 0;
  bool latest_err = false;
};

// Runs a real EngineRules on test parts. dir, store and lines must be declared before rules: it
// takes the folder's path while being built and its hooks use the other two, and members are
// destroyed in reverse order. The identity has a login because OfferPass gives up on an empty one
// before it reads the store.
struct RulesPartWorld {
  testing::TempDir dir;
  CountingStreaks store;
  std::vector<std::string> lines;
  EngineRules rules{EngineRules::Needs{
      .state_dir = dir.path(),
      .identity = [] { return identity::Identity{"Ana", "ana-gh", "", std::string(identity::kVerifiedGithub)}; },
      .work_caps =
          [this] {
            WorkCapabilities caps;
            caps.streaks = &store;
            return caps;
          },
      .read_wait = nullptr,
      .work_log = [this](std::string_view line) { lines.emplace_back(line); },
      .life = Context::Background(),
  }};
};

// The second pass stops at the mark, which is equal only because the first pass took the
// fingerprint again after saving. Once the mark is cleared the groups are read again, but Consider
// finds the offer in place and nothing is saved.
TEST(RulesPart, AnOfferIsSavedOnceAndTheMarkSparesTheGroupsUntilCleared) {
  RulesPartWorld w;
  EXPECT_TRUE(w.rules.OfferPass(RowsT0())) << "three identical answers make an offer";
  // PassWith loads rules.json afresh, so the offer seen here comes from the saved file and not
  // from the pass's own copy.
  std::shared_ptr<const RulesView> view = w.rules.PassWith(RowsT0());
  ASSERT_TRUE(view);
  ASSERT_EQ(view->offers.size(), 1u);
  EXPECT_EQ(view->offers[0].Times, 3);
  EXPECT_EQ(w.store.groups, 1);

  EXPECT_FALSE(w.rules.OfferPass(RowsT0())) << "nothing moved: no new offer";
  EXPECT_EQ(w.store.groups, 1) << "the mark equal, the groups are not read again";

  w.rules.ClearMark();
  EXPECT_FALSE(w.rules.OfferPass(RowsT0())) << "the same offer is not saved twice";
  EXPECT_EQ(w.store.groups, 2) << "a cleared mark reads every group again";
  EXPECT_TRUE(w.lines.empty());
}

// The newest answer is the first store read of a pass, so its failure ends the pass early: the
// groups count stays 0 and one line reaches the log hook.
TEST(RulesPart, AFailedStoreReadIsLoggedAndMakesNoOffer) {
  RulesPartWorld w;
  w.store.latest_err = true;
  EXPECT_FALSE(w.rules.OfferPass(RowsT0()));
  EXPECT_EQ(w.store.groups, 0);
  ASSERT_EQ(w.lines.size(), 1u);
  EXPECT_NE(w.lines[0].find("the store is away — no offer this pass"), std::string::npos) << w.lines[0];
  EXPECT_TRUE(w.lines[0].ends_with("\n"));
}

// Default Needs have a blank state_dir and empty hooks, so each call here must return at its first
// check, before a hook or a file is reached.
TEST(RulesPart, WithoutAStateFolderNothingIsReadOrKept) {
  EngineRules rules(EngineRules::Needs{});
  EXPECT_FALSE(rules.OfferPass(RowsT0()));
  EXPECT_EQ(rules.PassWith(RowsT0()), nullptr);
  wire::RulesRequest req;
  req.verb = "pause";
  req.rule = "R1";
  wire::RulesResult got = rules.Verb(req, RowsT0());
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.detail, "this daemon keeps no standing rules");
}

}  // namespace
}  // namespace kesh::engine
