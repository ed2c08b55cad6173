/*
 * Checks how journal rows become marks and how a group leads back to its store. RowOf and M build
 * the input rows and the expected marks, and the tests compare whole vectors, so the order and
 * number of marks count as well as their fields. The main test runs a table of single rows; the
 * others cover several rows in one call, kinds declared by a family, and group prefixes.
 */
#include "engine/marks/marks.h"

#include <gtest/gtest.h>

#include "engine/testing/util.h"

namespace kesh::engine {
namespace {

// The defaults stand for a row without entity or detail. An empty detail is not parsed at all,
// which is a different path from the "{not json" case, though both end with no ids.
journal::Row RowOf(int64_t seq, std::string kind, std::string entity = "", std::string detail = "") {
  journal::Row r;
  r.seq = seq;
  r.kind = std::move(kind);
  r.entity = std::move(entity);
  r.detail = json::Raw{std::move(detail)};
  return r;
}

// The defaults describe an ordinary mark. Mark's equality covers Whole and Unknown too, so a case
// that expects a whole or unknown mark has to set the flags here.
Mark M(std::string store, std::string group, std::vector<std::string> ids, int64_t seq,
       bool whole = false, bool unknown = false) {
  return Mark{std::move(store), std::move(group), std::move(ids), seq, whole, unknown};
}

// Each case passes one row alone, so its expected marks share that row's seq. An empty want means
// the kind is known but marks nothing; an unknown kind would instead give a mark with both flags
// set.
TEST(MarksFor, RowsBecomeMarks) {
  std::string twenty = "[";
  // Gives "T-0" to "T-19" with a comma before each but the first. The claim case adds
  // "tasks_count":31 to this list, so the twenty ids must be ignored and the mark must have no
  // entities.
  for (int i = 0; i < 20; ++i) twenty += (i ? ",\"T-" : "\"T-") + std::to_string(i) + "\"";
  twenty += "]";
  struct Case {
    const char* name;
    std::string store;
    journal::Row row;
    std::vector<Mark> want;
  } cases[] = {
      {"agent and session with lists", "registry",
       RowOf(7, "registry.agent+session", "",
             R"({"agent":["agt_a"],"session":["ses_1","ses_2"]})"),
       {M("registry", "reg.agent", {"agt_a"}, 7), M("registry", "reg.session", {"ses_1", "ses_2"}, 7)}},
      {"forget marks agents then sessions", "registry", RowOf(8, "registry.forget", "ses_9"),
       {M("registry", "reg.agent", {"ses_9"}, 8), M("registry", "reg.session", {"ses_9"}, 8)}},
      {"ours is its own kind", "registry", RowOf(9, "registry.ours", "x"),
       {M("registry", "registry.ours", {"x"}, 9)}},
      {"registry pruned marks nothing", "registry", RowOf(10, "registry.pruned"), {}},
      {"registry update is whole", "registry", RowOf(11, "registry.update"),
       {M("registry", "registry.update", {}, 11, true)}},
      {"registry meta is whole", "registry", RowOf(12, "registry.meta"),
       {M("registry", "registry.meta", {}, 12, true)}},
      {"outputs announced and prs", "outputs", RowOf(13, "outputs.announced+prs", "o1"),
       {M("outputs", "out.announced", {"o1"}, 13), M("outputs", "out.forge", {"o1"}, 13)}},
      {"outputs backfill shelf", "outputs", RowOf(14, "outputs.pr_backfill_done"),
       {M("outputs", "out.pr_backfill_done", {}, 14)}},
      {"outputs forge shelf wins over its shelf name", "outputs", RowOf(15, "outputs.pr_discoveries"),
       {M("outputs", "out.forge", {}, 15)}},
      {"outputs meta marks nothing", "outputs", RowOf(16, "outputs.meta"), {}},
      {"outputs update is whole", "outputs", RowOf(17, "outputs.update"),
       {M("outputs", "outputs.update", {}, 17, true)}},
      {"work claim cut at twenty covers every task", "work",
       RowOf(18, "work.claim", "", R"({"tasks":)" + twenty + R"(,"tasks_count":31})"),
       {M("work", "work.lease", {}, 18)}},
      {"work claim with its list", "work", RowOf(19, "work.claim", "", R"({"tasks":["T-1","T-2"]})"),
       {M("work", "work.lease", {"T-1", "T-2"}, 19)}},
      {"work verbs are never joined", "work", RowOf(20, "work.claim+heartbeat"),
       {M("work", "work.claim+heartbeat", {}, 20, true, true)}},
      {"work no-mark verb", "work", RowOf(21, "work.mirror_poll", "T-3"), {}},
      {"another store's prefix is unknown", "work", RowOf(22, "registry.session", "s"),
       {M("work", "registry.session", {}, 22, true, true)}},
      {"a kind without a dot is unknown", "registry", RowOf(23, "session", "s"),
       {M("registry", "session", {}, 23, true, true)}},
      {"unknown registry category", "registry", RowOf(24, "registry.bogus"),
       {M("registry", "registry.bogus", {}, 24, true, true)}},
      {"no entity and no list covers the group", "registry", RowOf(25, "registry.session", "", "{}"),
       {M("registry", "reg.session", {}, 25)}},
      {"a broken detail reads as empty", "registry", RowOf(26, "registry.session", "", "{not json"),
       {M("registry", "reg.session", {}, 26)}},
      {"the entity wins over the detail", "registry",
       RowOf(27, "registry.session", "ses_a", R"({"session":["ses_b"]})"),
       {M("registry", "reg.session", {"ses_a"}, 27)}},
      {"the unknown store", "elsewhere", RowOf(28, "elsewhere.x"),
       {M("elsewhere", "elsewhere.x", {}, 28, true, true)}},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message. EXPECT_EQ does not end the test, so the later cases
    // still run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MarksFor(c.store, {c.row}), c.want);
  }
}

// The middle row, work.pruned, marks nothing. The two marks left keep seqs 1 and 3, which shows
// that a skipped row neither stops the loop nor renumbers the rest.
TEST(MarksFor, KeepsRowOrder) {
  std::vector<journal::Row> rows = {RowOf(1, "work.ask", "T-1"), RowOf(2, "work.pruned"),
                                    RowOf(3, "work.heartbeat", "T-2")};
  EXPECT_EQ(MarksFor("work", rows),
            (std::vector<Mark>{M("work", "work.ask", {"T-1"}, 1), M("work", "work.heartbeat", {"T-2"}, 3)}));
}

// A family's own kind marks its own group only when the family declares it;
// otherwise it is unknown and marks its store whole.
TEST(MarksFor, AFamilysKindIsItsOwnGroup) {
  // The set holds views, so its kinds must outlive it; a literal does. The entry is the full kind
  // with its store prefix, since GroupOf looks up the kind and not the bare category.
  const FamilyKinds families = {"registry.ping_seen"};
  // With no entity on the row, the ids come from the detail under the category's name,
  // "ping_seen".
  journal::Row row = RowOf(5, "registry.ping_seen", "", R"({"ping_seen":["p1","p2"]})");
  EXPECT_EQ(MarksFor("registry", {row}, &families),
            (std::vector<Mark>{M("registry", "registry.ping_seen", {"p1", "p2"}, 5)}));
  // The same row without the families argument: the category is in no registry table, so the ids
  // are not read and the mark is whole and unknown.
  EXPECT_EQ(MarksFor("registry", {row}),
            (std::vector<Mark>{M("registry", "registry.ping_seen", {}, 5, true, true)}));
  // Another store's row of that name is no family's.
  EXPECT_EQ(MarksFor("work", {RowOf(6, "registry.ping_seen")}, &families),
            (std::vector<Mark>{M("work", "registry.ping_seen", {}, 6, true, true)}));
}

// "registryx" shows that the dot is needed for a match. The probe, resync and clock groups belong
// to no store and give an empty view.
TEST(StoreOfGroup, ByPrefix) {
  struct {
    std::string_view group, store;
  } cases[] = {{"reg.session", "registry"}, {"registry.ours", "registry"}, {"work.task", "work"},
               {"out.forge", "outputs"},    {"probe.pids", ""},          {"resync", ""},
               {"clock.agents", ""},        {"registryx", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    EXPECT_EQ(StoreOfGroup(c.group), c.store);
  }
}

}  // namespace
}  // namespace kesh::engine
