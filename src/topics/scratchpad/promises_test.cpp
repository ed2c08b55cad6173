// Whether later work kept a promise, over boards made by hand: one table of
// (promise, board) → outcome, the failed board read, the best task, and
// the index left idle after every scan.
#include "topics/scratchpad/promises.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/time.h"
#include "topics/scratchpad/build.h"
#include "topics/scratchpad/entry.h"
#include "topics/scratchpad/testing/hand_inputs.h"

namespace kesh::topics::scratchpad::promises_cases {
namespace {

constexpr Duration kDay = 24 * kHour;
const Time kNow = FromCivil(2024, 3, 7, 12, 0, 0);
// Thirty hours back also leaves room for a task filed 25 hours after the promise, past the
// same-filer day yet still five hours before kNow.
const Time kSaid = kNow - 30 * kHour;  // inside the three days
const std::string kNative = "native-a";
// Must equal the URL that PR() makes for number 12, as the case that excludes an item's own pull
// request by URL compares the two.
const std::string kPRURL = "https://github.com/acme/kesh/pull/12";

// Twenty stems of one weight each: zqa … zqt.
std::string Stems(int from, int n) {
  std::string s;
  for (int i = from; i < from + n; ++i) {
    if (!s.empty()) s += ' ';
    s += "zq";
    // Gives letters only while from + n is at most 26.
    s += static_cast<char>('a' + i);
  }
  return s;
}
const std::string kPromise = Stems(0, 20);
// A title sharing k of the promise's twenty stems and nothing else: its
// overlap is k/20.
std::string Sharing(int k) { return Stems(0, k); }

// The default session and agent differ from the promise's own, so a task counts as filed by the
// same filer only where a case names one of them.
kesh::work::ScratchpadTask Task(std::string id, std::string title, Time created, std::string by_session = "ses_other",
                                std::string by_agent = "other") {
  kesh::work::ScratchpadTask t;
  t.ID = std::move(id);
  t.Title = std::move(title);
  t.State = "ready";
  t.CreatedBySession = std::move(by_session);
  t.CreatedByAgent = std::move(by_agent);
  t.CreatedAt = created;
  t.UpdatedAt = created;
  return t;
}

scratchPR PR(std::string number, std::string title, std::string state, Time changed) {
  // Initializers run in the order written, so the URL reads number before it is moved from.
  return {.URL = "https://github.com/acme/kesh/pull/" + number, .Number = std::move(number),
          .Title = std::move(title), .State = std::move(state), .ChangedAt = changed, .CheckedAt = changed};
}

scratchpadEntry Promise(Time at) {
  scratchpadEntry e;
  e.ID = "answer:" + kNative + "/toolu_1/0";
  e.section = "promise";
  e.State = "waiting";
  e.Check = {.Text = "No task filed after it, and no task mentions it.", .At = {}, .Failed = false};
  // A marker no hash is expected to equal, which lets a test see that a scan left the entry alone.
  e.CheckVersion = "before";
  e.at = at;
  e.Source.Kind = "answer";
  return e;
}

scratchpadInputs Board(std::vector<kesh::work::ScratchpadTask> tasks, std::vector<scratchPR> prs = {}) {
  scratchpadInputs in = scratchtest::HandInputs(kNow);
  // Both sessions belong to one conversation, so a task filed by ses_a2 is as much the promise's
  // own as one filed by ses_a.
  in.Sessions = {{.ID = "ses_a", .NativeID = kNative, .Runtime = "claude_code", .LastEventAt = kNow},
                 {.ID = "ses_a2", .NativeID = kNative, .Runtime = "claude_code", .LastEventAt = kNow}};
  in.Tasks = std::move(tasks);
  in.PRs = std::move(prs);
  return in;
}

// After a scan its line's buffer is back on the free stack, zeroed, and
// every mark is clear.
void ExpectIdleAfter(const scratchBuild& b) {
  // A build that never needed candidates has no index to look at.
  if (!b.cand) return;
  // Exactly one buffer: a scan that kept its line would leave none here.
  EXPECT_EQ(b.cand->free.size(), 1u);
  for (const auto& h : b.cand->free) {
    EXPECT_TRUE(h->taskHit.empty() && h->prHit.empty());
    // A score left behind would be added to the next promise that gets this buffer, and could lift
    // it over a threshold.
    for (double f : h->task) EXPECT_EQ(f, 0);
    for (double f : h->pr) EXPECT_EQ(f, 0);
  }
  for (uint8_t m : b.cand->mark) EXPECT_EQ(m, 0);
}

class Promises : public ::testing::Test {
 protected:
  // Runs before each test, as the overlaps below rest on how the texts are split into tokens.
  void SetUp() override { scratchFillOverlapStop(); }
};

TEST_F(Promises, KeepScanTable) {
  enum Want { kNot, kKept, kMay };
  // One row of the table. A row that leaves out want expects nothing kept, and by then goes unread
  // unless want says kept or may be kept.
  struct Case {
    std::string name;
    scratchpadInputs in;
    std::string agent = "builder";
    // Given to the scan and set on the entry alike; the last row moves it back four days.
    Time at = kSaid;
    // Changes the entry before the scan, for rows where it stands for an existing task or pull
    // request.
    std::function<void(scratchpadEntry&)> source = [](scratchpadEntry&) {};
    Want want = kNot;
    std::string by;
    // Compared only in kept rows, as the other outcomes leave no record to hold it.
    Time keptAt{};
    // The expected promisesKept, which can be 0 for a kept promise that is too old.
    int64_t counted = 0;
  };
  // The shares sit on either side of the two thresholds: 3 stems give 0.15, below both; 5 give
  // 0.25 and 7 give 0.35, between them; 11 give 0.55, above both. The same 5-stem title is
  // therefore kept or merely may be kept depending on who filed it and how soon, which is what the
  // first rows vary.
  const std::vector<Case> cases = {
      {.name = "same session an hour later at 0.25",
       .in = Board({Task("T-7", Sharing(5), kSaid + kHour, "ses_a2")}),
       .want = kKept, .by = "T-7", .keptAt = kSaid + kHour, .counted = 1},
      {.name = "same session 25 hours later at 0.25",
       .in = Board({Task("T-7", Sharing(5), kSaid + 25 * kHour, "ses_a")}),
       .want = kMay, .by = "T-7"},
      {.name = "same session 25 hours later at 0.55",
       .in = Board({Task("T-7", Sharing(11), kSaid + 25 * kHour, "ses_a")}),
       .want = kKept, .by = "T-7", .keptAt = kSaid + 25 * kHour, .counted = 1},
      {.name = "agent Builder is the same filer as builder",
       .in = Board({Task("T-7", Sharing(5), kSaid + kHour, "ses_other", "Builder")}),
       .want = kKept, .by = "T-7", .keptAt = kSaid + kHour, .counted = 1},
      {.name = "another filer an hour later at 0.25 may keep it",
       .in = Board({Task("T-7", Sharing(5), kSaid + kHour)}),
       .want = kMay, .by = "T-7"},
      {.name = "a task created before the promise never keeps it",
       .in = Board({Task("T-7", Sharing(20), kSaid - kMinute, "ses_a")}),
       .want = kNot},
      {.name = "a pull request merged before the promise, or open, never keeps it",
       .in = Board({}, {PR("3", Sharing(20), "merged", kSaid - kMinute), PR("4", Sharing(20), "open", kSaid + kHour)}),
       .want = kNot},
      {.name = "a merged pull request after it keeps it",
       .in = Board({}, {PR("3", Sharing(12), "merged", kSaid + 2 * kHour)}),
       .want = kKept, .by = "#3", .keptAt = kSaid + 2 * kHour, .counted = 1},
      {.name = "best overlap 0.35 may keep it",
       .in = Board({Task("T-3", Sharing(5), kSaid + kHour), Task("T-7", Sharing(7), kSaid + 2 * kHour)}),
       .want = kMay, .by = "T-7"},
      {.name = "best overlap 0.15 changes nothing",
       .in = Board({Task("T-7", Sharing(3), kSaid + kHour)}),
       .want = kNot},
      {.name = "a task and a merged pull request with equal scores give the task",
       .in = Board({Task("T-7", Sharing(11), kSaid + 3 * kHour)}, {PR("3", Sharing(11), "merged", kSaid + kHour)}),
       .want = kKept, .by = "T-7", .keptAt = kSaid + 3 * kHour, .counted = 1},
      {.name = "of two equal tasks the earlier on the board",
       .in = Board({Task("T-9", Sharing(11), kSaid + 3 * kHour), Task("T-12", Sharing(11), kSaid + kHour)}),
       .want = kKept, .by = "T-9", .keptAt = kSaid + 3 * kHour, .counted = 1},
      {.name = "the entry's own task does not keep it",
       .in = Board({Task("T-7", Sharing(20), kSaid + 3 * kHour)}),
       .source = [](scratchpadEntry& e) { e.Source.Task = "T-7"; }},
      {.name = "a pull request's item is not kept by its own pull request by number",
       .in = Board({}, {PR("12", Sharing(20), "merged", kSaid + kHour)}),
       .agent = "",
       .source = [](scratchpadEntry& e) { e.Source.PR = "#12"; }},
      {.name = "a pull request's item is not kept by its own pull request by URL",
       .in = Board({}, {PR("12", Sharing(20), "merged", kSaid + kHour)}),
       .agent = "",
       .source = [](scratchpadEntry& e) { e.Source.URL = kPRURL; }},
      {.name = "a promise 4 days old is kept but not counted",
       .in = Board({Task("T-7", Sharing(5), kNow - 4 * kDay + kHour, "ses_a")}),
       .at = kNow - 4 * kDay,
       .want = kKept, .by = "T-7", .keptAt = kNow - 4 * kDay + kHour, .counted = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh build for each row, so the count and the records start empty.
    scratchBuild b(c.in);
    b.index();
    scratchpadEntry e = Promise(c.at);
    c.source(e);
    // An empty agent drops the native id as well, leaving the scan no filer to match against.
    const bool kept = b.keepPromise(e, kPromise, c.agent.empty() ? "" : kNative, c.agent, c.at);
    EXPECT_EQ(kept, c.want == kKept);
    EXPECT_EQ(b.promisesKept, c.counted);
    // Checked for every outcome, as the same-filer match returns from the middle of the scan and
    // the others from its end.
    ExpectIdleAfter(b);
    if (c.want == kKept) {
      ASSERT_EQ(b.keptByRecords.size(), 1u);
      const scratchKeptRecord& r = b.keptByRecords[0];
      EXPECT_EQ(r.by, c.by);
      EXPECT_EQ(r.at, c.keptAt);
      EXPECT_FALSE(r.ownFiling);
      EXPECT_EQ(r.entry.ID, e.ID);
      EXPECT_EQ(r.entry.CheckVersion, scratchHash({"kept", c.by}));
      // The remaining checks concern the entry itself, which a kept promise leaves unmarked; its
      // new version is on the recorded copy.
      continue;
    }
    // A promise that may be kept is marked on its entry and must not be recorded as kept too.
    EXPECT_TRUE(b.keptByRecords.empty());
    if (c.want == kMay) {
      EXPECT_EQ(e.MayBeKeptBy, c.by);
      EXPECT_EQ(e.Check.Text, "May be kept by " + c.by + ".");
      EXPECT_TRUE(IsZero(e.Check.At));
      EXPECT_FALSE(e.Check.Failed);
      // The first word differs from the kept record's, so the two states have different versions
      // even for one keeper.
      EXPECT_EQ(e.CheckVersion, scratchHash({"promise", c.by}));
    } else {
      EXPECT_EQ(e.MayBeKeptBy, "");
      // Compared with a newly made entry, to show that a scan without a match rewrites nothing.
      EXPECT_EQ(e.Check.Text, Promise(c.at).Check.Text);
      EXPECT_EQ(e.CheckVersion, "before");
    }
  }
}

TEST_F(Promises, AFailedBoardReadKeepsNothingAndChangesNothing) {
  // This task has every stem and was filed by the promise's own session an hour later, so with a
  // readable board it would keep the promise; the error alone prevents it.
  scratchpadInputs in = Board({Task("T-7", kPromise, kSaid + kHour, "ses_a")});
  in.BoardErr = Error(Code::kUnavailable, "work: reading the scratchpad's tasks: locked");
  scratchBuild b(in);
  b.index();
  scratchpadEntry e = Promise(kSaid);
  EXPECT_FALSE(b.keepPromise(e, kPromise, kNative, "builder", kSaid));
  EXPECT_TRUE(b.keptByRecords.empty());
  EXPECT_EQ(b.promisesKept, 0);
  EXPECT_EQ(e.CheckVersion, "before");
  EXPECT_EQ(e.MayBeKeptBy, "");
  // The board was never indexed for it.
  EXPECT_FALSE(b.cand.has_value());
}

TEST_F(Promises, BestTaskSkipsOnlyTasksClosedBeforeAfter) {
  const Time after = kNow - 3 * kDay;
  const auto closed = [](std::string id, std::string state, Time updated, int share) {
    // Every task here was created before after, so an expected match also shows that the creation
    // time plays no part and that closing and the last update decide.
    kesh::work::ScratchpadTask t = Task(std::move(id), Sharing(share), kNow - 5 * kDay);
    t.State = std::move(state);
    t.UpdatedAt = updated;
    return t;
  };
  struct Case {
    std::string name;
    std::vector<kesh::work::ScratchpadTask> tasks;
    std::string want;
  };
  // Shares of 6 and 9 stems give 0.3 and 0.45: enough for a best task, though neither would keep a
  // promise. The last row's failed task shares all 20 and would win if it were not skipped as
  // closed.
  const std::vector<Case> cases = {
      {"completed before after is skipped", {closed("T-1", "completed", after - kMinute, 20)}, ""},
      {"completed after it is taken", {closed("T-1", "completed", after + kMinute, 20)}, "T-1"},
      {"an open task is taken however old", {closed("T-1", "ready", after - kDay, 20)}, "T-1"},
      {"below 0.2 is no match", {closed("T-1", "ready", kNow, 3)}, ""},
      {"the better of two", {closed("T-1", "ready", kNow, 6), closed("T-2", "ready", kNow, 9)}, "T-2"},
      {"equal scores: the earlier on the board",
       {closed("T-2", "ready", kNow, 9), closed("T-1", "ready", kNow, 9)}, "T-2"},
      {"a skipped better task leaves the open one",
       {closed("T-1", "failed", after - kHour, 20), closed("T-2", "ready", kNow, 6)}, "T-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scratchBuild b(Board(c.tasks));
    b.index();
    const kesh::work::ScratchpadTask* t = b.bestTask(kPromise, after);
    // No match comes back as null and is compared as an empty id.
    EXPECT_EQ(t ? t->ID : "", c.want);
    ExpectIdleAfter(b);
  }
}

}  // namespace
}  // namespace kesh::topics::scratchpad::promises_cases
