// The model's stored verdicts applied to pages built from hand-made inputs:
// the life of one line's ask over passes, each verdict row to the page,
// the lines always shown, held and aged out, the note about checks, and
// the index the verdicts are looked up in.
#include "topics/scratchpad/judge.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/time.h"
#include "base/zone.h"
#include "relatedwork/scratchpad_judge.h"
#include "topics/scratchpad/allowance.h"
#include "topics/scratchpad/build.h"
#include "topics/scratchpad/entry.h"
#include "topics/scratchpad/keys.h"
#include "topics/scratchpad/testing/hand_inputs.h"

namespace kesh::topics::scratchpad::judge_cases {
namespace {

// 13:00 in Berlin.
const Time kNow = FromCivil(2024, 3, 7, 12, 0, 0);
constexpr char kNative[] = "native-1";
// The id the build gives the line made from Answer(): it joins kNative and the tool use id
// "toolu_1", so a change to either there must be made here too, or Find() misses the line.
constexpr char kID[] = "answer:native-1/toolu_1/0";

// Uses EXPECT and a UTC fallback because gtest's ASSERT macros cannot be used in a function that
// returns a value. A missing zone database still fails the test, with the load error as its
// message.
TimeZone Berlin() {
  Result<TimeZone> z = TimeZone::Load("Europe/Berlin");
  EXPECT_TRUE(z) << z.error().text();
  return z ? *z : TimeZone::UTC();
}

// The calendar day in Berlin, not in UTC: 23:10 UTC on 7 March is already 8 March here. Stored
// rows carry this day, and the once-a-day rule compares it.
std::string DayOf(Time t) { return FormatDate(t, Berlin().OffsetAt(t)); }

kesh::work::ScratchpadTask Task(std::string id, std::string state, std::string title = "") {
  kesh::work::ScratchpadTask t;
  t.ID = std::move(id);
  // Reads t.ID, not id, which was moved from on the line before. Without a title, T-9 becomes
  // "Title of T-9".
  t.Title = title.empty() ? "Title of " + t.ID : std::move(title);
  t.State = std::move(state);
  t.CreatedAt = kNow - 10 * kDay;
  t.UpdatedAt = kNow - 2 * kDay;
  return t;
}

registry::OwnerAnswerRow Answer(std::string typed, Time at) {
  registry::OwnerAnswerRow a;
  a.SessionID = kNative;
  a.ToolUseID = "toolu_1";
  a.Agent = "builder";
  a.AnsweredAt = at;
  a.Question = "Should the cache land now?";
  a.Header = "Cache";
  a.FreeText = std::move(typed);
  return a;
}

// A promise said an hour ago in an ended session, in Berlin.
scratchpadInputs Inputs(std::string typed = "Skip it, later", Time said = kNow - kHour, Time now = kNow) {
  scratchpadInputs in = scratchtest::HandInputs(now);
  in.Loc = Berlin();
  // The session's NativeID equals the answer's SessionID, which ties the two together. Live stays
  // unset, so the session counts as ended and its line is not held back.
  in.Sessions = {{.ID = "ses_1", .NativeID = kNative, .Runtime = "claude", .LastEventAt = said}};
  in.Answers = {Answer(std::move(typed), said)};
  return in;
}

scratchpadPage Page(const scratchpadInputs& in) { return buildScratchpadReads(in).first; }

// The ask the inputs' page wants for its one line.
scratchJudgeAsk AskOf(const scratchpadInputs& in) {
  // A stored row can suppress the ask, so the judgements are dropped from a copy first. The rest
  // of the inputs stays, so callers set tasks and typed words before calling this, to get the hash
  // of the input they will build with.
  scratchpadInputs bare = in;
  bare.Judgements.clear();
  const scratchpadPage p = Page(bare);
  EXPECT_EQ(p.Asks.size(), 1u);
  // The EXPECT above does not stop the function, so an empty ask is returned rather than reading
  // past the end of the vector.
  return p.Asks.empty() ? scratchJudgeAsk{} : p.Asks[0];
}

// A verdict on the ask's input as the tick stores it.
ScratchpadJudgement Verdict(const scratchJudgeAsk& a, std::string kind, std::string confidence,
                                      Time at = kNow - 30 * kMinute) {
  // Hash, repository and fingerprint come from the ask, so the row is found both by input and by
  // line. Day is derived from at; the two must agree, since the day decides whether the line may
  // be asked again.
  return {.InputSHA = a.SHA,
          .RepoKey = a.RepoID,
          .Fingerprint = a.Fingerprint,
          .Day = DayOf(at),
          .At = at,
          .Model = "haiku",
          .Kind = std::move(kind),
          .Confidence = std::move(confidence),
          .Sentence = "Add the retry tests you put off on Monday.",
          .Instructions = relatedwork::scratchpadInstructionsVersion(),
          .Acts = "person"};
}

// A row without kind or confidence, as a call that gave no verdict leaves it. With the reason
// "pending" it stands for a reservation: in flight at first, stopped once older than
// scratchJudgeInFlight.
ScratchpadJudgement Failed(const scratchJudgeAsk& a, Time at, std::string reason = "timeout") {
  return {.InputSHA = a.SHA, .RepoKey = a.RepoID, .Fingerprint = a.Fingerprint, .Day = DayOf(at), .At = at,
          .Failed = true, .Reason = std::move(reason)};
}

// Searches the shown and the waiting entries of each section, so nullptr means the line is in
// neither. The pointer leads into p: keep the page in a local for as long as the entry is read.
const scratchpadEntry* Find(const scratchpadPage& p, std::string_view id = kID) {
  for (const scratchpadSection& s : p.Sections) {
    for (const scratchpadEntry& e : s.Items) {
      if (e.ID == id) return &e;
    }
    for (const scratchpadEntry& e : s.Waiting) {
      if (e.ID == id) return &e;
    }
  }
  return nullptr;
}

class Judge : public ::testing::Test {
 protected:
  void SetUp() override { scratchFillOverlapStop(); }
};

TEST_F(Judge, AHintedLineIsAskedOnceThenItsVerdictApplies) {
  scratchpadInputs in = Inputs();
  const scratchpadPage first = Page(in);
  ASSERT_EQ(first.Asks.size(), 1u);
  const scratchJudgeAsk ask = first.Asks[0];
  EXPECT_FALSE(ask.Rejudge);
  EXPECT_EQ(ask.Fingerprint, kID);
  EXPECT_EQ(ask.SHA.size(), 64u);
  // Pins how the hash is made. Stored verdicts are looked up by it, so a change to the key text or
  // the digest would leave earlier rows unmatched.
  EXPECT_EQ(ask.SHA, scratchSHA(relatedwork::ScratchpadHashKey(ask.Input)));

  in.Judgements = {Verdict(ask, "promise", "high")};
  const auto [page, reads] = buildScratchpadReads(in);
  EXPECT_TRUE(page.Asks.empty());
  const scratchpadEntry* e = Find(page);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->section, "promise");
  EXPECT_EQ(e->State, "item");
  // The headline is now the verdict's sentence, no longer the words typed.
  EXPECT_EQ(e->Headline, "Add the retry tests you put off on Monday.");
  ASSERT_TRUE(e->Judged);
  EXPECT_EQ(e->Judged->Model, "haiku");
  EXPECT_EQ(e->Judged->Confidence, "high");
  // The reads name the hash the build looked up, even though the verdict was found and nothing is
  // left to ask.
  EXPECT_EQ(reads.SHAs, std::vector<std::string>{ask.SHA});
}

TEST_F(Judge, TheAsksLifeOverPasses) {
  const scratchJudgeAsk ask = AskOf(Inputs());
  // 23:30 in Berlin, and 00:10 the next day there (still the 7th in UTC).
  const Time lateEvening = FromCivil(2024, 3, 7, 22, 30, 0);
  // One hour before lateEvening is 22:30 in Berlin on the 7th. Seen from here it was yesterday, so
  // the line is asked again; by UTC days both instants fall on the 7th and the ask would stay
  // blocked.
  const Time afterMidnight = FromCivil(2024, 3, 7, 23, 10, 0);
  struct Case {
    std::string name;
    Time now;
    std::vector<ScratchpadJudgement> rows;
    size_t asks;
    std::string note;
  };
  ScratchpadJudgement otherInput = Verdict(ask, "none", "low", lateEvening - kHour);
  // Well formed but not the hash of this line's input. The row still blocks the ask, because the
  // daily limit goes by line, not by input: editing the words does not buy a second check that
  // day.
  otherInput.InputSHA = std::string(64, 'a');
  const std::vector<Case> cases = {
      {"nothing stored", kNow, {}, 1, ""},
      {"reservation pending", kNow, {Failed(ask, kNow - kMinute, "pending")}, 0, ""},
      {"failed today", lateEvening, {Failed(ask, lateEvening - kHour)}, 0,
       "Kesh could not ask your AI just now: the last call failed at 22:30."},
      {"failed yesterday in Berlin", afterMidnight, {Failed(ask, lateEvening - kHour)}, 1,
       "Kesh could not ask your AI just now: the last call failed at 22:30."},
      {"a row today under another input", lateEvening, {otherInput}, 0, ""},
      {"reservation stopped", kNow, {Failed(ask, kNow - 5 * kMinute, "pending")}, 0,
       "Kesh stopped before the model answered about 1 line; it is asked again tomorrow."},
  };
  // The two pending cases differ in age alone: one minute is within the four-minute bound and
  // leaves no note, while five minutes is past it and counts as stopped. Neither is asked again
  // the same day.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scratchpadInputs in = Inputs("Skip it, later", kNow - kHour, c.now);
    in.Judgements = c.rows;
    const scratchpadPage p = Page(in);
    EXPECT_EQ(p.Asks.size(), c.asks);
    EXPECT_EQ(p.JudgeNote, c.note);
  }
}

