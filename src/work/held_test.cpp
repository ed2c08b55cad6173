/*
 * Exercises two layers of attempt reads: pure functions that pick or list attempts out of an
 * in-memory vector, and store reads run against a fresh SQLite file in a temporary directory. The
 * store tests plant rows with raw SQL through the core's connection and then compare what the read
 * methods return. Some planted rows carry a start time or event data that cannot be parsed, so how
 * the reads treat such rows is checked along with their normal results.
 */
#include "work/core/held.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "store/db.h"
#include "tail/tail.h"
#include "testing/temp_dir.h"
#include "work/core/stamp.h"
#include "work/store.h"

namespace kesh::work {
namespace {

// The cases share one fixed day, so they read as clock times: H(10, 0, 1) is 10:00:01.
Time H(int h, int m = 0, int s = 0) { return FromCivil(2026, 5, 1, h, m, s); }

HeldAttempt A(std::string task, std::string agent, Time start, std::optional<Time> end = {}) {
  return HeldAttempt{task, "title " + task, std::move(agent), "active", "", start, end};
}

TEST(HeldAttempts, CoversBothEnds) {
  HeldAttempt a = A("T-1", "ada", H(9), H(10));
  EXPECT_TRUE(a.covers(H(9)));
  // The end is inclusive to the second: 10:00:00 is covered and 10:00:01 is not. Without an end,
  // the attempt still covers a time 14 hours after its start.
  EXPECT_TRUE(a.covers(H(10)));
  EXPECT_FALSE(a.covers(H(10, 0, 1)));
  EXPECT_TRUE(A("T-1", "ada", H(9)).covers(H(23)));
}

// An attempt that covers the time wins outright; otherwise the nearest one within six hours does.
// Ties go to the later start and then to the higher task number, compared as a number: as text,
// T-9 would beat T-12.
TEST(HeldAttempts, HeldAtNearestAndTies) {
  struct Case {
    const char* name;
    std::vector<HeldAttempt> attempts;
    Time at;
    const char* agent;
    const char* want;  // "" for none
  } cases[] = {
      {"exactly 6h away is taken", {A("T-1", "ada", H(3), H(4))}, H(10), "", "T-1"},
      {"6h 1s away is ignored", {A("T-1", "ada", H(3), H(4))}, H(10, 0, 1), "", ""},
      {"equal distance: T-12 over T-9",
       {A("T-12", "ada", H(8), H(9)), A("T-9", "ada", H(8), H(9))}, H(10), "", "T-12"},
      {"equal distance: later start wins",
       {A("T-12", "ada", H(7), H(9)), A("T-9", "ada", H(8), H(9))}, H(10), "", "T-9"},
      {"covering beats nearer", {A("T-1", "ada", H(9, 58), H(9, 59)), A("T-2", "ada", H(5))}, H(10),
       "", "T-2"},
      {"agent id matches its bare name",
       {A("T-1", "agt_Ada@team", H(9)), A("T-2", "bob", H(9, 30))}, H(10), "ADA", "T-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = HeldAt(c.attempts, c.at, c.agent);
    if (std::string(c.want).empty()) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->id, c.want);
    }
  }
  // The name half drops the agt_ prefix and what follows the last @, so an earlier @ stays in the
  // name.
  EXPECT_EQ(agentNameHalf("agt_ada@scope@x"), "ada@scope");
  EXPECT_EQ(taskNumber("T-12"), 12);
  EXPECT_FALSE(taskNumber("T-x"));
  // Equal starts and ids without a number still need a fixed order: T-b ranks above T-a. A null
  // rival loses to the attempt at hand.
  HeldAttempt x = A("T-b", "ada", H(1)), y = A("T-a", "ada", H(1));
  EXPECT_TRUE(startedAfter(x, &y));
  EXPECT_TRUE(startedAfter(x, nullptr));
}

// With no agent named, attempts of two different agents give an empty list, since the choice would
// be ambiguous. "ada" and "Ada" count as one agent, and a task held twice is listed once.
TEST(HeldAttempts, OpenedFor) {
  std::vector<HeldAttempt> two = {A("T-1", "ada", H(9)), A("T-2", "bob", H(9))};
  EXPECT_TRUE(OpenedFor(two, H(10), "").empty());
  EXPECT_EQ(OpenedFor(two, H(10), "agt_Bob"), (std::vector<std::string>{"T-2"}));
  std::vector<HeldAttempt> same = {A("T-1", "ada", H(9)), A("T-1", "Ada", H(9, 30))};
  EXPECT_EQ(OpenedFor(same, H(10), ""), (std::vector<std::string>{"T-1"}));
}

class EngineReads : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = SQLite::Open(dir.Sub("work.db"));
    ASSERT_TRUE(s) << s.error().text();
    store = std::move(*s);
  }
  // Declared before the store so that it is destroyed after it: the database is closed before its
  // directory goes.
  kesh::testing::TempDir dir;
  std::unique_ptr<SQLite> store;
};

