// The board items chosen to stand beside one Scratchpad line for a model
// check, over boards made by hand: one table of boards and the lists they
// give, the being-worked rule, and the scored counter.
#include "topics/scratchpad/near.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/time.h"
#include "topics/scratchpad/build.h"
#include "topics/scratchpad/entry.h"
#include "topics/scratchpad/testing/hand_inputs.h"

namespace kesh::topics::scratchpad::near_cases {
namespace {

const Time kNow = FromCivil(2024, 3, 7, 12, 0, 0);
// Thirty hours leaves room for a task filed 25 hours after the words, outside the 24-hour window,
// yet still before kNow.
const Time kSaid = kNow - 30 * kHour;
const std::string kNative = "native-a";

// By default the task was created a day before the words by a session outside the conversation, so
// it cannot count as filed next. Its update an hour before kNow falls after the words, so passing
// "completed" alone makes it eligible.
kesh::work::ScratchpadTask Task(std::string id, std::string title, std::string state = "ready",
                                Time updated = kNow - kHour) {
  kesh::work::ScratchpadTask t;
  t.ID = std::move(id);
  t.Title = std::move(title);
  t.Summary = "";
  t.State = std::move(state);
  t.CreatedBySession = "ses_other";
  t.CreatedAt = kSaid - 24 * kHour;
  t.UpdatedAt = updated;
  return t;
}

// Both the session and the time are set because filed next depends on the two together.
kesh::work::ScratchpadTask FiledBy(kesh::work::ScratchpadTask t, std::string session, Time at) {
  t.CreatedBySession = std::move(session);
  t.CreatedAt = at;
  return t;
}

scratchPR PR(std::string number, std::string title, std::string state, Time changed) {
  // Braced initialisers run left to right, so the URL copies the number before the next member
  // moves it away. Swapping these two would build the URL from a moved-from string.
  return {.URL = "https://github.com/acme/kesh/pull/" + number, .Number = std::move(number),
          .Title = std::move(title), .State = std::move(state), .ChangedAt = changed, .CheckedAt = changed};
}

// An answer said in the conversation of ses_a while it worked on T-2, whose
// title names T-3; the answer rests on T-1.
scratchpadEntry Line() {
  scratchpadEntry e;
  e.ID = "answer:" + kNative + "/toolu_1/0";
  e.section = "still_open";
  e.Words = "Login retry tests";
  e.at = kSaid;
  e.Source.Kind = "answer";
  // This is the session's native id, not "ses_a". The cases list a session carrying both ids,
  // which is how tasks and pull requests of "ses_a" can belong to this line's conversation.
  e.Source.Session = kNative;
  // T-1 and T-2 are the two tasks left out as the line's own, while T-3, found in the said-on
  // title, counts as named.
  e.Source.Task = "T-1";
  e.saidOn.Ref = "T-2";
  e.saidOn.Title = "Login retry for T-3";
  return e;
}

// "T-3 open", with " next 3h0m0s" (filed or opened next), " working" and
// " blocks 1" when they hold.
std::vector<std::string> Shown(const std::vector<relatedwork::ScratchpadNear>& near) {
  std::vector<std::string> out;
  for (const relatedwork::ScratchpadNear& n : near) {
    std::string s = n.Ref + " " + n.State;
    if (n.FiledNext) s += " next " + FormatDuration(n.FiledAfter);
    if (n.OpenedNext) s += " next " + FormatDuration(n.OpenedAfter);
    if (n.Working) s += " working";
    if (n.Blocks > 0) s += " blocks " + std::to_string(n.Blocks);
    // The mark appears only when IsTask disagrees with the form of the ref, so a wrong kind fails
    // the comparison in any case without a check of its own.
    if (n.IsTask != n.Ref.starts_with("T-")) s += " (kind wrong)";
    out.push_back(std::move(s));
  }
  return out;
}

class Near : public ::testing::Test {
 protected:
  // Runs before each test in the fixture, so that any one of them can be run alone.
  void SetUp() override { scratchFillOverlapStop(); }
};

// Each row gives a board and the exact list expected, order included, for the line built by Line
// and changed by the row's own function. After each call the test also looks into the build's
// scratch state, since a line left dirty could alter a later choice.
TEST_F(Near, ChoosesScoresAndCutsTheLists) {
  struct Case {
    std::string name;
    std::vector<kesh::work::ScratchpadTask> tasks;
    std::vector<scratchPR> prs;
    std::vector<std::string> want;
    // The default does nothing, so the loop can call it for rows that keep the line as it is.
    std::function<void(scratchpadEntry&)> line = [](scratchpadEntry&) {};
  };
  kesh::work::ScratchpadTask working = Task("T-6", "Login retry tests");
  // The lease ends one minute after kNow, so the attempt is live at the instant the build uses.
  working.Attempts = {{.TaskID = "T-6", .N = 1, .Session = "ses_b", .StartedAt = kNow - kHour,
                       .LeaseExpiresAt = kNow + kMinute}};
  kesh::work::ScratchpadTask blocked = Task("T-8", "Docs");
  // T-8 is here only to make T-6 block one task. Its title shares no word with the line, so it is
  // not listed itself.
  blocked.Blockers = {{.ID = "T-6", .State = "ready", .Kind = "task"}};
  kesh::work::ScratchpadTask completedWorked = Task("T-6", "Login retry tests", "completed", kSaid + kHour);
  // The completed task keeps a live attempt on purpose: the expected "T-6 completed" shows that
  // Working is not set on a closed task.
  completedWorked.Attempts = working.Attempts;

  std::vector<kesh::work::ScratchpadTask> many;
  // Eight tasks with one title score the same, so the cut to five falls purely by ref: T-10 to
  // T-14 stay and T-15 to T-17 go.
  for (int i = 10; i < 18; ++i) many.push_back(Task("T-" + std::to_string(i), "Login retry tests"));
  many.push_back(Task("T-20", "Login retry tests", "completed", kSaid + kHour));
  many.push_back(Task("T-21", "Login retry tests", "completed", kSaid + kHour));
  std::vector<scratchPR> manyPRs;
  // Numbers 30 to 33 make four equal matches, one more than the three kept, so #33 is dropped.
  for (int i = 30; i < 34; ++i) {
    manyPRs.push_back(PR(std::to_string(i), "Login retry tests", "merged", kSaid + kHour));
  }

  // Several rows sit beside a limit. T-10, filed 25 hours after the words, misses the 24-hour
  // window and, titled "Docs", has no words to save it. The long title shares only "login" among
  // its eleven words and falls under 0.1. "Cache warm" shares nothing with the line's words, so
  // only the question can bring T-7 in, and it does so ahead of a full word match.
  const std::vector<Case> cases = {
      {.name = "a named task scores above word matches",
       .tasks = {Task("T-8", "Login retry"), Task("T-3", "Docs"), Task("T-6", "Login retry tests")},
       .want = {"T-3 open", "T-6 open", "T-8 open"}},
      {.name = "a task named by its id in the words",
       .tasks = {Task("T-6", "Login retry tests"), Task("T-5", "Docs")},
       .want = {"T-5 open", "T-6 open"},
       .line = [](scratchpadEntry& e) { e.Words = "Login retry tests, as T-5 says"; }},
      {.name = "a task the conversation filed 3 hours later comes first",
       .tasks = {Task("T-6", "Login retry tests"), FiledBy(Task("T-9", "Docs"), "ses_a", kSaid + 3 * kHour),
                 FiledBy(Task("T-10", "Docs"), "ses_a", kSaid + 25 * kHour)},
       .want = {"T-9 open next 3h0m0s", "T-6 open"}},
      {.name = "the said-on and the line's own task never appear",
       .tasks = {Task("T-1", "Login retry tests"), Task("T-2", "Login retry tests")},
       .want = {}},
      {.name = "ended tasks: only completed after the words, never working",
       .tasks = {Task("T-4", "Login retry tests", "completed", kSaid - kHour),
                 Task("T-5", "Login retry tests", "failed", kSaid + kHour),
                 Task("T-7", "Login retry tests", "folded", kSaid + kHour), completedWorked},
       .want = {"T-6 completed"}},
      {.name = "an open task being worked, and what it blocks",
       .tasks = {working, blocked},
       .want = {"T-6 open working blocks 1"}},
      {.name = "a word match below 0.1 is left out",
       .tasks = {Task("T-6", "Login alpha bravo charlie delta echo foxtrot golf hotel india juliet")},
       .want = {}},
      {.name = "the question's cover beats a full word match",
       .tasks = {Task("T-6", "Login retry tests"), Task("T-7", "Cache warm")},
       .want = {"T-7 open", "T-6 open"},
       .line = [](scratchpadEntry& e) { e.question = "Should the cache warm up first?"; }},
      {.name = "pull requests: opened next first, merged since, never merely open or merged before",
       .prs = {PR("3", "Login retry tests", "open", kSaid + kHour), PR("4", "Login retry tests", "merged", kSaid - kHour),
               PR("5", "Login retry tests", "merged", kSaid + kHour),
               [] {
                 // "Docs" shares no word with the line and the state is open, so nothing but being
                 // opened next can put #6 on the list.
                 scratchPR p = PR("6", "Docs", "open", kSaid + 2 * kHour);
                 // The opener is the session of the line's conversation, and the time below is two
                 // hours after the words, which gives the expected "next 2h0m0s".
                 p.OpenedBy = {"ses_a"};
                 p.OpenedAt = kSaid + 2 * kHour;
                 return p;
               }()},
       .want = {"#6 open next 2h0m0s", "#5 merged"}},
      {.name = "a line's own pull request is not near it",
       .prs = {PR("5", "Login retry tests", "merged", kSaid + kHour), PR("7", "Login retry tests", "merged", kSaid + kHour)},
       .want = {"#7 merged"},
       .line = [](scratchpadEntry& e) { e.Source.PR = "#5"; }},
      {.name = "8 open, 2 completed and 4 pull requests give 5, 2 and 3",
       .tasks = many,
       .prs = manyPRs,
       .want = {"T-10 open", "T-11 open", "T-12 open", "T-13 open", "T-14 open", "T-20 completed", "T-21 completed",
                "#30 merged", "#31 merged", "#32 merged"}},
      {.name = "equal scores: T-12 before T-9",
       .tasks = {Task("T-9", "Login retry tests"), Task("T-12", "Login retry tests")},
       .want = {"T-12 open", "T-9 open"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scratchpadInputs in = scratchtest::HandInputs(kNow);
    // This entry ties the native id in the line to "ses_a".
    in.Sessions = {{.ID = "ses_a", .NativeID = kNative, .Runtime = "claude_code", .LastEventAt = kNow}};
    in.Tasks = c.tasks;
    in.PRs = c.prs;
    scratchBuild b(in);
    // The index is built after the inputs are complete, because nearFor finds its candidates
    // through it.
    b.index();
    scratchpadEntry e = Line();
    c.line(e);
    EXPECT_EQ(Shown(b.nearFor(e)), c.want);
    // Both lines went back, zeroed; every mark is clear.
    ASSERT_TRUE(b.cand.has_value());
    // Two is the question line and the words line. Fewer would mean that one was not given back.
    EXPECT_EQ(b.cand->free.size(), 2u);
    for (const auto& h : b.cand->free) {
      EXPECT_TRUE(h->taskHit.empty() && h->prHit.empty());
      // Any weight left here would be added to the shares of the next line that takes this buffer.
      for (double f : h->task) EXPECT_EQ(f, 0);
    }
    for (uint8_t m : b.cand->mark) EXPECT_EQ(m, 0);
  }
}

// Uses one board twice, with and without a memo, to show that counting does not change the choice.
TEST_F(Near, TheMemosCounterCountsEachScoreOnce) {
  scratchpadInputs in = scratchtest::HandInputs(kNow);
  // T-3 is named and shares words: one score. The opened-next pull request
  // is not scored.
  in.Tasks = {Task("T-3", "Login retry tests"), Task("T-6", "Login retry")};
  // The title would match fully, so the total stays at two only because a pull request opened next
  // skips scoring.
  scratchPR next = PR("6", "Login retry tests", "open", kSaid + kHour);
  next.OpenedBy = {"ses_a"};
  next.OpenedAt = kSaid + kHour;
  in.PRs = {next};
  in.Sessions = {{.ID = "ses_a", .NativeID = kNative, .Runtime = "claude_code", .LastEventAt = kNow}};
  scratchMatchMemo memo;
  scratchBuild b(in);
  // Set before nearFor runs, which reads the pointer once at each call and counts nothing when it
  // is null.
  b.matchMemo = &memo;
  b.index();
  EXPECT_EQ(Shown(b.nearFor(Line())), (std::vector<std::string>{"T-3 open", "T-6 open", "#6 open next 1h0m0s"}));
  // One each for T-3 and T-6. T-3 is reached both by name and by words, so a third count would
  // mean that the union repeated it.
  EXPECT_EQ(memo.scored.load(), 2);
  // Without a memo nothing is counted, and the list is the same.
  scratchBuild plain(in);
  plain.index();
  EXPECT_EQ(Shown(plain.nearFor(Line())), (std::vector<std::string>{"T-3 open", "T-6 open", "#6 open next 1h0m0s"}));
}

// The rows cover both sides of each condition, including a lease that expires exactly at the
// instant, which no longer counts.
TEST(ScratchBeingWorked, ARunningAttemptWithALiveLease) {
  const Time at = kNow;
  struct Case {
    std::string name;
    std::vector<kesh::work::Attempt> attempts;
    bool want;
  };
  // The last row puts an ended attempt first, so a rule that looked only at the first attempt
  // would fail.
  const std::vector<Case> cases = {
      {"no attempt", {}, false},
      {"running, lease after the instant", {{.LeaseExpiresAt = at + kSecond}}, true},
      {"running, lease at the instant", {{.LeaseExpiresAt = at}}, false},
      {"running, no lease", {{}}, false},
      {"ended with a live lease", {{.LeaseExpiresAt = at + kHour, .EndedAt = at - kMinute}}, false},
      {"an ended one, then a running one", {{.EndedAt = at - kHour}, {.LeaseExpiresAt = at + kHour}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the attempts are filled in, since the rule reads nothing else of the task.
    kesh::work::ScratchpadTask t;
    t.Attempts = c.attempts;
    EXPECT_EQ(scratchBeingWorked(t, at), c.want);
  }
}

}  // namespace
}  // namespace kesh::topics::scratchpad::near_cases
