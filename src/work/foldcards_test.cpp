#include "work/tasks/foldcards.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "store/db.h"
#include "work/board/snapshot.h"
#include "work/tasks/addenda.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/fixtures.h"
#include "work/testdata/store_fixture.h"

namespace kesh::work {
namespace {

Time CardsT0() { return FromCivil(2026, 6, 2, 10, 0); }
constexpr const char* kShopRepo = "remote:github.com/acme/shop";

SuggestionMember Mem(const std::string& task, const std::string& label = "same_fix") {
  return SuggestionMember{task, "fenlow", label, "", "both fix " + task, "", 0.9};
}

Suggestion Sugg(const std::string& kind, const std::string& survivor, std::vector<SuggestionMember> members,
                bool across = false) {
  Suggestion s;
  s.Kind = kind;
  s.Survivor = survivor;
  s.Members = std::move(members);
  s.AcrossAgents = across;
  return s;
}

class FoldCardsTest : public testdata::StoreFixture {
 public:
  FoldCardsTest() : StoreFixture(CardsT0() + kHour) {}
  void Task(const std::string& id, const std::string& state = "ready", const std::string& repo = kShopRepo) {
    auto r = db().Run(
        "INSERT INTO tasks (id, title, summary, assignment, sponsor, state, created_by_session, created_at, "
        "updated_at, repository, repository_key) VALUES (?, ?, ?, 'fenlow', 'me', ?, 's0', ?, ?, NULLIF(?, ''), "
        "NULLIF(lower(?), ''))",
        id, "title of " + id, "summary of " + id, state, stamp(CardsT0()), stamp(CardsT0()), repo, repo);
    ASSERT_TRUE(r) << r.error().text();
  }
  void Suggest(std::vector<Suggestion> made) {
    lease.reset();
    auto r = store->Capabilities().sweep->ReplaceSuggestions(Context::Background(), kShopRepo, "sw1", made, {}, {});
    ASSERT_TRUE(r) << r.error().text();
  }
  void Relate(const std::string& a, const std::string& b, const std::string& reason = "") {
    auto r = relate(db(), a, b, "related", reason, "sweep", "", CardsT0());
    ASSERT_TRUE(r) << r.error().text();
  }
  std::vector<FoldCard> Cards(const OpenTasks& open, const std::set<std::string>& asking = {}) {
    lease.reset();
    auto got = foldCards(store->core(), Context::Background(), open, asking);
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : std::vector<FoldCard>{};
  }
  std::vector<RelatedGroup> Groups(const OpenTasks& open) {
    lease.reset();
    auto got = relatedGroups(store->core(), Context::Background(), open);
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : std::vector<RelatedGroup>{};
  }
  static OpenTasks Open(const std::vector<std::string>& ids, const std::string& repo = kShopRepo) {
    OpenTasks out;
    for (const std::string& id : ids) out[id] = cardTask{"fenlow", repo, "", ""};
    return out;
  }
};

TEST_F(FoldCardsTest, CardsShowOnlyWhileEveryTaskIsOpenWithTheirWaits) {
  Suggest({Sugg("fold", "T-1", {Mem("T-2"), Mem("T-3")}, true),   // 1: the card
           Sugg("fold", "T-4", {Mem("T-5")}),                      // 2: survivor completed
           Sugg("fold", "T-6", {Mem("T-7")}),                      // 3: member folded
           Sugg("related", "", {Mem("T-1", "related"), Mem("T-2", "related")}),
           Sugg("fold", "T-8", {})});  // no members
  OpenTasks open = Open({"T-1", "T-2", "T-3", "T-5", "T-6", "T-8"});
  open["T-1"].leasedTo = "S1";
  open["T-2"].reservedFor = "S2";
  open["T-3"].leasedTo = "S3";
  std::vector<FoldCard> cards = Cards(open, {"T-3", "T-9"});
  ASSERT_EQ(cards.size(), 1u);
  const FoldCard& c = cards[0];
  EXPECT_EQ(c.ID, 1);
  EXPECT_EQ(c.Survivor, "T-1");
  EXPECT_EQ(c.Repository, kShopRepo);
  EXPECT_TRUE(c.AcrossAgents);
  EXPECT_EQ(c.Members, (std::vector<FoldCardMember>{{"T-2", "same_fix", "both fix T-2"},
                                                    {"T-3", "same_fix", "both fix T-3"}}));
  EXPECT_EQ(c.WaitsOn,
            (std::vector<FoldWait>{
                {"T-1", "active", "T-1 is being worked by a fenlow session — it can be folded once that session lets it go."},
                {"T-2", "held",
                 "T-2 is held for the session that asked about it — it can be folded once that session takes it or "
                 "ends."},
                {"T-3", "active",
                 "T-3 is being worked by a fenlow session — it can be folded once that session lets it go."}}))
      << "a leased and asking member shows only the active wait";
  auto text = json::Encode(c);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("across_agents":true,"waits_on":[{"task":"T-1","reason":"active")"), std::string::npos) << *text;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM fold_suggestions WHERE done_at IS NULL AND dismissed_at IS NULL AND "
                  "superseded_at IS NULL"),
            5)
      << "a card that does not show leaves its suggestion standing";

  open.erase("T-1");
  EXPECT_TRUE(Cards(open).empty()) << "a survivor gone from the open list drops the card";
}

TEST(FoldWaitOf, FirstThatAppliesInOrder) {
  struct Case {
    cardTask t;
    bool asking;
    std::string reason;
  } cases[] = {
      {{"fenlow", "", "S2", "S1"}, true, "active"},
      {{"fenlow", "", "S2", ""}, true, "held"},
      {{"fenlow", "", "", ""}, true, "question"},
      {{"fenlow", "", "", ""}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    auto w = foldWaitOf("T-4", c.asking, c.t);
    EXPECT_EQ(w ? w->Reason : "", c.reason);
  }
  EXPECT_EQ(foldWaitOf("T-4", true, {})->Sentence,
            "T-4 has a question waiting on you — answer or withdraw it before it is folded.");
}

TEST_F(FoldCardsTest, MembersThatDoNotReadSkipTheCardAndAQuestionReadsAsAsking) {
  Suggest({Sugg("fold", "T-1", {Mem("T-2")})});
  Run("UPDATE fold_suggestions SET members = 'not json' WHERE id = 1");
  EXPECT_TRUE(Cards(Open({"T-1", "T-2"})).empty());

  Task("T-1");
  Task("T-2");
  Run("INSERT INTO human_requests (task_id, question, asked_by_session, asked_at) VALUES ('T-2', 'which?', 's1', 'x')");
  Run("INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, answer) VALUES ('T-1', 'q', 's1', "
      "'x', 'yes')");
  Run("INSERT INTO human_requests (task_id, step_plan, step_key, question, asked_by_session, asked_at) VALUES (NULL, 'P-1', 'a', 'step?', 's1', 'x')");
  lease.reset();
  auto asking = askingTasks(store->core(), Context::Background());
  ASSERT_TRUE(asking) << asking.error().text();
  EXPECT_EQ(*asking, (std::set<std::string>{"T-2"}));
}

// The board hands the cards and groups its open tasks as its lines list
// them: each card's and group's tasks, repository, agent and waits are
// those its own rows give.
TEST_F(FoldCardsTest, TheBoardsCardsAndGroupsAreThoseOfItsLines) {
  for (const char* id : {"T-1", "T-2", "T-3", "T-4", "T-5", "T-6", "T-7"}) Task(id);
  Task("T-8", "ready", "remote:github.com/acme/other");
  Task("T-9", "completed");
  Run("UPDATE tasks SET assignment = 'builder' WHERE id IN ('T-2', 'T-3', 'T-6')");
  Run("UPDATE tasks SET reserved_for = 'S2' WHERE id = 'T-2'");
  Run("UPDATE tasks SET state = 'active' WHERE id = 'T-3'");
  Run("INSERT INTO attempts (task_id, n, session, agent, started_at, lease_expires_at) VALUES ('T-3', 1, 'S3', "
      "'builder', '" + stamp(now) + "', '" + stamp(now + kHour) + "')");
  Suggest({Sugg("fold", "T-1", {Mem("T-2"), Mem("T-3")}, true),
           Sugg("fold", "T-4", {Mem("T-9")}),  // a member no longer open
           Sugg("fold", "T-8", {Mem("T-5")})});
  Relate("T-1", "T-6", "they share the cart");
  Relate("T-6", "T-7");
  Relate("T-5", "T-8", "across repositories");
  Relate("T-4", "T-9", "T-9 is not open");
  lease.reset();
  WorkTopic t;
  auto e = store->Snapshot(Context::Background(), t);
  ASSERT_TRUE(e) << e.error().text();
  OpenTasks open;
  for (const AgentWork& line : t.Agents)
    for (const TaskRow& r : line.Tasks) open[r.ID] = cardTask{line.Agent, r.Repository, r.ReservedFor, r.LeasedTo};
  ASSERT_EQ(open.size(), 8u);
  auto text = [](const auto& v) {
    auto j = json::Encode(v);
    return j ? *j : std::string("unencodable");
  };
  EXPECT_EQ(text(t.FoldCards), text(Cards(open)));
  EXPECT_EQ(t.RelatedGroups, Groups(open));
  // What the fixture is for: a card across agents with a held and a worked
  // member, one of another repository, and one group of three.
  ASSERT_EQ(t.FoldCards.size(), 2u);
  EXPECT_EQ(t.FoldCards[0].Repository, kShopRepo);
  EXPECT_EQ(t.FoldCards[1].Repository, "remote:github.com/acme/other");
  ASSERT_EQ(t.FoldCards[0].WaitsOn.size(), 2u);
  EXPECT_EQ(t.FoldCards[0].WaitsOn[1].Sentence,
            "T-3 is being worked by a builder session — it can be folded once that session lets it go.");
  ASSERT_EQ(t.RelatedGroups.size(), 1u);
  EXPECT_EQ(t.RelatedGroups[0].Tasks, (std::vector<std::string>{"T-1", "T-6", "T-7"}));
}

TEST_F(FoldCardsTest, RelatedGroupsJoinWithinOneRepositoryKey) {
  Relate("T-1", "T-2", "");
  Relate("T-3", "T-2", "they share the cart");
  Relate("T-2", "T-1", "second reason");  // the pair already has it
  Relate("T-5", "T-6", "both about search");
  Relate("T-7", "T-8", "across repositories");
  Relate("T-9", "T-10", "no repository on either");
  Relate("T-11", "T-12", "T-12 is not open");
  OpenTasks open = Open({"T-1", "T-2", "T-3", "T-5", "T-6", "T-7", "T-9", "T-10", "T-11"});
  open["T-8"] = cardTask{"fenlow", "remote:github.com/acme/other", "", ""};
  open["T-6"].repository = "REMOTE:github.com/Acme/Shop";  // another spelling of the same key
  open["T-9"].repository = "";
  open["T-10"].repository = "  ";
  std::vector<RelatedGroup> got = Groups(open);
  EXPECT_EQ(got, (std::vector<RelatedGroup>{
                     {"related-T-1", kShopRepo, {"T-1", "T-2", "T-3"}, "they share the cart"},
                     {"related-T-5", kShopRepo, {"T-5", "T-6"}, "both about search"},
                     {"related-T-9", "", {"T-9", "T-10"}, "no repository on either"},
                 }));
}

TEST_F(FoldCardsTest, ABigGroupShowsItsEightLowestAndOddIdsComeLast) {
  std::vector<std::string> ids;
  for (int i = 12; i >= 3; --i) {
    ids.push_back("T-" + std::to_string(i));
    Relate("T-" + std::to_string(i), "T-" + std::to_string(i - 1 < 3 ? 12 : i - 1));
  }
  Relate("zeta", "T-40");
  Relate("alpha", "T-40");
  Relate("T-40", "T-41");
  ids.insert(ids.end(), {"zeta", "alpha", "T-40", "T-41"});
  std::vector<RelatedGroup> got = Groups(Open(ids));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Tasks, (std::vector<std::string>{"T-3", "T-4", "T-5", "T-6", "T-7", "T-8", "T-9", "T-10"}));
  EXPECT_EQ(got[0].Why, "");
  EXPECT_EQ(got[1].ID, "related-T-40");
  EXPECT_EQ(got[1].Tasks, (std::vector<std::string>{"T-40", "T-41", "alpha", "zeta"}));
}

TEST_F(FoldCardsTest, ADismissedRelatedGroupsPairIsNeverJoined) {
  Relate("T-1", "T-2", "a");
  Relate("T-2", "T-3", "b");
  Suggest({Sugg("related", "", {Mem("T-1", "related"), Mem("T-2", "related")}),
           Sugg("related", "", {Mem("T-2", "related"), Mem("T-3", "related")})});
  lease.reset();
  ASSERT_TRUE(store->Capabilities().suggestions->DismissSuggestion(Context::Background(), 1));
  Run("INSERT INTO fold_suggestions (repository_key, kind, members, made_at, dismissed_at) VALUES ('k', "
      "'related', 'broken', 'x', 'x')");
  lease.reset();
  auto pairs = dismissedRelatedPairs(store->core(), Context::Background());
  ASSERT_TRUE(pairs) << pairs.error().text();
  EXPECT_EQ(*pairs, (std::set<Pair>{{"T-1", "T-2"}}));
  EXPECT_EQ(Groups(Open({"T-1", "T-2", "T-3"})),
            (std::vector<RelatedGroup>{{"related-T-2", kShopRepo, {"T-2", "T-3"}, "b"}}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_relations WHERE a = 'T-1' AND b = 'T-2'"), 1);
}

TEST_F(FoldCardsTest, BoardReadsOnAFileWithoutTheTablesAreEmpty) {
  Run("DROP TABLE fold_suggestions");
  Run("DROP TABLE task_relations");
  EXPECT_TRUE(Cards(Open({"T-1"})).empty());
  EXPECT_TRUE(Groups(Open({"T-1"})).empty());
}

class FoldSuggestedTest : public FoldCardsTest {
 public:
  void SetUp() override {
    FoldCardsTest::SetUp();
    for (const char* id : {"T-1", "T-2", "T-3", "T-9"}) Task(id);
  }
  Result<Folded> Carry(int64_t id, const std::string& survivor = "", std::vector<std::string> tasks = {}) {
    lease.reset();
    return store->Capabilities().suggestions->FoldSuggested(Context::Background(), id, survivor, tasks);
  }
  std::string States() {
    return testdata::Joined(
        testdata::Column(db(), "SELECT id || ':' || state || ':' || COALESCE(folded_into, '') FROM tasks ORDER BY id"));
  }
};

TEST_F(FoldSuggestedTest, FoldsEveryMemberIntoTheSurvivorOnTheAppDoorAndMarksItDone) {
  Suggest({Sugg("fold", "T-1", {Mem("T-2"), Mem("T-3")})});
  auto got = Carry(1);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Into.ID, "T-1");
  EXPECT_TRUE(got->Sentence.starts_with("folded T-2, T-3 into T-1.")) << got->Sentence;
  EXPECT_EQ(States(), testdata::Joined({"T-1:ready:", "T-2:folded:T-1", "T-3:folded:T-1", "T-9:ready:"}));
  auto data = testdata::Column(db(), "SELECT actor || ' ' || data FROM events WHERE kind = 'folded' ORDER BY id");
  ASSERT_EQ(data.size(), 2u);
  for (const std::string& d : data) {
    EXPECT_TRUE(d.starts_with("app ")) << d;
    EXPECT_NE(d.find(R"("instruction":"folded in the Kesh app")"), std::string::npos) << d;
    EXPECT_NE(d.find(R"("via":"app")"), std::string::npos) << d;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM fold_suggestions WHERE id = 1 AND done_at IS NOT NULL"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.fold_suggested'"), 1);

  auto again = Carry(1);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "suggestion 1 was already folded. Nothing was changed.");
}

TEST_F(FoldSuggestedTest, AChosenMemberTakesTheOthersIn) {
  Suggest({Sugg("fold", "T-1", {Mem("T-2"), Mem("T-3")})});
  auto got = Carry(1, " T-2 ");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(States(), testdata::Joined({"T-1:folded:T-2", "T-2:ready:", "T-3:folded:T-2", "T-9:ready:"}));
}

TEST_F(FoldSuggestedTest, RefusalsFoldNothing) {
  Suggest({Sugg("fold", "T-1", {Mem("T-2"), Mem("T-3")}),
           Sugg("related", "", {Mem("T-1", "related"), Mem("T-2", "related")})});
  struct Case {
    int64_t id;
    std::string survivor;
    std::vector<std::string> tasks;
    std::string sentence, task;
  } cases[] = {
      {1, "", {"T-2", "T-9"}, "T-9 is not in suggestion 1, which names T-1, T-2, T-3. Nothing was folded.", "T-9"},
      {1, "T-9", {}, "T-9 is not in suggestion 1 — fold into one of its tasks (T-1, T-2, T-3). Nothing was folded.",
       "T-9"},
      {2, "", {}, "suggestion 2 is a related group, which is shown together and never folded. Nothing was folded.",
       ""},
      {7, "", {}, "there is no suggestion 7. Nothing was changed.", ""},
      {1, "", {"T-1"}, "T-1 cannot be folded into itself — name the task it belongs with. Nothing was folded.", "T-1"},
  };
  const std::string before = testdata::RowsDump(db());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sentence);
    auto got = Carry(c.id, c.survivor, c.tasks);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.sentence);
    const Refusal* r = AsRefusal(got.error());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->task, c.task);
    EXPECT_EQ(testdata::RowsDump(db()), before);
  }
}