// 401 distinct sessions must be read in two queries, not one per session.
TEST_F(EngineReads, SessionAttemptsInBatches) {
  int queries = 0;
  std::vector<std::string> ids;
  {
    // The block gives the connection back before the read below, so the trace set on it sees the
    // read's queries.
    auto c = store->core().conn();
    ASSERT_TRUE(c);
    store::Db& db = **c;
    ASSERT_TRUE(db.Run("INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, "
                       "created_at, updated_at) VALUES ('T-1', 't', 'ada', 'me', 'active', 's', ?, ?)",
                       stamp(H(1)), stamp(H(1))));
    for (int i = 0; i < 401; ++i) {
      ids.push_back("s" + std::to_string(i));
      // Session s0 gets an ended attempt and s7 a start that does not parse; the rest have an
      // empty end, which must read as still open. The attempt number rises with i because all the
      // rows belong to T-1.
      ASSERT_TRUE(db.Run("INSERT INTO attempts (task_id, n, session, agent, started_at, ended_at) "
                         "VALUES ('T-1', ?, ?, 'ada', ?, ?)",
                         i + 1, ids.back(), i == 7 ? std::string("bad") : stamp(H(2)),
                         i == 0 ? stamp(H(3)) : std::string("")));
    }
    db.SetTrace([&](std::string_view sql) {
      if (sql.find("FROM attempts a JOIN tasks") != std::string_view::npos) ++queries;
    });
  }
  // Trimmed, this is s0 again, and the next id is empty: neither may add a query, a key or a
  // second copy of s0's attempt.
  ids.push_back(" s0 ");
  ids.push_back("");
  auto got = store->core().SessionAttempts(Context::Background(), ids);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(queries, 2);
  EXPECT_EQ(got->size(), 400u);  // s7's start is unreadable
  ASSERT_EQ((*got)["s0"].size(), 1u);
  EXPECT_EQ((*got)["s0"][0].EndedAt, H(3));
  EXPECT_FALSE((*got)["s1"][0].EndedAt);
  EXPECT_FALSE(got->contains("s7"));
}

