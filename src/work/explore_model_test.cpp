/*
 * Checks, by exact sentences and row counts, how explorations are parsed, read, guarded and moved
 * through their rounds. The first tests call the id and path parsers without a store. ExploreTest
 * plants rows directly in the database and reads them back as views, while ExploreVerbsTest drives
 * the store's verbs from opening to handing and decides which sessions look alive. Helpers give up
 * the fixture's lease before they call the store, and db() is used for direct reads and writes
 * around those calls. Many refusal checks compare Written() before and after, to show that the
 * refused call added no row.
 */
#include "work/core/explore_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/json.h"
#include "store/db.h"
#include "testing/process.h"
#include "work/explorations/explore.h"
#include "work/plans/plan_arm.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/explore_fixture.h"
#include "work/testdata/sentences.h"

namespace kesh::work {
namespace {

using testdata::kPlanRepo;

using testdata::sentenceOf;

// A key is accepted when it is round-, a number from 1 without leading zeros, and optionally a
// lower-case -pr. The three fields are the number, whether it is a pull request key, and whether
// it parsed, so round-3-pr gives {3, true, true}. Everything else must equal a default roundKey,
// including the twenty-digit number, which does not fit in 64 bits.
TEST(ExplorationIds, KeysSubjectsAndMissingIds) {
  struct Case {
    std::string key;
    roundKey want;
  } keys[] = {
      {"round-3", {3, false, true}},
      {"round-3-pr", {3, true, true}},
      {"round-12", {12, false, true}},
      {"round-0", {}},
      {"round-03", {}},
      {"round-3-PR", {}},
      {"round-x", {}},
      {"round-99999999999999999999", {}},
      {" round-3", {}},
  };
  for (const Case& c : keys) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(roundOfKey(c.key), c.want);
  }
  // Outer spaces are trimmed here, although roundOfKey above refuses " round-3". Both halves must
  // be well formed: E-03 fails for its leading zero, P-3 for its letter, and a bare E-3 for having
  // no round.
  EXPECT_EQ(SplitRoundSubject(" E-3/round-2-pr "), (RoundSubject{"E-3", 2, true, true}));
  EXPECT_EQ(SplitRoundSubject("E-3/round-2"), (RoundSubject{"E-3", 2, false, true}));
  for (const char* bad : {"E-3/round-x", "E-03/round-1", "E-3", "P-3/round-1", "E-3/round-1/x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(SplitRoundSubject(bad).ok);
  }
  // There are two different sentences. An id of the right form, once trimmed, is reported as not
  // existing; any other text is reported as not being an id, so the lower-case e-7 gets the hint
  // about the E-n form.
  EXPECT_EQ(AsRefusal(NoExploration(" E-7 "))->sentence, "there is no exploration E-7.");
  EXPECT_EQ(AsRefusal(NoExploration("e-7"))->sentence,
            "\"e-7\" is not an exploration — an exploration is E-n, as `explore list` prints it.");
}

// repoPath returns a path relative to the repository root with forward slashes, or nothing. Dot
// segments are resolved before the decision, so a/../b becomes b, while a/../../b climbs above the
// root and is refused. Absolute and drive paths, a segment starting with ~, a .git segment at any
// depth, web links, line breaks and paths that clean down to nothing are refused as well.
TEST(ExplorationPaths, AcceptedRefusedAndExtensions) {
  struct Case {
    std::string raw;
    std::optional<std::string> want;
  } cases[] = {
      {"docs/x/exploration.html", "docs/x/exploration.html"},
      {" docs\\x\\exploration.html ", "docs/x/exploration.html"},
      {"a/../b", "b"},
      {"docs//x/./p.svg", "docs/x/p.svg"},
      {"/etc/passwd", std::nullopt},
      {"C:\\docs\\x.html", std::nullopt},
      {"../outside.html", std::nullopt},
      {"a/../../b", std::nullopt},
      {"~/notes.html", std::nullopt},
      {"docs/~me/x.html", std::nullopt},
      {".git/config", std::nullopt},
      {"docs/.git/x.html", std::nullopt},
      {".", std::nullopt},
      {"./", std::nullopt},
      {"https://example.com/x.html", std::nullopt},
      {"docs/x.html\nrm", std::nullopt},
      {"docs/x\r.html", std::nullopt},
      {"  ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(repoPath(c.raw), c.want);
  }
  // hasExt is given the text as typed as well as the cleaned path. A trailing slash of either kind
  // makes the answer false, since that names a directory. The extension needs a name in front of
  // it, so docs/.html fails, and its case does not matter, so docs/X.HTML passes.
  struct Ext {
    std::string raw;
    bool want;
  } exts[] = {
      {"docs/x/exploration.html", true}, {".html", false},        {"docs/.html", false},
      {"docs/x.html/", false},           {"docs\\x.html\\", false}, {"docs/X.HTML", true},
      {"docs/x.htm", false},
  };
  for (const Ext& c : exts) {
    SCOPED_TRACE(c.raw);
    const std::string clean = repoPath(c.raw).value_or("");
    EXPECT_EQ(hasExt(c.raw, clean, ".html"), c.want);
  }
  // The field name and its description are passed in and repeated in the sentence, so each
  // caller's refusal speaks of its own field. Blank input gets separate wording because there is
  // nothing to quote, and the extension refusal quotes its input trimmed.
  EXPECT_EQ(AsRefusal(repoPathRefusal(" ", "document", "the running document's path"))->sentence,
            "the `document` field is empty — it is \"the running document's path\". Nothing was written.");
  EXPECT_EQ(AsRefusal(repoPathRefusal("/etc/x", "document", "the running document's path"))->sentence,
            "\"/etc/x\" is not a path inside the repository — the `document` field is \"the running document's "
            "path\". Nothing was written.");
  EXPECT_EQ(AsRefusal(extRefusal(" docs/x.htm ", ".html page", "one self-contained page", "docs/e/idea.html",
                                 "Give the page's path."))
                ->sentence,
            "\"docs/x.htm\" is not an .html page — one self-contained page, e.g. docs/e/idea.html. Give the page's "
            "path. Nothing was written.");
}

class ExploreTest : public testdata::ExploreFixture {
 public:
  // Reads one exploration in full through the store. A failed read is recorded and an empty view
  // returned, so the test goes on without touching a result that is not there. The streamed error
  // text is evaluated only on failure, which is why calling error() there is fine.
  ExplorationView Get(const std::string& id) {
    lease.reset();
    auto r = store->Capabilities().explorations->GetExploration(Context::Background(), id);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : ExplorationView{};
  }
  std::vector<ExplorationView> List(const std::string& repo) {
    lease.reset();
    auto r = store->Capabilities().explorations->ListExplorations(Context::Background(), repo);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::vector<ExplorationView>{};
  }
  // Reads through the list function on the test's own connection, not through the store, and picks
  // one id from the result. It lets a test compare what a list says about an exploration with what
  // Get says.
  ExplorationView Snapshot(const std::string& id) {
    auto r = listExplorationsOn(Context::Background(), db(), "", false);
    EXPECT_TRUE(r) << r.error().text();
    if (r)
      for (ExplorationView& v : *r)
        if (v.Exploration.ID == id) return v;
    ADD_FAILURE() << id;
    return {};
  }
};

// The stored state alone does not decide what the guard says. E-3 is stored as handed but reads as
// planned, because P-10 was made from it and is not stopped. E-5 holds a state word nobody knows;
// the word is kept as it is and work is refused, so that data from a newer program is not
// overwritten.
TEST_F(ExploreTest, TheGuardSaysWhyNothingMoreIsDone) {
  Exploration("E-1");
  Exploration("E-2", "handed");
  Exploration("E-3", "handed", "handoff_ref = 'docs/e3/plan.md'");
  PlanFrom("P-2", "E-3", "stopped");
  PlanFrom("P-10", "E-3", "draft");
  Exploration("E-4", "shelved");
  Exploration("E-5", "drafted");
  struct Case {
    std::string id, word, sentence;
  } cases[] = {
      {"E-1", "open", ""},
      {"E-2", "handed",
       "E-2 was handed to mirel (no document recorded) — nothing more is asked on it; your owner reopens it with "
       "their words if they want it explored again."},
      {"E-3", "planned",
       "E-3 is planned — P-10 was made from it, so nothing more is asked on it; the plan goes on as the board says."},
      {"E-4", "shelved",
       "E-4 is shelved — nothing is asked on it until your owner reopens it with their words (`kesh explore reopen "
       "E-4 \"words\"`)."},
      {"E-5", "drafted",
       "E-5 is in a state this Kesh does not know (\"drafted\") — nothing was written; a newer Kesh wrote it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto v = loadExplorationGuard(db(), c.id);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(v->StateWord, c.word);
    // The guard leaves Rounds empty, so code that needs a round has to fetch it separately, as
    // AskRound does with oneRound.
    EXPECT_TRUE(v->Rounds.empty());
    // For E-1 the expected text is empty: sentenceOf gives an empty string when nothing was
    // refused, so the same line covers the permitted case.
    EXPECT_EQ(sentenceOf(refuseUnlessExploring("asked", *v)), c.sentence);
  }
  auto planned = loadExplorationGuard(db(), "E-3");
  // P-10 is the newer plan by number, although P-2 sorts after it as text. The stopped P-2 does
  // not appear in the guard's list.
  EXPECT_EQ(planned->Plans, std::vector<std::string>{"P-10"});
  EXPECT_EQ(sentenceOf(loadExplorationGuard(db(), " E-9 ")), "there is no exploration E-9.");
  EXPECT_EQ(StateSentence(*loadExplorationGuard(db(), "E-5")),
            "in a state this Kesh does not know (\"drafted\") — a newer Kesh wrote it");
}

// tiedRound gives a session the open round only if that session holds it. With no open round the
// refusal says to call `round`; with another holder it names that session. Having worked round 1
// gives ses_a no claim on round 2. The last argument is a verb phrase that is set into the
// sentence, so it must read well after "only the session tied to a round".
TEST_F(ExploreTest, OnlyTheTiedSessionWorksTheOpenRound) {
  Exploration("E-1");
  EXPECT_EQ(sentenceOf(tiedRound(db(), "E-1", "ses_a", "refreshes the document")),
            "this session has no open round of E-1 — call `round` first, which ties this session to a new round.");
  Round("E-1", 1, "ses_a", true);
  Round("E-1", 2, "ses_b", false);
  EXPECT_EQ(sentenceOf(tiedRound(db(), "E-1", "ses_a", "refreshes the document")),
            "round 2 of E-1 is being worked by session ses_b — only the session tied to a round refreshes the "
            "document on it.");
  auto mine = tiedRound(db(), "E-1", " ses_b ", "refreshes the document");
  ASSERT_TRUE(mine) << mine.error().text();
  EXPECT_EQ(mine->N, 2);
  // The third argument is a piece of SQL added to the query's condition, which is why it begins
  // with a space and AND. Here it skips the open round 2 and finds round 1.
  auto ended = oneRound(db(), "E-1", " AND ended_at IS NOT NULL");
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->N, 1);
  // Finding no round is a success that holds an empty optional. Callers must check twice, first
  // for an error and then for a value.
  auto none = oneRound(db(), "E-9");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// Round questions and pull request questions live in one table and name the same exploration, so
// the lookup has to tell them apart by key. The pull request question is filed after round-2's,
// and E-2 has a question with a higher round number; neither may be returned for E-1.
TEST_F(ExploreTest, TheNewestRoundQuestionSkipsPullRequestQuestions) {
  Exploration("E-1");
  Exploration("E-2");
  auto none = newestRoundQuestion(db(), "E-1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  RoundQuestion("E-1", "round-1");
  const int64_t second = RoundQuestion("E-1", "round-2");
  PRQuestion("E-1", 2, "https://github.com/acme/shop/pull/4");
  RoundQuestion("E-2", "round-3");
  auto q = newestRoundQuestion(db(), "E-1");
  ASSERT_TRUE(q && *q);
  EXPECT_EQ((*q)->ID, second);
  EXPECT_EQ((*q)->StepKey, "round-2");
}

// The paths come from the exploration's own row and so exist before any round does. Version, round
// and merge state come from rounds and stay at their defaults, which the comparison with a
// document that has only Ref set checks in one go. Research filed under round 0 is still shown.
TEST_F(ExploreTest, AnExplorationWithoutRounds) {
  Exploration("E-1", "open", "document_ref = 'docs/e1/idea.html', poster_ref = 'docs/e1/poster.svg'");
  Research("E-1", 0, "prior-art");
  const ExplorationView v = Get("E-1");
  EXPECT_EQ(v.StateWord, "open");
  EXPECT_EQ(v.RoundsTotal, 0);
  EXPECT_FALSE(v.LastRoundAt);
  EXPECT_EQ(v.Live, "");
  EXPECT_EQ(v.Document, ExplorationDocument{.Ref = "docs/e1/idea.html"});
  EXPECT_EQ(v.Poster, ExplorationDocument{.Ref = "docs/e1/poster.svg"});
  EXPECT_FALSE(v.RoundQuestion);
  EXPECT_FALSE(v.Handed);
  ASSERT_EQ(v.Research.size(), 1u);
  EXPECT_EQ(v.Research[0].Topic, "prior-art");
  EXPECT_EQ(StateSentence(v), "open");
}

// Follows one round through three stages. While it is open and unasked, Live names its session.
// Once the question is filed, Live is empty and Waiting is set, even though the round's row has no
// end yet. Once the answer is in, Waiting is gone, but RoundQuestion still holds the question with
// its answer.
TEST_F(ExploreTest, ALiveRoundAsksAndIsAnswered) {
  Exploration("E-1", "open", "reopened_at = '" + stamp(testdata::PlanStart()) + "'");
  Round("E-1", 1, "ses_a", true);
  Round("E-1", 2, "ses_b", false);
  ExplorationView v = Get("E-1");
  EXPECT_EQ(v.Live, "ses_b");
  EXPECT_EQ(v.RoundsTotal, 2);
  EXPECT_EQ(v.LastRoundAt, testdata::PlanStart() + 2 * kHour);
  EXPECT_FALSE(v.Waiting);
  EXPECT_EQ(StateSentence(v), "open — reopened, round 2 in progress");

  const int64_t q = RoundQuestion("E-1", "round-2");
  v = Get("E-1");
  EXPECT_EQ(v.Live, "");
  ASSERT_TRUE(v.Waiting);
  // The three values are the question's id, the round number and the asking session. That session
  // is ses_w, from the planted question, and not ses_b, which holds the round.
  EXPECT_EQ(*v.Waiting, (ExplorationWaiting{q, 2, "ses_w"}));
  EXPECT_EQ(StateSentence(v), "open — reopened, round 2's question waits on you");

  Run("UPDATE human_requests SET answer = 'go on', answered_at = '" + stamp(testdata::PlanStart() + 5 * kHour) +
      "', answered_via = 'app' WHERE id = " + std::to_string(q));
  v = Get("E-1");
  EXPECT_FALSE(v.Waiting);
  ASSERT_TRUE(v.RoundQuestion);
  EXPECT_EQ(v.RoundQuestion->ID, q);
  EXPECT_EQ(v.RoundQuestion->Answer, "go on");
  EXPECT_EQ(StateSentence(v), "open — reopened");
}

// Round 1's question was left unanswered, but round 2 has started since. An old question must not
// make the exploration look as if it waits on the owner, so both question fields stay empty and
// ses_b counts as live.
TEST_F(ExploreTest, OnlyTheNewestRoundsQuestionIsRead) {
  Exploration("E-1");
  Round("E-1", 1, "ses_a", true);
  RoundQuestion("E-1", "round-1");
  Round("E-1", 2, "ses_b", false);
  const ExplorationView v = Get("E-1");
  EXPECT_FALSE(v.RoundQuestion);
  EXPECT_FALSE(v.Waiting);
  EXPECT_EQ(v.Live, "ses_b");
}

// The newest plan by number decides. E-1 has P-3 in motion, yet it stays open because the newer
// P-12 is stopped. Being shelved outranks a plan in motion: E-2 keeps the word shelved and
// mentions P-4 only in its sentence. A handed exploration whose plan stopped goes back to handed,
// so that a new plan can be made from it.
TEST_F(ExploreTest, PlansMadeFromAnExploration) {
  Exploration("E-1");
  PlanFrom("P-3", "E-1", "in_motion");
  PlanFrom("P-12", "E-1", "stopped");
  Exploration("E-2", "shelved", "shelve_words = 'not this year'");
  PlanFrom("P-4", "E-2", "in_motion");
  Exploration("E-3", "handed");
  Exploration("E-4", "handed", "handoff_ref = 'docs/e4/plan.md'");
  PlanFrom("P-5", "E-4", "stopped");
  Exploration("E-5", "shelved");
  PlanFrom("P-6", "E-5", "stopped");

  const ExplorationView open = Get("E-1");
  EXPECT_TRUE(open.PlanStopped);
  EXPECT_EQ(open.StateWord, "open");
  // Both plans are listed, newest first by number; sorting as text would put P-3 ahead of P-12.
  EXPECT_EQ(open.Plans, (std::vector<std::string>{"P-12", "P-3"}));
  EXPECT_FALSE(open.Handed);
  EXPECT_EQ(StateSentence(open), "open · P-12 stopped");

  const ExplorationView shelved = Get("E-2");
  EXPECT_EQ(shelved.StateWord, "shelved");
  ASSERT_TRUE(shelved.Handed);
  EXPECT_EQ(shelved.Handed->PlanID, "P-4");
  EXPECT_EQ(StateSentence(shelved),
            "shelved — «not this year» (P-4 was made from it before it was shelved; that plan goes on as the board "
            "says)");

  const ExplorationView handed = Get("E-3");
  ASSERT_TRUE(handed.Handed);
  // Handed is present but empty here. The state says it was handed, while no document was recorded
  // and no plan names it, and the sentence has to say both.
  EXPECT_EQ(*handed.Handed, ExplorationHandoff{});
  EXPECT_EQ(StateSentence(handed), "handed to mirel — no plan document recorded; no plan names it yet");

  const ExplorationView again = Get("E-4");
  EXPECT_EQ(again.StateWord, "handed");
  ASSERT_TRUE(again.Handed);
  // The document is kept, but the stopped P-5 is not named as the plan it was handed to, so the
  // second field is empty.
  EXPECT_EQ(*again.Handed, (ExplorationHandoff{"docs/e4/plan.md", ""}));
  EXPECT_EQ(StateSentence(again), "handed · P-5 stopped — a new plan can be made from it");

  EXPECT_EQ(StateSentence(Get("E-5")), "shelved (P-6 was made from it before it was shelved, and is stopped)");

  // P-13 is newer than P-12 and not stopped, so the word changes from open to planned although the
  // test does not touch E-1's own state.
  PlanFrom("P-13", "E-1", "draft");
  const ExplorationView planned = Get("E-1");
  EXPECT_EQ(planned.StateWord, "planned");
  EXPECT_EQ(StateSentence(planned), "planned — P-13 was made from it");
  EXPECT_EQ(planned.Handed->PlanID, "P-13");
}

// Document and poster are looked up separately, each in the newest round that recorded a version:
// round 3 for the document, round 1 for the poster. Merged then needs a question for that same
// round and that round's exact link, answered by event. The poster's link was answered through the
// app, so it does not count as merged.
TEST_F(ExploreTest, TheDocumentIsMergedOnlyByTheMergeEvent) {
  const std::string pr1 = "https://github.com/acme/shop/pull/7", pr3 = "https://github.com/acme/shop/pull/9";
  Exploration("E-1", "open", "document_ref = 'docs/e1/idea.html', poster_ref = 'docs/e1/poster.svg'");
  Round("E-1", 1, "ses_a", true, "pr_url = '" + pr1 + "', document_version = 'aaa', poster_version = 'ppp'");
  Round("E-1", 2, "ses_a", true);
  Round("E-1", 3, "ses_b", true, "pr_url = '" + pr3 + "', document_version = 'ccc'");
  // A question for another link of the same round does not decide.
  PRQuestion("E-1", 3, "https://github.com/acme/shop/pull/8", "event");
  PRQuestion("E-1", 3, pr3, "event");
  PRQuestion("E-1", 1, pr1, "app");
  ExplorationEvent("E-1", "opened", "{\"title\":\"idea\"}");
  ExplorationEvent("E-1", "round_started", "not json");

  const ExplorationView v = Get("E-1");
  EXPECT_EQ(v.Document.Version, "ccc");
  EXPECT_EQ(v.Document.Round, 3);
  EXPECT_TRUE(v.Document.Merged);
  EXPECT_EQ(v.Document.MergedAt, testdata::PlanStart() + 9 * kHour);
  EXPECT_EQ(v.Poster.Version, "ppp");
  EXPECT_EQ(v.Poster.Round, 1);
  EXPECT_FALSE(v.Poster.Merged);
  // One entry per round that has a link, in round order. Round 2 has none and is left out, so two
  // entries remain.
  ASSERT_EQ(v.PullRequests.size(), 2u);
  EXPECT_EQ(v.PullRequests[0], (ExplorationPullRequest{1, pr1, false, std::nullopt}));
  EXPECT_EQ(v.PullRequests[1], (ExplorationPullRequest{3, pr3, true, testdata::PlanStart() + 9 * kHour}));
  ASSERT_EQ(v.Events.size(), 2u);
  EXPECT_EQ(v.Events[0].Kind, "opened");
  EXPECT_EQ(v.Events[0].Data.count("title"), 1u);
  // The second event's data is not JSON. The event is kept with an empty map, so one bad row does
  // not make the whole exploration unreadable.
  EXPECT_TRUE(v.Events[1].Data.empty());
  EXPECT_TRUE(Snapshot("E-1").Document.Merged);

  // Only the state changes between these checks. A list leaves out the questions of a shelved
  // exploration, so the merge is not seen there, while Get still reads them and reports it. Merged
  // being false in a list is therefore no proof that nothing was merged.
  Run("UPDATE explorations SET state = 'shelved' WHERE id = 'E-1'");
  const std::vector<ExplorationView> listed = List(kPlanRepo);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].Document.Merged);
  EXPECT_FALSE(listed[0].RoundQuestion);
  EXPECT_TRUE(listed[0].Events.empty());
  EXPECT_TRUE(Get("E-1").Document.Merged);
}

// Order goes by the number in the id: E-10 comes before E-9, which sorting as text would reverse.
// The repository matches whatever the case of its prefix, E-2 is left out because it belongs to
// another one, and an empty repository means no filter, which gives all four.
TEST_F(ExploreTest, ListsNewestFirstByRepositoryAndOpenOnly) {
  Exploration("E-9");
  Exploration("E-10");
  Exploration("E-2", "open", "", "remote:github.com/acme/other");
  Exploration("E-3", "shelved");
  for (const char* id : {"E-9", "E-3"}) {
    Round(id, 1, "ses_a", false);
    RoundQuestion(id, "round-1");
  }
  const std::vector<ExplorationView> listed = List("REMOTE:github.com/acme/shop");
  std::vector<std::string> ids;
  for (const ExplorationView& v : listed) ids.push_back(v.Exploration.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"E-10", "E-9", "E-3"}));
  // E-9 and E-3 were given the same round and the same unanswered question. Because a list reads
  // questions only for the open one, E-9 waits with no live session, while the shelved E-3 shows
  // ses_a as live.
  EXPECT_TRUE(listed[1].Waiting);
  EXPECT_EQ(listed[1].Live, "");
  EXPECT_FALSE(listed[2].RoundQuestion);
  EXPECT_EQ(listed[2].Live, "ses_a");
  EXPECT_EQ(List("").size(), 4u);
}

// Guards against a query per exploration. With 30 explorations, each having rounds, research, a
// question and a plan, one extra lookup apiece would add 30 statements to the expected five.
// Whoever adds a new kind of data to the list has to load it for all explorations at once, or join
// it to an existing query.
TEST_F(ExploreTest, AListCostsFiveQueriesWhateverItsLength) {
  for (int i = 1; i <= 30; ++i) {
    const std::string id = "E-" + std::to_string(i);
    Exploration(id, i % 3 == 0 ? "shelved" : "open");
    for (int n = 1; n <= 3; ++n)
      Round(id, n, "ses_a", n < 3,
            "pr_url = 'https://github.com/acme/shop/pull/" + std::to_string(i * 10 + n) +
                "', document_version = 'd', poster_version = " + (n == 2 ? "'p'" : "''"));
    Research(id, 1, "topic");
    RoundQuestion(id, "round-3");
    PlanFrom("P-" + std::to_string(i), id, "stopped");
  }
  for (bool openOnly : {false, true}) {
    SCOPED_TRACE(openOnly);
    int statements = 0;
    // Tracing is switched on just for the call, so planting is not counted. It is cleared before
    // the end of the loop body because the callback refers to the local counter.
    db().SetTrace([&](std::string_view) { ++statements; });
    auto r = listExplorationsOn(Context::Background(), db(), kPlanRepo, openOnly);
    db().SetTrace(nullptr);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->size(), 30u);
    EXPECT_EQ(statements, 5);
    EXPECT_EQ((*r)[0].Rounds.size(), 3u);
    // Only round 2 was given a poster version, so the poster must be found there although round 3
    // is newer.
    EXPECT_EQ((*r)[0].Poster.Round, 2);
  }
}