TEST_F(FoldSuggestedTest, AFoldThatRefusesLeavesTheSuggestionStanding) {
  Suggest({Sugg("fold", "T-1", {Mem("T-2")})});
  Run("UPDATE tasks SET state = 'completed' WHERE id = 'T-2'");
  auto got = Carry(1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "T-2 is completed — there is nothing left to fold. Nothing was folded.");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM fold_suggestions WHERE id = 1 AND done_at IS NULL"), 1);
}

TEST_F(FoldSuggestedTest, AFailedMarkingLeavesTheFoldStandingAndSaysSo) {
  Suggest({Sugg("fold", "T-1", {Mem("T-2")})});
  Run("CREATE TRIGGER no_marking BEFORE UPDATE OF done_at ON fold_suggestions BEGIN SELECT RAISE(ABORT, 'no "
      "marking'); END");
  auto got = Carry(1);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->Sentence.ends_with(" (Suggestion 1 could not be marked done: work: marking suggestion 1 done: no "
                                      "marking.)"))
      << got->Sentence;
  EXPECT_EQ(States(), testdata::Joined({"T-1:ready:", "T-2:folded:T-1", "T-3:ready:", "T-9:ready:"}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM fold_suggestions WHERE id = 1 AND done_at IS NULL"), 1);
}

}  // namespace
}  // namespace kesh::work
