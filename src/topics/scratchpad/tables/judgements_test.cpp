/*
 * Takes judgement rows through their life in a registry: reserved by Begin, settled by Finish or
 * deleted by Release, then read back and compared. The fixture's helpers turn a failed call into a
 * test failure, so the tests can use the answers directly. The last journal sequence number serves
 * as a second witness, since a call that changes no row must leave it where it was. One test races
 * forked processes over a single store; the others set the reservation times by hand to step
 * exactly across the window, a bound's start and the retention limit.
 */
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "topics/scratchpad/tables/tables.h"
#include "registry/store.h"
#include "registry/testing/store_fixture.h"
#include "store/db.h"
#include "topics/scratchpad/tables/schema.h"

namespace kesh::topics::scratchpad {
namespace {

using registry::Registry;
namespace testutil = registry::testutil;

// Times fall in July 2026, at noon unless an hour is given, and DayText gives the matching date.
// Tests that move At alone part the two on purpose.
Time When(int day, int hour = 12) { return FromCivil(2026, 7, day, hour); }
std::string DayText(int day) { return fmt::format("2026-07-{:02d}", day); }

// Fields not set here keep their defaults, which are also what a fresh reservation stores apart
// from Failed and Reason.
ScratchpadJudgement Input(std::string sha, int day, std::string repo = "remote:github.com/o/a") {
  ScratchpadJudgement j;
  j.InputSHA = std::move(sha);
  j.RepoKey = std::move(repo);
  j.Fingerprint = "fp-" + j.InputSHA;
  j.Day = DayText(day);
  j.At = When(day);
  return j;
}

class JudgementsTest : public testutil::StoreTest {
 protected:
  JudgementsTest() : StoreTest("state") { families_ = {ScratchpadSchema()}; }

  // After a failed call the returned JudgeKnown is only a filler; the expectation has already
  // failed the test.
  JudgeTake Begin(Registry& r, const ScratchpadJudgement& j, int64_t cap, RepoBound b = {}) {
    auto t = ScratchpadTables(r).BeginScratchpadJudgementWithin(j, cap, b);
    EXPECT_TRUE(t) << t.error().text();
    return t ? *t : JudgeTake::JudgeKnown;
  }
  std::map<std::string, ScratchpadJudgement> All(Registry& r) {
    auto all = ScratchpadTables(r).ScratchpadJudgements();
    EXPECT_TRUE(all) << all.error().text();
    std::map<std::string, ScratchpadJudgement> out;
    if (all)
      for (auto& j : *all) out[j.InputSHA] = j;
    return out;
  }
  int64_t LastSeq(Registry& r) {
    auto s = r.LastJournalSeq();
    EXPECT_TRUE(s);
    return s ? *s : -1;
  }
};

TEST_F(JudgementsTest, FourProcessesTogetherNeverPassTheDailyCap) {
  {
    auto r = Open();
    ASSERT_TRUE(r->LastJournalSeq());  // the file and its tables exist before the race
    // Closed before the forks, so that no child inherits an open database; each opens its own
    // registry.
    ASSERT_TRUE(r->Close());
  }
  // Twenty attempts compete for ten places. Their hashes all differ, so none can be answered as
  // known and the places taken must add up to exactly ten.
  constexpr int kProcs = 4, kEach = 5, kCap = 10;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto r = Registry::New(state_, {.families = families_});
      int taken = 0;
      for (int i = 0; i < kEach; ++i) {
        auto t = ScratchpadTables(*r).BeginScratchpadJudgement(Input(fmt::format("p{}-{}", p, i), 3), kCap);
        // A child reports through its exit status: 0 to 5 is the number taken, and 100 lies above
        // kEach, so the parent can tell an error from a count. _exit leaves without running the
        // exit handlers copied from the parent.
        if (!t) _exit(100);
        if (*t == JudgeTake::JudgeTaken) ++taken;
      }
      _exit(taken);
    }
    kids.push_back(pid);
  }
  int taken = 0;
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_LE(WEXITSTATUS(status), kEach) << "a child failed";
    taken += WEXITSTATUS(status);
  }
  EXPECT_EQ(taken, kCap);
  auto r = Open();
  EXPECT_EQ(All(*r).size(), static_cast<size_t>(kCap));
  auto rows = r->Journal(0, 100);
  ASSERT_TRUE(rows);
  // The ten refused attempts commit their transactions as well, but add nothing to the journal.
  EXPECT_EQ(rows->size(), static_cast<size_t>(kCap));
}

