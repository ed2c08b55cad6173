/*
 * Checks the ETA functions against fixed instants. Reading is covered by a table run in two zones
 * in January, away from their clock changes, and by a table of spring and autumn changes, run by
 * zone name and, when TZ names one of its zones, through the machine's local zone. Read folds
 * success, withdrawal and failure into one string, so a single comparison covers all three. The
 * reminder and wording tests build their steps from kT0 and pass UTC, so their clock words do not
 * depend on the machine.
 */
#include "runplan/eta.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/strings.h"

namespace kesh::runplan {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

const char kTail[] = " — nothing was recorded";

// q is the value already in quotes, with its escapes. The sentence is spelled out here in full, so
// a change of wording in ParseETA's refusal makes these cases fail.
std::string UnreadableSentence(std::string_view q) {
  return "unreadable ETA: Kesh cannot read " + std::string(q) +
         " — give a clock time HH:MM, a duration such as +20m or +1h30m, an instant in RFC 3339, "
         "or none to withdraw it" + kTail;
}

// An ETA read as an RFC 3339 instant in UTC, or the failure's text.
std::string Read(std::string_view value, Time now, const TimeZone& loc) {
  Result<Time> r = ParseETA(value, now, loc);
  if (!r) return r.error().text();
  // Tested before formatting, because a withdrawal is a successful result holding a zero time and
  // would otherwise come out as a date.
  if (IsZero(*r)) return "withdrawn";
  return FormatRFC3339Nano(*r);
}

struct NamedZone {
  std::string name;
  // Enough for these tests because their instants all fall in January, when both zones keep a
  // single offset.
  int winter_offset;  // seconds east of UTC in January
};

class ETAZones : public ::testing::TestWithParam<NamedZone> {
 protected:
  TimeZone Zone() {
    Result<TimeZone> z = TimeZone::Load(GetParam().name);
    // An ASSERT macro returns without a value and cannot be used in a function that returns one,
    // so a failed load is recorded here and the test goes on in UTC.
    EXPECT_TRUE(z) << z.error().text();
    return z ? *z : TimeZone::UTC();
  }
  // A January instant by its local clock.
  Time Local(int day, int hour, int minute, int64_t nanos = 0) {
    // The offset comes from the parameter and not from the loaded zone, so the expected instants
    // do not rest on the zone lookup being tested.
    return FromCivil(2026, 1, day, hour, minute, 0, nanos, GetParam().winter_offset);
  }
};

TEST_P(ETAZones, ReadingTable) {
  const TimeZone loc = Zone();
  // The quarter second matters: "+90m" must come out as 09:30:00 sharp, which shows the
  // truncation, and 20:00 lies just under 12 hours ahead.
  const Time at8 = Local(15, 8, 0, 250'000'000);
  const Time at10 = Local(15, 10, 0);
  const Time at23 = Local(15, 23, 0);
  struct Case {
    std::string value;
    Time now;
    std::string want;
  };
  // The cases sit on the edges. 10:00 typed at 10:00 counts as passed, since an instant equal to
  // now is not ahead and tomorrow's is 24 hours off. 24:00 and 10:60 fit the clock pattern and
  // fail on range, while 10:5 does not fit it at all. "+99999999999h" fits the duration pattern
  // but cannot be parsed, so it is unreadable and not merely too far ahead. An RFC 3339 instant
  // keeps its nanoseconds, unlike a duration.
  const std::vector<Case> cases = {
      {"10:00", at10, std::string("10:00 has already passed today; give a time ahead, or +20m") + kTail},
      {"06:30", at23, FormatRFC3339Nano(Local(16, 6, 30))},
      {"20:00", at8, FormatRFC3339Nano(Local(15, 20, 0))},
      {"21:00", at8,
       std::string("the ETA 21:00 is more than 12 hours ahead; an ETA is for the step you are on, "
                   "at most 12 hours out — give a nearer time, or +20m") + kTail},
      {"07:59", at8, std::string("07:59 has already passed today; give a time ahead, or +20m") + kTail},
      {" 9:05 ", at8, FormatRFC3339Nano(Local(15, 9, 5))},
      {"23:59", at23, FormatRFC3339Nano(Local(15, 23, 59))},
      {"24:00", at8, UnreadableSentence("\"24:00\"")},
      {"10:60", at8, UnreadableSentence("\"10:60\"")},
      {"10:5", at8, UnreadableSentence("\"10:5\"")},
      {"+0m", at8, std::string("the ETA +0m is now, not ahead — give a time still to come") + kTail},
      {"+0h0m", at8, std::string("the ETA +0h0m is now, not ahead — give a time still to come") + kTail},
      {"+", at8, UnreadableSentence("\"+\"")},
      {"+20", at8, UnreadableSentence("\"+20\"")},
      {"+90m", at8, FormatRFC3339Nano(Local(15, 9, 30))},
      {"+1h30m", at8, FormatRFC3339Nano(Local(15, 9, 30))},
      {"+13h", at8,
       std::string("the ETA +13h is more than 12 hours ahead; an ETA is for the step you are on, "
                   "at most 12 hours out — give a nearer time, or +20m") + kTail},
      {"+99999999999h", at8, UnreadableSentence("\"+99999999999h\"")},
      {"NONE", at8, "withdrawn"},
      {"None", at8, "withdrawn"},
      {"\tnone\n", at8, "withdrawn"},
      {FormatRFC3339(at8 - minutes(1)), at8,
       "the ETA " + FormatRFC3339(at8 - minutes(1)) +
           " is in the past — give a time still to come" + kTail},
      {FormatRFC3339Nano(at8 + std::chrono::hours(5) + nanoseconds(123456789)), at8,
       FormatRFC3339Nano(at8 + std::chrono::hours(5) + nanoseconds(123456789))},
      {"soon \"ish\"", at8, UnreadableSentence(R"("soon \"ish\"")")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Read(c.value, c.now, loc), c.want);
  }
}

TEST_P(ETAZones, UnreadableWrapsItsSentinel) {
  Result<Time> r = ParseETA("later", Local(15, 8, 0), Zone());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrETAUnreadable));
  EXPECT_EQ(r.error().code(), Code::kInvalidArgument);
  // A zero duration is readable but refused, so it must not carry the sentinel; the code alone
  // would not tell the two refusals apart.
  Result<Time> past = ParseETA("+0m", Local(15, 8, 0), Zone());
  ASSERT_FALSE(past);
  EXPECT_FALSE(Is(past.error(), ErrETAUnreadable));
}

