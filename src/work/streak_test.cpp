/*
 * Exercises the reading of answer streaks, keyed-answer groups and rule uses by writing task and
 * question rows straight into the database and asking the store's rule_streaker what it finds. A
 * test first plants a task, then answers questions on it. A clock held by the fixture moves one
 * minute per answer, so the order of the calls is also the order in time. Expected values are
 * built from the times those calls return. The later tests damage rows or the schema to pin the
 * error texts, and the last one checks which index a query uses.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "work/core/records.h"
#include "work/core/repository.h"
#include "work/asks/rules.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/fixtures.h"
#include "work/testdata/store_fixture.h"

namespace kesh::work {
namespace {

// Fixed, so the times in a test can be worked out: its first question is asked at 09:01:00 and
// answered at 09:01:01.
Time StreakT0() { return FromCivil(2026, 8, 1, 9, 0); }
constexpr std::string_view kStreakShop = "remote:github.com/acme/shop";

class StreakTest : public testdata::StoreFixture {
 public:
  StreakTest() : StoreFixture(StreakT0()) {}

  // The repository goes in twice, as given and as RepositoryKey turns it, so a test can tell
  // matching by key from returning the stored spelling. The assertion inside ends only this
  // helper, not the test that called it.
  void Task(const std::string& id, const std::string& repository = std::string(kStreakShop)) {
    lease.reset();
    auto r = db().Run(
        "INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, updated_at, "
        "repository, repository_key) VALUES (?, 'a task', 'builder', 'ana', 'ready', 's0', ?, ?, ?, ?)",
        id, stamp(StreakT0()), stamp(StreakT0()), repository, RepositoryKey(repository));
    ASSERT_TRUE(r) << r.error().text();
  }
  // The defaults describe one answer that counts towards the streak Read asks for by default. A
  // test changes just the fields it is about, so a broken streak can be put down to that field.
  struct Given {
    std::vector<std::string> chosen = {"staging"};
    std::string by = "ana";
    std::string via = "cli";
    std::vector<std::string> options = {"prod", "staging"};
    std::string kind = "one_of";
    std::string task = "T-1";
    std::string agent = "builder";
    std::string key = "deploy-target";
    std::string rule;
  };
  // One answered question, asked a minute after the last and answered at once.
  Time Answer(const Given& g) {
    // The clock moves before the insert, so two answers never share a time and "newest" has one
    // meaning.
    clock += kMinute;
    std::vector<QuestionOption> opts;
    for (const std::string& id : g.options) opts.push_back({id, "label " + id, "", ""});
    auto o = encodeOptions(opts);
    auto ids = encodeIDs(g.chosen);
    EXPECT_TRUE(o && ids);
    auto r = db().Run(
        "INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, kind, options, answer, "
        "answered_at, answered_via, recommended, answer_options, answered_by, rule_key, ask_agent, rule_id, "
        "satisfied_by_url, satisfied_by_repo, satisfied_by_number, satisfied_by_state) VALUES (?, 'Where?', 'ses_a', "
        "?, ?, ?, '', ?, ?, '', ?, ?, ?, ?, ?, '', '', '', '')",
        g.task, stamp(clock), g.kind, *o, stamp(clock + kSecond), g.via, *ids, g.by, g.key, g.agent, g.rule);
    EXPECT_TRUE(r) << r.error().text();
    // This is the answered_at value, a second after asked_at, because streaks and rule uses report
    // when a question was answered.
    return clock + kSecond;
  }
  // The default request passes two names for the owner. Answers planted with the default "ana"
  // match the first of them.
  Result<Streak> Read(StreakReq req = {"builder", std::string(kStreakShop), "deploy-target", {"ana", "ana-gh"}}) {
    lease.reset();
    return store->Capabilities().rule_streaker->RuleStreak(Context::Background(), req);
  }

  Time clock = StreakT0();
};

// The cases share one database and the request names no task, so rows of earlier cases still lie
// beneath the later ones. That is why each case holds its own breaking answer; without it the run
// could go on into the case before.
TEST_F(StreakTest, TheStreakIsTheOwnersNewestUnbrokenRun) {
  struct Case {
    std::string name;
    std::vector<Given> answers;  // oldest first
    size_t len;
    std::string kind = "one_of";
  };
  Given a, b, mate, rule, wider, none, words, anyA;
  b.chosen = {"prod"};
  mate.by = "bo";
  // An answer given by a rule has no person in answered_by and carries the rule's id instead.
  rule.via = "rule";
  rule.by = "";
  rule.rule = "R1";
  wider.options = {"dev", "prod", "staging"};
  // Differs from anyA only in choosing nothing, so the empty choice alone must end that run.
  none.kind = "any_of";
  none.chosen = {};
  anyA.kind = "any_of";
  words.kind = "words";
  words.options = {};
  words.chosen = {};
  // The answers are written oldest first but the streak counts from the right. In A A B A A A the
  // three newest chose staging and the fourth chose prod, so the length is 3 and the two oldest no
  // longer matter.
  const std::vector<Case> cases = {
      {"A A B A A A", {a, a, b, a, a, a}, 3},
      {"a teammate's answer fourth newest", {a, a, mate, a, a, a}, 3},
      {"a rule's answer fourth newest", {a, a, rule, a, a, a}, 3},
      {"the options changed", {wider, wider, a, a}, 2},
      {"an any_of answered with none", {none, anyA, anyA}, 2, "any_of"},
      {"a words question", {words, a}, 1},
      {"the newest answer is a teammate's", {a, a, mate}, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string task = "T-" + std::to_string(++n);
    Task(task);
    std::vector<Time> at;
    for (Given g : c.answers) {
      g.task = task;
      // Inserting at the front keeps the newest time first, the order in which AnsweredAt is
      // expected.
      at.insert(at.begin(), Answer(g));
    }
    auto s = Read();
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_EQ(s->Len(), static_cast<int64_t>(c.len));
    EXPECT_EQ(s->AnsweredAt, std::vector<Time>(at.begin(), at.begin() + c.len));
    if (c.len == 0) continue;
    EXPECT_EQ(s->Answer, std::vector<std::string>{"staging"});
    EXPECT_EQ(s->Facts, (RuleFacts{"builder", std::string(kStreakShop), "deploy-target", c.kind, {"prod", "staging"}}));
    EXPECT_EQ(s->Repository, std::string(kStreakShop));
    EXPECT_EQ(s->Labels, (std::map<std::string, std::string>{{"prod", "label prod"}, {"staging", "label staging"}}));
  }
}

// The questions are asked at 09:01, 09:02, 09:03 and 09:04, and the reroute falls at 09:02:30.
// Only the last two may count, although all four answers agree.
TEST_F(StreakTest, ARerouteCountsOnlyTheQuestionsAskedAfterIt) {
  Task("T-1");
  Given g;
  (void)Answer(g);
  (void)Answer(g);
  auto r = db().Run("INSERT INTO events (at, kind, task_id, actor) VALUES (?, 'rerouted', 'T-1', 'ana')",
                    stamp(clock + 30 * kSecond));
  ASSERT_TRUE(r) << r.error().text();
  const Time third = Answer(g);
  const Time fourth = Answer(g);
  auto s = Read();
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->AnsweredAt, (std::vector<Time>{fourth, third}));
  // The bound itself is left out: of the two answers only the fourth is later than the third.
  EXPECT_EQ(s->Since(third), 1);
}

TEST_F(StreakTest, AtMostAHundredAnswersAreReadAndRepositoriesMatchByKey) {
  Task("T-1", "remote:github.com/Acme/Shop");
  Given g;
  // One transaction round the 150 inserts spares a commit for each of them.
  Run("BEGIN");
  for (int i = 0; i < 150; ++i) (void)Answer(g);
  Run("COMMIT");
  auto s = Read({"builder", "  Remote:GITHUB.com/acme/shop ", "deploy-target", {"ana"}});
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->Len(), 100);
  // The name comes back as the task spells it, neither as the request wrote it nor as the
  // lower-case key.
  EXPECT_EQ(s->Repository, "remote:github.com/Acme/Shop");

  // Nothing to read for: no query is made, so even a cancelled context gives
  // the empty streak.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  lease.reset();
  for (const StreakReq& req : {StreakReq{"builder", "  ", "deploy-target", {"ana"}},
                               StreakReq{"builder", std::string(kStreakShop), "deploy-target", {}},
                               StreakReq{"builder", std::string(kStreakShop), " ", {"ana"}}}) {
    auto empty = store->Capabilities().rule_streaker->RuleStreak(ctx, req);
    ASSERT_TRUE(empty) << empty.error().text();
    EXPECT_EQ(empty->Len(), 0);
  }
  // A complete request on the same cancelled context does fail, which shows that the three empty
  // results above came without a query.
  auto failed = store->Capabilities().rule_streaker->RuleStreak(ctx, {"builder", std::string(kStreakShop), "deploy-target", {"ana"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "work: reading the answers to \"deploy-target\": context canceled");
}

TEST_F(StreakTest, GroupsTheNewestKeyedAnswerAndRuleUses) {
  lease.reset();
  auto latest = store->Capabilities().rule_streaker->LatestKeyedAnswer(Context::Background());
  ASSERT_TRUE(latest) << latest.error().text();
  EXPECT_EQ(*latest, "");
  auto groups = store->Capabilities().rule_streaker->KeyedAnswerGroups(Context::Background());
  ASSERT_TRUE(groups) << groups.error().text();
  EXPECT_TRUE(groups->empty());

  Task("T-1");
  Task("T-2", "remote:github.com/acme/app");
  Task("T-3", "");
  Given g, other, unkeyed, blank, noAgent, r1, r2;
  // Moves these two answers to the app repository, so the shop's group below can come only from
  // the answers r1 and r2 gave by rule.
  g.task = other.task = "T-2";
  other.agent = "apprentice";
  unkeyed.key = "";
  blank.task = "T-3";
  noAgent.agent = "";
  r1.via = r2.via = "rule";
  r1.rule = "R1";
  r2.rule = "R2";
  std::vector<Time> r1At;
  r1At.push_back(Answer(r1));
  (void)Answer(g);
  (void)Answer(other);
  (void)Answer(blank);
  (void)Answer(noAgent);
  r1At.push_back(Answer(r1));
  (void)Answer(r2);
  r1At.push_back(Answer(r1));
  // The newest answer of all has no key, so the latest keyed answer must still be the third one by
  // R1, a minute earlier.
  const Time newest = Answer(unkeyed);
  (void)newest;

  lease.reset();
  latest = store->Capabilities().rule_streaker->LatestKeyedAnswer(Context::Background());
  ASSERT_TRUE(latest) << latest.error().text();
  EXPECT_EQ(*latest, stamp(r1At.back()));
  groups = store->Capabilities().rule_streaker->KeyedAnswerGroups(Context::Background());
  ASSERT_TRUE(groups) << groups.error().text();
  // Sorted by agent, then repository, with repeats merged. The answers without a key, without a
  // repository and without an agent form no group.
  EXPECT_EQ(*groups, (std::vector<KeyedAnswer>{{"apprentice", "remote:github.com/acme/app", "deploy-target"},
                                               {"builder", "remote:github.com/acme/app", "deploy-target"},
                                               {"builder", std::string(kStreakShop), "deploy-target"}}));
  auto uses = store->Capabilities().rule_streaker->RuleUses(Context::Background());
  ASSERT_TRUE(uses) << uses.error().text();
  // The size is checked before the lookups, because indexing a map adds the key when it is absent.
  ASSERT_EQ(uses->size(), 2u);
  EXPECT_EQ((*uses)["R1"].Count, 3);
  EXPECT_EQ((*uses)["R1"].Last, r1At.back());
  EXPECT_EQ((*uses)["R2"].Count, 1);
  EXPECT_FALSE(uses->contains("R3"));

  // The same from the file, until it is at another schema.
  auto read = ReadRuleUses(Context::Background(), dir.Sub("work.db"));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ((*read)["R1"].Count, 3);
  EXPECT_EQ((*read)["R1"].Last, r1At.back());
  // Rows from 19 up go first, so that 19 is then the highest version, one below the 20 this build
  // reads.
  Run("DELETE FROM schema_version WHERE version >= 19");
  Run("INSERT INTO schema_version (version, applied_at) VALUES (19, '2026-01-01T00:00:00.000000000Z')");
  read = ReadRuleUses(Context::Background(), dir.Sub("work.db"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "work: " + dir.Sub("work.db") +
                                     " is at schema 19 and this build reads 20 — its rules' uses are not read");
  read = ReadRuleUses(Context::Background(), dir.Sub("nothing.db"));
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().text().starts_with("work: opening " + dir.Sub("nothing.db") + " read-only: "))
      << read.error().text();
}

TEST_F(StreakTest, RowsThatDoNotReadAreErrorsNamingWhatWasRead) {
  Task("T-1");
  Given g;
  (void)Answer(g);
  // Every row's options are now unreadable, yet the rule-use reads further down fail only on the
  // time, so they do not depend on the options.
  Run("UPDATE human_requests SET options = 'not json'");
  auto s = Read();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("work: reading an answer to \"deploy-target\": ")) << s.error().text();

  Given r1;
  r1.via = "rule";
  r1.rule = "R1";
  (void)Answer(r1);
  // Limited to the rule's own row, since the message has to name the rule whose time does not
  // read.
  Run("UPDATE human_requests SET answered_at = 'soon' WHERE rule_id = 'R1'");
  lease.reset();
  auto uses = store->Capabilities().rule_streaker->RuleUses(Context::Background());
  ASSERT_FALSE(uses);
  EXPECT_TRUE(uses.error().text().starts_with("work: reading rule R1's last use: ")) << uses.error().text();
  uses = ReadRuleUses(Context::Background(), dir.Sub("work.db"));
  ASSERT_FALSE(uses);
  EXPECT_TRUE(uses.error().text().starts_with("work: reading rule R1's last use: ")) << uses.error().text();
}

}  // namespace
}  // namespace kesh::work

namespace kesh::work {
namespace {

// Read before every maintainer pass: it must not scan the questions table.
TEST_F(StreakTest, TheNewestKeyedAnswerIsReadThroughItsIndex) {
  // EXPLAIN QUERY PLAN returns SQLite's chosen steps instead of running the query, so an empty
  // table is enough. The index has to be named somewhere in those steps.
  auto plan = testdata::Column(
      db(), "EXPLAIN QUERY PLAN SELECT COALESCE(MAX(answered_at), '') FROM human_requests WHERE rule_key <> '' AND "
            "answered_at IS NOT NULL");
  std::string text;
  for (const std::string& line : plan) text += line + "\n";
  EXPECT_NE(text.find("human_requests_keyed_answers"), std::string::npos) << text;
}

}  // namespace
}  // namespace kesh::work
