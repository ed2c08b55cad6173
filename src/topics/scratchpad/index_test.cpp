// The lookups of one build over hand-made inputs: blocker counts, pull
// requests by reference, whether a line is still in view, and the task a
// session was working on or had claimed when the owner answered it.
#include "topics/scratchpad/index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time.h"
#include "base/zone.h"
#include "topics/scratchpad/build.h"
#include "topics/scratchpad/testing/hand_inputs.h"

namespace kesh::topics::scratchpad::index_cases {
namespace {

constexpr Duration kDay = 24 * kHour;
// A fixed instant makes every age in these tests exact, so limits can be tested to the second.
const Time kNow = FromUnix(1'800'000'000);

// Every blocker is given as open; index() looks only at its id and at whether the blocked task is
// closed.
kesh::work::ScratchpadTask Task(std::string id, std::string state, std::vector<std::string> blockers = {}) {
  kesh::work::ScratchpadTask t;
  t.ID = std::move(id);
  t.State = std::move(state);
  for (std::string& b : blockers) t.Blockers.push_back({.ID = std::move(b), .State = "open", .Kind = "task"});
  return t;
}

// Without an end the attempt is still running.
kesh::work::Attempt Try(std::string session, Time start, std::optional<Time> end = std::nullopt) {
  kesh::work::Attempt a;
  a.Session = std::move(session);
  a.StartedAt = start;
  a.EndedAt = end;
  return a;
}

scratchpadInputs Inputs() { return scratchtest::HandInputs(kNow); }

// T-5 is named twice by T-1 and once by T-2, which makes two tasks. T-6 counts for T-2 alone
// because T-3 is completed, and T-7 is named only by closed tasks. T-1 naming itself adds nothing.
TEST(ScratchpadIndex, BlockersCountDistinctOpenTasks) {
  scratchpadInputs in = Inputs();
  in.Tasks = {Task("T-1", "open", {"T-5", "T-5", "T-1"}), Task("T-2", "claimed", {"T-5", "T-6"}),
              Task("T-3", "completed", {"T-6", "T-7"}), Task("T-4", "folded", {"T-7"})};
  scratchBuild b(in);
  b.index();
  // The size is checked before the reads with [] below, since those would insert a missing key.
  EXPECT_EQ(b.blocks.size(), 2u);
  EXPECT_EQ(b.blocks["T-5"], 2);
  EXPECT_EQ(b.blocks["T-6"], 1);
  EXPECT_FALSE(b.blocks.contains("T-1"));
  EXPECT_FALSE(b.blocks.contains("T-7"));
  // A closed task is left out of the blocker counts but can still be looked up.
  ASSERT_NE(b.taskOf("T-3"), nullptr);
  EXPECT_EQ(b.taskOf("T-3")->State, "completed");
  EXPECT_EQ(b.taskOf("T-9"), nullptr);
}

// Addresses are sorted as text, so pull/12 comes before pull/9. The two marks share a fingerprint
// and the one later in the list must win.
TEST(ScratchpadIndex, SortedCopiesAndTheLaterMark) {
  scratchpadInputs in = Inputs();
  in.PRs = {{.URL = "https://github.com/acme/kesh/pull/9", .Number = "9"},
            {.URL = "https://github.com/acme/kesh/pull/12", .Number = "12"}};
  in.Sessions = {{.ID = "ses_b", .NativeID = "n1", .Live = true}, {.ID = "ses_a", .NativeID = "n1"},
                 {.ID = "ses_c", .NativeID = ""}};
  in.Marks = {{.Fingerprint = "said:x", .Kind = "kept", .At = kNow - 2 * kHour},
              {.Fingerprint = "said:x", .Kind = "kept", .At = kNow - kHour}};
  // A copy from before the build: comparing against it shows that the build sorts its own lists
  // and leaves the caller's alone.
  const scratchpadInputs caller = in;
  scratchBuild b(in);
  b.index();
  EXPECT_EQ(b.in.PRs[0].Number, "12");
  EXPECT_EQ(b.in.Sessions[0].ID, "ses_a");
  EXPECT_EQ(in.PRs, caller.PRs);
  EXPECT_EQ(in.Sessions, caller.Sessions);
  ASSERT_NE(b.markOf("said:x"), nullptr);
  EXPECT_EQ(b.markOf("said:x")->At, kNow - kHour);
  // The ids come out in sorted order although ses_b was given first. One live session, here ses_b,
  // is enough to make the whole conversation live.
  EXPECT_EQ(b.sesOfNative["n1"], (std::vector<std::string_view>{"ses_a", "ses_b"}));
  EXPECT_TRUE(b.liveNative.contains("n1"));
  EXPECT_FALSE(b.sesOfNative.contains(""));
  EXPECT_EQ(b.since, kNow - 72 * kHour);
  // The scanning reference agrees.
  b.scanLookups = true;
  EXPECT_EQ(b.markOf("said:x")->At, kNow - kHour);
}

// 120 is there to show that "12" must match in full, not as a beginning. The entry with an empty
// number would be found by "" and "#" if pr() did not stop at an empty reference.
TEST(ScratchpadIndex, PullRequestByReference) {
  scratchpadInputs in = Inputs();
  const std::string url = "https://github.com/acme/kesh/pull/12";
  in.PRs = {{.URL = "https://github.com/acme/kesh/pull/120", .Number = "120"}, {.URL = url, .Number = "12"},
            {.URL = "https://github.com/acme/kesh/pull/7", .Number = ""}};
  scratchBuild b(in);
  b.index();
  struct Case {
    std::string ref;
    bool found;
  };
  for (const Case& c : std::vector<Case>{{"12", true}, {"#12", true}, {" 12 ", true}, {url, true}, {"##12", false},
                                         {"1", false}, {"", false}, {"#", false}}) {
    SCOPED_TRACE("[" + c.ref + "]");
    const scratchPR* p = b.pr(c.ref);
    ASSERT_EQ(p != nullptr, c.found);
    if (p) {
      EXPECT_EQ(p->URL, url);
    }
  }
}

TEST(ScratchpadIndex, InWindowOrListed) {
  scratchpadInputs in = Inputs();
  in.Items = {{.Fingerprint = "said:listed", .Kind = "promise"},
              {.Fingerprint = "said:left", .Kind = "promise", .LeftAt = kNow - kDay}};
  // A pin on a line carries the line's fingerprint behind "pin-of:". This one names no end, so it
  // stands.
  in.Marks = {{.Fingerprint = "pin-of:said:pinned", .Kind = "pinned", .At = kNow}};
  scratchBuild b(in);
  b.index();
  // Without this call pinShown stays empty and the pinned line would fade like any other.
  b.pins();
  using V = scratchBuild::inView;
  struct Case {
    std::string fp;
    Duration ago;
    std::string section;
    bool calledOff;
    bool stays;
    V want;
    bool faded;
  };
  // The ages stand for three ranges: 30 hours lies inside the 72-hour window, 5 days between the
  // window and the week, 8 days past the week. The pinned line at 8 days does not fade but does
  // not show either, as nothing lists it.
  const std::vector<Case> cases = {
      {"said:new", 30 * kHour, "by_hand", false, false, {.ok = true, .older = false}, false},
      {"said:listed", 5 * kDay, "by_hand", false, false, {.ok = true, .older = true}, false},
      {"said:left", 5 * kDay, "promise", false, false, {.ok = false, .older = true}, false},
      {"said:unlisted", 5 * kDay, "by_hand", false, false, {.ok = false, .older = true}, false},
      {"said:unlisted", 5 * kDay, "promise", false, false, {.ok = true, .older = true}, false},
      {"said:left", 5 * kDay, "still_open", true, false, {.ok = true, .older = true}, false},
      {"said:old", 8 * kDay, "promise", false, false, {.ok = false, .older = false}, true},
      {"said:old", 8 * kDay, "promise", false, true, {.ok = true, .older = true}, false},
      {"said:pinned", 8 * kDay, "by_hand", false, false, {.ok = false, .older = true}, false},
      {"said:listed", 8 * kDay, "by_hand", false, false, {.ok = false, .older = false}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fp + " " + c.section);
    // The build is shared by all cases, and said:old fades in one and must not in the next, so the
    // set is emptied each time.
    b.faded.clear();
    EXPECT_EQ(b.inWindowOrListed(c.fp, kNow - c.ago, c.section, c.calledOff, c.stays), c.want);
    EXPECT_EQ(b.faded.contains(c.fp), c.faded);
  }
}

TEST(ScratchpadIndex, TaskOfAnAnswerAndTheSessionsClaim) {
  scratchpadInputs in = Inputs();
  // Two sessions share the native id n-a, so their attempts are weighed together as one
  // conversation's.
  in.Sessions = {{.ID = "ses_a", .NativeID = "n-a"}, {.ID = "ses_a2", .NativeID = "n-a"},
                 {.ID = "ses_b", .NativeID = "n-b"}};
  kesh::work::ScratchpadTask t1 = Task("T-1", "claimed");
  // In hours before kNow: T-1 runs from 5 to 3, T-2 from 4 onwards, T-3 from 25 to 24. T-4 is
  // tried by ses_b from 2 to 1.5, then by ses_a from 1 onwards.
  t1.Attempts = {Try("ses_a", kNow - 5 * kHour, kNow - 3 * kHour)};
  kesh::work::ScratchpadTask t2 = Task("T-2", "claimed");
  t2.Attempts = {Try("ses_a2", kNow - 4 * kHour)};
  kesh::work::ScratchpadTask t3 = Task("T-3", "claimed");
  t3.Attempts = {Try("ses_a", kNow - 25 * kHour, kNow - 24 * kHour)};
  kesh::work::ScratchpadTask t4 = Task("T-4", "claimed");
  t4.Attempts = {Try("ses_b", kNow - 2 * kHour, kNow - 90 * kMinute), Try("ses_a", kNow - kHour)};
  in.Tasks = {t1, t2, t3, t4};
  scratchBuild b(in);
  b.index();
  const auto id = [](const kesh::work::ScratchpadTask* t) { return t ? t->ID : std::string("none"); };

  // Inside T-1's attempt the later-starting T-2 is not yet begun.
  EXPECT_EQ(id(b.taskOfAnswer("n-a", kNow - 4 * kHour - kMinute)), "T-1");
  // At -4h both run: the latest start wins.
  EXPECT_EQ(id(b.taskOfAnswer("n-a", kNow - 4 * kHour)), "T-2");
  // T-1's attempt ended at -3h: an answer then still counts, one after not.
  scratchpadInputs only_t1 = in;
  only_t1.Tasks = {t1};
  scratchBuild one(only_t1);
  one.index();
  EXPECT_EQ(id(one.taskOfAnswer("n-a", kNow - 3 * kHour)), "T-1");
  EXPECT_EQ(id(one.taskOfAnswer("n-a", kNow - 3 * kHour + kSecond)), "none");
  // ses_b's attempt ended 90 minutes back, and the running attempt on the same task belongs to the
  // other conversation, so it does not count.
  EXPECT_EQ(id(b.taskOfAnswer("n-b", kNow - kHour)), "none");
  EXPECT_EQ(id(b.taskOfAnswer("n-b", kNow - 100 * kMinute)), "T-4");
  EXPECT_EQ(id(b.taskOfAnswer("n-x", kNow)), "none");

  // The latest claim within the day.
  EXPECT_EQ(id(b.sessionClaimAt("n-a", kNow - kHour)), "T-4");
  // One hour earlier ses_a has not begun T-4, so T-2, started two hours before this answer, is the
  // latest claim.
  EXPECT_EQ(id(b.sessionClaimAt("n-a", kNow - 2 * kHour)), "T-2");
  // A claim 25 hours back is too old.
  scratchpadInputs only_old = in;
  only_old.Tasks = {t3};
  scratchBuild old(only_old);
  old.index();
  EXPECT_EQ(id(old.sessionClaimAt("n-a", kNow)), "none");
  // Seen from two hours back the claim is 23 hours old and counts, although the attempt had
  // already ended.
  EXPECT_EQ(id(old.sessionClaimAt("n-a", kNow - 2 * kHour)), "T-3");
  // ses_b claimed T-4 two hours back, then ses_a's attempt started one hour
  // back: at the answer the claim is no longer ses_b's.
  EXPECT_EQ(id(b.sessionClaimAt("n-b", kNow)), "none");
  // At this point ses_a has not started yet, so the claim is still ses_b's.
  EXPECT_EQ(id(b.sessionClaimAt("n-b", kNow - 90 * kMinute)), "T-4");
}

TEST(ScratchpadIndex, PinEndDatesAndWhoPinned) {
  Result<TimeZone> berlin = TimeZone::Load("Europe/Berlin");
  ASSERT_TRUE(berlin) << berlin.error().text();
  // Midnight of 8 March in Berlin is 23:00 UTC on the 7th, one hour ahead in winter.
  EXPECT_EQ(scratchPinDateEnd("2024-03-07", *berlin), FromCivil(2024, 3, 7, 23, 0, 0));
  EXPECT_EQ(scratchPinDateEnd("2024-12-31", TimeZone::UTC()), FromCivil(2025, 1, 1));
  EXPECT_EQ(scratchPinDateEnd("2024-02-29", TimeZone::UTC()), FromCivil(2024, 3, 1));
  // Besides days that do not exist, the list holds wrong shapes: a one-digit month makes nine
  // characters, a blank at the end eleven.
  for (std::string_view bad : {"2024-02-30", "2023-02-29", "2024-13-01", "2024-3-07", "2024-03-07 ", "", "tomorrow",
                               "2024-00-10", "2024-04-31"}) {
    EXPECT_FALSE(scratchPinDateEnd(bad, TimeZone::UTC())) << bad;
  }
  // With both a name and an agent id the name is shown; the id appears only when there is no name.
  struct Case {
    ScratchpadMark m;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {{.By = ""}, "you, in the app"},
           {{.By = "you"}, "you, in the app"},
           {{.By = "reviewer"}, "reviewer, at your word"},
           {{.By = "reviewer", .AgentID = "agt_1"}, "reviewer, at your word"},
           {{.AgentID = "agt_1"}, "agt_1, at your word"},
       }) {
    EXPECT_EQ(scratchPinnedBy(c.m), c.want);
  }
}

}  // namespace
}  // namespace kesh::topics::scratchpad::index_cases
