/*
 * Checks the JSON written for the work board and the change key that tells whether the board
 * changed. Small builders make the boards, which are then encoded directly or wrapped in a
 * TopicValue and compared with literal text or with CopiedKey, a plain model that copies the
 * board, steadies the copy and encodes it. The key tests lean on that model because the tested
 * path gets key and JSON from one encoding. Task bytes and spare texts outlive a single
 * TopicValue, so several tests first key another board or empty the shelf, and the order of those
 * calls is part of what they check.
 */
#include "wire/topics_work.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "wire/internal/spare_text.h"
#include "wire/snapshot.h"

namespace kesh::wire {
namespace topics_work_tests {
namespace {

// Offsets count from 2023-11-14T22:13:20Z, so At(60) is written as 22:14:20 and At(-300) as
// 22:08:20. The nanoseconds are added on top: At(-300, 500000000) is 22:08:20.5.
Time At(int s, int64_t ns = 0) { return FromUnix(1700000000 + s, ns); }

// A failed encoding marks the test as failed but does not stop it; the caller goes on with an
// empty string.
std::string JSON(const auto& v) {
  Result<std::string> s = json::Encode(v);
  EXPECT_TRUE(s) << s.error().text();
  return s.value_or("");
}

// Sets just these five members. The rest keep their defaults, so the expected texts stay short and
// a test adds only what it is about.
WorkAgent Queue(std::string id, std::string name, std::string repo, int64_t active, int64_t ready) {
  WorkAgent a;
  a.agent_id = std::move(id);
  a.agent = std::move(name);
  a.repository = std::move(repo);
  a.active = active;
  a.ready = ready;
  return a;
}

// Empty lists are not written alike: the board's own agents give [], a queue's tasks give null,
// and its drafts and questions are left out. Empty strings such as agent_id drop out too, while
// the counts active and ready are written even at 0.
TEST(WorkTopic, KeysOrderAndOmits) {
  Work w;
  w.note = "the work store could not be read";
  auto empty = TopicValue::Of(w).JSON();
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, R"({"agents":[],"note":"the work store could not be read"})");
  w.note.clear();
  w.agents = {Queue("agt_a", "a", "remote:x", 1, 2), Queue("", "b", "", 0, 0)};
  auto full = TopicValue::Of(w).JSON();
  ASSERT_TRUE(full);
  EXPECT_EQ(*full,
            R"({"agents":[{"agent_id":"agt_a","agent":"a","repository":"remote:x","active":1,)"
            R"("ready":2,"tasks":null},{"agent":"b","active":0,"ready":0,"tasks":null}]})");
  Snapshot snap;
  EXPECT_TRUE(snap.Set(std::make_shared<const Work>(w)));
  EXPECT_NE(snap.Get<Work>(), nullptr);
}

// The expected text fixes the order of the keys as well as their values, so moving a member in the
// codec breaks it. Strings, flags and optionals left at their defaults here must be missing from
// the text.
TEST(WorkTopic, TaskWithEveryWorkStoreRecordAndPreciseTimes) {
  WorkTask t;
  t.id = "T-7";
  t.title = "Fix login";
  t.state = "claimed";
  t.attempt = 2;
  // An optional that holds 0 is written, unlike one that is not set: findings_done appears as 0
  // and findings_total not at all. The issue's comments and the queue's oldest_ready_s follow the
  // same rule.
  t.findings_done = 0;
  t.attempts = {{1, "ses_1", At(0), At(60), "failed", "cp1", "timeout"}, {2, "", At(120), std::nullopt, "", "", ""}};
  t.age_s = 300;
  t.created_at = At(-300);
  t.issue = WorkIssue{"remote:x", 12, "https://x/issues/12", "open", 0, std::nullopt, At(100), false};
  // The last two values, as_of and stale, are memory-only. They are set to something other than
  // their defaults so that the expected text shows they are left out.
  t.taken_by = TakenBy{{"ann"}, "mac_1", true, At(5, 123456789), At(999), true};
  t.filed_by = TaskFiledBy{"", "bob", "", false, At(-300, 500000000)};
  t.plan_step = DetailPlanStep{"P-1", "build", "Build", "",
                               PlanReplacedBy{"", "", "", "Replaced by build2.", "", "amended"}};
  Standing st;
  st.word = "working";
  // 1000 ns is one microsecond, written as .000001; trailing zeros of the fraction are cut, while
  // the 123456789 ns of the claim keep all nine digits.
  st.since = At(1, 1000);
  // The two closing flags, draft_known and checks_known, are memory-only and must not show up, so
  // the pull request comes out as its name and draft alone.
  st.pr = StandingPR{"#5", "", true, "", true, true};
  st.run = StandingRun{"run_1", "", 1, 3, std::nullopt};
  Said said;
  said.line = "halfway";
  // Only at carries a time. The zero stated_at and first are left out rather than written as a
  // date, and for_ appears under the key "for", ahead of line.
  said.eta = WorkingETA{"standing", At(500, 7), {}, {}, "", "T-7", "by 22:21", "", ""};
  // The zero part counts drop out here, whereas the run above writes its 1 of 3.
  said.progress = SaidProgress{"plan", 0.5, 0, 0, At(2, 20)};
  said.when = "just now";
  st.said = said;
  st.basis = "transcript";
  t.standing = st;
  WorkAgent a = Queue("", "builder", "", 1, 0);
  a.oldest_ready_s = 0;
  a.tasks = {t};
  a.drafts = {{"D-1", "A draft", {"scout", ""}, ""}};
  Work w;
  w.agents = {a};
  w.related_groups = {{"G-1", "remote:x", {"T-7", "T-8"}, ""}};
  w.mirroring = {{"remote:x", "o/x", std::nullopt, "rate limited"}};
  w.flow.repositories = {{"remote:x", 1, 2, 3, 4}};  // never written
  EXPECT_EQ(JSON(w),
            R"({"agents":[{"agent":"builder","active":1,"ready":0,"oldest_ready_s":0,"tasks":[{)"
            R"("id":"T-7","title":"Fix login","state":"claimed","attempt":2,"findings_done":0,)"
            R"("attempts":[{"n":1,"session":"ses_1","opened":"2023-11-14T22:13:20Z",)"
            R"("closed":"2023-11-14T22:14:20Z","closing":"failed","checkpoint":"cp1",)"
            R"("ended_by":"timeout"},{"n":2,"opened":"2023-11-14T22:15:20Z"}],"age_s":300,)"
            R"("created_at":"2023-11-14T22:08:20Z","issue":{"repository":"remote:x","number":12,)"
            R"("url":"https://x/issues/12","state":"open","comments":0,)"
            R"("read_at":"2023-11-14T22:15:00Z"},"taken_by":{"logins":["ann"],"mac":"mac_1",)"
            R"("own_other_mac":true,"claimed_at":"2023-11-14T22:13:25.123456789Z"},)"
            R"("filed_by":{"login":"bob","at":"2023-11-14T22:08:20.5Z"},)"
            R"("plan_step":{"plan":"P-1","key":"build","title":"Build","replaced_by":{)"
            R"("line":"Replaced by build2.","reason":"amended"}},"standing":{"word":"working",)"
            R"("since":"2023-11-14T22:13:21.000001Z","pr":{"name":"#5","draft":true},)"
            R"("run":{"id":"run_1","parts_done":1,"parts_total":3},"said":{"line":"halfway",)"
            R"("eta":{"state":"standing","at":"2023-11-14T22:21:40.000000007Z","for":"T-7",)"
            R"("line":"by 22:21"},"progress":{"from":"plan","share":0.5,)"
            R"("at":"2023-11-14T22:13:22.00000002Z"}}}}],"drafts":[{"id":"D-1","title":"A draft",)"
            R"("filed_by":{"agent":"scout"}}]}],"related_groups":[{"id":"G-1",)"
            R"("repository":"remote:x","tasks":["T-7","T-8"]}],"mirroring":[{)"
            R"("repository":"remote:x","target":"o/x","reason":"rate limited"}]})");
}

// The id is what tells one suggestion from the next, so a test can see from it which ones were
// written.
FoldSuggestion Fold(int64_t id) { return FoldSuggestion{id, "remote:x", "T-1", {}, false, {}}; }
RelatedGroup Group(int i) { return RelatedGroup{"G-" + std::to_string(i), "remote:x", {}, ""}; }
WorkDraft Draft(int i) { return WorkDraft{"D-" + std::to_string(i), "d", {}, ""}; }

TEST(WorkTopic, CapsAreAppliedToTheWrittenCopy) {
  // The first four members describe the board that is built, the want_ members what must come back
  // after writing. folds_more is a count the builder had already set before the cap was applied.
  struct Case {
    size_t folds;
    int64_t folds_more;
    size_t groups;
    size_t drafts;
    size_t want_folds;
    int64_t want_folds_more;
    size_t want_groups;
    int64_t want_groups_more;
    size_t want_drafts;
    int64_t want_drafts_more;
  };
  // In the first row 51 suggestions lose one to the cap of 50, and that one is added to the 4
  // already counted, giving 5. The second row sits exactly on all three caps, where nothing may be
  // cut. In the last row 120 suggestions leave 70 counted.
  const Case cases[] = {
      {51, 4, 0, 0, 50, 5, 0, 0, 0, 0},
      {50, 0, 50, 20, 50, 0, 50, 0, 20, 0},
      {0, 0, 53, 23, 0, 0, 50, 3, 20, 3},
      {120, 0, 51, 21, 50, 70, 50, 1, 20, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.folds) + "/" + std::to_string(c.groups) + "/" +
                 std::to_string(c.drafts));
    Work w;
    // Ids start at 1, so the last suggestion written has an id equal to the number written. Drafts
    // and groups count from 0, which makes D-19 the twentieth draft.
    for (size_t i = 0; i < c.folds; ++i) w.fold_suggestions.push_back(Fold(i + 1));
    w.fold_suggestions_more = c.folds_more;
    for (size_t i = 0; i < c.groups; ++i) w.related_groups.push_back(Group(i));
    // The drafts go to the second queue, which shows that the cap is applied per agent and not
    // just to the first.
    w.agents = {Queue("", "a", "", 0, 0), Queue("", "b", "", 0, 0)};
    for (size_t i = 0; i < c.drafts; ++i) w.agents[1].drafts.push_back(Draft(i));
    const Work before = w;
    // Encoding applies the caps by itself, without a call to Capped here. Decoding the text gives
    // the written copy back, so its sizes and counts can be read as members.
    Result<Work> back = json::Decode<Work>(JSON(w));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(w, before);  // the builder's record is not changed
    EXPECT_EQ(back->fold_suggestions.size(), c.want_folds);
    EXPECT_EQ(back->fold_suggestions_more, c.want_folds_more);
    EXPECT_EQ(back->related_groups.size(), c.want_groups);
    EXPECT_EQ(back->related_groups_more, c.want_groups_more);
    EXPECT_EQ(back->agents[1].drafts.size(), c.want_drafts);
    EXPECT_EQ(back->agents[1].drafts_more, c.want_drafts_more);
    // The builders' order is kept: the first ones are written.
    if (c.want_folds) {
      EXPECT_EQ(back->fold_suggestions.back().id, int64_t(c.want_folds));
    }
    if (c.want_drafts) {
      EXPECT_EQ(back->agents[1].drafts.back().id, "D-" + std::to_string(c.want_drafts - 1));
    }
  }
}

// Puts the same age in every place where the board carries one: the question in both lists, the
// task and the oldest ready time. Two boards that differ only in these arguments therefore differ
// only by the clock and the issue reading.
Work Board(int64_t age, std::optional<Time> read_at, bool stale) {
  Question q;
  q.task = "T-1";
  q.question = "?";
  q.asked_at = At(0);
  q.session = "s";
  q.age_s = age;
  WorkTask t;
  t.id = "T-1";
  t.title = "t";
  t.state = "ready";
  t.age_s = age;
  // comments and updated_at stay unset, which leaves read_at and stale as the parts of the issue
  // that a caller can vary.
  t.issue = WorkIssue{"remote:x", 1, "", "open", std::nullopt, std::nullopt, read_at, stale};
  WorkAgent a = Queue("agt_a", "a", "", 0, 1);
  a.oldest_ready_at = At(0);
  a.oldest_ready_s = age;
  a.questions = {q};
  a.tasks = {t};
  Work w;
  w.agents = {a};
  w.live_questions = {q};
  return w;
}

TEST(WorkKey, AgesAndRefreshedIssueReadingsAreNoChange) {
  TopicValue a = TopicValue::Of(Board(10, At(100), false));
  // Sixty seconds later: ages go from 10 to 70 and the issue was read again at 160 instead of 100.
  // The key must stay, while the JSON must show the new values.
  TopicValue older = TopicValue::Of(Board(70, At(160), false));
  EXPECT_FALSE(a.TakesHeartbeats());
  EXPECT_EQ(*a.ChangeKey(), *older.ChangeKey());
  EXPECT_NE(*a.JSON(), *older.JSON());
  // A fresh reading's time is removed from the key altogether, not set to a fixed value, so even
  // the member's name must be missing.
  EXPECT_EQ(a.ChangeKey()->find("read_at"), std::string::npos);
  EXPECT_NE(a.JSON()->find("read_at"), std::string::npos);
  // A stale copy keeps its reading time in the key, so a fresh read counts.
  TopicValue stale = TopicValue::Of(Board(10, At(100), true));
  TopicValue stale_later = TopicValue::Of(Board(10, At(160), true));
  EXPECT_NE(*stale.ChangeKey(), *stale_later.ChangeKey());
  // Without mirel items the key is the steady board's JSON.
  EXPECT_EQ(a.ChangeKey()->rfind(R"({"agents":[{"agent_id":"agt_a")", 0), 0u);
}

// for_mirel is not written, so the JSON cannot show a change in it; the key has to. With items
// present the plain key is wrapped as "w" beside the list.
TEST(WorkKey, MirelItemsChangeTheKeyButNotTheJSON) {
  Work plain = Board(10, std::nullopt, false);
  Work with = plain;
  with.for_mirel = {{"mirel", "remote:x", "D-1", ""}, {"owner", "remote:y", "P-2/b", "remote:y"}};
  Work other = plain;
  other.for_mirel = {{"mirel", "remote:x", "D-1", ""}};
  TopicValue p = TopicValue::Of(plain), w = TopicValue::Of(with), o = TopicValue::Of(other);
  EXPECT_EQ(*p.JSON(), *w.JSON());
  EXPECT_NE(*p.ChangeKey(), *w.ChangeKey());
  EXPECT_NE(*w.ChangeKey(), *o.ChangeKey());
  EXPECT_EQ(*w.ChangeKey(), R"({"w":)" + *p.ChangeKey() +
                                R"(,"for_mirel":["mirel\u0000remote:x\u0000D-1\u0000",)"
                                R"("owner\u0000remote:y\u0000P-2/b\u0000remote:y"]})");
}

TEST(WorkKey, CapsHoldInTheKeyToo) {
  Work w;
  // Both boards write the same first 50 suggestions. Only the count, 1 against 2, can make their
  // keys differ.
  for (int i = 0; i < 51; ++i) w.fold_suggestions.push_back(Fold(i + 1));
  Work more = w;
  more.fold_suggestions.push_back(Fold(99));  // beyond the cap: counted only
  Result<std::string> k = TopicValue::Of(w).ChangeKey();
  ASSERT_TRUE(k);
  EXPECT_NE(k->find(R"("fold_suggestions_more":1)"), std::string::npos);
  EXPECT_NE(*k, *TopicValue::Of(more).ChangeKey());
}

// The key as a copy of the board gives it: the written copy with its ages at
// 0 and its fresh issue readings dropped.
std::string CopiedKey(const Work& w) {
  // The model holds for boards without for_mirel items, since it does not build the wrapped form
  // that those give.
  Work copy = w.Capped();
  for (WorkAgent& a : copy.agents) {
    // Only an age that is set goes to 0. An absent one stays absent, so a queue that gains or
    // loses its oldest ready task still changes the key.
    if (a.oldest_ready_s) a.oldest_ready_s = 0;
    SteadyAll(a.questions);
    for (WorkTask& t : a.tasks) {
      t.age_s = 0;
      // A stale reading keeps its time; dropping it too would hide the move from one stale reading
      // to another.
      if (t.issue && t.issue->read_at && !t.issue->stale) t.issue->read_at.reset();
    }
  }
  SteadyAll(copy.live_questions);
  return JSON(copy);
}

TEST(WorkKey, OneEncodingGivesTheCopiedKeyAndTheJSON) {
  struct Case {
    std::string name;
    std::function<void(Work&)> edit;
  };
  Question asked;
  asked.task = "T-2";
  asked.question = "Which <branch> & why?";
  asked.asked_at = At(0);
  asked.session = "s";
  const std::vector<Case> cases = {
      {"every age at 0 and no readings", [](Work& w) {
         // Ages are at 0 and issues gone before any key is made, the case where there is least to
         // steady.
         for (WorkAgent& a : w.agents) {
           a.oldest_ready_s = 0;
           for (WorkTask& t : a.tasks) t.age_s = 0;
           for (Question& q : a.questions) q.age_s = 0;
           for (WorkTask& t : a.tasks) t.issue.reset();
         }
         for (Question& q : w.live_questions) q.age_s = 0;
       }},
      {"ages that moved", [](Work&) {}},
      {"no oldest ready", [](Work& w) { w.agents[0].oldest_ready_s.reset(); }},
      {"a stale reading beside a fresh one", [](Work& w) { w.agents[0].tasks[1].issue->stale = true; }},
      {"a reading without its time", [](Work& w) { w.agents[0].tasks[0].issue->read_at.reset(); }},
      {"questions whose first has no age",
       [&](Work& w) {
         // Questions with and without an age are mixed, with the ageless one first in the queue
         // and last in the live list. A key that decided by the first question alone would leave
         // the 90 of the others in place.
         Question young = asked;
         young.age_s = 0;
         Question old = asked;
         old.age_s = 90;
         w.agents[1].questions = {young, old, old};
         w.live_questions = {old, young};
       }},
      {"drafts over the cap", [](Work& w) {
         for (int i = 0; i < 23; ++i) w.agents[1].drafts.push_back(Draft(i));
       }},
      {"folds over the cap", [](Work& w) {
         for (int i = 0; i < 52; ++i) w.fold_suggestions.push_back(Fold(i + 1));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Work w = Board(40, At(100), false);
    // The second task keeps the fresh issue reading of the first. The stale case marks only this
    // one, so a single queue then holds a reading that stays in the key and one that is dropped.
    WorkTask second = w.agents[0].tasks[0];
    second.id = "T-2";
    second.title = "<b> & more";
    second.age_s = 7;
    w.agents[0].tasks.push_back(second);
    WorkAgent b = Queue("agt_b", "b", "remote:y", 1, 0);
    b.oldest_ready_s = 3;
    b.tasks = {second};
    // T-2 now stands in both queues, here without its issue, so one board has two different tasks
    // under one id.
    b.tasks[0].issue.reset();
    w.agents.push_back(b);
    // The edit comes after the board is complete because the cases index into the second task and
    // the second queue.
    c.edit(w);
    const Work before = w;
    // One value serves the three calls below, and their order matters: the JSON is asked for once
    // before a key exists and once after.
    TopicValue v = TopicValue::Of(w);
    EXPECT_EQ(*v.JSON(), JSON(w));  // encoded, before any key
    EXPECT_EQ(*v.ChangeKey(), CopiedKey(w));
    EXPECT_EQ(*v.JSON(), JSON(w));  // kept from the key's encoding
    EXPECT_EQ(w, before);
    // The record's own method must give the same key as the TopicValue that wraps it.
    Result<std::string> key = w.SteadyKey();
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(*key, CopiedKey(w));
  }
}

// A task with every member the topic writes set.
WorkTask FullTask(std::string id) {
  // Values are neither empty nor zero, so that clearing or changing one alters the written text. A
  // member added to WorkTask needs a value here and a case in the test below, or its changes go
  // unchecked.
  WorkTask t;
  t.id = std::move(id);
  t.title = "Fix <login> & more";
  t.summary = "sum";
  t.summary_tier = "short";
  t.repository = "remote:x";
  t.state = "active";
  t.attempt = 2;
  t.has_checkpoint = true;
  t.is_continuation = true;
  t.lease = "ses_1";
  t.reserved_for = "fenlow";
  t.folded_into = "T-9";
  t.addenda_count = 3;
  t.findings_done = 1;
  t.findings_total = 4;
  t.attempts = {{1, "ses_1", At(0), At(60), "failed", "cp1", "timeout"}};
  t.created_by = "scribe";
  t.age_s = 300;
  t.created_at = At(-300);
  t.issue = WorkIssue{"remote:x", 12, "u", "open", 2, At(5), At(6), false};
  t.taken_by = TakenBy{{"ann"}, "m1", true, At(7, 5), {}, false};
  t.filed_by = TaskFiledBy{"scribe", "bob", "m2", true, At(8, 9)};
  t.plan_step = DetailPlanStep{"P-1", "a", "Step", "Plan", PlanReplacedBy{"b", "B", "T-3", "l", "c", "r"}};
  Standing st;
  st.word = "working";
  st.line = "on it";
  st.since = At(9, 1);
  st.waits_on = "review";
  st.pr = StandingPR{"#4", "u4", true, "passing", true, true};
  st.run = StandingRun{"R-1", "fenlow", 1, 3, At(10, 2)};
  st.said = Said{"half", WorkingETA{"stated", At(20), At(11), At(12), "fenlow", "T-1", "soon", "w", "fw"}, At(13, 3),
                 "ses_2", SaidProgress{"fenlow", 0.5, 1, 2, At(14, 4)}, ""};
  t.standing = st;
  return t;
}

TEST(WorkKey, AKeptTaskGivesWayToAnyOfItsMembersMoving) {
  Work base = Board(40, At(100), false);
  // Three tasks let the edit fall on the first, the middle and the last one. The third has no
  // issue, so tasks with and without a reading stand side by side.
  base.agents[0].tasks = {FullTask("T-1"), FullTask("T-2"), FullTask("T-3")};
  base.agents[0].tasks[2].issue.reset();
  struct Case {
    std::string name;
    std::function<void(WorkTask&)> edit;
    // True unless a case says otherwise. The cases that set it to false are the unchanged task and
    // those that touch only the age or a fresh issue reading.
    bool key_moves = true;
  };
  // The ages are chosen by width: 300 to 301 keeps three digits, while 0 and 123456789 make the
  // number shorter or longer. That catches a kept text whose age is replaced without moving what
  // follows it.
  const std::vector<Case> cases = {
      {"nothing", [](WorkTask&) {}, false},
      {"age", [](WorkTask& t) { t.age_s = 301; }, false},
      {"age to 0", [](WorkTask& t) { t.age_s = 0; }, false},
      {"age to many digits", [](WorkTask& t) { t.age_s = 123456789; }, false},
      {"issue reading", [](WorkTask& t) { t.issue->read_at = At(99); }, false},
      {"age and issue reading", [](WorkTask& t) { t.age_s = 5; t.issue->read_at = At(98); }, false},
      {"title", [](WorkTask& t) { t.title = "Fix login"; }},
      {"summary", [](WorkTask& t) { t.summary.clear(); }},
      {"summary tier", [](WorkTask& t) { t.summary_tier = "long"; }},
      {"repository", [](WorkTask& t) { t.repository = "remote:y"; }},
      {"state", [](WorkTask& t) { t.state = "ready"; }},
      {"attempt", [](WorkTask& t) { t.attempt = 3; }},
      {"checkpoint", [](WorkTask& t) { t.has_checkpoint = false; }},
      {"continuation", [](WorkTask& t) { t.is_continuation = false; }},
      {"lease", [](WorkTask& t) { t.lease = "ses_9"; }},
      {"reserved for", [](WorkTask& t) { t.reserved_for.clear(); }},
      {"folded into", [](WorkTask& t) { t.folded_into = "T-8"; }},
      {"addenda", [](WorkTask& t) { t.addenda_count = 4; }},
      {"findings done", [](WorkTask& t) { t.findings_done = 2; }},
      {"findings total", [](WorkTask& t) { t.findings_total.reset(); }},
      {"an attempt's session", [](WorkTask& t) { t.attempts[0].session = "ses_7"; }},
      {"another attempt", [](WorkTask& t) { t.attempts.push_back({2, "", At(120), std::nullopt, "", "", ""}); }},
      {"created by", [](WorkTask& t) { t.created_by = "mirel"; }},
      {"created at", [](WorkTask& t) { t.created_at = At(-301); }},
      {"issue number", [](WorkTask& t) { t.issue->number = 13; }},
      {"issue gone stale", [](WorkTask& t) { t.issue->stale = true; }},
      {"issue dropped", [](WorkTask& t) { t.issue.reset(); }},
      {"taken by", [](WorkTask& t) { t.taken_by->logins = {"ann", "cy"}; }},
      {"taken at", [](WorkTask& t) { t.taken_by->claimed_at = At(7, 6); }},
      {"filed by", [](WorkTask& t) { t.filed_by->agent = "fenlow"; }},
      {"plan step", [](WorkTask& t) { t.plan_step->title = "Other"; }},
      {"plan step replaced", [](WorkTask& t) { t.plan_step->replaced_by->reason = "s"; }},
      {"standing word", [](WorkTask& t) { t.standing->word = "stuck"; }},
      {"standing since", [](WorkTask& t) { t.standing->since = At(9, 2); }},
      {"standing pr checks", [](WorkTask& t) { t.standing->pr->checks = "failing"; }},
      {"standing run", [](WorkTask& t) { t.standing->run->parts_done = 2; }},
      {"said eta", [](WorkTask& t) { t.standing->said->eta->line = "later"; }},
      {"said progress", [](WorkTask& t) { t.standing->said->progress->share = 0.75; }},
      {"standing dropped", [](WorkTask& t) { t.standing.reset(); }},
  };
  // Both texts are made before any edit and serve as the fixed point for every round of the loops.
  const std::string base_json = JSON(base);
  const std::string base_key = CopiedKey(base);
  for (const Case& c : cases) {
    for (size_t at = 0; at < base.agents[0].tasks.size(); ++at) {
      SCOPED_TRACE(c.name + " in task " + std::to_string(at));
      // The bytes of base's tasks are kept by keying base.
      ASSERT_EQ(*TopicValue::Of(base).ChangeKey(), base_key);
      Work w = base;
      // The issue edits reach through t.issue, which the third task does not have. The skip goes
      // by the case's name, so a new case that edits the issue must have "issue" in its name or it
      // would dereference an empty optional.
      if (!w.agents[0].tasks[at].issue && c.name.find("issue") != std::string::npos) continue;
      c.edit(w.agents[0].tasks[at]);
      TopicValue v = TopicValue::Of(w);
      // The key is taken before the JSON, so the comparison after it covers the JSON that this
      // key's encoding left behind.
      Result<std::string> key = v.ChangeKey();
      ASSERT_TRUE(key) << key.error().text();
      EXPECT_EQ(*key, CopiedKey(w));
      EXPECT_EQ(*v.JSON(), JSON(w));
      EXPECT_EQ(*key != base_key, c.key_moves);
      // Even the edits that leave the key alone must reach the JSON: an age of 301 may not be
      // answered with the kept bytes of 300.
      if (c.name != "nothing") {
        EXPECT_NE(*v.JSON(), base_json);
      }
      // Keyed again from what this key kept, and from nothing kept.
      EXPECT_EQ(*TopicValue::Of(w).ChangeKey(), CopiedKey(w));
      EXPECT_EQ(*TopicValue::Of(Work{}).ChangeKey(), CopiedKey(Work{}));
      EXPECT_EQ(*TopicValue::Of(w).ChangeKey(), CopiedKey(w));
    }
  }
}

TEST(WorkKey, KeptTasksMoveBetweenQueuesAndRepeat) {
  // The bytes are kept by task id: a task moved to another queue, or written
  // twice, is written as it stands there.
  Work base = Board(40, std::nullopt, false);
  base.agents[0].tasks = {FullTask("T-1"), FullTask("T-2")};
  base.agents.push_back(Queue("agt_b", "b", "remote:y", 1, 0));
  (void)TopicValue::Of(base).ChangeKey();
  Work moved = base;
  // T-1 is copied into the other queue twice before the original is erased; erasing first would
  // put T-2 at index 0.
  moved.agents[1].tasks = {moved.agents[0].tasks[0], moved.agents[0].tasks[0]};
  // The second copy has the same id but another title. Reusing kept bytes by id without comparing
  // the task would write the first title twice.
  moved.agents[1].tasks[1].title = "twice";
  moved.agents[0].tasks.erase(moved.agents[0].tasks.begin());
  TopicValue v = TopicValue::Of(moved);
  EXPECT_EQ(*v.ChangeKey(), CopiedKey(moved));
  EXPECT_EQ(*v.JSON(), JSON(moved));
}

TEST(WorkKey, TheKeptJSONIsTheRecordsOwn) {
  // Each value keeps the JSON of its own record: a board that differs only
  // by an age has the same key and its own bytes.
  Work a = Board(10, std::nullopt, false);
  // One second older than the other board, and otherwise equal.
  Work b = Board(11, std::nullopt, false);
  TopicValue va = TopicValue::Of(a), vb = TopicValue::Of(b);
  EXPECT_EQ(*va.ChangeKey(), *vb.ChangeKey());
  // A copy of a value shares what its key kept.
  TopicValue copy = vb;
  // The copy is made after vb was keyed. It must give the age 11 of its own record, although the
  // equal key of va belongs to a board with age 10.
  EXPECT_EQ(*copy.JSON(), JSON(b));
  EXPECT_EQ(*va.JSON(), JSON(a));
  EXPECT_EQ(*vb.JSON(), JSON(b));
  EXPECT_NE(*va.JSON(), *vb.JSON());
  // Decoding the written ages gives them back.
  Result<Work> back = json::Decode<Work>(*vb.JSON());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->agents[0].tasks[0].age_s, 11);
  EXPECT_EQ(back->agents[0].oldest_ready_s, 11);
  EXPECT_EQ(back->agents[0].questions[0].age_s, 11);
  // A string where a number belongs must fail the decoding, with an error that names the member
  // and the expected type.
  Result<Work> bad = json::Decode<Work>(R"({"agents":[{"tasks":[{"age_s":"x"}]}]})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("age_s of type int64"), std::string::npos) << bad.error().text();
}

TEST(WorkKey, BoardsWrittenOverTheTextsOfBoardsLetGoAreTheirOwn) {
  // The texts of a board let go are written over by the next board's key and
  // JSON: whether the next board is smaller or larger, what it gives is its
  // own, with nothing of the old bytes left, and the old texts were taken.
  for (int i = 0; i < 8; ++i) (void)internal::TakeSpareText(0);  // the shelf as other tests left it
  // The title's length and the number of tasks set the size of the texts. Ages rise with the
  // index, so the key and the JSON differ for all tasks but the first.
  auto board = [](int tasks, std::string title) {
    Work w = Board(40, std::nullopt, false);
    w.agents[0].tasks.clear();
    for (int i = 0; i < tasks; ++i) {
      WorkTask t = FullTask("T-" + std::to_string(i));
      t.title = title + " " + std::to_string(i);
      t.age_s = i;
      w.agents[0].tasks.push_back(std::move(t));
    }
    return w;
  };
  // The sizes go down and then up: the first board has at least 120,000 bytes of titles, the
  // second is far smaller, the third has at least 270,000. The fourth repeats the third, so its
  // texts need just as much room as those let go before it.
  const std::vector<Work> boards = {board(600, std::string(200, 'a')), board(300, "b"),
                                    board(900, std::string(300, 'c')), board(900, std::string(300, 'c'))};
  // Addresses are kept for comparison only and are never read through, since the texts behind them
  // are gone by then.
  std::vector<const char*> let_go;  // the texts of the boards let go
  bool reused = false;
  for (size_t i = 0; i < boards.size(); ++i) {
    SCOPED_TRACE(i);
    // The value and both shared texts live inside the loop body, so they are let go at the end of
    // a round, before the next board is keyed. Holding them longer would leave nothing to write
    // over.
    TopicValue v = TopicValue::Of(boards[i]);
    Result<std::shared_ptr<const std::string>> key = v.SharedChangeKey();
    Result<std::shared_ptr<const std::string>> json = v.SharedJSON();
    ASSERT_TRUE(key && json);
    EXPECT_EQ(**key, CopiedKey(boards[i]));
    EXPECT_EQ(**json, JSON(boards[i]));
    // Compares with the texts of the round just before, as the list is replaced each time. In the
    // first round it is empty and nothing can match.
    for (const char* p : let_go) reused = reused || (*key)->data() == p || (*json)->data() == p;
    let_go = {(*key)->data(), (*json)->data()};
  }
  // One reuse in the whole run is enough; which round takes which text is left open.
  EXPECT_TRUE(reused);
}

}  // namespace
}  // namespace topics_work_tests
}  // namespace kesh::wire
