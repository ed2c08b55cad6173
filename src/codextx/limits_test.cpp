/*
 * Tests the search for the newest rate-limit block on small trees of rollout files in a temporary
 * folder. Count builds one token-count line, Rollout stores such lines under a day folder and a
 * stamped name, and NewestLimits then reads the tree from disk. The day order decides which file
 * is reached first, and the line order decides which block in it wins.
 */
#include "codextx/limits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time.h"
#include "testing/temp_dir.h"

namespace kesh::codextx {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Dereferences the result unchecked, so it is meant for literals known to parse.
Time At(const char* s) { return *ParseRFC3339(s); }

// Empty limits leave the member out, while "null" writes it as null. The first piece closes info,
// so rate_limits lands inside payload, and the final braces close payload and the record. The
// timestamp is not checked, which lets a test pass "soon".
std::string Count(const std::string& ts, const std::string& limits) {
  std::string line = R"({"timestamp":")" + ts +
                     R"(","type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":)"
                     R"({"input_tokens":5,"output_tokens":1,"total_tokens":6}})";
  if (!limits.empty()) line += R"(,"rate_limits":)" + limits;
  return line + "}}\n";
}

// Two windows: 300 minutes is 5 hours and 10080 minutes is 7 days.
const std::string kWeekly =
    R"({"limit_id":"codex","plan_type":"plus","primary":{"used_percent":12.5,"window_minutes":300,)"
    R"("resets_at":1772400000},"secondary":{"used_percent":40,"window_minutes":10080,"resets_at":1772900000}})";

class LimitsTest : public ::testing::Test {
 protected:
  std::string Rollout(const std::string& day, const std::string& stamp, const std::string& text) {
    const std::string p = root_ + "/" + day + "/rollout-" + stamp + "-a-b-c-d-e.jsonl";
    WriteFile(p, text);
    return p;
  }
  // Must stay declared before root_, whose initializer uses it.
  TempDir dir_;
  std::string root_ = dir_.Sub("sessions");
};

TEST_F(LimitsTest, TheNewestRolloutWithoutLimitsIsPassedOver) {
  Rollout("2026/03/01", "2026-03-01T08-00-00",
          Count("2026-03-01T08:00:01Z", kWeekly));  // oldest: never reached
  // The first line is populated but overtaken by the second, which must win. The last line only
  // mentions the marker inside a string, where the escaped closing quote keeps it from matching.
  Rollout("2026/03/02", "2026-03-02T08-00-00",
          Count("2026-03-02T08:00:01Z", R"({"primary":{"used_percent":1}})") +
              Count("2026-03-02T08:00:02.25Z", kWeekly) +
              // Neither window: not a block that counts.
              Count("2026-03-02T08:00:03Z", R"({"limit_id":"codex","primary":null})") +
              R"({"type":"event_msg","payload":{"type":"agent_message","message":"\"token_count\""}})" "\n");
  Rollout("2026/03/03", "2026-03-03T08-00-00",
          Count("2026-03-03T08:00:01Z", "") + Count("2026-03-03T08:00:02Z", "null"));

  const LimitsResult r = NewestLimits(root_, 60);
  EXPECT_FALSE(r.Err.has_value());
  EXPECT_EQ(r.Files, 3);
  ASSERT_TRUE(r.Found.has_value());
  // The 03-03 file was read without result and 03-02 gave the block, so two were scanned.
  EXPECT_EQ(r.Found->Scanned, 2);
  EXPECT_EQ(r.Found->Source, "rollout-2026-03-02T08-00-00-a-b-c-d-e.jsonl");
  EXPECT_EQ(r.Found->ObservedAt, At("2026-03-02T08:00:02.25Z"));
  const RateLimits& l = r.Found->Limits;
  EXPECT_EQ(l.LimitID, "codex");
  EXPECT_EQ(l.PlanType, "plus");
  EXPECT_EQ(l.Primary, (Limit{12.5, 300, 1772400000, std::nullopt, std::nullopt}));
  EXPECT_EQ(l.Secondary, (Limit{40, 10080, 1772900000, std::nullopt, std::nullopt}));
  EXPECT_FALSE(l.PublishesDollars());
}

TEST_F(LimitsTest, TheCountBoundsHowFarBackItReads) {
  Rollout("2026/03/01", "2026-03-01T08-00-00", Count("2026-03-01T08:00:01Z", kWeekly));
  Rollout("2026/03/02", "2026-03-02T08-00-00", Count("2026-03-02T08:00:01Z", ""));
  // A block whose record time does not parse is passed over with its file.
  Rollout("2026/03/03", "2026-03-03T08-00-00", Count("soon", kWeekly));
  // Two files reach back to 03-02 only: 03-03 has an unreadable time and 03-02 has no limits.
  // Files is still 3, because it counts what was listed, not what was read.
  LimitsResult r = NewestLimits(root_, 2);
  EXPECT_FALSE(r.Found.has_value());
  EXPECT_EQ(r.Files, 3);
  EXPECT_FALSE(r.Err.has_value());
  r = NewestLimits(root_, 3);
  ASSERT_TRUE(r.Found.has_value());
  EXPECT_EQ(r.Found->Scanned, 3);
}

TEST_F(LimitsTest, AMissingSessionsFolderGivesTheIncompleteListError) {
  // The missing root counts as one unread subtree, and with an empty list that error is passed on.
  const LimitsResult r = NewestLimits(dir_.Sub("nothing-here"), 60);
  EXPECT_FALSE(r.Found.has_value());
  EXPECT_EQ(r.Files, 0);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->text(), "1 subtree(s) could not be read; the list is incomplete");
}

TEST_F(LimitsTest, DollarsAbsentAreNotZero) {
  struct Case {
    std::string name, block;
    bool populated, dollars;
    std::optional<double> used, limit;
  };
  // The used and limit columns describe the first window alone. The row with 25.5 on the second
  // window therefore expects neither of them, yet its dollars flag is true.
  const std::vector<Case> cases = {
      {"percentages only", R"({"primary":{"used_percent":3.5}})", true, false, std::nullopt,
       std::nullopt},
      {"used dollars of 0", R"({"primary":{"used_percent":0,"used_dollars":0}})", true, true, 0.0,
       std::nullopt},
      {"a limit on the second window",
       R"({"primary":{"used_percent":1},"secondary":{"used_percent":2,"limit_dollars":25.5}})", true,
       true, std::nullopt, std::nullopt},
      {"null dollars", R"({"primary":{"used_percent":1,"used_dollars":null}})", true, false,
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each row keeps the earlier rows' files out of the search.
    TempDir dir;
    WriteFile(dir.Sub("2026/01/01/rollout-x.jsonl"), Count("2026-01-01T00:00:00Z", c.block));
    const LimitsResult r = NewestLimits(dir.path(), 1);
    ASSERT_TRUE(r.Found.has_value());
    const RateLimits& l = r.Found->Limits;
    EXPECT_EQ(l.Populated(), c.populated);
    EXPECT_EQ(l.PublishesDollars(), c.dollars);
    EXPECT_EQ(PublishesDollars(&l), c.dollars);
    ASSERT_TRUE(l.Primary.has_value());
    EXPECT_EQ(l.Primary->UsedDollars, c.used);
    EXPECT_EQ(l.Primary->LimitDollars, c.limit);
  }
  // The pointer forms answer false for no block, and a default block has no window to count.
  EXPECT_FALSE(Populated(nullptr));
  EXPECT_FALSE(PublishesDollars(nullptr));
  EXPECT_FALSE(RateLimits{}.Populated());
}

}  // namespace
}  // namespace kesh::codextx
