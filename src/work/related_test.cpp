/*
 * Checks how a new filing is compared with the open work on its board and which candidates come
 * back. The tests climb from the parts to the whole: the register of hit kinds, the word stems and
 * ref keys, scoreSets on documents built by hand, and at last Candidates on a real store. Scores
 * add up over shared words, refs, paths, session and parent, and a floor of 0.2 decides what is
 * kept. The CandidatesTest cases plant rows by raw SQL, ask through Ask, and rename tables to make
 * single reads fail.
 */
#include "work/tasks/related.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "store/db.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/store_fixture.h"

namespace kesh::work {
namespace {

using Words = std::set<std::string>;

// The sets go in as given, with no stemming, so words meant to meet a probe's should come from
// tokenSet too. Session and discoveredFrom stay blank until a test sets them.
relatedDoc Doc(const std::string& id, Words words, Words refs = {}, Words paths = {}) {
  relatedDoc d;
  d.task.ID = id;
  d.task.Title = "title of " + id;
  d.words = std::move(words);
  d.refs = std::move(refs);
  d.paths = std::move(paths);
  return d;
}

// Keeps the order of the result, so comparing with a list checks the ranking as well as the
// members.
std::vector<std::string> IDs(const std::vector<Candidate>& got) {
  std::vector<std::string> out;
  for (const Candidate& c : got) out.push_back(c.Task.ID);
  return out;
}

// The register must hold each kind the board scorer uses, and with a board scope. Dropping
// same_run and giving it the scope "team" are two different mistakes that must end in the same
// message.
TEST(BoardRegister, EveryBoardKindHasABoardRow) {
  EXPECT_TRUE(checkBoardRegister(Kinds));
  std::vector<KindRow> lacking;
  for (const KindRow& r : Kinds) {
    if (r.Kind != "same_run") lacking.push_back(r);
  }
  std::vector<KindRow> team(Kinds.begin(), Kinds.end());
  for (KindRow& r : team) {
    if (r.Kind == "same_run") r.Scope = "team";
  }
  for (const auto& reg : {lacking, team}) {
    Status s = checkBoardRegister(reg);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "work: the board scorer uses \"same_run\", which the register does not scope for a board");
  }
}

// A hit gets the weaker of the strength asked for and the ceiling of its kind. same_words tops out
// at weak and same_run at likely, so "strong" is lowered for both, while a strength at or below
// the ceiling passes unchanged.
TEST(BoardRegister, HitsAreHeldToTheirCeiling) {
  EXPECT_EQ(boardHit("same_words", "strong", "e"), (KindHit{"same_words", "weak", "e"}));
  EXPECT_EQ(boardHit("same_run", "strong", "e").Strength, "likely");
  EXPECT_EQ(boardHit("same_pr", "likely", "e").Strength, "likely");
  EXPECT_EQ(boardHit("same_files", "weak", "e").Strength, "weak");
  EXPECT_EQ(boardHit("same_parent", "odd", "e").Strength, "odd") << "an unknown word ranks as weak and is kept";
}

TEST(Tokens, KeepStemAndSet) {
  struct Case {
    const char* field;
    std::optional<std::string> want;
  };
  // The rows fit a minimum of three letters: 3rd and 01ab have two and go, abc123 has three and
  // stays, and the all-digit 2024 stays as well. Letters are counted as characters, since the
  // two-letter accented row is dropped although it is three bytes long. Stemming looks at the
  // whole ending: stories becomes story, caches loses "es" but files just "s", and status and
  // class keep theirs.
  const Case cases[] = {
      {"isn", "isn"},           {"deadbeef1", "deadbeef1"}, {"2024", "2024"},       {"3rd", std::nullopt},
      {"a2", std::nullopt},     {"abc123", "abc123"},       {"shipping", "shipp"},  {"stories", "story"},
      {"status", "status"},     {"class", "class"},         {"caches", "cach"},     {"files", "file"},
      {"filed", "fil"},         {"the", std::nullopt},      {"deadbee", "deadbe"}, {"0123abc", "0123abc"},
      {"01ab", std::nullopt},   {"abcdefa", "abcdefa"},     {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"\xc3\xa9t", std::nullopt}, {"\xe2\x82\xac" "ab", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(keepToken(c.field), c.want);
  }
  // An apostrophe splits the word. "isn't" leaves isn and a t too short to keep; "it's" leaves
  // nothing.
  EXPECT_EQ(tokenSet({"isn't"}), (Words{"isn"}));
  EXPECT_EQ(tokenSet({"it's"}), Words{});
  // Punctuation is trimmed at the ends but kept inside, and the stem is taken after that:
  // --fix_-caches__ becomes fix_-caches, then fix_-cach. Capitals are folded first, so SHIPPING
  // gives shipp.
  EXPECT_EQ(tokenSet({"SHIPPING stories", "--fix_-caches__ a2 3rd 2024"}),
            (Words{"2024", "fix_-cach", "shipp", "story"}));
  EXPECT_EQ(tokenSet({"The way: it's done, and nothing else!", "a b cd -- __ ..."}), Words{});
  // Lower-casing has to reach past ASCII, or CAFÉ and café would count as different words.
  EXPECT_EQ(tokenSet({"Ünïcode CAFÉ straße"}), (Words{"caf\xc3\xa9", "stra\xc3\x9f", "\xc3\xbc" "n\xc3\xaf" "code"}));
  // Pins the size of the stop list; a word added or removed changes which tokens survive and has
  // to be matched here.
  EXPECT_EQ(relatedStop().size(), 121u);
  // Seven items with three shown leave 7 - 3 = 4 for the tail; with exactly three there is no
  // tail.
  EXPECT_EQ(joinFirst({"a", "b", "c", "d", "e", "f", "g"}, 3), "a, b, c and 4 more");
  EXPECT_EQ(joinFirst({"a", "b", "c"}, 3), "a, b, c");
  EXPECT_EQ(joinFirst({}, 3), "");
}

// The repo is lower-cased so that spellings of one repository meet. A ref without a repo keeps the
// empty middle part, so issue||7 does not equal the key of issue 7 in a named repo.
TEST(Tokens, RefKeys) {
  EXPECT_EQ(refKey(Ref{"issue", "", "7", "", {}}), "issue||7");
  EXPECT_EQ(refKey("pull_request", "GitHub.com/Acme/Shop", "12"), "pull_request|github.com/acme/shop|12");
}

TEST(ScoreSets, WorkedCases) {
  probeSets alphaBeta;
  alphaBeta.words = tokenSet({"alpha beta"});
  auto got = scoreSets(alphaBeta, {Doc("T-1", tokenSet({"alpha gamma"}))}, 5);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Score, 0.208);
  EXPECT_EQ(got[0].Kinds, (std::vector<KindHit>{{"same_words", "weak", "rare words both use: alpha"}}));
  // The arithmetic behind 0.208, with the probe counted as a second set beside the one task. alpha
  // is in both sets and weighs ln(3/2.5) = 0.182; beta is in one and weighs ln(3/1.5) = 0.693. The
  // shared weight over the total is 0.182 / 0.875 = 0.208.
  const double w = std::log(3 / 2.5), rare = std::log(3 / 1.5);
  EXPECT_NEAR(w / (w + rare), 0.20826, 5e-6);

  // One path shared with one of three tasks: 0.129 alone is below the floor.
  probeSets path;
  path.paths = {"src/cart.go"};
  // No task in the first run has this session, so it adds nothing until sameRun gives it to T-1.
  path.session = "ses_9";
  const std::vector<relatedDoc> three = {Doc("T-1", {}, {}, {"src/cart.go"}), Doc("T-2", {}, {}, {"docs/a.md"}),
                                         Doc("T-3", {})};
  EXPECT_TRUE(scoreSets(path, three, 5).empty());
  std::vector<relatedDoc> sameRun = three;
  sameRun[0].session = "ses_9";
  // Neither signal passes the 0.2 floor alone, but their sum does, and both then appear as kinds
  // with the files ahead of the run.
  got = scoreSets(path, sameRun, 5);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Score, 0.279) << "0.129 for the path and 0.15 for the session";
  EXPECT_EQ(got[0].Kinds, (std::vector<KindHit>{{"same_files", "likely", "both name src/cart.go"},
                                                {"same_run", "likely", "filed by the same session"}}));