// Times are stored as text. When the text cannot be read, a required time becomes Time{} and an
// optional one becomes absent, and the read succeeds. That has an effect on rounds: ended_at holds
// 'y', which reads as no end, so the round counts as open and ses_a as live.
TEST_F(ExploreTest, UnreadableTimesNeverFailARead) {
  Exploration("E-1", "open", "created_at = 'soon', shelved_at = 'later', reopened_at = ''");
  Round("E-1", 1, "ses_a", false, "started_at = 'x', ended_at = 'y'");
  const ExplorationView v = Get("E-1");
  EXPECT_EQ(v.Exploration.CreatedAt, Time{});
  EXPECT_FALSE(v.Exploration.ShelvedAt);
  EXPECT_FALSE(v.Exploration.ReopenedAt);
  ASSERT_EQ(v.Rounds.size(), 1u);
  EXPECT_EQ(v.Rounds[0].StartedAt, Time{});
  EXPECT_FALSE(v.Rounds[0].EndedAt);
  EXPECT_EQ(v.Live, "ses_a");
}

// The exploration's own fields sit at the top level and come first, so readers find id and title
// without stepping into a nested object. Empty parts are left out, but merged is written even when
// false, which is why a poster without a path still appears as an object. The last check keeps an
// internal link field out of the text.
TEST_F(ExploreTest, TheViewsJSONCarriesTheRowsKeysAndHidesItsLinks) {
  Exploration("E-1", "open", "document_ref = 'docs/e1/idea.html'");
  Round("E-1", 1, "ses_a", true, "pr_url = 'https://github.com/acme/shop/pull/7', document_version = 'aaa'");
  const ExplorationView v = Get("E-1");
  auto text = json::Encode(v);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_TRUE(text->starts_with("{\"id\":\"E-1\",\"title\":\"idea E-1\",\"state\":\"open\"")) << *text;
  EXPECT_NE(text->find("\"document\":{\"ref\":\"docs/e1/idea.html\",\"version\":\"aaa\",\"round\":1,\"merged\":"
                       "false}"),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find("\"poster\":{\"merged\":false}"), std::string::npos) << *text;
  EXPECT_EQ(text->find("documentPR"), std::string::npos);
}

