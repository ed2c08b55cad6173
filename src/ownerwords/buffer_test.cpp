// The buffer under concurrent feeding, and its cap and give-back order.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "claudetx/owner.h"
#include "ownerwords/intake.h"

namespace kesh::ownerwords {
namespace {

// Only the tool id varies, so the tests below can tell rows apart by ToolUseID.
claudetx::OwnerAnswer Answer(const std::string& tool) {
  return {.SessionID = "s", .ToolUseID = tool, .Cwd = "/w"};
}

// Take empties the buffer, so "old" is out of it while newer rows arrive, as during a flush that
// later fails.
TEST(OwnerWordsBuffer, GiveBackPutsOlderRowsFirstThenCutsTheOldest) {
  Buffer b;
  claudetx::OwnerSink sink = b.Sink();
  ASSERT_TRUE(sink.Installed());
  sink.Answer(Answer("old"));
  Taken t = b.Take();
  ASSERT_EQ(t.answers.size(), 1u);
  // Fills the buffer exactly to its cap. Nothing is dropped yet; giving back one more row makes
  // kPendingCap + 1 and forces a single drop.
  for (size_t i = 0; i < kPendingCap; ++i) sink.Answer(Answer("new" + std::to_string(i)));
  b.GiveBack(std::move(t.answers), {});
  Taken after = b.Take();
  // The given-back row is the oldest, so the cap drops it.
  ASSERT_EQ(after.answers.size(), kPendingCap);
  EXPECT_EQ(after.dropped, 1);
  EXPECT_EQ(after.answers.front().ToolUseID, "new0");
  // Take also resets the drop count, so one loss is reported once.
  EXPECT_EQ(b.Take().dropped, 0);
}

TEST(OwnerWordsBuffer, SmallGiveBackGoesInFront) {
  Buffer b;
  claudetx::OwnerSink sink = b.Sink();
  sink.Statement({.SessionID = "s", .UUID = "u1"});
  Taken t = b.Take();
  // Arrives while u1 is taken out, so plain appending on give-back would yield u2, u1 and lose the
  // order of arrival.
  sink.Statement({.SessionID = "s", .UUID = "u2"});
  b.GiveBack({}, std::move(t.statements));
  Taken after = b.Take();
  ASSERT_EQ(after.statements.size(), 2u);
  EXPECT_EQ(after.statements[0].UUID, "u1");
  EXPECT_EQ(after.statements[1].UUID, "u2");
}

// Feeds 8 × 1,500 = 12,000 answers and as many statements while another thread alternately stores
// and returns what it takes. A row lost between Take and GiveBack leaves a total short; a repeated
// row makes the multiset larger than the set built from it.
TEST(OwnerWordsBuffer, EightFeedersAndAFlusherLoseAndRepeatNothing) {
  Buffer b;
  constexpr int kWorkers = 8;
  constexpr int kEach = 1500;
  std::vector<std::thread> feeders;
  for (int w = 0; w < kWorkers; ++w) {
    // The worker number is captured by value because the loop changes w while the threads run; ids
    // such as "3/17" are then unique across feeders.
    feeders.emplace_back([&b, w] {
      claudetx::OwnerSink sink = b.Sink();
      for (int i = 0; i < kEach; ++i) {
        const std::string id = std::to_string(w) + "/" + std::to_string(i);
        sink.Answer(Answer(id));
        sink.Statement({.SessionID = "s", .UUID = id});
      }
    });
  }
  // Only the flusher touches these until it is joined, and the main thread only afterwards, so
  // they need no lock.
  std::multiset<std::string> stored_answers, stored_statements;
  std::atomic<bool> done{false};
  std::thread flusher([&] {
    bool refuse = false;
    while (!done.load()) {
      Taken t = b.Take();
      // Every other flush is refused and given back whole.
      if (refuse) {
        b.GiveBack(std::move(t.answers), std::move(t.statements));
      } else {
        for (const auto& a : t.answers) stored_answers.insert(a.ToolUseID);
        for (const auto& s : t.statements) stored_statements.insert(s.UUID);
      }
      refuse = !refuse;
    }
  });
  for (std::thread& t : feeders) t.join();
  // Set only after the feeders are joined, so no row can arrive after the flusher's last round.
  // That round may have been a refused one, which is why the main thread takes once more below.
  done.store(true);
  flusher.join();
  Taken rest = b.Take();
  for (const auto& a : rest.answers) stored_answers.insert(a.ToolUseID);
  for (const auto& s : rest.statements) stored_statements.insert(s.UUID);
  // Sees only drops since the previous Take; an earlier drop would show as a total below 12,000.
  EXPECT_EQ(rest.dropped, 0);
  EXPECT_EQ(stored_answers.size(), size_t{kWorkers * kEach});
  EXPECT_EQ(std::set<std::string>(stored_answers.begin(), stored_answers.end()).size(),
            stored_answers.size());
  EXPECT_EQ(stored_statements.size(), size_t{kWorkers * kEach});
  EXPECT_EQ(std::set<std::string>(stored_statements.begin(), stored_statements.end()).size(),
            stored_statements.size());
}

}  // namespace
}  // namespace kesh::ownerwords
