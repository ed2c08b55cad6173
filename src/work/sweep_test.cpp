/*
 * Tests how a sweep over a repository's open tasks gets its material and stores its outcome.
 * RankBoard supplies the tasks with their nearest others, SweepExclusions the pairs that are
 * already settled, and ReplaceSuggestions writes new suggestions while retiring standing ones
 * whose pairs were all judged again. Pairs of task ids link these parts, and they are kept in one
 * fixed order so that the same two tasks always compare equal. The fixture plants rows by SQL and
 * dumps tables as text, so a test can compare the whole outcome, rollbacks and journal entries
 * included.
 */
#include "work/tasks/sweep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_record.h"
#include "store/db.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/store_fixture.h"

namespace kesh::work {
namespace {

using Pairs = std::vector<Pair>;

Time SweepT0() { return FromCivil(2026, 6, 4, 8, 30); }

// A member without a link gets no sentence either. The score of 0.5 is exact in binary, so it
// prints and compares without rounding.
SuggestionMember Member(const std::string& task, const std::string& with = "", const std::string& label = "related") {
  return SuggestionMember{task, "builder", label, "", with.empty() ? "" : "they overlap", with, 0.5};
}

Suggestion Made(const std::string& kind, const std::string& survivor, std::vector<SuggestionMember> members) {
  Suggestion s;
  s.Kind = kind;
  s.Survivor = survivor;
  s.Members = std::move(members);
  return s;
}

TEST(SweepPairs, EveryPairAndASuggestionsPairs) {
  // Ids with a number sort by that number, so T-9 comes before T-10, where plain text would
  // reverse them. Only the two ids inside a pair are sorted; the pairs themselves follow the order
  // of the input.
  EXPECT_EQ(everyPair({"T-10", "T-9", "x"}), (Pairs{{"T-9", "T-10"}, {"T-10", "x"}, {"T-9", "x"}}));
  EXPECT_EQ(everyPair({"T-1"}), Pairs{});
  EXPECT_EQ(everyPair({"T-1", "T-1"}), (Pairs{{"T-1", "T-1"}})) << "repeats are kept";

  // Where members name a partner, only those links are pairs: T-3 with T-1 and T-2 with T-3. T-1
  // and T-2 are in the same suggestion but are not a pair.
  Suggestion linked = Made("fold", "T-1", {Member("T-3", "T-1"), Member("T-2", "T-3"), Member("T-4", "T-4")});
  EXPECT_EQ(linked.Tasks(), (std::vector<std::string>{"T-1", "T-3", "T-2", "T-4"}));
  EXPECT_EQ(linked.Pairs(), (Pairs{{"T-1", "T-3"}, {"T-2", "T-3"}})) << "a link to itself is no link";
  // The only link points to itself and is ignored, so no link is left and every two tasks form a
  // pair.
  Suggestion group = Made("related", "", {Member("T-5"), Member("T-4"), Member("T-6", "T-6")});
  EXPECT_EQ(group.Pairs(), (Pairs{{"T-4", "T-5"}, {"T-5", "T-6"}, {"T-4", "T-6"}}));
  EXPECT_EQ(Made("related", "", {Member("T-5")}).Pairs(), Pairs{});
}

TEST(SweepPairs, SuggestionJSON) {
  Suggestion s = Made("fold", "T-1", {Member("T-2", "T-1", "same_fix")});
  // The time is set because it shows in the text as plain seconds in UTC. The empty repository and
  // sweep id are written out, while the member's empty "broader" is left out.
  s.MadeAt = SweepT0();
  auto got = json::Encode(s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, R"({"repository":"","kind":"fold","survivor":"T-1","members":[{"task":"T-2","assignment":"builder",)"
                  R"("label":"same_fix","sentence":"they overlap","with":"T-1","score":0.5}],"across_agents":false,)"
                  R"("sweep_id":"","made_at":"2026-06-04T08:30:00Z"})");
}

class SweepTest : public testdata::StoreFixture {
 public:
  SweepTest() : StoreFixture(SweepT0()) {}
  // The values are joined into the SQL text, so they must not contain a single quote. The key is
  // the repository in lower case, and the description holds the id so that a test can tell whose
  // text it got.
  void PlantTask(const std::string& id, const std::string& repo, const std::string& title,
                 const std::string& state = "ready") {
    Run("INSERT INTO tasks (id, title, description, assignment, sponsor, state, created_by_session, created_at, "
        "updated_at, repository, repository_key) VALUES ('" + id + "', '" + title + "', 'words of " + id +
        "', 'builder', 'me', '" + state + "', 's-" + id + "', '2026-06-01T00:00:00.000000000Z', 'x', '" + repo +
        "', lower('" + repo + "'))");
  }
  // Two tasks given the same id here name the same issue, which is what makes them strong
  // candidates for each other.
  void PlantRef(const std::string& task, const std::string& id) {
    Run("INSERT INTO task_refs (task_id, kind, repo, id, source, seen_at) VALUES ('" + task + "', 'issue', '', '" + id +
        "', 'text', 'x')");
  }
  // Each task becomes a step of its own, s1, s2 and so on, in the order given. The repository is
  // also stored as its key unchanged, so it has to be in lower case already.
  void PlantPlan(const std::string& plan, const std::string& state, const std::vector<std::string>& tasks,
                 const std::string& repo = kShop) {
    Run("INSERT INTO plans (id, title, state, repository, repository_key, created_at, updated_at) VALUES ('" + plan +
        "', 'p', '" + state + "', '" + repo + "', '" + repo + "', 'x', 'x')");
    int n = 0;
    for (const std::string& t : tasks) {
      ++n;
      Run("INSERT INTO plan_steps (plan_id, key, kind, title, position, task_id, created_at, updated_at) VALUES ('" +
          plan + "', 's" + std::to_string(n) + "', 'task', 's', " + std::to_string(n) + ", '" + t + "', 'x', 'x')");
    }
  }
  // `extra` fills dismissed_at, superseded_at and done_at, in that order. "'x', NULL, NULL"
  // therefore means dismissed only, and leaving it out plants a suggestion that still stands.
  void PlantSuggestion(const std::string& kind, const std::string& survivor, const std::string& members,
                       const std::string& extra = "", const std::string& repo = kShop) {
    Run("INSERT INTO fold_suggestions (repository_key, kind, survivor, members, made_at, dismissed_at, superseded_at, "
        "done_at) VALUES ('" + repo + "', '" + kind + "', '" + survivor + "', '" + members + "', '" +
        stamp(SweepT0()) + "', " + (extra.empty() ? "NULL, NULL, NULL" : extra) + ")");
  }
  int64_t Journal(const std::string& kind) {
    return Count("SELECT COUNT(*) FROM journal WHERE kind = '" + kind + "'");
  }
  // One line for each suggestion in id order, with "-" for a time that is not set. Comparing the
  // whole text also catches a change in a column the test did not think of.
  std::string Rows() {
    std::string out;
    auto st = db().PrepareUncached(
        "SELECT id, kind, survivor, members, across_agents, sweep_id, made_at, COALESCE(dismissed_at, '-'), "
        "COALESCE(superseded_at, '-'), COALESCE(done_at, '-') FROM fold_suggestions ORDER BY id");
    EXPECT_TRUE(st);
    while (st && st->Step().value_or(false)) {
      for (int i = 0; i < 10; ++i) out += st->Text(i) + (i < 9 ? " " : "\n");
    }
    return out;
  }
  std::string Relations() {
    std::string out;
    auto st = db().PrepareUncached("SELECT a, b, verdict, reason, source, by FROM task_relations ORDER BY a, b");
    EXPECT_TRUE(st);
    while (st && st->Step().value_or(false)) {
      for (int i = 0; i < 6; ++i) out += st->Text(i) + (i < 5 ? "|" : "\n");
    }
    return out;
  }
  // `judged` lists the pairs the sweep looked at, whatever it concluded. It decides which older
  // suggestions are retired, apart from what is in `made` or `related`.
  Status Replace(const std::string& sweep, const std::vector<Suggestion>& made, const std::vector<RelatedPair>& related,
                 const Pairs& judged, const std::string& repo = kShop) {
    lease.reset();
    return store->Capabilities().sweep->ReplaceSuggestions(Context::Background(), repo, sweep, made, related, judged);
  }
  // Turns the three outcomes into one text to compare: "dismissed", the bare sentence of a
  // refusal, or "error: " and the message for anything else.
  std::string Refusal(int64_t id) {
    lease.reset();
    Status s = store->Capabilities().suggestions->DismissSuggestion(Context::Background(), id);
    if (s) return "dismissed";
    const ::kesh::Refusal* r = AsRefusal(s.error());
    return r ? r->sentence : "error: " + s.error().text();
  }