// Liveness the test sets per session: live unless listed dead, quiet when
// a quiet span is set, never seen when listed unseen.
class ExploreVerbsTest : public testdata::ExploreFixture {
 public:
  // The callbacks read the sets at the moment they are called, so a test can declare a session
  // dead after the store is open. noLive is different: it is read only while the options are
  // built, so changing it has no effect until the store is opened again.
  void Configure(Options& o) override {
    ExploreFixture::Configure(o);
    if (noLive) return;
    o.SessionLive = [this](std::string_view s) {
      if (onLive) onLive();
      return !dead.contains(std::string(s));
    };
    // An empty result means that no quiet span is known, which differs from a span of zero.
    o.SessionQuiet = [this](std::string_view s) -> std::optional<Duration> {
      auto it = quiet.find(std::string(s));
      if (it == quiet.end()) return std::nullopt;
      return it->second;
    };
    o.SessionSeen = [this](std::string_view s) { return !unseen.contains(std::string(s)); };
  }

  // Totals of the six tables that the verbs write to. Equal totals show that no row was added or
  // removed, but an UPDATE in place does not show, so tests that care about changed columns read
  // them with Text.
  struct Counts {
    int64_t explorations, rounds, research, events, questions, journal;
    friend bool operator==(const Counts&, const Counts&) = default;
  };
  Counts Written() {
    return {Count("SELECT COUNT(*) FROM explorations"), Count("SELECT COUNT(*) FROM exploration_rounds"),
            Count("SELECT COUNT(*) FROM exploration_research"), Count("SELECT COUNT(*) FROM exploration_events"),
            Count("SELECT COUNT(*) FROM human_requests"), Count("SELECT COUNT(*) FROM journal")};
  }
  std::string Text(const std::string& sql) {
    auto st = db().PrepareUncached(sql);
    EXPECT_TRUE(st);
    if (!st) return "";
    auto row = st->Step();
    return row && *row ? st->Text(0) : std::string("<none>");
  }