TEST_F(EngineReads, CapacitiesEventsAndJournal) {
  auto c = store->core().conn();
  ASSERT_TRUE(c);
  store::Db& db = **c;
  ASSERT_TRUE(db.Run("INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, "
                     "created_at, updated_at, repository_key) VALUES ('T-1', 't', 'ada', 'me', "
                     "'active', 's', ?, ?, 'k')",
                     stamp(H(1)), stamp(H(1))));
  ASSERT_TRUE(db.Run("INSERT INTO human_requests (task_id, question, asked_by_session, asked_at) "
                     "VALUES ('T-1', 'q', 'asker', ?)",
                     stamp(H(1))));
  // An ASSERT inside a lambda returns from the lambda alone: a failed insert marks the test failed
  // but the body runs on.
  auto ev = [&](const char* kind, const char* actor, const char* data) {
    ASSERT_TRUE(db.Run("INSERT INTO events (at, kind, task_id, actor, data) VALUES (?, ?, 'T-1', ?, ?)",
                       stamp(H(2)), kind, actor, data));
  };
  // The planted events share one time, so their insertion order decides: s1's later "exhausted"
  // replaces "draining". s2 declares no capacity and gets an entry with an empty one, while s3 has
  // no events and gets no entry.
  ev("claimed", "s1", R"({"attempt":1,"agent":"ada","capacity":"draining"})");
  ev("heartbeat", "s1", R"({"attempt":1,"capacity":"exhausted"})");
  ev("claimed", "s2", R"({"attempt":1})");
  ev("answered", "app", R"({"request":1,"via":"app"})");
  // No request 9 exists and the via is not a known one, so both fields must come back blank rather
  // than fail the read.
  ev("answered", "app", R"({"request":9,"via":"telepathy"})");
  ev("noted", "s1", "not json");

  auto caps = store->core().DeclaredCapacities(Context::Background(), {"s1", "s2", "s3", " ", "s1"});
  ASSERT_FALSE(caps.err);
  EXPECT_EQ(caps.byId.size(), 2u);
  EXPECT_EQ(caps.byId["s1"], (Declaration{"exhausted", H(2)}));
  EXPECT_EQ(caps.byId["s2"].Capacity, "");
  EXPECT_FALSE(caps.byId.contains("s3"));
  // The same read must also work through a read-only handle while the writing store is still open.
  auto ro = SQLite::OpenReadOnly(dir.Sub("work.db"));
  ASSERT_TRUE(ro) << ro.error().text();
  auto ro_caps = (*ro)->core().DeclaredCapacities(Context::Background(), {"s1"});
  ASSERT_FALSE(ro_caps.err);
  EXPECT_EQ(ro_caps.byId["s1"].Capacity, "exhausted");

  EXPECT_TRUE(store->core().EventsAfter(Context::Background(), 0, 0)->empty());
  auto events = store->core().EventsAfter(Context::Background(), 0, 10);
  ASSERT_TRUE(events) << events.error().text();
  ASSERT_EQ(events->size(), 6u);
  EXPECT_EQ((*events)[0].EventAgent, "ada");
  EXPECT_EQ((*events)[0].Attempt, 1);
  EXPECT_EQ((*events)[0].RepositoryKey, "k");
  EXPECT_EQ((*events)[3].AskedBySession, "asker");
  EXPECT_EQ((*events)[3].Via, "app");
  EXPECT_EQ((*events)[4].AskedBySession, "");
  EXPECT_EQ((*events)[4].Via, "");
  // An event whose data does not parse is returned with a flag, not dropped, so a reader paging by
  // id can move past it. Its actor stays blank although the row names s1.
  const ExportEvent& bad = (*events)[5];
  EXPECT_TRUE(bad.Unreadable);
  EXPECT_EQ(bad.Kind, "noted");
  EXPECT_EQ(bad.TaskID, "T-1");
  EXPECT_EQ(bad.Actor, "");
  EXPECT_EQ(*store->core().MaxEventID(Context::Background()), bad.ID);
  // The starting id is exclusive: after the fifth event, one is left.
  EXPECT_EQ(store->core().EventsAfter(Context::Background(), (*events)[4].ID, 10)->size(), 1u);

  auto seq = store->core().LastJournalSeq(Context::Background());
  ASSERT_TRUE(seq) << seq.error().text();
  auto rows = store->core().Journal(Context::Background(), 0, 100);
  ASSERT_TRUE(rows);
  // An empty journal and a last sequence of 0 must agree too.
  EXPECT_EQ(rows->empty() ? 0 : rows->back().seq, *seq);
  auto tail = store->core().OpenJournalTail();
  ASSERT_TRUE(tail) << tail.error().text();
  auto none = store->core().Receipt(Context::Background(), "nope");
  // An unknown receipt is a successful read with no value, not an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace kesh::work