  static constexpr const char* kShop = "remote:github.com/acme/shop";
};

TEST_F(SweepTest, RankBoardRanksEachTaskAgainstTheOthers) {
  // Same title and same issue for all five, so they tie and the expected order comes from the task
  // numbers. They are planted out of order, so that order cannot come from the inserts.
  for (const char* id : {"T-10", "T-2", "T-5", "T-3", "T-1"}) {
    PlantTask(id, kShop, "Checkout totals");
    PlantRef(id, "1");
  }
  // These look just as similar but must stay out: two belong to another repository, and T-7 is
  // completed.
  PlantTask("T-4", "remote:github.com/acme/other", "Checkout totals");
  PlantTask("T-6", "remote:github.com/acme/other", "Checkout totals");
  PlantTask("T-7", kShop, "Checkout totals", "completed");
  lease.reset();
  // The spaces and capitals must not matter, since the repository is matched by its key. The depth
  // of 2 limits each task's list, not the number of tasks.
  auto got = store->Capabilities().sweep->RankBoard(Context::Background(), " Remote:GitHub.com/acme/shop ", 2);
  ASSERT_TRUE(got) << got.error().text();
  std::vector<std::string> ids;
  for (const SweepTask& t : got->Tasks) ids.push_back(t.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"T-1", "T-2", "T-3", "T-5", "T-10"}));
  EXPECT_EQ(got->Tasks[0], (SweepTask{"T-1", "builder", "Checkout totals", "ready", "2026-06-01T00:00:00.000000000Z"}));
  ASSERT_EQ(got->Ranked.size(), 5u);
  for (const auto& [id, ranked] : got->Ranked) {
    SCOPED_TRACE(id);
    EXPECT_EQ(ranked.size(), 2u);
    for (const Candidate& c : ranked) EXPECT_NE(c.Task.ID, id);
  }
  // T-1 is left out of its own list, so its two nearest are T-2 and T-3, while T-2's list begins
  // with T-1.
  EXPECT_EQ(got->Ranked["T-1"][0].Task.ID, "T-2");
  EXPECT_EQ(got->Ranked["T-1"][1].Task.ID, "T-3");
  EXPECT_EQ(got->Ranked["T-2"][0].Task.ID, "T-1");
  EXPECT_EQ(got->Ranked["T-1"][0].Kinds[0], (KindHit{"same_issue", "strong", "both name issue #1"}));
  EXPECT_EQ(got->Texts["T-5"].Description, "words of T-5");
  EXPECT_EQ(got->Texts.size(), 5u);