  // The return type is written out in full because the fixture has a method named Exploration,
  // which would hide the type inside this class. The agent is passed with a capital letter so that
  // tests can see it stored as wrenfold.
  Result<::kesh::work::Exploration> Open(const std::string& title = "Team page", const std::string& session = "s1") {
    lease.reset();
    OpenExplorationReq r;
    r.Title = title;
    r.Repository = kPlanRepo;
    r.Session = session;
    r.Agent = "Wrenfold";
    return store->Capabilities().explorations->OpenExploration(Context::Background(), r);
  }
  Result<ExplorationRound> StartOn(const std::string& e, const std::string& session, const std::string& agent = "") {
    lease.reset();
    StartRoundReq r;
    r.Exploration = e;
    r.Session = session;
    r.Agent = agent;
    return store->Capabilities().explorations->StartRound(Context::Background(), r);
  }
  // Only builds a request, with a valid document path and no poster, link or statement. Tests
  // change the field they care about and then send it with Do.
  RefreshRoundReq Refresh(const std::string& e, const std::string& session, const std::string& version) {
    RefreshRoundReq r;
    r.Exploration = e;
    r.Session = session;
    r.DocumentRef = "docs/explorations/team/exploration.html";
    r.DocumentVersion = version;
    return r;
  }
  Result<ExplorationView> Do(const RefreshRoundReq& r) {
    lease.reset();
    return store->Capabilities().explorations->RefreshRound(Context::Background(), r);
  }
  // Hides the fixture's helper of the same name, which plants a row directly. This one goes
  // through the store, so the session tie, the topic check and the check for repeats all apply.
  Result<ExplorationResearch> Research(const std::string& e, const std::string& session, const std::string& topic,
                                       const std::string& helper = "") {
    lease.reset();
    AddResearchReq r;
    r.Exploration = e;
    r.Session = session;
    r.Topic = topic;
    r.Ref = "docs/explorations/team/research/rivals.md";
    r.HelperRun = helper;
    return store->Capabilities().explorations->AddResearch(Context::Background(), r);
  }
  // The round's question, as the round's asking files it.
  int64_t AskRoundQuestion(const std::string& e, int64_t n) {
    // Inserts the question without AskRound's checks, as plain words with no options. Round and
    // session are not verified here, so the test has to pass a round that exists.
    recordQuestion q;
    q.Record = e;
    q.Key = "round-" + std::to_string(n);
    q.Question = "Go on, shelve or hand?";
    q.Session = "s1";
    q.Kind = "words";
    auto id = insertRecordQuestion(db(), q, now);
    EXPECT_TRUE(id) << id.error().text();
    return id ? *id : 0;
  }
  // Returns void because ASSERT_TRUE leaves the function with a bare return. The row gets an
  // answer text and no chosen option.
  void AnswerQuestion(int64_t id) {
    auto r = db().Run("UPDATE human_requests SET answer = 'go on', answered_at = ?, answered_via = 'app' WHERE id = ?",
                      stamp(now), id);
    ASSERT_TRUE(r) << r.error().text();
  }

  // Fresh for each test, since a fixture object is built per test; the takeover test reuses them
  // in a loop and therefore clears them itself.
  bool noLive = false;
  std::set<std::string> dead, unseen;
  std::map<std::string, Duration> quiet;
  std::function<void()> onLive;
};

// ---- opening ----

