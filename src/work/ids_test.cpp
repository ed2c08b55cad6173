/*
 * Pins down how work-item ids are recognised, issued and ordered, and how a circle of waiting
 * tasks is found. The issuing test opens a real store, because the next id is derived from the
 * rows of a table; the others call functions on literal cases.
 */
#include "work/core/ids.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/db.h"
#include "testing/temp_dir.h"
#include "work/store.h"

namespace kesh::work {
namespace {

TEST(PlanID, Form) {
  struct Case {
    const char* id;
    bool plan;
  } cases[] = {
      {"P-7", true},        {"P-1234", true},   {"  P-12\t\n", true}, {"P-07", false},
      {"P-0", false},       {"P-", false},      {"p-7", false},       {"P-7x", false},
      {"T-7", false},       {"P-7\nP-8", false}, {"", false},         {"P--7", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(IsPlanID(c.id), c.plan);
  }
}

TEST(CounterID, NextIsTheHighestNumberPlusOne) {
  kesh::testing::TempDir dir;
  auto s = SQLite::Open(dir.Sub("work.db"));
  ASSERT_TRUE(s) << s.error().text();
  std::vector<std::string> issued;
  // The transaction inserts no row, so asking for an id does not use it up: the number moves on
  // when a row with it exists.
  auto next = [&](std::string_view table, std::string_view prefix) {
    std::string id;
    auto st = (*s)->core().withTxOn(Context::Background(), "work.test", "", [&](store::Db& tx) -> Status {
      KESH_ASSIGN_OR_RETURN(id, nextCounterID(tx, table, prefix));
      return Ok();
    });
    EXPECT_TRUE(st) << st.error().text();
    return id;
  };
  EXPECT_EQ(next("tasks", "T-"), "T-1");
  EXPECT_EQ(next("worker_slots", "S-"), "S-1");
  auto c = (*s)->core().conn();
  // T-10 sorts before T-2 as text, so getting T-11 next shows that the highest number is found
  // numerically.
  for (const char* id : {"T-1", "T-2", "T-10"})
    ASSERT_TRUE((*c)->Run("INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, "
                          "created_at, updated_at) VALUES (?, 't', 'a', 'me', 'ready', 's', 'x', 'x')",
                          id));
  EXPECT_EQ(next("tasks", "T-"), "T-11");
  ASSERT_TRUE((*c)->Run("INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, "
                        "created_at, updated_at) VALUES ('T-11', 't', 'a', 'me', 'ready', 's', 'x', 'x')"));
  EXPECT_EQ(next("tasks", "T-"), "T-12");
  // With T-11 gone, T-10 is the highest again and T-11 is issued a second time: numbers of deleted
  // rows at the top are reused.
  ASSERT_TRUE((*c)->Run("DELETE FROM tasks WHERE id = 'T-11'"));
  EXPECT_EQ(next("tasks", "T-"), "T-11");

  // A name that is not a usable table comes back as an error that states the prefix.
  auto refused = nextCounterID(**c, "tasks; DROP TABLE tasks", "T-");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text().rfind("work: issuing the next T-n id: ", 0), 0u);
}

// What follows "T-" is read as a signed 64-bit number, so T-+4 is 4 and T--2 is -2. A number too
// large for that counts as no number. Neither case nor leading space is forgiven.
TEST(TaskNumber, OrdersByNumberAndPutsOtherIdsLast) {
  struct Case {
    const char* id;
    int64_t n;
  } cases[] = {
      {"T-9", 9},   {"T-10", 10},          {"T-+4", 4},         {"T--2", -2},
      {"P-3", kNotATaskNumber}, {"T-x", kNotATaskNumber}, {"T-", kNotATaskNumber},
      {"t-5", kNotATaskNumber}, {" T-5", kNotATaskNumber}, {"T-99999999999999999999", kNotATaskNumber},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(idCounter(c.id), c.n);
  }
  EXPECT_TRUE(IDLess("T-9", "T-10"));
  EXPECT_FALSE(IDLess("T-10", "T-9"));
  std::vector<std::string> ids = {"P-3", "T-10", "T-x", "T-2", "T-9"};
  sortIDs(ids);
  // Compares the first three alone: P-3 and T-x must come last, but their order between themselves
  // is left open.
  EXPECT_EQ((std::vector<std::string>(ids.begin(), ids.begin() + 3)),
            (std::vector<std::string>{"T-2", "T-9", "T-10"}));
}

TEST(BlockCircle, FindsTheCandidateThatWaitsOnTheTask) {
  // An entry maps a task to those it waits on: T-2 waits on T-3, which waits on T-1. Blocking T-1
  // on T-2 would therefore close a circle. When two candidates would, the first in the caller's
  // order is returned.
  const BlockGraph graph = {
      {"T-2", {"T-3"}},
      {"T-3", {"T-1"}},
      {"T-7", {"T-8"}},
      {"T-8", {"T-7"}},  // a circle elsewhere
  };
  struct Case {
    const char* what;
    std::vector<std::string> candidates;
    std::optional<std::string> want;
  } cases[] = {
      {"itself", {"T-5", "T-1"}, "T-1"},
      {"through a third", {"T-7", "T-2"}, "T-2"},
      {"none", {"T-7", "T-4"}, std::nullopt},
      {"first of two", {"T-3", "T-2"}, "T-3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(WouldCircle(graph, "T-1", c.candidates), c.want);
  }
  // A task reaches itself even when the graph has no entry for it. The next check starts inside
  // the circle of T-7 and T-8 and must still come to an end.
  EXPECT_TRUE(reaches(graph, "T-9", "T-9"));
  EXPECT_FALSE(reaches(graph, "T-7", "T-1"));
}

}  // namespace
}  // namespace kesh::work