  // Brings the board to seven tasks, so each has six others. With only four others, the default
  // depth of 5 used below would not show.
  for (const char* id : {"T-20", "T-21"}) {
    PlantTask(id, kShop, "Checkout totals");
    PlantRef(id, "1");
  }
  for (int depth : {0, -3}) {
    SCOPED_TRACE(depth);
    lease.reset();
    auto deep = store->Capabilities().sweep->RankBoard(Context::Background(), kShop, depth);
    ASSERT_TRUE(deep) << deep.error().text();
    EXPECT_EQ(deep->Tasks.size(), 7u);
    for (const auto& [id, ranked] : deep->Ranked) EXPECT_EQ(ranked.size(), 5u) << id;
  }

  lease.reset();
  auto one = store->Capabilities().sweep->RankBoard(Context::Background(), "remote:github.com/acme/one", 3);
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->Tasks.empty());
  PlantTask("T-30", "remote:github.com/acme/one", "Alone");
  lease.reset();
  one = store->Capabilities().sweep->RankBoard(Context::Background(), "remote:github.com/acme/one", 3);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->Tasks.size(), 1u);
  // The entry is counted before it is read, because indexing the map would create it. A task on
  // its own still gets a list, an empty one.
  ASSERT_EQ(one->Ranked.count("T-30"), 1u);
  EXPECT_TRUE(one->Ranked["T-30"].empty());

  // With the table renamed, any query for tasks fails. The blank repository still succeeds, so it
  // returns before reading, while the real one reports the error.
  Run("ALTER TABLE tasks RENAME TO tasks_away");
  lease.reset();
  auto blank = store->Capabilities().sweep->RankBoard(Context::Background(), "  ", 3);
  ASSERT_TRUE(blank) << "an empty repository reads nothing";
  EXPECT_TRUE(blank->Tasks.empty() && blank->Ranked.empty() && blank->Texts.empty());
  auto failed = store->Capabilities().sweep->RankBoard(Context::Background(), kShop, 3);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("work: reading the open tasks to compare with: "));
  Run("ALTER TABLE tasks_away RENAME TO tasks");
}

