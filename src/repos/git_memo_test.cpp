#include "repos/git_memo.h"

#include <gtest/gtest.h>

#include "testing/fake_clock.h"

namespace kesh::outputs {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

TEST(GitMemo, LookupHitsOnlyUnderAStoredKeyWithinTheLifetime) {
  testing::FakeClock clock;
  GitMemo<int> memo(&clock);
  memo.Store("/r", "k1", 7);
  EXPECT_EQ(memo.Lookup("/r", {"other", "k1"}), std::make_pair(7, true)) << "either key hits";
  EXPECT_FALSE(memo.Lookup("/r", {"other"}).second);
  EXPECT_FALSE(memo.Lookup("/r", {""}).second);
  clock.Advance(minutes(15) - std::chrono::nanoseconds(1));
  EXPECT_TRUE(memo.Lookup("/r", {"k1"}).second);
  clock.Advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(memo.Lookup("/r", {"k1"}).second) << "15 minutes old";

  memo.Store("/r", "k1", 8);
  clock.Set(clock.Now() - seconds(1));
  EXPECT_FALSE(memo.Lookup("/r", {"k1"}).second) << "a clock set back";

  memo.Store("/r", "", 9);
  EXPECT_EQ(memo.Size(), 0u) << "an empty key forgets";
}

TEST(GitMemo, GetStoresOnlyWhatWasAskedWhileTheKeyHeld) {
  testing::FakeClock clock;
  GitMemo<std::string> memo(&clock);
  int asks = 0;
  std::vector<std::string> keys;  // handed out in order
  auto key = [&] {
    std::string k = keys.front();
    keys.erase(keys.begin());
    return k;
  };
  auto ask = [&]() -> Result<std::string> { return "answer " + std::to_string(++asks); };

  keys = {"a", "a"};
  EXPECT_EQ(*memo.Get("/r", key, ask), "answer 1");
  keys = {"a"};
  EXPECT_EQ(*memo.Get("/r", key, ask), "answer 1");
  EXPECT_EQ(asks, 1);

  // The key moves during the ask: the answer is given and the old entry goes.
  keys = {"b", "c"};
  EXPECT_EQ(*memo.Get("/r", key, ask), "answer 2");
  EXPECT_EQ(memo.Size(), 0u);

  // A failing ask stores nothing and leaves an earlier entry alone.
  memo.Store("/r", "d", "kept");
  keys = {"e"};
  EXPECT_FALSE(memo.Get("/r", key, [] -> Result<std::string> { return Fail(Code::kIoError, "x"); }));
  keys = {"d"};
  EXPECT_EQ(*memo.Get("/r", key, ask), "kept");

  // An empty key never hits and is never stored.
  keys = {"", ""};
  EXPECT_EQ(*memo.Get("/r", key, ask), "answer 3");
  EXPECT_EQ(memo.Size(), 0u);
}

TEST(GitMemo, SweepDropsEntriesUnseenForTwiceTheLifetime) {
  testing::FakeClock clock;
  GitMemo<int> memo(&clock);
  memo.Lookup("/x", {});  // the first sweep
  memo.Store("/idle", "k", 1);
  memo.Store("/busy", "k", 2);
  for (int i = 0; i < 6; ++i) {
    clock.Advance(minutes(5));
    memo.Lookup("/busy", {"k"});
  }
  EXPECT_EQ(memo.Size(), 2u) << "30 minutes unseen is not more than 30";
  for (int i = 0; i < 3; ++i) {
    clock.Advance(minutes(5));
    memo.Lookup("/busy", {"k"});
  }
  // The sweep due at 45 minutes drops /idle; /busy stays though stale.
  EXPECT_EQ(memo.Size(), 1u);
  EXPECT_FALSE(memo.Lookup("/busy", {"k"}).second);
  memo.Store("/busy", "k", 3);
  EXPECT_EQ(memo.Lookup("/busy", {"k"}).first, 3);
}

TEST(KeylessMemo, RemembersAnswersAndErrorsForAMinute) {
  testing::FakeClock clock;
  KeylessMemo memo(&clock);
  int asks = 0;
  auto failing = [&]() -> Result<std::string> {
    ++asks;
    return Fail(Code::kIoError, "git broke");
  };
  EXPECT_FALSE(memo.Get("/r", failing));
  clock.Advance(seconds(59));
  Result<std::string> again = memo.Get("/r", failing);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "git broke");
  EXPECT_EQ(asks, 1);
  clock.Advance(seconds(1));
  EXPECT_FALSE(memo.Get("/r", failing));
  EXPECT_EQ(asks, 2);

  KeylessMemo full(&clock);
  for (int i = 0; i <= static_cast<int>(KeylessMemo::kMaxEntries); ++i)
    (void)full.Get("/p" + std::to_string(i), [] -> Result<std::string> { return "x"; });
  EXPECT_EQ(full.Size(), KeylessMemo::kMaxEntries + 1);
  (void)full.Get("/one-more", [] -> Result<std::string> { return "x"; });
  EXPECT_EQ(full.Size(), 1u) << "replaced above 2048";
}

}  // namespace
}  // namespace kesh::outputs