  // The same session or the same parent alone: 0.15, no candidate.
  probeSets run;
  run.session = "ses_1";
  run.discoveredFrom = "T-8";
  relatedDoc bySession = Doc("T-1", {});
  bySession.session = "ses_1";
  relatedDoc byParent = Doc("T-2", {});
  byParent.discoveredFrom = "T-8";
  EXPECT_TRUE(scoreSets(run, {bySession, byParent, Doc("T-3", {})}, 5).empty());

  // Both at once still rise by 0.15 only once.
  relatedDoc both = bySession;
  both.discoveredFrom = "T-8";
  EXPECT_TRUE(scoreSets(run, {both}, 5).empty());

  // The task the filing was found while working.
  got = scoreSets(run, {Doc("T-8", {}), Doc("T-9", {})}, 5);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Task.ID, "T-8");
  EXPECT_GE(got[0].Score, 0.3);
  EXPECT_EQ(got[0].Kinds, (std::vector<KindHit>{{"same_parent", "likely", "found while working T-8"}}));
}

// Refs are grouped into one hit per kind, and one hit is enough for a score of 1.0 or more.
// Evidence is sorted by the text shown, not by key or number: #12 comes before #3, and "#7" before
// "github.com/a/b#9", although their keys sort the other way round. T-2 names a different issue
// and is left out.
TEST(ScoreSets, SharedRefsAreStrongAndListedAsText) {
  probeSets p;
  p.refs = {"pull_request|github.com/a/b|12", "pull_request|github.com/a/b|3", "issue||7", "issue|github.com/a/b|9"};
  p.words = tokenSet({"ledger"});
  auto got = scoreSets(p, {Doc("T-1", tokenSet({"ledger"}), p.refs), Doc("T-2", {}, {"issue||8"})}, 5);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_GE(got[0].Score, 1.0);
  ASSERT_EQ(got[0].Kinds.size(), 3u);
  EXPECT_EQ(got[0].Kinds[0], (KindHit{"same_pr", "strong", "both name pull request github.com/a/b#12, github.com/a/b#3"}));
  EXPECT_EQ(got[0].Kinds[1], (KindHit{"same_issue", "strong", "both name issue #7, github.com/a/b#9"}));
  EXPECT_EQ(got[0].Kinds[2].Kind, "same_words");
}