TEST_F(ExploreVerbsTest, OpeningNumbersTrimsAndRecords) {
  // Title and session are trimmed in the stored row and the agent is put in lower case, whereas
  // the event's actor is the session text exactly as it was passed.
  auto e1 = Open("  Team page  ", " s1 ");
  ASSERT_TRUE(e1) << e1.error().text();
  EXPECT_EQ(e1->ID, "E-1");
  EXPECT_EQ(e1->Title, "Team page");
  EXPECT_EQ(e1->State, "open");
  EXPECT_EQ(e1->CreatedBySession, "s1");
  EXPECT_EQ(e1->CreatedByAgent, "wrenfold");
  EXPECT_EQ(e1->CreatedAt, now);
  EXPECT_EQ(Text("SELECT actor FROM exploration_events WHERE kind = 'opened'"), " s1 ");
  // The data is compared as text, which relies on the keys being written in alphabetical order:
  // by_agent, question, repository, title.
  EXPECT_EQ(Text("SELECT data FROM exploration_events WHERE kind = 'opened'"),
            R"({"by_agent":"wrenfold","question":"","repository":")" + kPlanRepo + R"(","title":"Team page"})");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.explore_open'"), 1);
  ASSERT_TRUE(Open("two"));
  ASSERT_TRUE(Open("three"));
  auto e4 = Open("four");
  ASSERT_TRUE(e4);
  EXPECT_EQ(e4->ID, "E-4");
}

// The first case leaves both fields blank and must get the title's sentence, which fixes the order
// of the checks. The second has a title and so reaches the repository check.
TEST_F(ExploreVerbsTest, OpeningRefusesTitleThenRepositoryWritingNothing) {
  const Counts before = Written();
  struct Case {
    std::string title, repository, want;
  } cases[] = {
      {" ", " ", "an exploration needs a title — one line naming the idea."},
      {"Team page", "  ",
       "an exploration needs the repository it is in, and Kesh could not place this one — say which with "
       "`repository`, or open it from a session working in that repository."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title + "|" + c.repository);
    lease.reset();
    OpenExplorationReq r;
    r.Title = c.title;
    r.Repository = c.repository;
    EXPECT_EQ(sentenceOf(store->Capabilities().explorations->OpenExploration(Context::Background(), r)), c.want);
  }
  EXPECT_EQ(Written(), before);
}

// ---- rounds for one session ----

TEST_F(ExploreVerbsTest, OneSessionKeepsItsRoundUntilTheOwnerAnswers) {
  // For the session that holds the round, calling `round` again is a plain read until the owner
  // has answered. This lets a session that lost its place call it again without opening a second
  // sitting.
  ASSERT_TRUE(Open());
  auto r1 = StartOn("E-1", " s1 ", "WrenFold");
  ASSERT_TRUE(r1) << r1.error().text();
  EXPECT_EQ(*r1, (ExplorationRound{"E-1", 1, "s1", now, std::nullopt, "", "", "", ""}));
  EXPECT_EQ(Text("SELECT actor || ' ' || data FROM exploration_events WHERE kind = 'round_started'"),
            R"(s1 {"agent":"wrenfold","round":1})");
  // Gives the stored round a version and a statement, so the later calls can show that they return
  // this row with its contents and not a blank one.
  RefreshRoundReq f = Refresh("E-1", "s1", "abc123");
  f.Stated = "Drew the first page.";
  ASSERT_TRUE(Do(f));

  // Before asking, and while the question waits: the same round, nothing written.
  const Time started = now;
  now += kHour;
  auto again = StartOn("E-1", "s1");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->N, 1);
  EXPECT_EQ(again->StartedAt, started);
  EXPECT_EQ(again->DocumentVersion, "abc123");
  EXPECT_EQ(again->Stated, "Drew the first page.");
  const int64_t q = AskRoundQuestion("E-1", 1);
  // Taken after the question is filed, since that adds a row itself; from here on, the repeated
  // call must add none.
  const Counts asked = Written();
  auto waiting = StartOn("E-1", "s1");
  ASSERT_TRUE(waiting) << waiting.error().text();
  EXPECT_EQ(waiting->N, 1);
  EXPECT_EQ(Written(), asked);

  // The answer does not close the round. The next StartRound does so, in the same call that opens
  // round 2, which is why round 1's end equals the later time and not the time of the answer.
  AnswerQuestion(q);
  now += kMinute;
  auto r2 = StartOn("E-1", "s1");
  ASSERT_TRUE(r2) << r2.error().text();
  EXPECT_EQ(r2->N, 2);
  EXPECT_EQ(r2->StartedAt, now);
  EXPECT_EQ(Text("SELECT ended_at FROM exploration_rounds WHERE n = 1"), stamp(now));
  EXPECT_EQ(Text("SELECT actor || ' ' || data FROM exploration_events WHERE kind = 'round_ended'"),
            R"(s1 {"round":1,"session":"s1","why":"its question was answered"})");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM exploration_rounds WHERE ended_at IS NULL"), 1);
}

// The two checks use different inputs: a blank session is refused for an exploration that exists,
// and a good session is refused for one that does not.
TEST_F(ExploreVerbsTest, RoundRefusesBlankSessionAndUnknownExploration) {
  ASSERT_TRUE(Open());
  const Counts before = Written();
  EXPECT_EQ(sentenceOf(StartOn("E-1", "  ")),
            "a round is a session's sitting, and this call named no session — Kesh could not tell which session to "
            "tie.");
  EXPECT_EQ(sentenceOf(StartOn("E-9", "s1")), "there is no exploration E-9.");
  EXPECT_EQ(Written(), before);
}

// ---- another session's round ----

TEST_F(ExploreVerbsTest, AnotherSessionTakesOverOnlyAGoneSession) {
  // Another session may take the round over only when its holder is gone. A dead session is gone
  // at once. One that is quiet, or that was never seen, counts as gone after 60 minutes, so 59 is
  // refused and 60 is accepted. Even a gone session's round cannot be taken over while its
  // question waits on the owner. Without a liveness callback nothing can be known, so the round
  // stays held even after five hours.
  const std::string sitting =
      "round 1 of E-1 is still open, tied to session s1 — one sitting at a time. Kesh ends that round when its "
      "session ends; start yours then.";
  const std::string waits =
      "round 1 of E-1 ended with a question that waits on your owner — go on, shelve, or hand to mirel. Answer it "
      "(`kesh explore answer E-1 go_on \"words\"`, or in the app) and call `round` again.";
  enum Held { kLive, kQuiet, kDead, kUnseen };
  struct Case {
    std::string name;
    Held held;
    // Used twice: as the quiet span reported for s1 and as the amount the clock moves before s2
    // tries.
    Duration after;  // since round 1 started (quiet for, when quiet)
    bool unanswered;
    bool noLiveCallback;
    std::string refusal;  // empty: taken over
  } cases[] = {
      {"live", kLive, 2 * kHour, false, false, sitting},
      {"quiet 59 minutes", kQuiet, 59 * kMinute, false, false, sitting},
      {"quiet 60 minutes", kQuiet, 60 * kMinute, false, false, ""},
      {"gone, question unanswered", kDead, kMinute, true, false, waits},
      {"gone", kDead, kMinute, false, false, ""},
      {"never seen, 59 minutes", kUnseen, 59 * kMinute, false, false, sitting},
      {"never seen, 60 minutes", kUnseen, 60 * kMinute, false, false, ""},
      {"no SessionLive", kDead, 5 * kHour, false, true, sitting},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dead.clear();
    unseen.clear();
    quiet.clear();
    noLive = c.noLiveCallback;
    // noLive has to be set before this call, because the options are rebuilt here. Deleting the
    // rows afterwards lets each case start again from E-1 and round 1, which the expected
    // sentences name.
    Reopen();
    Run("DELETE FROM human_requests; DELETE FROM exploration_events; DELETE FROM exploration_rounds; DELETE FROM "
        "explorations");
    ASSERT_TRUE(Open());
    ASSERT_TRUE(StartOn("E-1", "s1"));
    if (c.unanswered) AskRoundQuestion("E-1", 1);
    if (c.held == kQuiet) quiet["s1"] = c.after;
    if (c.held == kDead) dead.insert("s1");
    if (c.held == kUnseen) unseen.insert("s1");
    const Time started = now;
    now += c.after;
    const Counts before = Written();
    auto got = StartOn("E-1", "s2");
    if (!c.refusal.empty()) {
      EXPECT_EQ(sentenceOf(got), c.refusal);
      EXPECT_EQ(Written(), before);
      EXPECT_EQ(Count("SELECT COUNT(*) FROM exploration_rounds WHERE n = 1 AND ended_at IS NULL"), 1);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->N, 2);
      EXPECT_EQ(got->Session, "s2");
      // The end is recorded under the scan's name with s1 as the session. The one who takes over,
      // s2, is not the one who ended the round.
      EXPECT_EQ(Text("SELECT actor || ' ' || data FROM exploration_events WHERE kind = 'round_ended'"),
                R"(the daemon's scan {"round":1,"session":"s1","why":"its session ended"})");
    }
    // Moves on to a day after this case's start. The longest case lasts five hours, so the clock
    // does not run backwards from one case to the next.
    now = started + 24 * kHour;
  }
}