TEST_F(Judge, VerdictRowsToThePage) {
  struct Case {
    std::string name;
    std::string typed;
    std::vector<kesh::work::ScratchpadTask> tasks;
    std::function<void(ScratchpadJudgement&)> verdict;
    // True when the verdict takes the line off the list, in which case it must turn up in
    // KeptThisWeek instead.
    bool hidden;
    std::string line;  // the kept line, or the shown line's section
    // The expected check text. Empty means it is not compared, not that the entry must have none.
    std::string check;
    bool folded = false;
    int64_t kept = 0;
  };
  // Returns an edit to apply to a verdict later. It captures by value because its parameters are
  // gone by the time the edit runs.
  const auto kind = [](std::string k, std::string conf, std::string task = "", std::string by = "") {
    return [=](ScratchpadJudgement& v) {
      v.Kind = k;
      v.Confidence = conf;
      v.Task = task;
      v.KeptBy = by;
    };
  };
  const std::string words = "Skip it, later";
  // The pairs show what confidence decides: at "high" a verdict of none, a completed withdrawal or
  // a kept promise hides the line; at "low" the line stays, and the latter two leave a check text.
  // The bytes C2 B7 are the UTF-8 middle dot.
  const std::vector<Case> cases = {
      {"none high", words, {}, kind("none", "high"), true, "Skip it, later \xC2\xB7 not something left open", ""},
      {"none low", words, {}, kind("none", "low"), false, "promise", ""},
      {"withdrawal of a missing task", words, {}, kind("withdrawal", "high", "T-9"), false, "promise",
       "T-9 is not on this repository's board."},
      {"withdrawal of a completed task, high", words, {Task("T-9", "completed")},
       kind("withdrawal", "high", "T-9"), true, "Skip it, later \xC2\xB7 called off; T-9 is completed", ""},
      {"withdrawal of a completed task, low", words, {Task("T-9", "completed")}, kind("withdrawal", "low", "T-9"),
       false, "still_open", "T-9 is completed on the board."},
      {"promise kept by T-7, high", words, {}, kind("promise", "high", "", "T-7"), true, "", "", false, 1},
      {"promise kept by T-7, low", words, {}, kind("promise", "low", "", "T-7"), false, "promise",
       "May be kept by T-7."},
      {"not worth", words, {}, [](ScratchpadJudgement& v) {
         v.Kind = "promise";
         v.NotWorth = true;
       },
       false, "promise", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scratchpadInputs in = Inputs(c.typed);
    in.Tasks = c.tasks;
    // Tasks are already set here, so the ask is made from the same board the page is built with.
    // Kind and confidence start empty and are filled by the case's edit; "not worth" leaves the
    // confidence empty and is folded all the same.
    ScratchpadJudgement v = Verdict(AskOf(in), "", "");
    c.verdict(v);
    in.Judgements = {v};
    scratchBuild probe(in);
    const scratchpadPage p = Page(in);
    EXPECT_TRUE(p.Asks.empty());
    const scratchpadEntry* e = Find(p);
    if (c.hidden) {
      EXPECT_EQ(e, nullptr);
      ASSERT_EQ(p.KeptThisWeek.size(), 1u);
      EXPECT_EQ(p.KeptThisWeek[0].Line, c.line);
      // A promise kept by a task has no line text and names the task in KeptBy; the other hidden
      // cases carry a line and the model that judged it.
      if (!c.line.empty()) {
        ASSERT_TRUE(p.KeptThisWeek[0].Judged);
        EXPECT_EQ(p.KeptThisWeek[0].Judged->Model, "haiku");
      } else {
        EXPECT_EQ(p.KeptThisWeek[0].KeptBy, "T-7");
      }
      continue;
    }
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->section, c.line);
    EXPECT_EQ(e->State, "item");
    EXPECT_EQ(e->notNeeded, c.folded);
    EXPECT_EQ(e->Headline, "Add the retry tests you put off on Monday.");
    if (!c.check.empty()) {
      EXPECT_EQ(e->Check.Text, c.check);
    }
  }
}