TEST_F(SweepTest, ExclusionsGatherSeparationsPlanStepsAndDismissals) {
  // The second row has its ids in falling order, and the result must hold them as T-8 and T-9. The
  // third has the verdict "related", which keeps nobody apart.
  Run("INSERT INTO task_relations (a, b, verdict, reason, source, by, at) VALUES "
      "('T-1', 'T-2', 'separate', '', 'filing', 's', 'x'), ('T-9', 'T-8', 'separate', 'other shop', 'filing', 's', 'x'), "
      "('T-3', 'T-5', 'related', 'alike', 'sweep', '', 'x')");
  // T-1 and T-2 already have a separation of their own with an empty reason. That one stays, and
  // the plan adds only the pairs with T-3.
  PlantPlan("P-2", "in_motion", {"T-1", "T-2", "T-3"});
  // This plan and P-3 hold the same two tasks in opposite order. The reason names P-3, the lower
  // number, although P-10 was planted first.
  PlantPlan("P-10", "in_motion", {"T-5", "T-6"});
  PlantPlan("P-3", "in_motion", {"T-6", "T-5"});
  PlantPlan("P-4", "draft", {"T-11", "T-12"});
  PlantPlan("P-5", "in_motion", {"T-13", "T-14"}, "remote:github.com/acme/other");
  PlantPlan("P-6", "in_motion", {"T-15", "T-16"});
  // The removal leaves P-6 with one step, and so with no pair to keep apart.
  Run("UPDATE plan_steps SET removed_at = 'x' WHERE plan_id = 'P-6' AND task_id = 'T-16'");
  // No member has a link, so the dismissal covers all three pairs, including T-21 with T-22, which
  // are both members.
  PlantSuggestion("fold", "T-20", R"([{"task":"T-21"},{"task":"T-22"}])", "'x', NULL, NULL");
  PlantSuggestion("related", "", R"([{"task":"T-23"},{"task":"T-24"}])", "'x', NULL, NULL");
  // Three that must not count: one still standing, one both dismissed and replaced by a later
  // sweep, and one dismissed in another repository.
  PlantSuggestion("fold", "T-30", R"([{"task":"T-31"}])");
  PlantSuggestion("fold", "T-32", R"([{"task":"T-33"}])", "'x', 'x', NULL");
  PlantSuggestion("fold", "T-34", R"([{"task":"T-35"}])", "'x', NULL, NULL", "remote:github.com/acme/other");
  lease.reset();
  auto got = store->Capabilities().sweep->SweepExclusions(Context::Background(), kShop);
  ASSERT_TRUE(got) << got.error().text();
  const std::string plan2 = "the owner approved them as separate steps of plan P-2";
  EXPECT_EQ(got->Separate, (std::map<Pair, std::string>{
                               {{"T-1", "T-2"}, ""},
                               {{"T-8", "T-9"}, "other shop"},
                               {{"T-1", "T-3"}, plan2},
                               {{"T-2", "T-3"}, plan2},
                               {{"T-5", "T-6"}, "the owner approved them as separate steps of plan P-3"},
                           }));
  EXPECT_EQ(got->Dismissed, (std::set<Pair>{{"T-20", "T-21"}, {"T-20", "T-22"}, {"T-21", "T-22"}}));
  EXPECT_EQ(got->DismissedRelated, (std::set<Pair>{{"T-23", "T-24"}}));

  // Without the optional tables every part reads as empty.
  Run("DROP TABLE task_relations");
  Run("DROP TABLE fold_suggestions");
  Run("DROP TABLE plan_steps");
  lease.reset();
  got = store->Capabilities().sweep->SweepExclusions(Context::Background(), kShop);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->Separate.empty() && got->Dismissed.empty() && got->DismissedRelated.empty());
  auto none = store->Capabilities().suggestions->Suggestions(Context::Background(), kShop);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
  // With the table gone, a dismissal is refused as for an unknown id and does not fail with a
  // database error.
  EXPECT_EQ(Refusal(1), "there is no suggestion 1. Nothing was changed.");
}