// SQLite allows one writer at a time. From within the liveness callback, a second connection tries
// to start a write transaction with no waiting time. If StartRound held its own write transaction
// while asking, that attempt would fail at once and its text would land in failed. Liveness checks
// may be slow, so holding the lock during them would stall the other processes.
TEST_F(ExploreVerbsTest, LivenessIsAskedOutsideTheWriteTransaction) {
  ASSERT_TRUE(Open());
  ASSERT_TRUE(StartOn("E-1", "s1"));
  int asked = 0;
  std::string failed;
  onLive = [&] {
    ++asked;
    store::OpenOptions o = store::StoreOptions();
    o.busy_timeout = std::chrono::milliseconds(0);
    auto other = store::Db::Open(dir.Sub("work.db"), o);
    if (!other) {
      failed = other.error().text();
      return;
    }
    auto tx = (*other)->BeginImmediate();
    if (!tx) {
      failed = tx.error().text();
      return;
    }
    (void)tx->Rollback();
  };
  // The first 22 characters are enough to recognise the refusal: s1 is live, so s2 does not get
  // the round. The callback must have run exactly once, or the empty failed would prove nothing.
  EXPECT_EQ(sentenceOf(StartOn("E-1", "s2")).substr(0, 22), "round 1 of E-1 is stil");
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(failed, "");
}

// ---- refreshing ----

TEST_F(ExploreVerbsTest, RefreshRefusalsWriteNothing) {
  // Each request differs from an acceptable one in a single respect, so each refusal can be traced
  // to one check. The padded issue link comes back trimmed in its sentence.
  ASSERT_TRUE(Open());
  ASSERT_TRUE(StartOn("E-1", "s1"));
  const Counts before = Written();
  RefreshRoundReq noVersion = Refresh("E-1", "s1", "  ");
  RefreshRoundReq issue = Refresh("E-1", "s1", "v1");
  issue.PRURL = " https://github.com/acme/shop/issues/5 ";
  RefreshRoundReq md = Refresh("E-1", "s1", "v1");
  md.DocumentRef = "docs/x/notes.md";
  RefreshRoundReq png = Refresh("E-1", "s1", "v1");
  png.PosterRef = "docs/x/poster.png";
  RefreshRoundReq absolute = Refresh("E-1", "s1", "v1");
  absolute.PosterRef = "/tmp/poster.svg";
  RefreshRoundReq other = Refresh("E-1", "s2", "v1");
  struct Case {
    std::string name;
    RefreshRoundReq req;
    std::string want;
  } cases[] = {
      {"no version", noVersion,
       "refresh needs the commit the document is at — the `version` field (`git rev-parse HEAD` after you commit "
       "it). Nothing was written."},
      {"issue link", issue,
       "`pr_url` must be a pull request's own link — \"https://github.com/acme/shop/issues/5\" is not one. Nothing "
       "was written."},
      {"md page", md,
       testdata::RefusalSentence(extRefusal("docs/x/notes.md", ".html page", "the running document is one self-contained .html page",
                             "docs/explorations/team-page/exploration.html",
                             "Write the page and call refresh with its path."))},
      {"png poster", png,
       testdata::RefusalSentence(extRefusal("docs/x/poster.png", ".svg drawing", "the poster is one .svg beside the page",
                             "docs/explorations/team-page/poster.svg",
                             "Draw it, commit it with the page and call refresh with its path."))},
      {"absolute poster", absolute,
       testdata::RefusalSentence(repoPathRefusal("/tmp/poster.svg", "poster",
                                  "refresh: the poster you drew beside the page — one .svg, as a path inside the "
                                  "repository, committed with the page at `version`"))},
      {"another session", other,
       "round 1 of E-1 is being worked by session s1 — only the session tied to a round refreshes the document on "
       "it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sentenceOf(Do(c.req)), c.want);
    EXPECT_EQ(Written(), before);
  }
  // Some of the expected sentences are built by the same helpers that the store uses. This check
  // makes sure that entry 4, the absolute poster path, is real text naming the poster and not an
  // empty string matching another.
  EXPECT_NE(cases[4].want.find("poster"), std::string::npos);
}

// A refresh is recorded when the version or the document path changes. The poster's version
// follows the document's, because the two are committed together, even when the call does not name
// the poster again.
TEST_F(ExploreVerbsTest, RefreshWritesOnlyWhatMoved) {
  ASSERT_TRUE(Open());
  ASSERT_TRUE(StartOn("E-1", "s1"));
  RefreshRoundReq first = Refresh("E-1", "s1", "v1");
  first.PosterRef = "docs/explorations/team/poster.svg";
  first.Stated = " Drew the page. ";
  auto v = Do(first);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->Exploration.DocumentRef, "docs/explorations/team/exploration.html");
  EXPECT_EQ(v->Exploration.PosterRef, "docs/explorations/team/poster.svg");
  // The returned view comes without its events, so the test reads the recorded event from the
  // table.
  EXPECT_TRUE(v->Events.empty());
  EXPECT_EQ(Text("SELECT document_version || '|' || poster_version || '|' || stated FROM exploration_rounds"),
            "v1|v1|Drew the page.");
  EXPECT_EQ(Text("SELECT data FROM exploration_events WHERE kind = 'refreshed'"),
            R"({"poster":"docs/explorations/team/poster.svg","ref":"docs/explorations/team/exploration.html",)"
            R"("round":1,"stated":"Drew the page.","version":"v1"})");

  // The same version again, no poster named: nothing at all.
  const Counts same = Written();
  auto again = Do(Refresh("E-1", "s1", "v1"));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->Exploration.ID, "E-1");
  EXPECT_EQ(Written(), same);

  // A new version without a poster still moves the poster's version.
  now += kMinute;
  ASSERT_TRUE(Do(Refresh("E-1", "s1", "v2")));
  // The v2 call passed no statement, and the earlier one stays. A blank statement means no change
  // here, not a request to clear it.
  EXPECT_EQ(Text("SELECT document_version || '|' || poster_version || '|' || stated FROM exploration_rounds"),
            "v2|v2|Drew the page.");
  EXPECT_EQ(Text("SELECT poster_ref FROM explorations"), "docs/explorations/team/poster.svg");

  // A moved document alone is recorded.
  RefreshRoundReq moved = Refresh("E-1", "s1", "v2");
  moved.DocumentRef = "docs/explorations/team/page.html";
  ASSERT_TRUE(Do(moved));
  EXPECT_EQ(Text("SELECT document_ref FROM explorations"), "docs/explorations/team/page.html");
  // Three events for four calls: v1, v2 and the moved page. The repeated v1 call left none.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM exploration_events WHERE kind = 'refreshed'"), 3);
}

// What makes a declared pull request unique is its link and not its key. Sending pull/12 again
// files nothing, answered or not. Sending pull/13 files a second question under the same key,
// round-1-pr, and the round's own link moves to the newer one. Code that looks up a pull request
// question by key alone can therefore find more than one.
TEST_F(ExploreVerbsTest, RefreshDeclaresEachPullRequestOnce) {
  ASSERT_TRUE(Open());
  ASSERT_TRUE(StartOn("E-1", "s1"));
  RefreshRoundReq r = Refresh("E-1", "s1", "v1");
  r.PRURL = "https://github.com/acme/shop/pull/12";
  ASSERT_TRUE(Do(r));
  const Counts once = Written();
  ASSERT_TRUE(Do(r));
  EXPECT_EQ(Written(), once);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM human_requests WHERE step_key = 'round-1-pr'"), 1);
  EXPECT_EQ(Text("SELECT question || '|' || kind || '|' || satisfied_by_url || '|' || satisfied_by_state || '|' || "
                 "ask_agent || '|' || step_plan FROM human_requests"),
            "Round 1 of E-1 (Team page): its pull request https://github.com/acme/shop/pull/12 — Kesh records the "
            "merge when it sees it.|words|https://github.com/acme/shop/pull/12|merged|wrenfold|E-1");
  EXPECT_EQ(Text("SELECT data FROM exploration_events WHERE kind = 'pr_declared'"),
            R"({"request":1,"round":1,"url":"https://github.com/acme/shop/pull/12"})");
  // An answered question for the same link is not filed again either.
  AnswerQuestion(1);
  ASSERT_TRUE(Do(r));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM human_requests"), 1);

  r.PRURL = "https://github.com/acme/shop/pull/13";
  ASSERT_TRUE(Do(r));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM human_requests WHERE step_key = 'round-1-pr'"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM exploration_events WHERE kind = 'pr_declared'"), 2);
  EXPECT_EQ(Text("SELECT pr_url FROM exploration_rounds"), "https://github.com/acme/shop/pull/13");
}

