#include "work/explore_model.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "store/db.h"
#include "work/explore.h"
#include "work/store.h"
#include "work/testdata/explore_fixture.h"

namespace kesh::work {
namespace {

using testdata::kPlanRepo;

std::string sentenceOf(const Status& s) {
  if (s) return "";
  const Refusal* r = AsRefusal(s.error());
  return r ? r->sentence : "not a refusal: " + s.error().text();
}
template <class T>
std::string sentenceOf(const Result<T>& s) {
  if (s) return "";
  const Refusal* r = AsRefusal(s.error());
  return r ? r->sentence : "not a refusal: " + s.error().text();
}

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
  EXPECT_EQ(SplitRoundSubject(" E-3/round-2-pr "), (RoundSubject{"E-3", 2, true, true}));
  EXPECT_EQ(SplitRoundSubject("E-3/round-2"), (RoundSubject{"E-3", 2, false, true}));
  for (const char* bad : {"E-3/round-x", "E-03/round-1", "E-3", "P-3/round-1", "E-3/round-1/x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(SplitRoundSubject(bad).ok);
  }
  EXPECT_EQ(AsRefusal(NoExploration(" E-7 "))->sentence, "there is no exploration E-7.");
  EXPECT_EQ(AsRefusal(NoExploration("e-7"))->sentence,
            "\"e-7\" is not an exploration — an exploration is E-n, as `explore list` prints it.");
}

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
  ExplorationView Get(const std::string& id) {
    lease.reset();
    auto r = store->GetExploration(Context::Background(), id);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : ExplorationView{};
  }
  std::vector<ExplorationView> List(const std::string& repo) {
    lease.reset();
    auto r = store->ListExplorations(Context::Background(), repo);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::vector<ExplorationView>{};
  }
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
    EXPECT_TRUE(v->Rounds.empty());
    EXPECT_EQ(sentenceOf(refuseUnlessExploring("asked", *v)), c.sentence);
  }
  auto planned = loadExplorationGuard(db(), "E-3");
  EXPECT_EQ(planned->Plans, std::vector<std::string>{"P-10"});
  EXPECT_EQ(sentenceOf(loadExplorationGuard(db(), " E-9 ")), "there is no exploration E-9.");
  EXPECT_EQ(StateSentence(*loadExplorationGuard(db(), "E-5")),
            "in a state this Kesh does not know (\"drafted\") — a newer Kesh wrote it");
}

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
  auto ended = oneRound(db(), "E-1", " AND ended_at IS NOT NULL");
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->N, 1);
  auto none = oneRound(db(), "E-9");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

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
  EXPECT_EQ(*handed.Handed, ExplorationHandoff{});
  EXPECT_EQ(StateSentence(handed), "handed to mirel — no plan document recorded; no plan names it yet");

  const ExplorationView again = Get("E-4");
  EXPECT_EQ(again.StateWord, "handed");
  ASSERT_TRUE(again.Handed);
  EXPECT_EQ(*again.Handed, (ExplorationHandoff{"docs/e4/plan.md", ""}));
  EXPECT_EQ(StateSentence(again), "handed · P-5 stopped — a new plan can be made from it");

  EXPECT_EQ(StateSentence(Get("E-5")), "shelved (P-6 was made from it before it was shelved, and is stopped)");

  PlanFrom("P-13", "E-1", "draft");
  const ExplorationView planned = Get("E-1");
  EXPECT_EQ(planned.StateWord, "planned");
  EXPECT_EQ(StateSentence(planned), "planned — P-13 was made from it");
  EXPECT_EQ(planned.Handed->PlanID, "P-13");
}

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
  ASSERT_EQ(v.PullRequests.size(), 2u);
  EXPECT_EQ(v.PullRequests[0], (ExplorationPullRequest{1, pr1, false, std::nullopt}));
  EXPECT_EQ(v.PullRequests[1], (ExplorationPullRequest{3, pr3, true, testdata::PlanStart() + 9 * kHour}));
  ASSERT_EQ(v.Events.size(), 2u);
  EXPECT_EQ(v.Events[0].Kind, "opened");
  EXPECT_EQ(v.Events[0].Data.count("title"), 1u);
  EXPECT_TRUE(v.Events[1].Data.empty());
  EXPECT_TRUE(Snapshot("E-1").Document.Merged);

  Run("UPDATE explorations SET state = 'shelved' WHERE id = 'E-1'");
  const std::vector<ExplorationView> listed = List(kPlanRepo);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].Document.Merged);
  EXPECT_FALSE(listed[0].RoundQuestion);
  EXPECT_TRUE(listed[0].Events.empty());
  EXPECT_TRUE(Get("E-1").Document.Merged);
}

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
  EXPECT_TRUE(listed[1].Waiting);
  EXPECT_EQ(listed[1].Live, "");
  EXPECT_FALSE(listed[2].RoundQuestion);
  EXPECT_EQ(listed[2].Live, "ses_a");
  EXPECT_EQ(List("").size(), 4u);
}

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
    db().SetTrace([&](std::string_view) { ++statements; });
    auto r = listExplorationsOn(Context::Background(), db(), kPlanRepo, openOnly);
    db().SetTrace(nullptr);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->size(), 30u);
    EXPECT_EQ(statements, 5);
    EXPECT_EQ((*r)[0].Rounds.size(), 3u);
    EXPECT_EQ((*r)[0].Poster.Round, 2);
  }
}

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

}  // namespace
}  // namespace kesh::work