// Scores are reported to three decimals, so rounding first would let 0.19995 in. The floor is
// tested on the raw value, and 0.2 itself passes.
TEST(ScoreSets, TheFloorComesBeforeRounding) {
  EXPECT_TRUE(scoreKept(0.2));
  EXPECT_FALSE(scoreKept(0.1999));
  EXPECT_FALSE(scoreKept(0.19995)) << "it would round to 0.2";
}

// All eight share issue 5, and T-50 leads because it also shares a path. The rest tie: tasks go by
// number, so T-9 precedes T-10, and issues follow, with gh#3 still ahead of gh#1 as in the input.
TEST(ScoreSets, FiveBestTasksBeforeIssues) {
  const Words ref = {"issue||5"};
  std::vector<relatedDoc> docs;
  for (const char* id : {"gh#3", "T-10", "T-30", "gh#1", "T-9", "T-4", "T-2"}) docs.push_back(Doc(id, {}, ref));
  docs.push_back(Doc("T-50", {}, ref, {"src/x.go"}));
  probeSets p;
  p.refs = ref;
  p.paths = {"src/x.go"};
  // A limit of 0 means no limit, so all eight come back.
  EXPECT_EQ(IDs(scoreSets(p, docs, 0)),
            (std::vector<std::string>{"T-50", "T-2", "T-4", "T-9", "T-10", "T-30", "gh#3", "gh#1"}));
  Probe probe;
  probe.Title = "Fix the src/x.go totals";
  probe.Description = "as #5 says";
  probe.Summary = "also names #6 and src/y.go, which are not read";
  // scoreCandidates builds the sets from the probe's text and cuts at five, so T-30 and both
  // issues fall off the end.
  EXPECT_EQ(IDs(scoreCandidates(docs, probe)), (std::vector<std::string>{"T-50", "T-2", "T-4", "T-9", "T-10"}));
  EXPECT_TRUE(scoreSets(p, {}, 5).empty());
}