TEST_F(JudgementsTest, AFailureOfAnEarlierDayIsReservedAgainWithItsVerdictEmptied) {
  auto r = Open();
  ScratchpadJudgement j = Input("sha1", 3);
  ASSERT_EQ(Begin(*r, j, 10), JudgeTake::JudgeTaken);
  EXPECT_EQ(Begin(*r, j, 10), JudgeTake::JudgeKnown);
  ScratchpadJudgement failed = j;
  // The verdict fields are filled with non-default values, so the comparison after the next
  // reservation would show any that was not emptied.
  failed.Model = "small";
  failed.Kind = "ask";
  failed.Task = "T-9";
  failed.KeptBy = "T-9";
  failed.Confidence = "low";
  failed.NotWorth = true;
  failed.Failed = true;
  failed.Reason = "timeout";
  failed.Sentence = "dropped because it failed";
  failed.Acts = "none";
  failed.Instructions = "v3";
  failed.At = When(3, 13);
  ASSERT_TRUE(ScratchpadTables(*r).FinishScratchpadJudgement(failed));
  auto stored = All(*r)["sha1"];
  EXPECT_EQ(stored.Sentence, "");
  EXPECT_EQ(stored.Acts, "");
  EXPECT_EQ(stored.Reason, "timeout");
  EXPECT_EQ(stored.At, When(3, 13));
  // The same day: the failure blocks a new attempt.
  EXPECT_EQ(Begin(*r, j, 10), JudgeTake::JudgeKnown);

  ScratchpadJudgement next = Input("sha1", 4, "remote:github.com/o/b");
  ASSERT_EQ(Begin(*r, next, 10), JudgeTake::JudgeTaken);
  // The retry takes over the new day, time and repository and empties the verdict. Only the
  // instructions "v3" survive from the failed attempt.
  ScratchpadJudgement want = next;
  want.Failed = true;
  want.Reason = "pending";
  want.Instructions = "v3";
  EXPECT_EQ(All(*r)["sha1"], want);

  // A verdict, and the input is known from then on.
  ScratchpadJudgement judged = want;
  judged.Failed = false;
  judged.Reason = "";
  judged.Kind = "ask";
  judged.Sentence = "still open";
  judged.Instructions = "v4";
  ASSERT_TRUE(ScratchpadTables(*r).FinishScratchpadJudgement(judged));
  EXPECT_EQ(All(*r)["sha1"], judged);
  int64_t seq = LastSeq(*r);
  ASSERT_TRUE(ScratchpadTables(*r).FinishScratchpadJudgement(judged));
  EXPECT_EQ(LastSeq(*r), seq);
  // Six days later the input is still known: a verdict that did not fail does not expire with its
  // day.
  EXPECT_EQ(Begin(*r, Input("sha1", 9), 10), JudgeTake::JudgeKnown);
}

TEST_F(JudgementsTest, TheDailyCapCountsEveryUnboundedJudgementOfTheWindow) {
  auto r = Open();
  ASSERT_EQ(Begin(*r, Input("a", 3), 2), JudgeTake::JudgeTaken);
  ASSERT_EQ(Begin(*r, Input("b", 3, "remote:github.com/o/other"), 2), JudgeTake::JudgeTaken);
  EXPECT_EQ(Begin(*r, Input("c", 3), 2), JudgeTake::JudgeCapped);
  // The window rolls with the reservation's time, not the calendar day.
  ScratchpadJudgement late = Input("c", 4);
  late.At = When(4, 11);
  EXPECT_EQ(Begin(*r, late, 2), JudgeTake::JudgeCapped);
  late.At = When(4, 12);  // the window's first instant still holds both
  EXPECT_EQ(Begin(*r, late, 2), JudgeTake::JudgeCapped);
  // The window now starts one nanosecond after noon on 3 July, so both reservations made at noon
  // fall out of it.
  late.At = When(4, 12) + std::chrono::nanoseconds(1);
  EXPECT_EQ(Begin(*r, late, 2), JudgeTake::JudgeTaken);
  EXPECT_EQ(Begin(*r, Input("d", 9), 0), JudgeTake::JudgeCapped);
  // The lookup comes before the cap, so even a cap of 0 answers known here.
  EXPECT_EQ(Begin(*r, Input("a", 3), 0), JudgeTake::JudgeKnown);
}

