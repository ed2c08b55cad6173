/*
 * Checks the patch functions on small literal JSON texts, mostly as tables of cases: which lists
 * are refused, what a diff holds, how the patch text is put together and how the protocol level is
 * decoded. The diff and data tests build their record sets through the real key reader, so they
 * also cover the path from key to plan.
 */
#include "server/patch.h"

#include <gtest/gtest.h>

#include "base/json_record.h"

namespace kesh::server {
namespace {

// Reports a failed read without stopping the test and goes on with an empty set, so later
// expectations may fail as a consequence.
RecordSet Must(std::string_view topic, std::string_view key) {
  Result<RecordSet> r = RecordsOf(topic, key);
  EXPECT_TRUE(r) << r.error().text();
  return r.value_or(RecordSet{});
}

TEST(RecordsOf, ListsThatCannotBePatched) {
  struct Case {
    const char* topic;
    const char* key;
    const Sentinel* want;
  };
  const Case cases[] = {
      {"agents", R"({"agents":[{"id":"a"},{"id":"a"}]})", &kErrNoRecords},
      {"agents", R"({"agents":[{"name":"no id"}]})", &kErrNoRecords},
      {"agents", R"({"agents":[{"id":""}]})", &kErrNoRecords},
      {"agents", R"({"agents":[{"id":3}]})", &kErrNoRecords},
      {"plans", R"({"note":"no plans yet"})", &kErrNoList},
      {"plans", R"({"plans":null})", &kErrNoList},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.key);
    Result<RecordSet> r = RecordsOf(tc.topic, tc.key);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), *tc.want)) << r.error().text();
  }
  // Unlike plans, agents may lack its list: that reads as zero records, not as an error.
  EXPECT_TRUE(Must("agents", R"({"note":"x"})").order.empty());
  EXPECT_FALSE(RecordsOf("agents", R"({"agents":[1]})"));
}

// Each case is compared with the same base of a, b and c. An order is expected only where the
// client could not get it by dropping the removed ids, hence none for a and c after b is gone.
TEST(Diff, ChangesRemovalsAndOrder) {
  RecordSet base = Must("runs", R"({"runs":[{"id":"a","v":1},{"id":"b","v":1},{"id":"c","v":1}]})");
  struct Case {
    const char* name;
    const char* next;
    std::vector<std::string> upsert;
    std::vector<std::string> remove;
    std::optional<std::vector<std::string>> order;
  };
  const Case cases[] = {
      {"one changed", R"({"runs":[{"id":"a","v":1},{"id":"b","v":2},{"id":"c","v":1}]})", {"b"}, {}, std::nullopt},
      {"removed and added", R"({"runs":[{"id":"a","v":1},{"id":"c","v":1},{"id":"d","v":1}]})", {"d"}, {"b"}, std::vector<std::string>{"a", "c", "d"}},
      {"swapped", R"({"runs":[{"id":"b","v":1},{"id":"a","v":1},{"id":"c","v":1}]})", {}, {}, std::vector<std::string>{"b", "a", "c"}},
      {"removed only", R"({"runs":[{"id":"a","v":1},{"id":"c","v":1}]})", {}, {"b"}, std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    PatchPlan p = Diff(base, Must("runs", tc.next));
    EXPECT_EQ(p.upsert, (std::unordered_set<std::string>(tc.upsert.begin(), tc.upsert.end())));
    EXPECT_EQ(p.remove, tc.remove);
    EXPECT_EQ(p.order, tc.order);
  }
}

TEST(PatchDataOf, TakesRecordsFromTheRenderedJSON) {
  RecordSet prev = Must("runs", R"({"runs":[{"id":"a","age":0},{"id":"b","age":0}]})");
  // Only b differs between the keys, so only b is upserted, although both ages differ in the
  // rendered text below.
  RecordSet next = Must("runs", R"({"runs":[{"id":"a","age":0},{"id":"b","age":1}]})");
  PatchPlan plan = Diff(prev, next);
  // The rendered JSON carries live ages; the key compared steady ones.
  std::string raw = R"({"total":2,"runs":[{"id":"a","age":17},{"id":"b","age":18}],"note":"x"})";
  Result<std::string> data = PatchDataOf("runs", raw, plan);
  ASSERT_TRUE(data) << data.error().text();
  EXPECT_EQ(*data, R"({"head":{"total":2,"note":"x"},"upsert":[{"id":"b","age":18}],"remove":[]})");
  // Too large to be worth it: half the full data or less, else no patch.
  Result<std::optional<std::string>> tail = PatchTailOf("runs", raw, plan);
  ASSERT_TRUE(tail);
  // The data is 74 bytes and the full JSON 71, so the limit is 35 and no patch is made.
  EXPECT_FALSE(*tail);

  // The plan holds two ids but one record is rendered, so matching by position must be refused.
  Result<std::string> mismatch = PatchDataOf("runs", R"({"runs":[{"id":"a"}]})", plan);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text(), "runs: 1 records rendered, 2 compared");
  EXPECT_FALSE(PatchDataOf("runs", "[1]", plan));
}

TEST(PatchHead, IsAPatchLineUpToItsData) {
  EXPECT_EQ(PatchHead(FromUnix(1700000000), "agents", 3, 4, "k1"),
            R"({"type":"patch","at":"2023-11-14T22:13:20Z","topic":"agents","base_rev":3,"rev":4,"cause":"k1","data":)");
}

// Wraps the level in a record so that an absent member can be tested as well as a null one.
struct ProtoLine {
  Protocol protocol;
};
KESH_JSON_RECORD(ProtoLine, KESH_F(protocol, "protocol"));

TEST(Protocol, DecodingNeverFails) {
  struct Case {
    const char* json;
    int want;
  };
  // Strings, booleans, arrays and numbers below 2 all fall to level 1; fractions are cut and large
  // numbers stop at 4.
  const Case cases[] = {
      {R"({})", 0}, {R"({"protocol":null})", 0}, {R"({"protocol":1})", 1},
      {R"({"protocol":"3"})", 1}, {R"({"protocol":true})", 1}, {R"({"protocol":2.9})", 2},
      {R"({"protocol":3})", 3}, {R"({"protocol":100})", 4}, {R"({"protocol":-7})", 1},
      {R"({"protocol":[2]})", 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.json);
    Result<ProtoLine> got = json::Decode<ProtoLine>(tc.json);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->protocol.level, tc.want);
  }
  Protocol p2{2};
  // Level 2 is enough for runs, while flowcharts and plans need a higher one.
  EXPECT_TRUE(p2.PatchesTopic("runs"));
  EXPECT_FALSE(p2.PatchesTopic("flowcharts"));
  EXPECT_FALSE(p2.PatchesTopic("plans"));
  EXPECT_TRUE(Protocol{4}.PatchesTopic("plans"));
}

}  // namespace
}  // namespace kesh::server