TEST_F(SweepTest, ASweepSupersedesWhatItJudgedWhole) {
  const int64_t journal = Count("SELECT COUNT(*) FROM journal");
  // A blank repository is an ordinary error and not a refusal, and the journal count below shows
  // it left no trace.
  Status blank = Replace("w0", {Made("fold", "T-1", {Member("T-2")})}, {}, {}, " ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "work: a sweep's suggestions need a repository");
  ASSERT_TRUE(Replace("w0", {}, {}, {{"T-1", "T-2"}}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal"), journal) << "nothing written, no journal row";
  EXPECT_EQ(Rows(), "");

  Suggestion fold = Made("fold", "T-1", {Member("T-2", "T-1", "same_fix"), Member("T-3", "T-2", "part_of")});
  // Only the second member has a broader task, so the dump shows the field in one member and not
  // in the other.
  fold.Members[1].Broader = "T-2";
  fold.AcrossAgents = true;
  // The caller's id and sweep id must be ignored: the row gets id 1 and the sweep's own "w1".
  fold.ID = 77;
  fold.SweepID = "ignored";
  Suggestion group = Made("related", "", {Member("T-4"), Member("T-5"), Member("T-7")});
  Suggestion single = Made("related", "", {Member("T-6")});
  // The related pair is handed over as T-5, T-4 and stored as T-4, T-5, so the same two tasks
  // cannot get a second row in reverse.
  ASSERT_TRUE(Replace("w1", {fold, group, single}, {{"T-5", "T-4", "both touch prices"}}, {{"T-4", "T-5"}}));
  const std::string made = stamp(SweepT0());
  EXPECT_EQ(Rows(),
            "1 fold T-1 "
            R"([{"task":"T-2","assignment":"builder","label":"same_fix","sentence":"they overlap","with":"T-1","score":0.5},)"
            R"({"task":"T-3","assignment":"builder","label":"part_of","broader":"T-2","sentence":"they overlap","with":"T-2","score":0.5}])"
            " 1 w1 " + made + " - - -\n"
            "2 related  " R"([{"task":"T-4","assignment":"builder","label":"related","score":0.5},)"
            R"({"task":"T-5","assignment":"builder","label":"related","score":0.5},)"
            R"({"task":"T-7","assignment":"builder","label":"related","score":0.5}])"
            " 0 w1 " + made + " - - -\n"
            "3 related  " R"([{"task":"T-6","assignment":"builder","label":"related","score":0.5}])"
            " 0 w1 " + made + " - - -\n");
  EXPECT_EQ(Relations(), "T-4|T-5|related|both touch prices|sweep|\n");
  // The sweep is journalled once, although it wrote three suggestions and a relation.
  EXPECT_EQ(Journal("work.suggestions"), 1);
  lease.reset();
  auto standing = store->Capabilities().suggestions->Suggestions(Context::Background(), "REMOTE:github.com/acme/shop");
  ASSERT_TRUE(standing) << standing.error().text();
  ASSERT_EQ(standing->size(), 3u);
  EXPECT_EQ((*standing)[0].ID, 1);
  EXPECT_EQ((*standing)[0].Repository, kShop);
  EXPECT_EQ((*standing)[0].Members, fold.Members);
  EXPECT_TRUE((*standing)[0].AcrossAgents);
  EXPECT_EQ((*standing)[0].SweepID, "w1");
  EXPECT_EQ((*standing)[0].MadeAt, SweepT0());
  EXPECT_FALSE((*standing)[0].DismissedAt);

  // The second sweep judged the fold's two links (one reversed) and only
  // one pair of the group: the fold is superseded, whatever it concluded.
  now = SweepT0() + 3600 * kSecond;
  ASSERT_TRUE(Replace("w2", {}, {{"T-4", "T-5", "a later sentence"}},
                      {{"T-2", "T-1"}, {"T-2", "T-3"}, {"T-4", "T-5"}, {"T-6", "T-6"}}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM fold_suggestions WHERE id = 1 AND superseded_at = '" + stamp(now) + "'"), 1);
  // The group has three pairs and only T-4 with T-5 was judged, so it stands. So does the single,
  // for which the pair of T-6 with itself counts for nothing.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM fold_suggestions WHERE superseded_at IS NULL"), 2);
  EXPECT_EQ(Relations(), "T-4|T-5|related|both touch prices|sweep|\n") << "the first sentence stays";

  // Dismissed, the group outlives a sweep that judged all of its pairs.
  EXPECT_EQ(Refusal(2), "dismissed");
  EXPECT_EQ(Journal("work.suggestion_dismissed"), 1);
  // The first three pairs are the whole group. It would be superseded now if it still stood, but a
  // dismissal is kept.
  ASSERT_TRUE(Replace("w3", {}, {}, {{"T-4", "T-5"}, {"T-4", "T-7"}, {"T-5", "T-7"}, {"T-6", "T-7"}}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM fold_suggestions WHERE id = 2 AND superseded_at IS NULL AND "
                  "dismissed_at IS NOT NULL"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM fold_suggestions WHERE id = 3 AND superseded_at IS NULL"), 1)
      << "a single task's suggestion has no pair to judge";
}

TEST_F(SweepTest, AFailingSweepRollsBackEverything) {
  ASSERT_TRUE(Replace("w1", {Made("fold", "T-1", {Member("T-2")})}, {}, {}));
  const std::string before = Rows();
  const int64_t journal = Count("SELECT COUNT(*) FROM journal");
  // Makes the write of the relation fail, in a sweep that would also supersede suggestion 1 and
  // insert a new one.
  Run("ALTER TABLE task_relations RENAME TO task_relations_away");
  Status s = Replace("w2", {Made("fold", "T-3", {Member("T-4")})}, {{"T-1", "T-3", "x"}}, {{"T-1", "T-2"}});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("work: recording that T-1 and T-3 are related: ")) << s.error().text();
  EXPECT_EQ(Rows(), before) << "no supersede, no insert";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal"), journal);
  Run("ALTER TABLE task_relations_away RENAME TO task_relations");

  Run("UPDATE fold_suggestions SET members = 'not json' WHERE id = 1");
  lease.reset();
  auto listed = store->Capabilities().suggestions->Suggestions(Context::Background(), kShop);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().text().starts_with("work: suggestion 1's members do not read: ")) << listed.error().text();
  // To see whether a suggestion was judged whole, its pairs must be read from its members.
  // Unreadable members therefore stop the sweep too, not just the listing.
  Status replaced = Replace("w3", {}, {}, {{"T-1", "T-2"}});
  ASSERT_FALSE(replaced);
  EXPECT_TRUE(replaced.error().text().starts_with("work: suggestion 1's members do not read: "));
}

TEST_F(SweepTest, DismissingRefusesWhatNoLongerStands) {
  // Three equal suggestions with ids 1 to 3, so that dismissing the first can be seen to leave its
  // twins alone. The two planted next are 4, already folded, and 5, replaced by a later sweep.
  for (int i = 0; i < 3; ++i) PlantSuggestion("fold", "T-1", R"([{"task":"T-2","with":"T-1"}])");
  PlantSuggestion("fold", "T-1", R"([{"task":"T-2"}])", "NULL, NULL, 'x'");
  PlantSuggestion("related", "", R"([{"task":"T-2"},{"task":"T-3"}])", "NULL, 'x', NULL");
  lease.reset();
  auto standing = store->Capabilities().suggestions->StandingSuggestion(Context::Background(), 1);
  ASSERT_TRUE(standing) << standing.error().text();
  EXPECT_EQ(standing->Pairs(), (Pairs{{"T-1", "T-2"}}));
  EXPECT_EQ(standing->Kind, "fold");

  struct Case {
    int64_t id;
    std::string want;
  };
  // The order matters: the second case repeats id 1 and meets the dismissal made by the first.
  const Case cases[] = {
      {1, "dismissed"},
      {1, "suggestion 1 was already dismissed. Nothing was changed."},
      {4, "suggestion 4 was already folded. Nothing was changed."},
      {5, "suggestion 5 was replaced by a later sweep. Nothing was changed."},
      {99, "there is no suggestion 99. Nothing was changed."},
  };
  const int64_t journal = Count("SELECT COUNT(*) FROM journal");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(Refusal(c.id), c.want);
    lease.reset();
    // Even in the first case this must refuse, because the suggestion was dismissed just before.
    // Reading and dismissing apply the same test of what still stands.
    auto read = store->Capabilities().suggestions->StandingSuggestion(Context::Background(), c.id);
    ASSERT_FALSE(read);
    ASSERT_NE(AsRefusal(read.error()), nullptr);
    EXPECT_EQ(AsRefusal(read.error())->task, "");
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal"), journal + 1) << "only the one dismissal is journalled";
  // One row only, stamped with the fixture's time: suggestions 2 and 3 hold the same pair and are
  // not dismissed along with it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM fold_suggestions WHERE dismissed_at = '" + stamp(SweepT0()) + "'"), 1);
  lease.reset();
  auto exclusions = store->Capabilities().sweep->SweepExclusions(Context::Background(), kShop);
  ASSERT_TRUE(exclusions);
  // The dismissed pair is excluded even though two other suggestions for it still stand.
  EXPECT_EQ(exclusions->Dismissed, (std::set<Pair>{{"T-1", "T-2"}}));
}

}  // namespace
}  // namespace kesh::work