// ---- research ----

TEST_F(ExploreVerbsTest, ResearchIsRecordedOnce) {
  // Topic and path are the same in both calls, while the helper run and the time differ. The
  // second call still returns the first row, with h1 and the earlier time, so a retry neither adds
  // a row nor replaces who did the work.
  ASSERT_TRUE(Open());
  ASSERT_TRUE(StartOn("E-1", "s1"));
  const Counts before = Written();
  EXPECT_EQ(sentenceOf(Research("E-1", "s1", "  ")),
            "research needs its `topic` — one line saying what was researched. Nothing was written.");
  EXPECT_EQ(Written(), before);
  auto first = Research("E-1", "s1", " Rivals ", "h1");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, (ExplorationResearch{"E-1", 1, "Rivals", "docs/explorations/team/research/rivals.md", "h1", now}));
  EXPECT_EQ(Text("SELECT data FROM exploration_events WHERE kind = 'research'"),
            R"({"helper_run":"h1","ref":"docs/explorations/team/research/rivals.md","round":1,"topic":"Rivals"})");
  const Counts once = Written();
  now += kMinute;
  auto repeat = Research("E-1", "s1", "Rivals", "h2");
  ASSERT_TRUE(repeat) << repeat.error().text();
  EXPECT_EQ(*repeat, *first);
  EXPECT_EQ(Written(), once);
  EXPECT_EQ(sentenceOf(Research("E-1", "s2", "Other")),
            "round 1 of E-1 is being worked by session s1 — only the session tied to a round adds research on it.");
}

// ---- guards ----

TEST_F(ExploreVerbsTest, GuardedExplorationsRefuseEveryWorkingVerb) {
  // Covers three reasons to stop: shelved, handed, and planned through P-1. In E-2 and E-3, s1
  // does hold an open round, so the refusals there come from the state and not from a lost tie.
  // E-1 has no round at all and still gets the state's sentence, which shows that the guard runs
  // before the round is looked up.
  Exploration("E-1", "shelved");
  Exploration("E-2", "handed", "handoff_ref = 'docs/plan.md'");
  Exploration("E-3");
  PlanFrom("P-1", "E-3", "draft");
  Round("E-2", 1, "s1", false);
  Round("E-3", 1, "s1", false);
  for (const std::string e : {"E-1", "E-2", "E-3"}) {
    SCOPED_TRACE(e);
    auto g = loadExplorationGuard(db(), e);
    ASSERT_TRUE(g);
    const Counts before = Written();
    // Each verb passes its own word to the guard, so the expected text is built from the same view
    // with explored, refreshed or researched.
    EXPECT_EQ(sentenceOf(StartOn(e, "s1")), testdata::RefusalSentence(refuseUnlessExploring("explored", *g).error()));
    EXPECT_EQ(sentenceOf(Do(Refresh(e, "s1", "v1"))), testdata::RefusalSentence(refuseUnlessExploring("refreshed", *g).error()));
    EXPECT_EQ(sentenceOf(Research(e, "s1", "Rivals")), testdata::RefusalSentence(refuseUnlessExploring("researched", *g).error()));
    EXPECT_EQ(Written(), before);
  }
}

// ---- processes at once ----

TEST_F(ExploreVerbsTest, TwoProcessesOpeningGetTwoIds) {
  // The lease is given up before the fork and each child opens its own store, because a SQLite
  // connection must not be carried from one process into another.
  lease.reset();
  std::vector<int> codes = kesh::testing::RunForked(2, [&](int) {
    auto s = SQLite::Open(dir.Sub("work.db"));
    if (!s) return 3;
    OpenExplorationReq r;
    r.Title = "Team page";
    r.Repository = kPlanRepo;
    auto e = (*s)->Capabilities().explorations->OpenExploration(Context::Background(), r);
    if (!e) return 2;
    return e->ID == "E-1" ? 0 : e->ID == "E-2" ? 1 : 4;
  });
  // Either child may get E-1, so the codes are sorted first. 0 and 1 stand for the two ids; 2, 3
  // and 4 mean a refused call, a store that did not open and an unexpected id.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int>{0, 1}));
}

TEST_F(ExploreVerbsTest, TwoLiveSessionsStartingAtOnceGetOneRound) {
  ASSERT_TRUE(Open());
  lease.reset();
  std::vector<int> codes = kesh::testing::RunForked(2, [&](int i) {
    Options o;
    // Both sessions always count as live, so the loser cannot take the round over and has to be
    // refused with the sentence about one sitting at a time.
    o.SessionLive = [](std::string_view) { return true; };
    auto s = SQLite::Open(dir.Sub("work.db"), std::move(o));
    if (!s) return 3;
    StartRoundReq r;
    r.Exploration = "E-1";
    r.Session = i == 0 ? "s1" : "s2";
    auto got = (*s)->Capabilities().explorations->StartRound(Context::Background(), r);
    if (got) return got->N == 1 ? 0 : 4;
    const Refusal* f = AsRefusal(got.error());
    return f && f->sentence.find("one sitting at a time") != std::string::npos ? 1 : 2;
  });
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int>{0, 1}));
  // Counted in the database as well, since the exit codes show only what each process was told.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM exploration_rounds WHERE ended_at IS NULL"), 1);
}

// ---- asking the round question ----

TEST_F(ExploreVerbsTest, AskingFilesTheRoundQuestionOnce) {
  // Goes through the cases in AskRound in order: no round, a stranger's session, the scan while
  // the round is open, a first ask, a repeat, and an ask after the answer.
  ASSERT_TRUE(Open());
  auto ask = [&](const std::string& session, const std::string& words = "") {
    lease.reset();
    AskRoundReq r;
    r.Exploration = "E-1";
    r.Session = session;
    r.Question = words;
    return store->Capabilities().explorations->AskRound(Context::Background(), r);
  };
  EXPECT_EQ(sentenceOf(ask("s1")), "E-1 has had no round yet — call `round` first; a round's question closes a sitting.");
  ASSERT_TRUE(StartOn("E-1", "s1"));
  const Counts before = Written();
  EXPECT_EQ(sentenceOf(ask("s2")), "round 1 of E-1 is session s1's — only the session tied to a round asks its question.");
  EXPECT_EQ(sentenceOf(ask("the daemon's scan")), "round 1 of E-1 is still open — its own session asks its question.");
  EXPECT_EQ(Written(), before);

  // The question is blank once trimmed, so the default sentence is used, filled with round 1, E-1
  // and the title.
  auto q = ask(" s1 ", "  ");
  ASSERT_TRUE(q) << q.error().text();
  EXPECT_EQ(q->Question, "Round 1 of E-1 (Team page) is done. Go on with another round, shelve it, or hand it to mirel?");
  EXPECT_EQ(q->Options, RoundOptions());
  ASSERT_EQ(RoundOptions().size(), 3u);
  EXPECT_EQ(RoundOptions()[0], (QuestionOption{"go_on", "Go on — another round", "", ""}));
  EXPECT_EQ(RoundOptions()[1], (QuestionOption{"shelve", "Shelve it (say why)", "", ""}));
  EXPECT_EQ(RoundOptions()[2], (QuestionOption{"hand", "Hand it to mirel", "", ""}));
  EXPECT_EQ(q->Kind, "one_of");
  EXPECT_EQ(q->RuleKey, "explore.round-end");
  EXPECT_EQ(q->AskAgent, "wrenfold");
  EXPECT_EQ(q->StepPlan, "E-1");
  EXPECT_EQ(q->StepKey, "round-1");
  EXPECT_EQ(q->AskedBySession, "s1");
  EXPECT_EQ(Text("SELECT actor || ' ' || data FROM exploration_events WHERE kind = 'asked'"),
            "s1 {\"request\":" + std::to_string(q->ID) + ",\"round\":1}");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.explore_ask'"), 1);

  // Asked again before the answer: the same question, nothing written.
  const Counts asked = Written();
  auto again = ask("s1", "Other words?");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->ID, q->ID);
  EXPECT_EQ(Written(), asked);

  // Both an answer text and a chosen option are stored, and the refusal quotes the option. After
  // the options are emptied below, the same row is quoted by its words, keep going.
  Run("UPDATE human_requests SET answer = 'keep going', answered_at = '" + stamp(now) +
      "', answered_via = 'app', answer_options = '[\"go_on\"]'");
  EXPECT_EQ(sentenceOf(ask("s1")),
            "round 1 of E-1's question was already answered «go_on» — call `round` to begin the next sitting.");
  Run("UPDATE human_requests SET answer_options = '[]'");
  EXPECT_EQ(sentenceOf(ask("s1")),
            "round 1 of E-1's question was already answered «keep going» — call `round` to begin the next sitting.");
  EXPECT_EQ(Written(), asked);
}