// A kept promise said 80 hours ago still gets its outcome, naming T-7, but no longer adds to the
// count. The outcome and the count are therefore tested apart.
TEST_F(Judge, PromisesKeptCountOnlyInsideTheWindow) {
  for (const bool inside : {true, false}) {
    SCOPED_TRACE(inside ? "inside" : "before the window");
    scratchpadInputs in = Inputs("Skip it, later", inside ? kNow - kHour : kNow - 80 * kHour);
    ScratchpadJudgement v = Verdict(AskOf(in), "promise", "high");
    v.KeptBy = "T-7";
    in.Judgements = {v};
    scratchBuild b(in);
    // The steps are run by hand to reach judgeEntry directly: index() prepares the verdicts, and
    // answers() makes the entry that is judged. Page() would run the whole build.
    b.index();
    b.answers();
    ASSERT_EQ(b.entries.size(), 1u);
    const scratchJudgeOutcome j = b.judgeEntry(b.entries[0]);
    ASSERT_TRUE(j.kept);
    EXPECT_EQ(j.kept->by, "T-7");
    EXPECT_EQ(b.promisesKept, inside ? 1 : 0);
  }
}

// The board outranks the model here. A verdict of none at high confidence hides an ordinary line,
// yet this one stays, since the task is still claimed after being called off.
TEST_F(Judge, ACalledOffTaskStillClaimedIsAlwaysShown) {
  for (const std::string kind : {"none", "promise", ""}) {
    SCOPED_TRACE(kind.empty() ? "no verdict" : kind);
    scratchpadInputs in = Inputs("Cancel T-4");
    // The title's outer spaces are deliberate: the headline below shows "(Fix login)", so they
    // must be trimmed.
    in.Tasks = {Task("T-4", "claimed", "  Fix login ")};
    // The empty kind stores no row at all, so the same result is also required before the model
    // has answered.
    if (!kind.empty()) in.Judgements = {Verdict(AskOf(in), kind, "high")};
    const scratchpadPage p = Page(in);
    const scratchpadEntry* e = Find(p);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->section, "still_open");
    EXPECT_TRUE(e->cancelled);
    EXPECT_EQ(e->Headline, "You cancelled T-4 (Fix login), but it is still claimed on the board.");
    EXPECT_TRUE(p.KeptThisWeek.empty());
  }
}

