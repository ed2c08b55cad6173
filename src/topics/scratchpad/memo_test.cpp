// The entry memo over hand-made boards: what a second build of an
// unchanged board serves, what a renamed task makes miss, the sweep of
// rows two builds unused, one near row for equal lines, the being-worked
// line that moves the model input but not its digest, and values that
// cannot be serialised.
#include "topics/scratchpad/memo.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "topics/scratchpad/build.h"
#include "topics/scratchpad/entry.h"
#include "topics/scratchpad/testing/hand_inputs.h"

namespace kesh::topics::scratchpad::memo_cases {
namespace {

constexpr Duration kDay = 24 * kHour;
const Time kNow = FromUnix(1'800'000'000);

kesh::work::ScratchpadTask Task(std::string id, std::string title, std::string state = "ready") {
  kesh::work::ScratchpadTask t;
  t.ID = std::move(id);
  t.Title = std::move(title);
  // Reads t.ID, since id was moved from above and no longer holds a known value.
  t.Summary = "Summary of " + t.ID;
  t.State = std::move(state);
  t.CreatedAt = kNow - 2 * kDay;
  t.UpdatedAt = kNow - kDay;
  return t;
}

registry::OwnerAnswerRow Said(std::string typed, std::string tool, Time at) {
  registry::OwnerAnswerRow a;
  a.SessionID = "native-1";
  a.ToolUseID = std::move(tool);
  a.Agent = "builder";
  a.AnsweredAt = at;
  a.Question = "What next?";
  a.Header = "Next";
  a.FreeText = std::move(typed);
  return a;
}

// The counts in the tests rest on this board: three answers give three lines, of which the first
// two are promises; three tasks and one pull request give four token rows. Adding or rewording an
// item here can change those numbers.
scratchpadInputs Board() {
  scratchpadInputs in = scratchtest::HandInputs(kNow);
  in.Sessions = {{.ID = "ses_1", .NativeID = "native-1", .Runtime = "claude", .LastEventAt = kNow - kHour}};
  in.Tasks = {Task("T-1", "Cache warmup flags"), Task("T-2", "Login retry backoff"),
              Task("T-3", "Parser error messages")};
  in.PRs = {{.URL = "https://github.com/acme/kesh/pull/9", .Number = "9", .Title = "Add login retry tests",
             .State = "open", .ChangedAt = {}, .CheckedAt = {}, .Sections = {}, .OpenedBy = {},
             .OpenedAt = kNow - kDay}};
  in.Answers = {Said("I'll add the login retry tests later", "t1", kNow - 3 * kHour),
                Said("Later we document the cache warmup", "t2", kNow - 2 * kHour),
                Said("I restarted the staging database", "t3", kNow - kHour)};
  return in;
}

// What one build computed: its lines, and each line's judge input.
struct Built {
  std::vector<scratchpadEntry> entries;
  std::vector<scratchBuild::judgeInputs> judged;
};

// The build's memo bracket around the finders that use the memo, and the
// judge input of every line the answers gave.
Built Build(const scratchpadInputs& in) {
  scratchFillOverlapStop();
  scratchBuild b(in);
  // Memo and generation have to be in place before the finders run, since the rows they use are
  // stamped with the generation. With a null Memo everything is computed directly, which gives the
  // tests their reference result.
  if (in.Memo) {
    b.matchMemo = in.Memo.get();
    b.memoGen = b.memoBegin();
  }
  b.index();
  b.keepBoardTokens();
  b.answers();
  Built out;
  // Asked before memoEnd, so that the near rows used here carry this generation when the sweep
  // runs. The order matters too: judged[i] belongs to entries[i], which ExpectSame relies on.
  for (const scratchpadEntry& e : b.entries) out.judged.push_back(b.judgeInput(e));
  out.entries = b.entries;
  if (in.Memo) b.memoEnd(b.memoGen);
  return out;
}

void ExpectSame(const Built& a, const Built& b) {
  // Leaves the helper when the counts differ, as the loop indexes both builds by a's size; the
  // calling test still carries on.
  ASSERT_EQ(a.entries.size(), b.entries.size());
  for (size_t i = 0; i < a.entries.size(); ++i) {
    EXPECT_EQ(a.entries[i].ID, b.entries[i].ID);
    EXPECT_EQ(a.entries[i].Hints, b.entries[i].Hints);
    EXPECT_EQ(a.entries[i].Check.Text, b.entries[i].Check.Text);
    EXPECT_EQ(a.judged[i].input, b.judged[i].input);
    EXPECT_EQ(a.judged[i].key0, b.judged[i].key0);
    EXPECT_EQ(a.judged[i].sha, b.judged[i].sha);
    EXPECT_EQ(a.judged[i].near.size(), b.judged[i].near.size());
  }
}

class EntryMemo : public ::testing::Test {
 protected:
  // The seam is process-wide and one test ends with it set, so it is cleared after each test, even
  // one cut short by a failed ASSERT.
  void TearDown() override { SetMemoSeamsForTesting({}); }
};

TEST_F(EntryMemo, ASecondBuildOfAnUnchangedBoardMissesNothing) {
  scratchpadInputs in = Board();
  const Built direct = Build(in);
  ASSERT_EQ(direct.entries.size(), 3u);

  in.Memo = std::make_shared<scratchEntryMemo>();
  const Built first = Build(in);
  ExpectSame(direct, first);
  EXPECT_EQ(in.Memo->nearMisses, 3);
  EXPECT_EQ(in.Memo->keepMisses, 2);  // the two promises
  EXPECT_EQ(in.Memo->hintMisses, 3);
  const scratchEntryMemo::sizes rows = in.Memo->size();
  EXPECT_EQ(rows.near, 3u);
  EXPECT_EQ(rows.keep, 2u);
  EXPECT_EQ(rows.hints, 3u);
  EXPECT_EQ(rows.toks, 4u);  // three tasks and the pull request
  // A miss is counted only when a row is stored, so this counter is watched as well, to catch a
  // scan that ran without storing anything.
  const int64_t scored = in.Memo->scored;

  const int64_t before = in.Memo->misses();
  const Built second = Build(in);
  ExpectSame(direct, second);
  EXPECT_EQ(in.Memo->misses(), before);
  // The near-item scan did not run again.
  EXPECT_EQ(in.Memo->scored, scored);
}

TEST_F(EntryMemo, RenamingOneTaskMissesEveryNearAndKeepRowButNoHints) {
  scratchpadInputs in = Board();
  in.Memo = std::make_shared<scratchEntryMemo>();
  (void)Build(in);
  std::map<std::string, std::array<uint8_t, 32>> sums;
  {
    // The tables are guarded by mu; the block lets go of it before the next build, which needs it
    // for its own lookups.
    std::lock_guard lock(in.Memo->mu);
    for (const auto& [id, row] : in.Memo->toks) sums[id] = row.sum;
  }
  const int64_t near = in.Memo->nearMisses, keep = in.Memo->keepMisses, hints = in.Memo->hintMisses;

  // T-3 shares no word with the answers, yet every near and keep row misses: their keys cover more
  // of the board than the items that match a line. Hints do not depend on the task titles, so none
  // is computed again.
  in.Tasks[2].Title = "Parser error messages, clearer";
  scratchpadInputs direct = in;
  direct.Memo.reset();
  ExpectSame(Build(direct), Build(in));
  EXPECT_EQ(in.Memo->nearMisses - near, 3);
  EXPECT_EQ(in.Memo->keepMisses - keep, 2);
  EXPECT_EQ(in.Memo->hintMisses - hints, 0);
  std::lock_guard lock(in.Memo->mu);
  ASSERT_EQ(in.Memo->toks.size(), sums.size());
  for (const auto& [id, row] : in.Memo->toks) {
    SCOPED_TRACE(id);
    // Asks for an equal digest on every id but T-3 and a different one there: one rename changes
    // one token row of the four.
    EXPECT_EQ(row.sum == sums[id], id != scratchTaskTokID("T-3"));
  }
}

TEST_F(EntryMemo, RowsUnusedByTwoBuildsGo) {
  scratchEntryMemo m;
  // Generations start at 1, so four empty builds bring the next begin() to 5.
  for (int i = 0; i < 4; ++i) m.end(m.begin());
  const scratchMemoKey a{1}, b{2};
  const uint64_t g5 = m.begin();
  ASSERT_EQ(g5, 5u);
  m.putNear(a, {.gen = g5, .near = {}, .input = "a", .key0 = {}, .sha = {}});
  m.putNear(b, {.gen = g5, .near = {}, .input = "b", .key0 = {}, .sha = {}});
  m.putKeep(a, {.gen = g5, .out = {}});
  m.putHints(a, {.gen = g5, .hints = {"by_hand"}});
  {
    std::lock_guard lock(m.mu);
    m.toks.insert_or_assign("task\0T-1", scratchTokEntry{.sum = {}, .ver = kScratchTokVersion, .gen = g5, .toks = {}});
  }
  m.end(g5);
  const uint64_t g6 = m.begin();
  // The lookup is itself a use: it raises b from 5 to 6 while a stays at 5. The sweep after build
  // 6 drops rows below 5 and takes neither; the one after build 7 drops rows below 6 and takes a,
  // along with the keep, hints and token rows still at 5.
  EXPECT_TRUE(m.getNear(b, g6));
  m.end(g6);
  const uint64_t g7 = m.begin();
  m.end(g7);
  EXPECT_FALSE(m.getNear(a, g7 + 1));
  EXPECT_TRUE(m.getNear(b, g7 + 1));
  const scratchEntryMemo::sizes rows = m.size();
  EXPECT_EQ(rows.near, 1u);
  EXPECT_EQ(rows.keep, 0u);
  EXPECT_EQ(rows.hints, 0u);
  EXPECT_EQ(rows.toks, 0u);
}

TEST_F(EntryMemo, EqualLinesShareOneNearRow) {
  scratchpadInputs in = Board();
  in.Memo = std::make_shared<scratchEntryMemo>();
  scratchFillOverlapStop();
  scratchBuild b(in);
  b.matchMemo = in.Memo.get();
  b.memoGen = b.memoBegin();
  b.index();
  scratchpadEntry e;
  e.ID = "said:one";
  e.Words = "the login retry backoff";
  e.Source = {.Kind = "statement", .Label = "you said", .Session = "ses_1", .ToolUseID = {}, .Task = {}, .PR = {},
              .URL = {}};
  e.at = kNow - kHour;
  scratchpadEntry twin = e;
  // The ID is all that differs, so one row for both lines shows that it is no part of the key.
  twin.ID = "said:two";
  const scratchBuild::judgeInputs x = b.judgeInput(e);
  const scratchBuild::judgeInputs y = b.judgeInput(twin);
  EXPECT_EQ(x.sha, y.sha);
  EXPECT_EQ(in.Memo->nearMisses, 1);
  EXPECT_EQ(in.Memo->size().near, 1u);
  // A line's time does belong to the key: one second later gives a second row. No memoEnd runs
  // here, so the first row stays in the table.
  twin.at = e.at + kSecond;
  (void)b.judgeInput(twin);
  EXPECT_EQ(in.Memo->size().near, 2u);
}

TEST_F(EntryMemo, ANearTaskBeingWorkedMovesTheInputNotItsDigest) {
  scratchpadInputs in = Board();
  in.Answers = {Said("Later I will fix the login retry backoff", "t1", kNow - kHour)};
  in.Memo = std::make_shared<scratchEntryMemo>();
  const Built idle = Build(in);
  ASSERT_EQ(idle.judged.size(), 1u);
  kesh::work::Attempt a;
  a.Session = "ses_other";
  a.StartedAt = kNow - 10 * kMinute;
  // The lease runs ten minutes past kNow and the attempt is another session's, so the task counts
  // as being worked on when the input is rendered.
  a.LeaseExpiresAt = kNow + 10 * kMinute;
  in.Tasks[1].State = "in_progress";
  in.Tasks[1].Attempts = {a};
  // Uses the same memo as the idle build: handing back the input stored then would fail the
  // comparison below.
  const Built worked = Build(in);
  ASSERT_EQ(worked.judged.size(), 1u);
  EXPECT_NE(worked.judged[0].input, idle.judged[0].input);
  EXPECT_NE(worked.judged[0].input.find("being worked on now: yes"), std::string::npos);
  EXPECT_EQ(worked.judged[0].key0, idle.judged[0].key0);
  EXPECT_EQ(worked.judged[0].sha, idle.judged[0].sha);
  EXPECT_EQ(worked.judged[0].sha.size(), 64u);
}

TEST_F(EntryMemo, AValueThatCannotBeSerialisedIsComputedAndNotStored) {
  const scratchpadInputs plain = Board();
  const Built direct = Build(plain);
  struct Case {
    std::string part;
    size_t near, keep, hints;
  };
  const std::vector<Case> cases = {
      {"near", 0, 2, 3},
      {"keep", 3, 0, 3},
      {"context", 0, 0, 3},  // every keyed value; hints need no context
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part);
    // The capture copies the part name, so the seam holds no reference to the loop's case. It is
    // set before the build and replaced on each turn.
    SetMemoSeamsForTesting([p = c.part](std::string_view part) { return part == p; });
    scratchpadInputs in = plain;
    in.Memo = std::make_shared<scratchEntryMemo>();
    ExpectSame(direct, Build(in));
    const scratchEntryMemo::sizes rows = in.Memo->size();
    EXPECT_EQ(rows.near, c.near);
    EXPECT_EQ(rows.keep, c.keep);
    EXPECT_EQ(rows.hints, c.hints);
    // The store counts the miss, so a value computed but not stored leaves its counter at zero.
    EXPECT_EQ(in.Memo->nearMisses, static_cast<int64_t>(c.near));
    EXPECT_EQ(in.Memo->keepMisses, static_cast<int64_t>(c.keep));
  }
}

// Two builds of one repository at once share its memo: each gets what a
// build without one gets.
TEST_F(EntryMemo, TwoBuildsAtOnceShareOneMemo) {
  const scratchpadInputs plain = Board();
  const Built direct = Build(plain);
  scratchpadInputs in = plain;
  in.Memo = std::make_shared<scratchEntryMemo>();
  // Sized up front, so that each thread assigns to its own element and the vector never moves
  // under them. The inputs are only read; the memo they point to is what the threads change
  // together.
  std::vector<Built> got(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = Build(in); });
  for (std::thread& t : threads) t.join();
  for (const Built& b : got) ExpectSame(direct, b);
  // Builds computing one value at once may each store it, and an older
  // build's later store may leave its row to a younger build's sweep: at
  // most one row per line, and at most one miss per line and build.
  EXPECT_LE(in.Memo->size().near, 3u);
  // The memo starts empty, so each of the three lines is stored at least once; 12 is three lines
  // times four builds, when no build finds another's row.
  EXPECT_GE(in.Memo->nearMisses, 3);
  EXPECT_LE(in.Memo->nearMisses, 12);
}

}  // namespace
}  // namespace kesh::topics::scratchpad::memo_cases