TEST_P(ETAZones, ClockWord) {
  // The fraction is dropped and a single-digit hour is padded to two.
  EXPECT_EQ(ClockWord(Local(15, 9, 5, 999'000'000), Zone()), "09:05");
  EXPECT_EQ(ClockWord(Local(15, 23, 40), Zone()), "23:40");
}

INSTANTIATE_TEST_SUITE_P(Zones, ETAZones,
                         ::testing::Values(NamedZone{"Europe/Berlin", 3600},
                                           NamedZone{"America/New_York", -5 * 3600}),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in a
                           // parameter's name, so the zone names with their slash cannot serve as
                           // they are.
                           return info.param.name == "Europe/Berlin" ? std::string("Berlin")
                                                                     : std::string("NewYork");
                         });

// The clocks jump forward and back: Berlin at 01:00 UTC on 29 March and
// 25 October 2026, New York at 07:00 UTC on 8 March and 06:00 UTC on
// 1 November 2026.
struct DSTCase {
  std::string zone;
  std::string now;  // UTC
  std::string value;
  std::string want;  // UTC
};

void CheckDST(const TimeZone& loc, const std::vector<DSTCase>& cases) {
  for (const DSTCase& c : cases) {
    SCOPED_TRACE(c.zone + " " + c.now + " " + c.value);
    EXPECT_EQ(Read(c.value, *ParseRFC3339(c.now), loc), c.want);
  }
}

const std::vector<DSTCase>& DSTCases() {
  // Each now falls on the local day of the change: 23:30 UTC on 28 March is 00:30 on the 29th in
  // Berlin. There 02:00, 02:30 and 03:00 all give 01:00 UTC, the first two because they are
  // skipped and 03:00 because the clock then really shows it. In autumn, 02:30 typed at 00:45 UTC
  // is past its first pass at 00:30, so the second at 01:30 is wanted.
  static const std::vector<DSTCase> cases = {
      // The skipped hour gives the moment the clocks jump.
      {"Europe/Berlin", "2026-03-28T23:30:00Z", "02:30", "2026-03-29T01:00:00Z"},
      {"Europe/Berlin", "2026-03-28T23:30:00Z", "02:00", "2026-03-29T01:00:00Z"},
      {"Europe/Berlin", "2026-03-28T23:30:00Z", "03:00", "2026-03-29T01:00:00Z"},
      {"Europe/Berlin", "2026-03-28T23:30:00Z", "03:01", "2026-03-29T01:01:00Z"},
      // The repeated hour gives the first occurrence still ahead.
      {"Europe/Berlin", "2026-10-24T23:00:00Z", "02:30", "2026-10-25T00:30:00Z"},
      {"Europe/Berlin", "2026-10-25T00:45:00Z", "02:30", "2026-10-25T01:30:00Z"},
      {"America/New_York", "2026-03-08T06:00:00Z", "02:30", "2026-03-08T07:00:00Z"},
      {"America/New_York", "2026-11-01T04:30:00Z", "01:30", "2026-11-01T05:30:00Z"},
      {"America/New_York", "2026-11-01T05:45:00Z", "01:30", "2026-11-01T06:30:00Z"},
  };
  return cases;
}