TEST_F(Judge, AByHandLineSaidThreeTimesStaysWhateverItsVerdict) {
  for (const int64_t times : {3, 2}) {
    SCOPED_TRACE(times);
    scratchpadInputs in = Inputs();
    in.Answers.clear();
    // The hash belongs to no real input, so the verdict can reach the entry only through its line
    // key: RepoKey is the inputs' repository and Fingerprint equals the entry's ID.
    ScratchpadJudgement v{.InputSHA = std::string(64, 'c'), .RepoKey = in.RepoID, .Fingerprint = "hand:1",
                                    .Day = DayOf(kNow - kHour), .At = kNow - kHour, .Model = "haiku",
                                    .Kind = "none", .Confidence = "high",
                                    .Instructions = relatedwork::scratchpadInstructionsVersion()};
    in.Judgements = {v};
    scratchBuild b(in);
    b.index();
    scratchpadEntry e;
    e.ID = "hand:1";
    e.section = "by_hand";
    e.State = "item";
    e.Hints = {"by_hand"};
    e.Words = "I restarted the server";
    e.Repeats = scratchpadRepeats{.Times = times, .Since = kNow - 2 * kDay};
    e.at = kNow - kHour;
    e.Source.Kind = "answer";
    const scratchJudgeOutcome j = b.judgeEntry(e);
    // Three is the threshold: said twice, the line is hidden by the verdict of none; said three
    // times, it stays in its section.
    EXPECT_EQ(j.kept.has_value(), times < 3);
    if (times == 3) {
      EXPECT_EQ(e.section, "by_hand");
      EXPECT_EQ(e.State, "item");
      // The verdict is still recorded on the entry, although it does not move it.
      ASSERT_TRUE(e.Judged);
    }
  }
}

