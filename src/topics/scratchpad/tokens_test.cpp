// The token sets, weights, index, lines and scores the Scratchpad's scans
// rest on, over a build made by hand.
#include "topics/scratchpad/tokens.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "topics/scratchpad/build.h"
#include "topics/scratchpad/entry.h"
#include "topics/scratchpad/testing/hand_inputs.h"

namespace kesh::topics::scratchpad::tokens_cases {
namespace {

const Time kNow = FromCivil(2024, 3, 7, 8, 0, 0);

kesh::work::ScratchpadTask Task(std::string id, std::string title, std::string summary = "") {
  kesh::work::ScratchpadTask t;
  t.ID = std::move(id);
  t.Title = std::move(title);
  t.Summary = std::move(summary);
  t.State = "ready";
  t.CreatedAt = kNow - kHour;
  t.UpdatedAt = kNow - kHour;
  return t;
}

class Tokens : public ::testing::Test {
 protected:
  void SetUp() override { scratchFillOverlapStop(); }
};

// Every buffer is back on the free stack, zeroed, and every mark is clear.
void ExpectIdle(const scratchIndex& x, size_t buffers) {
  EXPECT_EQ(x.free.size(), buffers);
  for (const auto& h : x.free) {
    EXPECT_TRUE(h->taskHit.empty());
    EXPECT_TRUE(h->prHit.empty());
    for (double f : h->task) EXPECT_EQ(f, 0);
    for (double f : h->pr) EXPECT_EQ(f, 0);
  }
  for (uint8_t m : x.mark) EXPECT_EQ(m, 0);
}

TEST_F(Tokens, WeightsCountDigitsTwiceButCoverOnlyASCIIDigits) {
  struct Case {
    std::string stem;
    double overlap, cover;
  };
  const std::vector<Case> cases = {
      {"login", 1, 1},
      {"v2", 2, 2},
      {"v\xD9\xA3", 2, 1},  // ARABIC-INDIC DIGIT THREE
      {"#12", 2, 2},
      {"", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stem);
    EXPECT_EQ(scratchOverlapWeight(c.stem), c.overlap);
    EXPECT_EQ(scratchCoverWeight(c.stem), c.cover);
  }
}

TEST_F(Tokens, SetsRefsAndSums) {
  const scratchToks t = newScratchToks("Retry T-4 after T-12, see T-4", "Add login retries for v2");
  EXPECT_EQ(t.set, (std::vector<std::string>{"add", "login", "retrie", "v2"}));
  EXPECT_EQ(t.refs, (std::vector<std::string>{"T-4", "T-12", "T-4"}));
  EXPECT_EQ(t.wsum, 5);
  EXPECT_EQ(t.csum, 5);
  const scratchToks stop = newScratchToks("", "the and of it is");
  EXPECT_TRUE(stop.set.empty());
  EXPECT_EQ(stop.wsum, 0);
  EXPECT_EQ(scratchTaskTokID("T-7"), std::string("task\0T-7", 8));
  EXPECT_EQ(scratchPRTokID("https://x/pull/3", "3"), std::string("pr\0https://x/pull/3", 19));
  EXPECT_EQ(scratchPRTokID("", "3"), std::string("pr#\0" "3", 5));
  // Title and words are told apart by the NUL between them.
  EXPECT_NE(scratchTokSum("ab", "c"), scratchTokSum("a", "bc"));
  EXPECT_EQ(scratchTokSum("ab", "c"), scratchTokSum("ab", "c"));
}

TEST_F(Tokens, OverlapAndCoverScores) {
  scratchpadInputs in = scratchtest::HandInputs(kNow);
  in.Tasks = {Task("T-1", "v2 login"), Task("T-2", "Login v2"), Task("T-3", "the and of"), Task("T-4", "")};
  scratchBuild b(in);
  b.index();
  scratchIndex& x = b.candidates();
  {
    scratchLine l = x.line(overlapTokens("v2"), false);
    ASSERT_EQ(l.taskHit(), (std::vector<uint32_t>{0, 1}));
    EXPECT_DOUBLE_EQ(l.overlap(l.task(0), b.taskToks(0)), 2.0 / 3.0);
    // The whole of T-1's tokens against "v2": half its cover weight.
    scratchLine c = x.line(overlapTokens("v2"), true);
    EXPECT_DOUBLE_EQ(c.coverOf(c.task(0), b.taskToks(0)), 2.0 / 3.0);
  }
  {
    scratchLine l = x.line(overlapTokens("login for v2"), false);
    EXPECT_EQ(l.overlap(l.task(1), b.taskToks(1)), 1);
    // A task of stop words or of nothing is never hit and scores 0.
    EXPECT_EQ(l.overlap(0, b.taskToks(2)), 0);
    EXPECT_EQ(l.coverOf(0, b.taskToks(3)), 0);
  }
  {
    scratchLine l = x.line(overlapTokens("the of"), false);
    EXPECT_TRUE(l.set.empty());
    EXPECT_TRUE(l.taskHit().empty());
    EXPECT_EQ(l.overlap(0, b.taskToks(0)), 0);
    EXPECT_EQ(l.coverOf(0, b.taskToks(0)), 0);
  }
  ExpectIdle(x, 2);
}

TEST_F(Tokens, UnionGivesEachPositionOnceInBoardOrder) {
  scratchpadInputs in = scratchtest::HandInputs(kNow);
  in.Tasks = {Task("T-1", "cache prices"), Task("T-2", "Follow T-9 for the cache prices"), Task("T-9", "other")};
  in.Tasks[1].CreatedBySession = "ses_a";
  scratchBuild b(in);
  b.index();
  scratchIndex& x = b.candidates();
  scratchLine l = x.line(overlapTokens("prices of the cache"), false);
  // T-2 is reached by two stems, by the ref T-9 in its title and by its
  // filing session; the line visits stems in its own order.
  EXPECT_EQ(l.task(1), 2);
  const std::vector<uint32_t> got =
      x.unionOf({&l.taskHit(), &scratchIndex::at(x.taskRef, "T-9"), &scratchIndex::at(x.taskBy, "ses_a"),
                 &scratchIndex::at(x.taskRef, "T-9")});
  EXPECT_EQ(got, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(scratchIndex::at(x.taskRef, "T-9"), (std::vector<uint32_t>{1, 2}));
  for (uint8_t m : x.mark) EXPECT_EQ(m, 0);
  l.release();
  ExpectIdle(x, 1);
}

TEST_F(Tokens, PullRequestPostings) {
  scratchpadInputs in = scratchtest::HandInputs(kNow);
  in.PRs = {{.URL = "https://github.com/acme/kesh/pull/4", .Number = "4", .Title = "Fix T-3 login",
             .State = "merged", .OpenedBy = {"ses_a", "ses_b"}},
            {.URL = "https://github.com/acme/kesh/pull/2", .Number = "2", .Title = "Docs", .State = "open"}};
  scratchBuild b(in);
  b.index();  // pull requests in URL order: #2, then #4
  scratchIndex& x = b.candidates();
  EXPECT_EQ(x.nPR, 2u);
  EXPECT_EQ(scratchIndex::at(x.prRef, "#4"), (std::vector<uint32_t>{1}));
  EXPECT_EQ(scratchIndex::at(x.prRef, "T-3"), (std::vector<uint32_t>{1}));
  EXPECT_EQ(scratchIndex::at(x.prBy, "ses_b"), (std::vector<uint32_t>{1}));
  EXPECT_EQ(scratchIndex::at(x.prWord, "doc"), (std::vector<uint32_t>{0}));
  EXPECT_EQ(&b.candidates(), &x);  // made once per build
}

TEST_F(Tokens, MemoRowsServeUnchangedItemsAndKeepTheBoardsRows) {
  scratchMatchMemo memo;
  scratchpadInputs in = scratchtest::HandInputs(kNow);
  in.Tasks = {Task("T-1", "Cache prices", "Prices load once."), Task("T-2", "Docs")};
  {
    scratchBuild b(in);
    b.matchMemo = &memo;
    b.memoGen = 5;
    b.index();
    (void)b.candidates();
  }
  ASSERT_EQ(memo.toks.size(), 2u);
  scratchTokEntry& row = memo.toks.at(scratchTaskTokID("T-1"));
  EXPECT_EQ(row.gen, 5u);
  EXPECT_EQ(row.toks, newScratchToks("Cache prices", "Cache prices Prices load once."));
  EXPECT_EQ(row.sum, scratchTokSum("Cache prices", "Cache prices Prices load once."));

  // A served row says what the memo holds, not what the text would give.
  row.toks.set = {"served"};
  in.Tasks[1].Summary = "Now with a summary.";
  {
    scratchBuild b(in);
    b.matchMemo = &memo;
    b.memoGen = 6;
    b.index();
    EXPECT_EQ(b.taskToks(0).set, std::vector<std::string>{"served"});
    EXPECT_EQ(b.taskToks(1), newScratchToks("Docs", "Docs Now with a summary."));
  }
  EXPECT_EQ(memo.toks.at(scratchTaskTokID("T-1")).gen, 6u);
  EXPECT_EQ(memo.toks.at(scratchTaskTokID("T-2")).gen, 6u);

  // A build that never scans still keeps every row of its board.
  {
    scratchBuild b(in);
    b.matchMemo = &memo;
    b.memoGen = 9;
    b.index();
    b.keepBoardTokens();
  }
  EXPECT_EQ(memo.toks.at(scratchTaskTokID("T-1")).gen, 9u);
  EXPECT_EQ(memo.toks.at(scratchTaskTokID("T-2")).gen, 9u);

  // Without a memo the set is made directly.
  scratchBuild plain(in);
  plain.index();
  EXPECT_EQ(plain.taskToks(0), newScratchToks("Cache prices", "Cache prices Prices load once."));
}

}  // namespace
}  // namespace kesh::topics::scratchpad::tokens_cases