// Each probe word is a stop word, so its word set is empty and there is no weight to take a share
// of. The issue must still score exactly 1.0, with no word hit beside it. The probe's session
// matches nothing because the task has none.
TEST(ScoreSets, OnlyStopWordsGiveNoWordHit) {
  probeSets p;
  p.words = tokenSet({"and the of it's, so: to be"});
  p.session = "s";
  relatedDoc d = Doc("T-1", tokenSet({"the and thing"}), {"issue||1"});
  p.refs = {"issue||1"};
  auto got = scoreSets(p, {d}, 5);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Score, 1.0);
  ASSERT_EQ(got[0].Kinds.size(), 1u);
  EXPECT_EQ(got[0].Kinds[0].Kind, "same_issue");
}

// The last two task fields stay in memory for the caller but are not encoded, and the third, empty
// here, leaves no key either.
TEST(Candidate, JSONLeavesTheLongWordsOut) {
  Candidate c{CandidateTask{"T-3", "Fix", "", "builder", "ready", "long words", "done when"}, 1.129,
              {{"same_pr", "strong", "both name pull request x#1"}}};
  auto got = json::Encode(c);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got,
            R"({"task":{"id":"T-3","title":"Fix","assignment":"builder","state":"ready"},"score":1.129,)"
            R"("kinds":[{"kind":"same_pr","strength":"strong","evidence":"both name pull request x#1"}]})");
}

Time CandidatesT0() { return FromCivil(2026, 6, 3, 10, 0); }

class CandidatesTest : public testdata::StoreFixture {
 public:
  CandidatesTest() : StoreFixture(CandidatesT0()) {}
  // Collects what the store logs, so a test can tell a read that was skipped with a warning from
  // one that went well.
  void Configure(Options& o) override {
    o.Logf = [this](std::string_view line) { warnings.emplace_back(line); };
  }
  // An empty repo is stored as NULL, and the key is the lower-cased repo. created_by_session is s0
  // for each planted task, which a probe can match by using that session.
  void PlantTask(const std::string& id, const std::string& state, const std::string& repo, const std::string& title) {
    Run("INSERT INTO tasks (id, title, description, assignment, sponsor, state, created_by_session, created_at, "
        "updated_at, repository, repository_key) VALUES ('" + id + "', '" + title + "', '', 'builder', 'me', '" +
        state + "', 's0', '" + stamp(CandidatesT0()) + "', '" + stamp(CandidatesT0()) + "', NULLIF('" + repo + "', ''), NULLIF(lower('" +
        repo + "'), ''))");
  }
  void PlantRef(const std::string& task, const std::string& kind, const std::string& repo, const std::string& id) {
    Run("INSERT INTO task_refs (task_id, kind, repo, id, source, seen_at) VALUES ('" + task + "', '" + kind + "', '" +
        repo + "', '" + id + "', 'session', 'x')");
  }
  Result<std::vector<Candidate>> Ask(const Probe& p) {
    lease.reset();
    return store->Capabilities().related_checker->Candidates(Context::Background(), p);
  }
  // A filing whose link names pull request 12 in mixed case and whose title repeats words that
  // some planted tasks use. Tests change single fields of it.
  Probe Filing() {
    Probe p;
    p.Repository = kShop;
    p.Title = "Checkout totals";
    p.Description = "Follow-up to https://github.com/Acme/Shop/pull/12";
    p.Session = "ses_new";
    return p;
  }