TEST_F(JudgementsTest, ABoundCountsItsRepositoryUnderAnySpellingAndIgnoresTheDailyCap) {
  auto r = Open();
  // At most two first-build reservations from midnight on 3 July. "x" and "y" use them up under
  // two spellings of one repository; "before" is too early and "other" belongs to another
  // repository, so "z" is refused.
  RepoBound bound{When(3, 0), 2};
  ASSERT_EQ(Begin(*r, Input("before", 2, "remote:github.com/o/a"), 5, RepoBound{When(1), 5}),
            JudgeTake::JudgeTaken);  // first-build, but before the bound's start
  ASSERT_EQ(Begin(*r, Input("x", 3, "Remote:GitHub.com/o/a"), 0, bound), JudgeTake::JudgeTaken);
  ASSERT_EQ(Begin(*r, Input("other", 3, "remote:github.com/o/b"), 0, bound), JudgeTake::JudgeTaken);
  ASSERT_EQ(Begin(*r, Input("y", 3, " remote:github.com/o/a"), 0, bound), JudgeTake::JudgeTaken);
  EXPECT_EQ(Begin(*r, Input("z", 3, "remote:github.com/o/a"), 0, bound), JudgeTake::JudgeCapped);
  // First-build reservations do not count against the daily cap.
  EXPECT_EQ(Begin(*r, Input("plain", 3), 1), JudgeTake::JudgeTaken);
  auto all = All(*r);
  EXPECT_TRUE(all["x"].FirstBuild);
  EXPECT_FALSE(all["plain"].FirstBuild);
}

TEST_F(JudgementsTest, ReleaseDeletesOnlyThePendingReservationOfItsTime) {
  auto r = Open();
  ScratchpadJudgement j = Input("sha", 3);
  ASSERT_EQ(Begin(*r, j, 10), JudgeTake::JudgeTaken);
  int64_t seq = LastSeq(*r);
  // The reservation was made at 12:00, so a release for 13:00 matches no row and journals nothing.
  ASSERT_TRUE(ScratchpadTables(*r).ReleaseScratchpadJudgement("sha", When(3, 13)));
  EXPECT_EQ(All(*r).count("sha"), 1u);
  EXPECT_EQ(LastSeq(*r), seq);
  ASSERT_TRUE(ScratchpadTables(*r).ReleaseScratchpadJudgement("sha", When(3)));
  EXPECT_EQ(All(*r).count("sha"), 0u);
  EXPECT_EQ(LastSeq(*r), seq + 1);
  // Finishing what was released finds nothing and appends nothing.
  ScratchpadJudgement done = j;
  done.Kind = "ask";
  ASSERT_TRUE(ScratchpadTables(*r).FinishScratchpadJudgement(done));
  EXPECT_EQ(LastSeq(*r), seq + 1);
  EXPECT_TRUE(All(*r).empty());

  // A finished judgement is never released.
  ASSERT_EQ(Begin(*r, j, 10), JudgeTake::JudgeTaken);
  ASSERT_TRUE(ScratchpadTables(*r).FinishScratchpadJudgement(done));
  // The time matches this time, because done kept the reservation's At. Only the conditions on
  // failed and reason protect the row.
  ASSERT_TRUE(ScratchpadTables(*r).ReleaseScratchpadJudgement("sha", When(3)));
  EXPECT_EQ(All(*r).count("sha"), 1u);
  auto rows = r->Journal(seq, 10);
  ASSERT_TRUE(rows);
  for (const auto& row : *rows) {
    EXPECT_EQ(row.kind, "registry.scratchpad_judgement");
    EXPECT_EQ(row.entity, "");
  }
}

TEST_F(JudgementsTest, RetentionDeletesOldJudgementsEvenWhenTheAnswerIsCapped) {
  auto r = Open();
  ScratchpadJudgement old = Input("old", 1);
  ASSERT_EQ(Begin(*r, old, 10), JudgeTake::JudgeTaken);
  ScratchpadJudgement late = Input("new", 1);
  // Thirty days before this time is 13:00 on 1 July, so the row from 12:00 that day is one hour
  // past its retention.
  late.At = When(1) + ScratchJudgeRetention + kHour;
  late.Day = "2026-07-31";
  EXPECT_EQ(Begin(*r, late, 0), JudgeTake::JudgeCapped);
  // Empty on two counts: the old row was deleted, and the capped attempt stored none of its own.
  EXPECT_TRUE(All(*r).empty());
  auto since = ScratchpadTables(*r).ScratchpadJudgementsSince(When(1));
  ASSERT_TRUE(since);
  EXPECT_TRUE(since->empty());
}

}  // namespace
}  // namespace kesh::topics::scratchpad