TEST_F(ExploreVerbsTest, TheScanAsksAnEndedRoundAndGuardsHold) {
  ASSERT_TRUE(Open());
  ASSERT_TRUE(StartOn("E-1", "s1"));
  // Ends the round directly, without an answer and without a next round. That leaves the situation
  // the scan is for: a sitting that is over and whose question nobody asked.
  Run("UPDATE exploration_rounds SET ended_at = '" + stamp(now) + "'");
  lease.reset();
  AskRoundReq r;
  r.Exploration = "E-1";
  r.Session = "the daemon's scan";
  auto q = store->Capabilities().explorations->AskRound(Context::Background(), r);
  ASSERT_TRUE(q) << q.error().text();
  EXPECT_EQ(q->AskedBySession, "the daemon's scan");
  // The round's own session may still ask its ended round; it gets the same question.
  r.Session = "s1";
  auto own = store->Capabilities().explorations->AskRound(Context::Background(), r);
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_EQ(own->ID, q->ID);

  Exploration("E-2", "shelved");
  auto g = loadExplorationGuard(db(), "E-2");
  ASSERT_TRUE(g);
  const Counts before = Written();
  lease.reset();
  r.Exploration = "E-2";
  // E-2 has no round, yet the sentence is about it being shelved, because AskRound checks the
  // state before it looks for a round.
  EXPECT_EQ(sentenceOf(store->Capabilities().explorations->AskRound(Context::Background(), r)),
            testdata::RefusalSentence(refuseUnlessExploring("asked", *g).error()));
  EXPECT_EQ(Written(), before);
}

// ---- handing ----

TEST_F(ExploreVerbsTest, HandingNeedsTheOwnersHandAnswer) {
  ASSERT_TRUE(Open());
  ASSERT_TRUE(StartOn("E-1", "s1"));
  // The defaults form a call that is good apart from the owner's answer, so each check below
  // changes only what it is about.
  auto hand = [&](const std::string& session, const std::string& words = "the owner's words",
                  const std::string& ref = "docs/explorations/team/plan.md") {
    lease.reset();
    MoveExplorationReq r;
    r.Exploration = "E-1";
    r.Session = session;
    r.Words = words;
    r.Ref = ref;
    r.Via = "email";  // never read by handing
    return store->Capabilities().explorations->HandExploration(Context::Background(), r);
  };
  // The start and end of the sentence stay the same; only the middle tells whether the question
  // was not asked, not answered, or answered with something else.
  const std::string notOn = "E-1 is handed only on your owner's \"hand\" — the newest round question ";
  const std::string ask = ". Ask it with `ask`; your owner answers it.";
  const Counts before = Written();
  EXPECT_EQ(sentenceOf(hand("s1", "  ")),
            "handing E-1 needs your owner's words — the `words` field: \"your owner's words, verbatim — required for "
            "shelve, reopen and hand; recorded on the exploration as theirs, never yours\". Nothing was written.");
  EXPECT_EQ(sentenceOf(hand("s1", "go", "/etc/plan.md")),
            testdata::RefusalSentence(repoPathRefusal("/etc/plan.md", "ref",
                                          "hand: the plan document you wrote for mirel, as a path inside the "
                                          "repository (relative to its root, e.g. docs/explorations/team-page/plan.md)")));
  EXPECT_EQ(sentenceOf(hand("s1")), notOn + "was never asked" + ask);
  const int64_t q = AskRoundQuestion("E-1", 1);
  // The helper files the question as plain words. It is turned into a choice here, because handing
  // depends on an option the owner picked.
  Run("UPDATE human_requests SET kind = 'one_of'");
  const Counts asked = Written();
  EXPECT_EQ(sentenceOf(hand("s1")), notOn + "has not been answered" + ask);
  // The question is still unanswered, yet s2 is told about the session. The tie to the newest
  // round is therefore checked before the answer is.
  EXPECT_EQ(sentenceOf(hand("s2")),
            "only the session tied to E-1's newest round hands it — call `round` first, which ties this session.");
  EXPECT_EQ(sentenceOf(hand("  ")),
            "only the session tied to E-1's newest round hands it — call `round` first, which ties this session.");
  Run("UPDATE human_requests SET answer = 'more', answered_at = '" + stamp(now) +
      "', answered_via = 'app', answer_options = '[\"go_on\"]'");
  EXPECT_EQ(sentenceOf(hand("s1")), notOn + "was answered «go_on»" + ask);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM exploration_events") - asked.events, 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal"), asked.journal);
  EXPECT_EQ(asked.journal, before.journal);

  // Only the chosen option changes; the answer text still says more. Handing now succeeds, so the
  // option decides and not the words beside it.
  Run("UPDATE human_requests SET answer_options = '[\"hand\"]'");
  now += kMinute;
  auto v = hand(" s1 ", " Hand it over. ");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->Exploration.State, "handed");
  EXPECT_EQ(v->Exploration.HandoffRef, "docs/explorations/team/plan.md");
  EXPECT_EQ(v->Exploration.HandWords, "Hand it over.");
  EXPECT_EQ(v->Exploration.HandedAt, now);
  // The event names the question whose answer allowed the handing, so the owner's decision can be
  // traced from the record.
  EXPECT_EQ(Text("SELECT actor || ' ' || data FROM exploration_events WHERE kind = 'handed'"),
            "s1 {\"ref\":\"docs/explorations/team/plan.md\",\"request\":" + std::to_string(q) +
                ",\"words\":\"Hand it over.\"}");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.explore_hand'"), 1);
  const Counts handed = Written();
  // A second handing is refused, naming the document already recorded, and is not treated as a
  // harmless repeat. The first document and words stay as they were.
  EXPECT_EQ(sentenceOf(hand("s1")), "E-1 was already handed — docs/explorations/team/plan.md. Nothing was written.");
  EXPECT_EQ(Written(), handed);
}

// Words, path and session are filled in for every case, and none of these explorations has a
// round, so the sentences must come from the state checks that run first. E-2 is stored as open
// but refused as planned because of P-1. E-4 was handed without a document, which its sentence has
// to say in place of a path.
TEST_F(ExploreVerbsTest, HandingRefusesByStateWord) {
  Exploration("E-1", "shelved");
  Exploration("E-2");
  PlanFrom("P-1", "E-2", "draft");
  Exploration("E-3", "frozen");
  Exploration("E-4", "handed");
  struct Case {
    std::string id, want;
  } cases[] = {
      {"E-1", "E-1 is shelved — it is handed only after your owner reopens it and answers a round's question \"hand\"."},
      {"E-2", "E-2 is planned — P-1 was made from it; there is nothing to hand."},
      {"E-3", "E-3 is in a state this Kesh does not know (\"frozen\") — nothing was written; a newer Kesh wrote it."},
      {"E-4", "E-4 was already handed — no document recorded. Nothing was written."},
      {"E-9", "there is no exploration E-9."},
  };
  const Counts before = Written();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    lease.reset();
    MoveExplorationReq r;
    r.Exploration = c.id;
    r.Session = "s1";
    r.Words = "words";
    r.Ref = "docs/plan.md";
    EXPECT_EQ(sentenceOf(store->Capabilities().explorations->HandExploration(Context::Background(), r)), c.want);
  }
  EXPECT_EQ(Written(), before);
}

}  // namespace
}  // namespace kesh::work