TEST(ETAClockChange, ZonesByName) {
  for (const std::string name : {"Europe/Berlin", "America/New_York"}) {
    Result<TimeZone> loc = TimeZone::Load(name);
    ASSERT_TRUE(loc) << loc.error().text();
    std::vector<DSTCase> mine;
    for (const DSTCase& c : DSTCases())
      if (c.zone == name) mine.push_back(c);
    // Runs after the filter because CheckDST reads every case in the one zone it is given,
    // whatever zone the case names.
    CheckDST(*loc, mine);
  }
}

// Run by its own CTest entries with TZ set, so the machine's local zone
// meets the same clock changes; elsewhere it has nothing to check.
TEST(ETAClockChange, LocalZone) {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr) GTEST_SKIP() << "TZ is not set";
  std::vector<DSTCase> mine;
  // The match is on the exact text, so TZ has to be spelled as in the table, such as
  // Europe/Berlin.
  for (const DSTCase& c : DSTCases())
    if (c.zone == tz) mine.push_back(c);
  // Without this skip, a TZ that matches no case would pass with nothing checked.
  if (mine.empty()) GTEST_SKIP() << "no cases for " << tz;
  CheckDST(TimeZone::Local(), mine);
}

TEST(ETAClockChange, Candidates) {
  Result<TimeZone> loc = TimeZone::Load("Europe/Berlin");
  ASSERT_TRUE(loc);
  // Vectors compare in order, so this also pins the earlier pass, at the summer offset, as the
  // first element.
  EXPECT_EQ(ClockCandidates(*loc, 2026, 10, 25, 2, 30),
            (std::vector<Time>{*ParseRFC3339("2026-10-25T00:30:00Z"),
                               *ParseRFC3339("2026-10-25T01:30:00Z")}));
  EXPECT_EQ(ClockCandidates(*loc, 2026, 3, 29, 2, 15),
            (std::vector<Time>{*ParseRFC3339("2026-03-29T01:00:00Z")}));
  // Away from a change both sampled offsets are equal, and the second candidate must not be added
  // as a duplicate.
  EXPECT_EQ(ClockCandidates(*loc, 2026, 7, 1, 12, 0),
            (std::vector<Time>{*ParseRFC3339("2026-07-01T10:00:00Z")}));
  // Tomorrow past the end of a month and a year.
  const TimeZone utc = TimeZone::UTC();
  // Today's 00:10 has passed, yet tomorrow's is only 20 minutes off, so it is accepted: having
  // passed today leads to a refusal only beyond the horizon. Day 32 of December has to become 1
  // January 2027.
  EXPECT_EQ(Read("00:10", *ParseRFC3339("2026-12-31T23:50:00Z"), utc), "2027-01-01T00:10:00Z");
}