  static constexpr const char* kShop = "remote:github.com/acme/shop";
  std::vector<std::string> warnings;
};

// All four tasks point at pull request 12. T-4 is on another board, T-5 is completed and T-6 is a
// draft; these three even share the title, so it is the board and state filter that removes them.
// T-3 shares no title word and comes in on the ref alone.
TEST_F(CandidatesTest, APullRequestBothNameIsStrongAndOnlyThisBoardCounts) {
  PlantTask("T-3", "ready", kShop, "Payment page");
  PlantTask("T-4", "ready", "remote:github.com/acme/other", "Checkout totals");
  PlantTask("T-5", "completed", kShop, "Checkout totals");
  PlantTask("T-6", "draft", kShop, "Checkout totals");
  for (const char* t : {"T-3", "T-4", "T-5", "T-6"}) PlantRef(t, "pull_request", "github.com/acme/shop", "12");
  auto got = Ask(Filing());
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(IDs(*got), std::vector<std::string>{"T-3"});
  EXPECT_GE((*got)[0].Score, 1.0);
  EXPECT_EQ((*got)[0].Kinds[0], (KindHit{"same_pr", "strong", "both name pull request github.com/acme/shop#12"}));
  EXPECT_EQ((*got)[0].Task.Title, "Payment page");
  EXPECT_EQ((*got)[0].Task.State, "ready");

  Probe excluded = Filing();
  // Excluded ids are trimmed before they are compared.
  excluded.Exclude = {" T-3 "};
  got = Ask(excluded);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());

  // A blank repository reads nothing: not even a missing tasks table is met.
  Run("ALTER TABLE tasks RENAME TO tasks_away");
  Probe blank = Filing();
  blank.Repository = "  ";
  got = Ask(blank);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->empty());
  // The same table is still away, so a filing with a repository does meet it. This shows that the
  // blank one returned before reading.
  got = Ask(Filing());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("work: reading the open tasks to compare with: ")) << got.error().text();
  Run("ALTER TABLE tasks_away RENAME TO tasks");
}

// Active and blocked tasks count as open, and a path counts whether it came from the task's text
// or from its session. FromPlan leaves out the tasks the plan filed, but just while the plan is in
// motion and for steps that were not removed.
TEST_F(CandidatesTest, PathsOfEitherSourceAndAPlansTasks) {
  PlantTask("T-3", "active", kShop, "Checkout totals page");
  PlantTask("T-7", "blocked", kShop, "Checkout totals stock");
  Run("INSERT INTO task_paths (task_id, path, source, seen_at) VALUES ('T-3', 'src/cart.go', 'text', 'x'), "
      "('T-7', 'src/cart.go', 'session', 'x')");
  // P-1 is in motion and filed T-7; P-2 is a draft and filed T-3. Each plan owns one of the two
  // candidates, so the result shows which plan took effect.
  Run("INSERT INTO plans (id, title, state, repository, repository_key, created_at, updated_at) VALUES "
      "('P-1', 'p', 'in_motion', '" + std::string(kShop) + "', '" + kShop + "', 'x', 'x'), "
      "('P-2', 'p', 'draft', '" + kShop + "', '" + kShop + "', 'x', 'x')");
  Run("INSERT INTO plan_steps (plan_id, key, kind, title, position, task_id, created_at, updated_at) VALUES "
      "('P-1', 'a', 'task', 'a', 1, 'T-7', 'x', 'x'), ('P-2', 'b', 'task', 'b', 1, 'T-3', 'x', 'x')");
  Probe p = Filing();
  p.Description = "The totals in src/cart.go are off.";
  p.Session = "s0";
  auto got = Ask(p);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(IDs(*got), (std::vector<std::string>{"T-3", "T-7"}));
  EXPECT_EQ((*got)[0].Kinds[0].Kind, "same_files");
  EXPECT_EQ((*got)[0].Kinds[0].Evidence, "both name src/cart.go");

  p.FromPlan = " P-1 ";
  got = Ask(p);
  ASSERT_TRUE(got);
  EXPECT_EQ(IDs(*got), std::vector<std::string>{"T-3"}) << "P-1's task is left out";
  p.FromPlan = "P-2";
  got = Ask(p);
  ASSERT_TRUE(got);
  EXPECT_EQ(IDs(*got), (std::vector<std::string>{"T-3", "T-7"})) << "a plan not in motion excludes nothing";
  Run("UPDATE plan_steps SET removed_at = 'x' WHERE plan_id = 'P-1'");
  p.FromPlan = "P-1";
  got = Ask(p);
  ASSERT_TRUE(got);
  EXPECT_EQ(IDs(*got), (std::vector<std::string>{"T-3", "T-7"})) << "a removed step filed nothing";
}