TEST_F(Judge, AnAssistantsPromiseWhoseRunEndedMoves) {
  scratchpadInputs in = Inputs();
  ScratchpadJudgement v = Verdict(AskOf(in), "promise", "high");
  // The one change from an ordinary promise verdict. Together with the ended session it moves the
  // line from "promise" to "agent_promise", in both the section and the kind.
  v.Acts = "assistant";
  in.Judgements = {v};
  const scratchpadPage p = Page(in);
  const scratchpadEntry* e = Find(p);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->section, "agent_promise");
  EXPECT_EQ(e->Kind, "agent_promise");
  EXPECT_TRUE(e->Check.Text.starts_with("Its run has ended. ")) << e->Check.Text;
}

TEST_F(Judge, HeldAndTheWindow) {
  {
    SCOPED_TRACE("said in a live session");
    scratchpadInputs in = Inputs();
    // The ended session of Inputs() becomes live. The line is then counted in the last total
    // instead of being shown.
    in.Sessions[0].Live = true;
    const scratchpadPage p = Page(in);
    EXPECT_EQ(Find(p), nullptr);
    ASSERT_FALSE(p.Totals.empty());
    EXPECT_EQ(p.Totals.back().Text, "1 line waits until the conversation it was said in ends");
  }
  const Time old = kNow - 80 * kHour;
  // A stored item for a different line. Its presence alone means the repository has been recorded
  // before, so an old line is no longer first-look backlog; the cases below differ in whether it
  // is set.
  ScratchpadItem other{.Fingerprint = "answer:native-9/toolu_9/0", .RepoKey = scratchtest::kRepo,
                                 .Kind = "promise"};
  {
    SCOPED_TRACE("80 hours old, nothing stored");
    scratchpadInputs in = Inputs("Skip it, later", old);
    in.Items = {other};
    const scratchpadPage p = Page(in);
    EXPECT_EQ(Find(p), nullptr);
    EXPECT_TRUE(p.Asks.empty());
    bool aged = false;
    // The line does not vanish silently: the page hands back an "aged_out" item under its
    // fingerprint.
    for (const ScratchpadItem& r : p.Record) aged |= r.Fingerprint == kID && r.Kind == "aged_out";
    EXPECT_TRUE(aged);
  }
  {
    SCOPED_TRACE("80 hours old, nothing recorded yet: first-look backlog");
    const scratchpadPage p = Page(Inputs("Skip it, later", old));
    // The same old line as in the case before, but without a stored item it is asked about rather
    // than aged out.
    ASSERT_EQ(p.Asks.size(), 1u);
    EXPECT_FALSE(p.Asks[0].Rejudge);
  }
  {
    SCOPED_TRACE("80 hours old, open allowance granted late");
    scratchpadInputs in = Inputs("Skip it, later", old);
    in.Items = {other};
    // The allowance has nothing used, yet being late it does not bring the aged line back into the
    // asks.
    in.Allowance = std::make_shared<const scratchAllowance>(
        scratchAllowance{.Granted = kNow - kHour, .Late = true});
    EXPECT_TRUE(Page(in).Asks.empty());
  }
  {
    SCOPED_TRACE("80 hours old with a withdrawal verdict");
    scratchpadInputs in = Inputs("Skip it, later", old);
    ScratchpadJudgement v = Verdict(AskOf(in), "withdrawal", "low", kNow - 50 * kHour);
    v.Task = "T-9";
    // Set after AskOf(in) on purpose: with a stored item this old line is no longer asked about,
    // and AskOf would return an empty ask.
    in.Items = {other};
    in.Judgements = {v};
    const scratchpadPage p = Page(in);
    const scratchpadEntry* e = Find(p);
    // A withdrawal verdict keeps the line on the page past the age at which it would otherwise
    // drop out.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Check.Text, "T-9 is not on this repository's board.");
  }
}