const Time kT0 = FromUnix(1'767'261'600);  // 2026-01-01T10:00:00Z

// Since and ETA stay unset, so StepSince gives kT0 unless a test sets Since itself.
outputs::StepRecord Step(std::string text, std::string part = "") {
  outputs::StepRecord s;
  s.Text = std::move(text);
  s.Part = std::move(part);
  s.At = kT0;
  return s;
}

TEST(ETAReminders, MissingETA) {
  const TimeZone utc = TimeZone::UTC();
  outputs::StepRecord step = Step("wiring the api", "api");

  Reminder early = ETAReminder(step, nullptr, Time{}, kT0 + seconds(90), utc);
  EXPECT_FALSE(early.due);
  EXPECT_EQ(early.next, kT0 + minutes(2) + nanoseconds(1));

  // Exactly two minutes is still within the grace, which is why next above lies one nanosecond
  // beyond it.
  Reminder edge = ETAReminder(step, nullptr, Time{}, kT0 + minutes(2), utc);
  EXPECT_FALSE(edge.due);

  Reminder due = ETAReminder(step, nullptr, Time{}, kT0 + minutes(3), utc);
  EXPECT_TRUE(due.due);
  EXPECT_EQ(due.next, Time{});
  EXPECT_EQ(due.note.Kind, "missing");
  EXPECT_EQ(due.note.Step, "wiring the api");
  EXPECT_EQ(due.note.StepWord, "10:00");
  EXPECT_EQ(due.note.Sig, "missing|wiring the api|api");
  EXPECT_EQ(due.note.Run, "");
  // Word is filled only in a "past" note; a "missing" one has no ETA to show.
  EXPECT_EQ(due.note.Word, "");

  // A later since delays the wait; the step word stays the step's start.
  Reminder delayed = ETAReminder(step, nullptr, kT0 + minutes(2), kT0 + minutes(3), utc);
  // The wait now starts at 10:02, so at 10:03 only one minute of the grace is used up and the
  // reminder cannot fall due until just after 10:04.
  EXPECT_FALSE(delayed.due);
  EXPECT_EQ(delayed.next, kT0 + minutes(4) + nanoseconds(1));
  Reminder later = ETAReminder(step, nullptr, kT0 + minutes(2), kT0 + minutes(5), utc);
  EXPECT_TRUE(later.due);
  EXPECT_EQ(later.note.StepWord, "10:00");

  // The step's own start, when its words changed later than first stated.
  outputs::StepRecord moved = Step("", "docs");
  // Since takes the place of kT0 both as the start of the wait and in the step word, so 10:33 is
  // three minutes in and due. The empty text leaves an empty middle field in the signature.
  moved.Since = kT0 + minutes(30);
  Reminder m = ETAReminder(moved, nullptr, Time{}, kT0 + minutes(33), utc);
  EXPECT_TRUE(m.due);
  EXPECT_EQ(m.note.Step, "part docs");
  EXPECT_EQ(m.note.StepWord, "10:30");
  EXPECT_EQ(m.note.Sig, "missing||docs");
}

TEST(ETAReminders, StatedETA) {
  const TimeZone utc = TimeZone::UTC();
  outputs::StepRecord step = Step("wiring");
  // The half second reappears as ".5Z" in the signature below, so statements made within the same
  // second still differ.
  outputs::ETARecord eta{.At = kT0 + minutes(5), .StatedAt = kT0 + milliseconds(500)};

  Reminder ahead = ETAReminder(step, &eta, Time{}, kT0, utc);
  EXPECT_FALSE(ahead.due);
  EXPECT_EQ(ahead.next, eta.At + nanoseconds(1));

  Reminder past = ETAReminder(step, &eta, Time{}, kT0 + minutes(6), utc);
  EXPECT_TRUE(past.due);
  EXPECT_EQ(past.note.Kind, "past");
  EXPECT_EQ(past.note.Word, "10:05");
  EXPECT_EQ(past.note.Sig, "past|2026-01-01T10:05:00Z|2026-01-01T10:00:00.5Z");

  // A record with a stated time but no ETA instant is a withdrawal. Five hours is far past the
  // grace, yet no "missing" reminder may come, unlike with a null ETA.
  outputs::ETARecord withdrawn{.StatedAt = kT0};
  for (Time now : {kT0, kT0 + std::chrono::hours(5)}) {
    Reminder r = ETAReminder(step, &withdrawn, Time{}, now, utc);
    EXPECT_FALSE(r.due);
    EXPECT_EQ(r.next, Time{});
  }
  Reminder blank = ETAReminder(Step("  "), nullptr, Time{}, kT0 + std::chrono::hours(1), utc);
  EXPECT_FALSE(blank.due);
  EXPECT_EQ(blank.next, Time{});
}

TEST(ETAWords, StepHelpersAndETAFor) {
  outputs::StepRecord words = Step("the words");
  // With For left empty the ETA belongs to the step's words, so ETAFor gives it whatever part is
  // in hand, even "x" below.
  words.ETA = outputs::ETARecord{.At = kT0};
  outputs::StepRecord part_only = Step(" ", "api");
  part_only.ETA = outputs::ETARecord{.At = kT0};
  outputs::StepRecord for_a = Step("w", "a");
  for_a.ETA = outputs::ETARecord{.At = kT0, .For = "a"};

  EXPECT_EQ(ETAFor(nullptr, ""), nullptr);
  // Comparing addresses checks that the result points into the step and is not a copy, so it lives
  // only as long as the step does.
  EXPECT_EQ(ETAFor(&words, "x"), &*words.ETA);
  EXPECT_EQ(ETAFor(&part_only, "api"), nullptr);  // for the words, and there are none
  EXPECT_EQ(ETAFor(&for_a, "a"), &*for_a.ETA);
  EXPECT_EQ(ETAFor(&for_a, "b"), nullptr);
  outputs::StepRecord bare = Step("w");
  EXPECT_EQ(ETAFor(&bare, ""), nullptr);

  EXPECT_FALSE(HasStep(nullptr));
  outputs::StepRecord blank = Step(" \t");
  EXPECT_FALSE(HasStep(&blank));
  EXPECT_TRUE(HasStep(&part_only));
  EXPECT_EQ(StepWords(part_only), "part api");
  EXPECT_EQ(StepWords(words), "the words");
  EXPECT_EQ(StepSince(words), kT0);

  EXPECT_FALSE(ETAPassed(nullptr, kT0));
  outputs::ETARecord zero;
  EXPECT_FALSE(ETAPassed(&zero, kT0));
  // The ETA's own instant does not count as passed; one nanosecond later does.
  EXPECT_FALSE(ETAPassed(&*words.ETA, kT0));
  EXPECT_TRUE(ETAPassed(&*words.ETA, kT0 + nanoseconds(1)));
}

TEST(ETAWords, LineTable) {
  const TimeZone utc = TimeZone::UTC();
  const outputs::StepRecord step = Step("wiring");
  const outputs::ETARecord standing{
      .At = kT0 + minutes(20), .StatedAt = kT0, .By = "run", .For = "api"};
  // Stated first for 10:10 and now 10:20, so the line must carry both times.
  outputs::ETARecord revised = standing;
  revised.First = kT0 + minutes(10);
  outputs::ETARecord unrevised = standing;
  unrevised.First = standing.At;
  const outputs::ETARecord withdrawn{.StatedAt = kT0};

  // What each line with an ETA carries regardless of state; the lambda copies it and sets only
  // state and line.
  wire::RunETA base{.at = standing.At, .stated_at = kT0, .by = "run", .for_ = "api",
                    .word = "10:20"};
  auto with = [&](std::string state, std::string line) {
    wire::RunETA r = base;
    r.state = std::move(state);
    r.line = std::move(line);
    return r;
  };
  wire::RunETA revised_want = with("standing", "by 10:20");
  revised_want.first = revised.First;
  revised_want.first_word = "10:10";

  struct Case {
    std::string name;
    const outputs::ETARecord* eta;
    bool waiting;
    Time now;
    wire::RunETA want;
  };
  // The withdrawn case expects the same record as no ETA at all, so its StatedAt must not show
  // through. The waiting case is ten minutes past its ETA and still reads "waiting on you", with
  // the ETA's times kept.
  const std::vector<Case> cases = {
      {"standing", &standing, false, kT0, with("standing", "by 10:20")},
      {"past", &standing, false, kT0 + minutes(21), with("past", "past ETA, revising")},
      {"none", nullptr, false, kT0, {.state = "none", .line = "no ETA"}},
      {"withdrawn reads as none", &withdrawn, false, kT0, {.state = "none", .line = "no ETA"}},
      {"waiting even past its ETA", &standing, true, kT0 + minutes(30),
       with("waiting", "waiting on you")},
      {"waiting without an ETA", nullptr, true, kT0, {.state = "waiting", .line = "waiting on you"}},
      {"revised carries its first ETA", &revised, false, kT0, revised_want},
      {"a first equal to the ETA is no revision", &unrevised, false, kT0,
       with("standing", "by 10:20")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<wire::RunETA> got = ETALine(&step, c.eta, c.waiting, c.now, utc);
    // Stops the test here on an empty result, since the next line dereferences it.
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
  // Having a step comes before everything else: neither a standing ETA nor waiting produces a line
  // without one.
  EXPECT_FALSE(ETALine(nullptr, &standing, false, kT0, utc));
  outputs::StepRecord blank = Step("");
  EXPECT_FALSE(ETALine(&blank, &standing, true, kT0, utc));
}

}  // namespace
}  // namespace kesh::runplan