TEST_F(CandidatesTest, AnOpenIssueNobodyHoldsIsACandidate) {
  PlantTask("T-3", "ready", kShop, "Payment page");
  PlantRef("T-3", "issue", "", "9");
  // Issues are stored under the target key, without the "remote:" prefix; this row leads from the
  // board's repository to that key.
  Run("INSERT INTO mirror_repos (repository_key, read_at, store, target_key) VALUES ('" + std::string(kShop) +
      "', 'x', 'github', 'github.com/acme/shop')");
  // The closed issue 8 and issue 12 of another repository both name #7, as the filing does, so
  // they would score if they were read. Their absence below shows the filter at work.
  Run("INSERT INTO issue_cache (repository_key, number, state, title, body, author, updated_at, seen_at) VALUES "
      "('github.com/acme/shop', 7, 'open', 'Prices are wrong', 'Seen on #9', 'ann', 'x', 'x'), "
      "('github.com/acme/shop', 8, 'closed', 'Totals', '#7', 'ann', 'x', 'x'), "
      "('github.com/acme/other', 12, 'open', 'Twelve', '#7', 'ann', 'x', 'x')");
  // Issue 9's marker names another repository; issue 10 is gone from GitHub.
  Run("INSERT INTO issue_cache (repository_key, number, state, title, body, author, updated_at, seen_at, marker_repo, "
      "missing_since) VALUES ('github.com/acme/shop', 9, 'open', 'Nine', '', 'bob', 'x', 'x', "
      "'remote:github.com/acme/other', NULL), ('github.com/acme/shop', 10, 'open', 'Ten', '#7', 'bob', 'x', 'x', '', "
      "'x')");
  Probe p = Filing();
  p.Description = "As #7 and #9 say.";
  p.WithIssues = true;
  auto got = Ask(p);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(IDs(*got), (std::vector<std::string>{"T-3", "gh#7"}));
  const Candidate& issue = (*got)[1];
  // An issue counts as naming itself: #7 is its own number and #9 comes from its body. T-3 meets
  // the filing through #9 alone.
  EXPECT_EQ(issue.Kinds[0], (KindHit{"same_issue", "strong", "both name issue #7, #9"}));
  // An issue fills the task's fields in its own way: the author stands where a task has its
  // assignment, and the body where it has its description.
  EXPECT_EQ(issue.Task, (CandidateTask{"gh#7", "Prices are wrong", "", "ann", "open", "Seen on #9", ""}));

  p.Exclude = {"gh#7"};
  got = Ask(p);
  ASSERT_TRUE(got);
  EXPECT_EQ(IDs(*got), std::vector<std::string>{"T-3"});
  p.Exclude.clear();

  PlantTask("T-4", "ready", kShop, "Other");
  // The link alone does not hide the issue. It does so while the linked task is open, and
  // completing T-4 below brings gh#7 back.
  Run("INSERT INTO task_issue (task_id, repository_key, number, linked_at) VALUES ('T-4', 'github.com/acme/shop', 7, "
      "'x')");
  got = Ask(p);
  ASSERT_TRUE(got);
  EXPECT_EQ(IDs(*got), std::vector<std::string>{"T-3"}) << "an open task holds issue 7";
  Run("UPDATE tasks SET state = 'completed' WHERE id = 'T-4'");
  got = Ask(p);
  ASSERT_TRUE(got);
  EXPECT_EQ(IDs(*got), (std::vector<std::string>{"T-3", "gh#7"})) << "only an ended task links it";

  p.WithIssues = false;
  got = Ask(p);
  ASSERT_TRUE(got);
  EXPECT_EQ(IDs(*got), std::vector<std::string>{"T-3"});
  EXPECT_TRUE(warnings.empty());

  // An issue copy that cannot be read leaves the tasks scored and one warning.
  Run("ALTER TABLE issue_cache RENAME TO issue_cache_old");
  // The new table exists but lacks marker_repo, so the read of the issues fails while the read of
  // the tasks goes on. The warning has to carry the cause, which is why the column's name is
  // looked for in it.
  Run("CREATE TABLE issue_cache (repository_key TEXT, number INTEGER, state TEXT, title TEXT, body TEXT, author TEXT, "
      "missing_since TEXT)");
  p.WithIssues = true;
  got = Ask(p);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(IDs(*got), std::vector<std::string>{"T-3"});
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("kesh: the issue copy of remote:github.com/acme/shop could not be read for the "
                                      "filing check, so only tasks were compared: "))
      << warnings[0];
  EXPECT_NE(warnings[0].find("marker_repo"), std::string::npos) << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with("\n"));
}

