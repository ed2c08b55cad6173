// The owner's answers as Scratchpad lines, over hand-made inputs: which
// hint places a line and with what check, the window's reading of a
// shipped task, one line per withdrawn task, old lines that stay or fade,
// ids, and the page a waiting line gives.
#include "topics/scratchpad/answers.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/time.h"
#include "base/utf8.h"
#include "base/zone.h"
#include "topics/scratchpad/build.h"
#include "topics/scratchpad/entry.h"
#include "topics/scratchpad/testing/hand_inputs.h"

namespace kesh::topics::scratchpad::answers_cases {
namespace {

// Tests count ages in whole days against the build's window of 72 hours, so an answer 5 * kDay old
// lies outside it and one kHour old lies inside.
constexpr Duration kDay = 24 * kHour;
// A fixed instant keeps the ages exact, whatever the clock says when the tests run.
const Time kNow = FromUnix(1'800'000'000);
// An answer's SessionID holds this native id, while a claim's Session holds the registry id ses_1.
// The session made in Inputs carries both, and that pair links an answer to the task its session
// had claimed.
constexpr char kNative[] = "native-1";

// The title follows from the id, so expected labels such as "T-5 (Title of T-5)" can be derived.
// The default update time is a day before kNow, which puts the ending of a completed task well
// before an answer given an hour ago; a case about an ending after the answer has to pass its own
// time.
kesh::work::ScratchpadTask Task(std::string id, std::string state, Time updated = kNow - kDay) {
  kesh::work::ScratchpadTask t;
  t.ID = std::move(id);
  t.Title = "Title of " + t.ID;
  t.State = std::move(state);
  t.UpdatedAt = updated;
  return t;
}

// Without an end the claim is still running, so it covers any answer given after its start. The
// outcome is set separately, and a case that ends a claim passes both.
kesh::work::Attempt Try(std::string session, Time start, std::optional<Time> end = std::nullopt,
                        std::string outcome = "") {
  kesh::work::Attempt a;
  a.Session = std::move(session);
  a.StartedAt = start;
  a.EndedAt = end;
  a.Outcome = std::move(outcome);
  return a;
}

// The line's id is built from the session, the tool use and the index: the defaults give
// answer:native-1/toolu_1/0. Two answers in one test therefore need a different tool or index, or
// their ids collide. The typed words go to FreeText, with no picked option unless the test adds
// one.
registry::OwnerAnswerRow Answer(std::string typed, Time at, std::string tool = "toolu_1", int64_t index = 0) {
  registry::OwnerAnswerRow a;
  a.SessionID = kNative;
  a.ToolUseID = std::move(tool);
  a.Index = index;
  a.Agent = "builder";
  a.AnsweredAt = at;
  a.Question = "Should the cache land now?";
  a.Header = "Cache";
  a.FreeText = std::move(typed);
  return a;
}

// One session, last heard an hour ago, on an otherwise hand-made board. Tests add tasks whose
// attempts name ses_1 when the answer should be tied to a claim.
scratchpadInputs Inputs() {
  scratchpadInputs in = scratchtest::HandInputs(kNow);
  in.Sessions = {{.ID = "ses_1", .NativeID = kNative, .Runtime = "claude", .LastEventAt = kNow - kHour}};
  return in;
}

// The lines the answers give, after the build's lookups and pins.
struct Walked {
  std::vector<scratchpadEntry> entries;
  std::set<std::string> faded;
};
// Follows the page build's order: the lookups first, then the pins, because the answers consult
// them to decide whether an old line stays. Clearing entries in between removes the lines the pins
// added but keeps what the build learned from them. The results are moved out before b is gone.
Walked Walk(const scratchpadInputs& in) {
  scratchBuild b(in);
  b.index();
  b.pins();
  b.entries.clear();  // only the answers' lines
  b.answers();
  return {std::move(b.entries), std::move(b.faded)};
}

TEST(ScratchpadAnswers, WhichHintPlacesTheLine) {
  // One typed answer against one board, and the line expected from it. When placed is false the
  // fields after it are not compared, so such rows leave them empty.
  struct Case {
    std::string name;
    std::string typed;
    Duration ago;
    std::function<void(scratchpadInputs&)> board;
    bool placed;
    std::string section;
    std::string check;
    std::vector<std::string> cv;
    std::string task;       // Source.Task
    std::string withdraws;  // and calledOff:
    bool calledOff;
    bool older;
  };
  // The claim starts two hours back and has no end, while the answer is an hour old, so the words
  // fall inside the claim and are read as being about T-5.
  const auto working = [](std::string state, Time updated = kNow - kDay) {
    return [state, updated](scratchpadInputs& in) {
      kesh::work::ScratchpadTask t = Task("T-5", state, updated);
      t.Attempts = {Try("ses_1", kNow - 2 * kHour)};
      in.Tasks = {t};
    };
  };
  const auto none = [](scratchpadInputs&) {};
  // T-3 has ended and T-8 has not. Words that name both must skip T-3 and give a line about T-8;
  // calledOff is then false, and it is true when T-8 is the one task named.
  const auto calledOffBoard = [](scratchpadInputs& in) {
    in.Tasks = {Task("T-3", "completed"), Task("T-8", "in_progress")};
  };
  const std::string promise = "No task filed after it, and no task mentions it.";
  const std::vector<Case> cases = {
      {"no hint", "Use Redis for the cache", kHour, none, false, "", "", {}, "", "", false, false},
      {"deferred then promise, no task", "Skip it, later", kHour, none, true, "promise", promise, {"promise"}, "", "",
       false, false},
      {"deferred while T-5 ran", "Later is fine, let's not now", kHour, working("in_progress"), true, "still_open",
       "T-5 is still in progress.", {"deferred", "T-5", "open"}, "T-5", "", false, false},
      {"T-5 completed after the answer", "Later is fine, let's not now", kHour,
       [](scratchpadInputs& in) {
         // The claim runs from 120 to 30 minutes ago and the answer is 60 minutes old, so T-5 was
         // being worked on when the words came and ended 30 minutes later. The line goes under
         // still_open, although placeWordCandidate itself gives "shipped" for such a completed
         // task.
         kesh::work::ScratchpadTask t = Task("T-5", "completed", kNow - 30 * kMinute);
         t.Attempts = {Try("ses_1", kNow - 2 * kHour, kNow - 30 * kMinute, "completed")};
         in.Tasks = {t};
       },
       true, "still_open", "T-5 completed after this answer.", {"deferred", "T-5", "closed"}, "T-5", "", false, false},
      {"T-5 declined after the answer", "Postpone it", kHour,
       [](scratchpadInputs& in) {
         // The claim is left without an end here, so the "after this answer" check has to come
         // from the task's own state and update time.
         kesh::work::ScratchpadTask t = Task("T-5", "declined", kNow - 30 * kMinute);
         t.Attempts = {Try("ses_1", kNow - 2 * kHour)};
         in.Tasks = {t};
       },
       true, "still_open", "T-5 declined after this answer.", {"deferred", "T-5", "closed"}, "T-5", "", false, false},
      // The claim is found, but the task failed before the words: the next
      // hint decides.
      {"T-5 failed before the answer", "Skip it, later", kHour,
       [](scratchpadInputs& in) {
         // The failure is 90 minutes old and the answer 60, so T-5 had ended 30 minutes before the
         // words. Deferring an ended task says nothing, and the promise hint in "Skip it, later"
         // places the line instead. The line still names T-5 as its source task.
         kesh::work::ScratchpadTask t = Task("T-5", "failed", kNow - 90 * kMinute);
         t.Attempts = {Try("ses_1", kNow - 2 * kHour, kNow - 90 * kMinute, "failed")};
         in.Tasks = {t};
       },
       true, "promise", promise, {"promise"}, "T-5", "", false, false},
      {"T-5 failed before, no other hint", "Postpone it", kHour,
       [](scratchpadInputs& in) {
         // The same board as the case before, but "Postpone it" carries no second hint to fall
         // back on, so the answer gives no line.
         kesh::work::ScratchpadTask t = Task("T-5", "failed", kNow - 90 * kMinute);
         t.Attempts = {Try("ses_1", kNow - 2 * kHour, kNow - 90 * kMinute, "failed")};
         in.Tasks = {t};
       },
       false, "", "", {}, "", "", false, false},
      {"calling off T-3 and T-8, only T-8 open", "Cancel T-3 and T-8", kHour, calledOffBoard, true, "still_open",
       "T-8 is still in progress on the board.", {"withdrawal", "T-8", "in_progress"}, "", "T-8", false, false},
      {"calling off T-8 itself", "Cancel T-8", kHour, calledOffBoard, true, "still_open",
       "T-8 is still in progress on the board.", {"withdrawal", "T-8", "in_progress"}, "", "T-8", true, false},
      {"calling off only ended or unknown tasks", "Cancel T-3 and T-44", kHour, calledOffBoard, false, "", "", {}, "",
       "", false, false},
      {"deferred, by hand, no task", "I postponed it", kHour, none, true, "by_hand", "", {"by_hand"}, "", "", false,
       false},
      {"by hand first joins a group", "I restarted the server", kHour, none, false, "", "", {}, "", "", false, false},
      {"accepted", "Fine for now", kHour, none, true, "accepted", "", {"accepted"}, "", "", false, false},
      // Five days back: a still-open line is still in view, a shipped one
      // only while it is remembered.
      {"five days back, T-5 still running", "Later is fine, let's not now", 5 * kDay,
       [](scratchpadInputs& in) {
         // The claim began six days ago and never ended, so it covers words five days old. The
         // open task keeps the line in view past the window, marked as older.
         kesh::work::ScratchpadTask t = Task("T-5", "in_progress");
         t.Attempts = {Try("ses_1", kNow - 6 * kDay)};
         in.Tasks = {t};
       },
       true, "still_open", "T-5 is still in progress.", {"deferred", "T-5", "open"}, "T-5", "", false, true},
      {"five days back, T-5 completed since", "Later is fine, let's not now", 5 * kDay,
       [](scratchpadInputs& in) {
         // Completed a day after the answer but four days ago, which is outside the 72 hours, so
         // the line is gone. The next case has the same times with a failure, and there the line
         // stays.
         kesh::work::ScratchpadTask t = Task("T-5", "completed", kNow - 4 * kDay);
         t.Attempts = {Try("ses_1", kNow - 6 * kDay, kNow - 4 * kDay, "completed")};
         in.Tasks = {t};
       },
       false, "", "", {}, "", "", false, false},
      {"five days back, T-5 failed since", "Later is fine, let's not now", 5 * kDay,
       [](scratchpadInputs& in) {
         kesh::work::ScratchpadTask t = Task("T-5", "failed", kNow - 4 * kDay);
         t.Attempts = {Try("ses_1", kNow - 6 * kDay, kNow - 4 * kDay, "failed")};
         in.Tasks = {t};
       },
       true, "still_open", "T-5 failed after this answer.", {"deferred", "T-5", "closed"}, "T-5", "", false, true},
  };
  // Each case gets fresh inputs, so a board set up by one cannot leak into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scratchpadInputs in = Inputs();
    c.board(in);
    in.Answers = {Answer(c.typed, kNow - c.ago)};
    Walked w = Walk(in);
    // A by-hand answer gives its group's line, never an answer line of its own.
    std::erase_if(w.entries, [](const scratchpadEntry& x) { return x.ID.starts_with("by_hand:"); });
    ASSERT_EQ(w.entries.size(), c.placed ? 1u : 0u);
    if (!c.placed) continue;
    const scratchpadEntry& e = w.entries[0];
    EXPECT_EQ(e.ID, "answer:native-1/toolu_1/0");
    EXPECT_EQ(e.State, "waiting");
    EXPECT_EQ(e.Kind, "");
    EXPECT_EQ(e.Source.Kind, "answer");
    EXPECT_EQ(e.Source.Session, kNative);
    EXPECT_EQ(e.Source.ToolUseID, "toolu_1");
    EXPECT_EQ(e.section, c.section);
    EXPECT_EQ(e.Check.Text, c.check);
    // The version is a hash of the facts behind the check, not of its wording. When T-5 ends,
    // {"deferred", "T-5", "open"} becomes {"deferred", "T-5", "closed"}, the hash changes, and a
    // dismissal made under the old one stops holding in the page build.
    EXPECT_EQ(e.CheckVersion, scratchHash(c.cv));
    EXPECT_EQ(e.Source.Task, c.task);
    // The task is attached whenever the claim was found, even if another hint placed the line, as
    // in the case that failed before the answer.
    EXPECT_EQ(e.task.has_value(), !c.task.empty());
    EXPECT_EQ(e.withdraws, c.withdraws);
    EXPECT_EQ(e.calledOff, c.calledOff);
    EXPECT_EQ(e.OlderThanWindow, c.older);
    EXPECT_EQ(e.Words, c.typed);
    EXPECT_EQ(e.at, kNow - c.ago);
    EXPECT_EQ(e.agent, "builder");
    EXPECT_EQ(e.question, "Cache \u2014 Should the cache land now?");
    EXPECT_EQ(e.typed, c.typed);
    EXPECT_EQ(e.SaidBy, "you");
  }
}

// Calls the placement directly, without the answers around it, so the section it returns can be
// "shipped" and the hint it used is visible. An empty placement, with ok false, means that no hint
// decided.
TEST(ScratchpadAnswers, PlacementTakesTheFirstHintThatDecides) {
  scratchpadInputs in = Inputs();
  kesh::work::ScratchpadTask open = Task("T-5", "in_progress");
  kesh::work::ScratchpadTask done = Task("T-6", "completed", kNow - kHour);
  in.Tasks = {open, done, Task("T-8", "needs_review")};
  scratchBuild b(in);
  // Has to run before the taskOf calls below. The cases keep the returned pointers, so b and in
  // must outlive them.
  b.index();
  // An hour before T-6 completed, so deferring T-6 at this time is followed by its ending.
  const Time at = kNow - 2 * kHour;
  struct Case {
    std::vector<std::string> hints;
    std::string text;
    const kesh::work::ScratchpadTask* task;
    scratchPlacement want;
  };
  const auto place = [](std::string section, std::string used, std::string check, std::vector<std::string> cv) {
    return scratchPlacement{.section = std::move(section), .used = std::move(used), .check = {.Text = std::move(check)},
                            .cv = scratchHash(cv), .ok = true};
  };
  // Hints are tried in order, and one that is unknown or cannot decide gives way to the next:
  // "unheard" is passed over for "accepted". A withdrawal goes through the ids in the order of the
  // text, so "drop T-6 and T-9, then T-8 and T-5" skips the ended T-6 and the unknown T-9 and
  // takes T-8, although T-5 is open too.
  const std::vector<Case> cases = {
      {{}, "", nullptr, {}},
      {{"deferred"}, "", nullptr, {}},
      {{"unheard", "accepted"}, "", nullptr, place("accepted", "accepted", "", {"accepted"})},
      {{"deferred", "promise"}, "", b.taskOf("T-5"), place("still_open", "deferred", "T-5 is still in progress.",
                                                           {"deferred", "T-5", "open"})},
      {{"deferred"}, "", b.taskOf("T-6"),
       place("shipped", "deferred", "T-6 completed after this answer.", {"deferred", "T-6", "closed"})},
      // Ended an hour before the words: the hint does not decide.
      {{"deferred"}, "", b.taskOf("T-6"), {}},
      {{"withdrawal", "promise"}, "drop T-6 and T-9, then T-8 and T-5", nullptr,
       place("still_open", "withdrawal", "T-8 is still needs review on the board.",
             {"withdrawal", "T-8", "needs_review"})},
      {{"withdrawal"}, "drop T-6 and T-9", nullptr, {}},
      {{"by_hand", "promise"}, "", nullptr, place("by_hand", "by_hand", "", {"by_hand"})},
  };
  // The time is chosen by position: index 5 gets kNow, the others get at. A row added above the
  // sixth shifts that choice and needs the index changed with it.
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    // The sixth case's words came after T-6 ended.
    const Time when = i == 5 ? kNow : at;
    EXPECT_EQ(b.placeWordCandidate(c.hints, c.text, c.task, when), c.want);
  }
}

TEST(ScratchpadAnswers, OneLinePerWithdrawnTask) {
  scratchpadInputs in = Inputs();
  in.Tasks = {Task("T-8", "in_progress")};
  // The newest of the three withdrawals, toolu_b, is neither first nor last in the input, so
  // keeping simply the first or the last one found would fail. The promise between them names no
  // task to withdraw and keeps its own line.
  in.Answers = {Answer("Cancel T-8", kNow - 3 * kHour, "toolu_a"), Answer("Skip it, later", kNow - 2 * kHour, "toolu_p"),
                Answer("Drop T-8 after all", kNow - kHour, "toolu_b"),
                Answer("Never mind T-8", kNow - 5 * kHour, "toolu_c")};
  const Walked w = Walk(in);
  ASSERT_EQ(w.entries.size(), 2u);
  EXPECT_EQ(w.entries[0].ID, "answer:native-1/toolu_b/0");
  EXPECT_EQ(w.entries[0].Words, "Drop T-8 after all");
  EXPECT_EQ(w.entries[0].withdraws, "T-8");
  EXPECT_EQ(w.entries[1].ID, "answer:native-1/toolu_p/0");

  // The page build keeps the newest of its judged lines the same way.
  std::vector<scratchpadEntry> list;
  std::map<std::string, size_t> idx;
  scratchpadEntry first;
  first.ID = "first";
  first.withdraws = "T-8";
  first.at = kNow - kHour;
  // Carries the same task and the same instant as first, which tests the tie: a repeat takes over
  // only when it is strictly later.
  scratchpadEntry same = first;
  same.ID = "same-instant";
  scratchpadEntry plain;
  plain.ID = "plain";
  // False means the caller must append the entry itself. The position noted for T-8 is the list's
  // size at that moment, so the push has to follow at once or the index points at the wrong line.
  // An entry that withdraws nothing is not indexed, and true means the repeat has been dealt with.
  EXPECT_FALSE(dedupeWithdrawal(list, idx, first));
  list.push_back(first);
  EXPECT_FALSE(dedupeWithdrawal(list, idx, plain));
  list.push_back(plain);
  EXPECT_TRUE(dedupeWithdrawal(list, idx, same));
  EXPECT_EQ(list[0].ID, "first");  // not strictly later
  EXPECT_EQ(idx, (std::map<std::string, size_t>{{"T-8", 0}}));
}

TEST(ScratchpadAnswers, OldLinesStayOrFade) {
  scratchpadInputs in = Inputs();
  in.Tasks = {Task("T-8", "in_progress")};
  // All three answers are nine days old, far outside the window. The withdrawal stays because T-8
  // is still open, the pinned promise stays because of its mark, and the plain promise goes to
  // faded.
  in.Answers = {Answer("Cancel T-8", kNow - 9 * kDay, "toolu_w"), Answer("Skip it, later", kNow - 9 * kDay, "toolu_p"),
                Answer("Skip it, later", kNow - 9 * kDay, "toolu_pinned")};
  // A pin is stored under the line's id with "pin-of:" in front, so this text has to match the id
  // built for toolu_pinned exactly.
  in.Marks = {{.Fingerprint = "pin-of:answer:native-1/toolu_pinned/0", .Kind = "pinned", .At = kNow - kDay,
               .Words = "the cache"}};
  const Walked w = Walk(in);
  ASSERT_EQ(w.entries.size(), 2u);
  EXPECT_EQ(w.entries[0].ID, "answer:native-1/toolu_w/0");
  EXPECT_TRUE(w.entries[0].OlderThanWindow);
  EXPECT_EQ(w.entries[1].ID, "answer:native-1/toolu_pinned/0");
  EXPECT_EQ(w.faded, (std::set<std::string>{"answer:native-1/toolu_p/0"}));

  // Once T-8 ended, the withdrawal no longer stays.
  in.Tasks = {Task("T-8", "completed")};
  const Walked ended = Walk(in);
  ASSERT_EQ(ended.entries.size(), 1u);
  EXPECT_EQ(ended.entries[0].ID, "answer:native-1/toolu_pinned/0");
}

TEST(ScratchpadAnswers, TwoQuestionsOfOneCallGiveTwoLines) {
  scratchpadInputs in = Inputs();
  // Same session, tool use, words and time: the index alone tells the lines apart. Without it in
  // the id, a mark on one would hide the other as well.
  in.Answers = {Answer("Skip it, later", kNow - kHour, "toolu_1", 0), Answer("Skip it, later", kNow - kHour, "toolu_1", 1)};
  const Walked w = Walk(in);
  ASSERT_EQ(w.entries.size(), 2u);
  EXPECT_EQ(w.entries[0].ID, "answer:native-1/toolu_1/0");
  EXPECT_EQ(w.entries[1].ID, "answer:native-1/toolu_1/1");
}

TEST(ScratchpadAnswers, PicksWordsAndWhatTheyWereSaidOn) {
  scratchpadInputs in = Inputs();
  kesh::work::ScratchpadTask t = Task("T-5", "in_progress");
  t.Summary = "A cache for the reader";
  t.Assignment = "builder";
  t.Attempts = {Try("ses_1", kNow - 2 * kHour)};
  in.Tasks = {t};
  registry::OwnerAnswerRow a = Answer("", kNow - kHour);
  // The picked label is stored bare, while the offered option still carries its "B) " and
  // "(Recommended)". Both are stripped from the offered label, so the two read alike.
  a.Labels = {"Park it"};
  a.Descriptions = {"park it until the parser lands"};
  a.FreeText = "  and remind me  ";
  a.Offered = {{.Label = "A) Now", .Text = "land it today"},
               {.Label = "B) Park it (Recommended)", .Text = "park it until the parser lands", .Picked = true}};
  // A long answer is clipped to 280 characters.
  registry::OwnerAnswerRow longer = Answer("Later: " + std::string(400, 'x'), kNow - kHour, "toolu_2");
  in.Answers = {a, longer};
  const Walked w = Walk(in);
  ASSERT_EQ(w.entries.size(), 2u);
  const scratchpadEntry& e = w.entries[0];
  EXPECT_EQ(e.Words, "Park it: park it until the parser lands \u2014 and remind me");
  EXPECT_EQ(e.typed, "and remind me");
  ASSERT_EQ(e.picks.size(), 1u);
  EXPECT_EQ(e.picks[0].Text, "park it until the parser lands");
  ASSERT_EQ(e.offered.size(), 2u);
  EXPECT_EQ(e.offered[1].Label, "Park it");
  EXPECT_EQ(e.offered[1].Text, "park it until the parser lands");
  EXPECT_TRUE(e.offered[1].Picked);
  EXPECT_FALSE(e.offered[0].Picked);
  // The option's words were the assistant's and the owner chose them, so both are named. An answer
  // that was only typed gives "you", as the first test expects.
  EXPECT_EQ(e.SaidBy, "you, and builder, as the option you picked");
  EXPECT_EQ(e.saidOn.Ref, "T-5");
  EXPECT_EQ(e.saidOn.State, "in progress");
  EXPECT_EQ(e.saidOn.Summary, "A cache for the reader");
  EXPECT_EQ(e.saidOn.For, "builder");
  EXPECT_FALSE(e.saidOn.LastClaim);
  ASSERT_TRUE(e.saidOnTask);
  EXPECT_EQ(e.saidOnTask->ID, "T-5");
  EXPECT_NE(e.Source.Label.find("on T-5 (Title of T-5)"), std::string::npos) << e.Source.Label;
  EXPECT_EQ(e.sourceBare.find("T-5"), std::string::npos) << e.sourceBare;
  // The typed text is 407 characters long: 7 for "Later: " and 400 of x. The limit counts
  // characters rather than bytes.
  EXPECT_EQ(RuneCount(w.entries[1].Words), 280u);
}

TEST(ScratchpadAnswers, AWaitingLineOnThePage) {
  scratchpadInputs in = Inputs();
  kesh::work::ScratchpadTask t = Task("T-5", "in_progress");
  t.Attempts = {Try("ses_1", kNow - 2 * kHour)};
  in.Tasks = {t};
  in.Answers = {Answer("Later is fine, let's not now", kNow - kHour)};
  const scratchpadPage p = buildScratchpadReads(in).first;
  ASSERT_EQ(p.Sections.size(), 1u);
  const scratchpadSection& s = p.Sections[0];
  EXPECT_EQ(s.Kind, "still_open");
  // A line that still waits for the model is no item, so the page counts nothing as listed: Lead
  // stays empty and Empty explains where the line went.
  EXPECT_TRUE(s.Items.empty());
  ASSERT_EQ(s.Waiting.size(), 1u);
  EXPECT_EQ(s.Waiting[0].Check.Text, "T-5 is still in progress.");
  EXPECT_EQ(s.WaitingNote, "1 waiting for the model's check");
  EXPECT_EQ(p.Empty, "Nothing you might forget in kesh. 1 line waits for the model's check, folded below.");
  EXPECT_EQ(p.Lead, "");
  ASSERT_EQ(p.Record.size(), 1u);
  EXPECT_EQ(p.Record[0].Fingerprint, "answer:native-1/toolu_1/0");
  // The quiet prefix records that the line was known but not yet listed. When it later becomes an
  // item, the build uses this to start its first-seen time afresh.
  EXPECT_EQ(p.Record[0].Kind, "quiet:still_open");
}

}  // namespace
}  // namespace kesh::topics::scratchpad::answers_cases