TEST_F(Judge, TheNoteAboutChecks) {
  const scratchJudgeAsk ask = AskOf(Inputs());
  std::vector<ScratchpadJudgement> forty;
  for (int i = 0; i < 40; ++i) {
    ScratchpadJudgement r = Verdict(ask, "none", "low", kNow - kHour);
    // Gives 64 characters with six different endings, so hashes repeat while the forty
    // fingerprints do not. The budget still comes to 40, as it counts rows and not distinct
    // inputs.
    r.InputSHA = std::string(63, 'b') + static_cast<char>('a' + i % 6);
    r.Fingerprint = "other-" + std::to_string(i);
    forty.push_back(r);
  }
  struct Case {
    std::string name;
    int64_t waiting;
    int64_t orphaned;
    std::vector<ScratchpadJudgement> rows;
    std::optional<scratchAllowance> allowance;
    std::string absent;
    std::string note;
  };
  // The build time is 14:00 UTC, 15:00 in Berlin, so the failure at 13:05 UTC reads 14:05. "Two
  // stopped" has a spent budget but nothing waiting, and so gets the stopped note rather than the
  // budget one.
  const std::vector<Case> cases = {
      {"nothing waits", 0, 0, {}, {}, "", ""},
      {"first look", 1, 0, {}, scratchAllowance{.Granted = kNow - kHour, .Used = 12}, "",
       "First look at this list: 12 of 150 model checks used; 1 more is waiting."},
      {"budget spent", 3, 0, forty, {}, "", "40 of 40 model checks used today; 3 more are waiting."},
      {"two stopped", 0, 2, {}, {}, "", "Kesh stopped before the model answered about 2 lines; they are asked again tomorrow."},
      {"last call failed", 1, 0, {Failed(ask, FromCivil(2024, 3, 7, 13, 5, 0))}, {}, "",
       "Kesh could not ask your AI just now: the last call failed at 14:05."},
      {"a fresh reservation is not a failure", 1, 0, {Failed(ask, FromCivil(2024, 3, 7, 14, 0, 0) - kMinute, "pending")}, {}, "", ""},
      {"no runtime", 1, 0, {}, {}, "no Claude Code was found on this machine.",
       "Kesh could not ask your AI today: no Claude Code was found on this machine."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scratchpadInputs in = Inputs("Skip it, later", kNow - kHour, FromCivil(2024, 3, 7, 14, 0, 0));
    in.Judgements = c.rows;
    in.JudgeAbsent = c.absent;
    if (c.allowance) in.Allowance = std::make_shared<const scratchAllowance>(*c.allowance);
    scratchBuild b(in);
    b.index();
    // Set directly instead of through stopped reservations, so the wording for several lines can
    // be tested without building those lines.
    b.orphaned = c.orphaned;
    EXPECT_EQ(b.judgeNote(c.waiting), c.note);
    // Noted follows the counts, not the text: the fresh reservation case has one line waiting and
    // an empty note, and is still noted.
    EXPECT_EQ(b.judgeReads().Noted, c.waiting > 0 || c.orphaned > 0);
  }
}

TEST_F(Judge, ALowVerdictGetsExactlyOneSecondLook) {
  scratchpadInputs in = Inputs();
  const scratchJudgeAsk ask = AskOf(in);
  // 26 hours back is the day before in Berlin, so the daily limit does not block the second look.
  const Time yesterday = kNow - 26 * kHour;
  in.Judgements = {Verdict(ask, "none", "low", yesterday)};
  const scratchpadPage p = Page(in);
  ASSERT_EQ(p.Asks.size(), 1u);
  EXPECT_TRUE(p.Asks[0].Rejudge);
  EXPECT_EQ(p.Asks[0].SHA, scratchSecondLookSHA(relatedwork::ScratchpadHashKey(ask.Input)));
  // The zero byte is added as a one-character string because a "\0" literal would be read as
  // empty. It separates the key from the suffix.
  EXPECT_EQ(p.Asks[0].SHA, scratchSHA(relatedwork::ScratchpadHashKey(ask.Input) + std::string(1, '\0') +
                                      "a second look"));

  // Still yesterday, at 25 hours back. The missing ask is thus due to the second look being
  // stored, not to the limit of one row a day.
  ScratchpadJudgement second = Verdict(ask, "none", "low", yesterday + kHour);
  second.InputSHA = p.Asks[0].SHA;
  in.Judgements.push_back(second);
  EXPECT_TRUE(Page(in).Asks.empty());
}

TEST_F(Judge, ABoardUnreadAppliesNoBoardVerdictAndAsksNothing) {
  scratchpadInputs in = Inputs();
  // Taken before BoardErr is set, since with the board unread no ask is made.
  const scratchJudgeAsk ask = AskOf(in);
  ScratchpadJudgement v = Verdict(ask, "withdrawal", "high");
  v.Task = "T-9";
  in.Judgements = {v};
  in.BoardErr = Error(Code::kUnavailable, "board: not read");
  const auto [page, reads] = buildScratchpadReads(in);
  EXPECT_TRUE(page.Asks.empty());
  const scratchpadEntry* e = Find(page);
  // The line may be shown or not. What must not appear is a claim that T-9 is missing from a board
  // nobody could read.
  if (e != nullptr) {
    EXPECT_NE(e->Check.Text, "T-9 is not on this repository's board.");
  }
  // With the verdict gone the line would normally be asked, so this shows that the unread board
  // alone holds the ask back.
  in.Judgements.clear();
  EXPECT_TRUE(Page(in).Asks.empty());
}

TEST(ScratchJudgeIndex, SentencesDaysBudgetAndLast) {
  const Time t0 = kNow - 30 * kHour;
  // The rows share the line key of "r" and "f", so they compete for the same map entries; they
  // differ in hash, kind, version and age.
  const auto row = [](std::string sha, std::string kind, std::string sentence, std::string ver, Time at,
                      bool failed = false, bool first = false) {
    return ScratchpadJudgement{.InputSHA = std::move(sha), .RepoKey = "r", .Fingerprint = "f",
                                         .Day = FormatDate(at), .At = at, .Kind = std::move(kind),
                                         .Failed = failed, .FirstBuild = first, .Sentence = std::move(sentence),
                                         .Instructions = std::move(ver)};
  };
  const scratchJudgeIndex x = newScratchJudgeIndex(
      {row("a", "promise", "First.", "v1", t0), row("b", "promise", "Second.", "v1", t0 + kHour),
       row("c", "", "", "", kNow - 2 * kHour, true), row("d", "none", "Third.", "v2", kNow - kHour, false, true)},
      kNow, TimeZone::UTC());
  const std::string k = scratchLineKey("r", "f");
  // The length is given because the text holds a zero byte, at which a plain C string would end.
  EXPECT_EQ(k, std::string("r\0f", 3));
  EXPECT_EQ(x.today, "2024-03-07");
  // Rows a, b and d. The failed c is no answer and shows up in failDay instead.
  EXPECT_EQ(x.answered.at(k), 3);
  EXPECT_EQ(x.verdict.at(k)->InputSHA, "d");
  // The kind and version changed from promise and v1 to none and v2, so the new sentence replaces
  // the first. sentenceOf holds that pair joined by a zero byte: 4 + 1 + 2 = 7 characters.
  EXPECT_EQ(x.sentence.at(k), "Third.");
  EXPECT_EQ(x.sentenceOf.at(k), std::string("none\0v2", 7));
  EXPECT_EQ(x.lineDay.at(k), "2024-03-07");
  EXPECT_EQ(x.failDay.at(k), "2024-03-07");
  // The one counted row is c: a failed call spends from the budget too.
  EXPECT_EQ(x.used, 1);  // b is 29 hours old, a older, d a first look
  EXPECT_EQ(x.last->InputSHA, "d");

  // A second verdict of one kind and version keeps the first's words.
  const scratchJudgeIndex y = newScratchJudgeIndex(
      {row("a", "promise", "First.", "v1", t0), row("b", "promise", "Second.", "v1", t0 + kHour)}, kNow,
      TimeZone::UTC());
  EXPECT_EQ(y.sentence.at(k), "First.");
  EXPECT_TRUE(y.failDay.empty());
}

TEST(ScratchJudgementsKey, TheBudgetAndLastFailureMoveItOnlyWhenNoted) {
  // Rows of another repository: only the index's counts can reach the key.
  const auto other = [](int i, bool failed) {
    return ScratchpadJudgement{.InputSHA = scratchSHA(std::to_string(i)), .RepoKey = "git:/other",
                                         .Fingerprint = "f" + std::to_string(i), .Day = "2024-03-07",
                                         .At = kNow - kHour + i * kSecond, .Failed = failed,
                                         .Reason = failed ? "timeout" : ""};
  };
  std::vector<ScratchpadJudgement> spent39, spent40, failedLast;
  for (int i = 0; i < 40; ++i) {
    if (i < 39) spent39.push_back(other(i, false));
    spent40.push_back(other(i, false));
  }
  // 39 answered rows and one failed make 40, the same use as spent40. Those two then differ in the
  // last call's failure alone, while spent39 and spent40 differ in the count alone.
  failedLast = spent39;
  failedLast.push_back(other(39, true));
  for (const bool noted : {false, true}) {
    SCOPED_TRACE(noted ? "noted" : "not noted");
    const scratchJudgeReads reads{.Noted = noted};
    const auto key = [&](std::vector<ScratchpadJudgement> rows) {
      scratchpadInputs in = scratchtest::HandInputs(kNow);
      in.Judgements = std::move(rows);
      const scratchKey k = scratchJudgementsKey(in, reads);
      EXPECT_TRUE(k.ok);
      return k.key;
    };
    // Equal keys when not noted mean that other repositories' checks do not disturb a page that
    // shows no note about them.
    EXPECT_EQ(key(spent39) != key(spent40), noted);
    EXPECT_EQ(key(spent39) != key(failedLast), noted);
    EXPECT_EQ(key(spent40) != key(failedLast), noted);
  }
}

}  // namespace
}  // namespace kesh::topics::scratchpad::judge_cases