// The failures are stacked to show the order of reading. With the paths table away the paths error
// appears; with the refs table away as well, the refs error takes its place, so refs are read
// first.
TEST_F(CandidatesTest, TheReadersFailWithTheirOwnWords) {
  PlantTask("T-3", "ready", kShop, "Payment page");
  Run("ALTER TABLE task_paths RENAME TO task_paths_away");
  auto got = Ask(Filing());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("work: reading the files the open tasks name: ")) << got.error().text();
  Run("ALTER TABLE task_refs RENAME TO task_refs_away");
  got = Ask(Filing());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("work: reading what the open tasks point at: ")) << got.error().text();
  // With no tasks left, neither missing table is touched and the answer is an empty list.
  Run("DELETE FROM tasks");
  got = Ask(Filing());
  ASSERT_TRUE(got) << "no open task: refs and paths are not read";
  EXPECT_TRUE(got->empty());

  // A missing plan_steps table means that no plan filed anything, so both readers return empty
  // lists.
  Run("ALTER TABLE plan_steps RENAME TO plan_steps_away");
  auto plan = planTasks(db(), "P-1");
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_TRUE(plan->empty());
  auto byPlan = repositoryPlanTasks(db(), kShop);
  ASSERT_TRUE(byPlan) << byPlan.error().text();
  EXPECT_TRUE(byPlan->empty());
  // A table that is there but lacks the needed columns is a real failure, and each reader reports
  // it with its own prefix, naming the plan or the repository.
  Run("CREATE TABLE plan_steps (plan_id TEXT)");
  plan = planTasks(db(), "P-1");
  ASSERT_FALSE(plan);
  EXPECT_TRUE(plan.error().text().starts_with("work: reading the tasks P-1 filed: ")) << plan.error().text();
  byPlan = repositoryPlanTasks(db(), kShop);
  ASSERT_FALSE(byPlan);
  EXPECT_TRUE(byPlan.error().text().starts_with("work: reading the tasks remote:github.com/acme/shop's plans filed: "))
      << byPlan.error().text();
}

}  // namespace
}  // namespace kesh::work
