/*
 * Pins the JSON text, wording and ordering rules of the work records by comparing exact output.
 * Record tests fill a struct, encode it and match the whole string, so member order, omitted
 * members and escapes are all part of the check. Table tests loop over cases under SCOPED_TRACE,
 * which names the failing row. Times come from At, which fixes one day so that expected strings
 * stay constant, and Ev and MakeOffer build the small records that the later tables need. Nothing
 * is shared between tests, so each can run alone or in any order.
 */
#include "work/core/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/duration.h"
#include "work/core/verdicts.h"

namespace kesh::work {
namespace {

// Hours and minutes are enough to order two instants because the day is fixed. The encoded results
// end in Z, and 120000000 nanoseconds comes out as .12, with the trailing zeros dropped.
Time At(int h, int m, int s = 0, int64_t ns = 0) { return FromCivil(2026, 5, 1, h, m, s, ns); }

TEST(TaskJSON, Golden) {
  Task t;
  t.ID = "T-7";
  t.Title = "Fix the <tail>";
  t.Assignment = "ada";
  t.Filer.Runtime = "claude";
  t.Sponsor = "me";
  t.State = "ready";
  t.CreatedBySession = "s1";
  t.CreatedAt = At(9, 30, 0, 120000000);
  t.UpdatedAt = At(9, 31);
  t.BlockedBy = {"T-2", "T-10"};
  t.OpenBlockers = {"T-10"};
  // StepInMotion and Reply get non-default values on purpose: neither appears in the golden text,
  // which proves that encoding leaves them out even when they are set.
  t.StepInMotion = true;
  t.Reply = "never written";
  t.Findings = FindingsTally{1, 3};
  auto s = json::Encode(t);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(*s,
            R"({"id":"T-7","title":"Fix the \u003ctail\u003e","assignment":"ada",)"
            R"("filer":{"runtime":"claude"},"sponsor":"me","state":"ready",)"
            R"("created_by_session":"s1","created_at":"2026-05-01T09:30:00.12Z",)"
            R"("updated_at":"2026-05-01T09:31:00Z","blocked_by":["T-2","T-10"],)"
            R"("open_blockers":["T-10"],"findings":{"done":1,"total":3}})");

  // A filer with nothing in it is left out; a decoded task keeps its members.
  t.Filer = {};
  s = json::Encode(t);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->find("filer"), std::string::npos);
  auto back = json::Decode<Task>(*s);
  ASSERT_TRUE(back) << back.error().text();
  // CreatedAt carries a fraction of a second, so equality here also shows that the fraction
  // survives the round trip.
  EXPECT_EQ(back->CreatedAt, t.CreatedAt);
  EXPECT_EQ(back->BlockedBy, t.BlockedBy);
  // The flag was true in t, but it never reached the text, so the decoded task has the default
  // value.
  EXPECT_FALSE(back->StepInMotion);
}

// Encodes one attempt twice, first while it runs and then after it ended, to show which members
// come and go. The unset optional members are left out rather than written as null.
TEST(AttemptJSON, Golden) {
  Attempt a;
  a.TaskID = "T-3";
  a.N = 2;
  a.Session = "s";
  a.Agent = "ada";
  a.StartedAt = At(10, 0);
  a.LeaseExpiresAt = At(10, 10);
  auto s = json::Encode(a);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, R"({"task_id":"T-3","n":2,"session":"s","agent":"ada",)"
                R"("started_at":"2026-05-01T10:00:00Z","lease_expires_at":"2026-05-01T10:10:00Z"})");
  EXPECT_TRUE(a.Live());

  // Clearing the lease removes lease_expires_at from the second text, while the members set below
  // appear between started_at and the closing brace in the record's own order, not in the order of
  // assignment.
  a.LeaseExpiresAt.reset();
  a.EndedAt = At(11, 0);
  a.Outcome = "handed_off";
  a.CheckpointPath = "/w";
  a.Kept = 3;
  a.KeptAt = At(10, 30);
  a.EndedBy = "the session ended";
  s = json::Encode(a);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, R"({"task_id":"T-3","n":2,"session":"s","agent":"ada",)"
                R"("started_at":"2026-05-01T10:00:00Z","ended_at":"2026-05-01T11:00:00Z",)"
                R"("outcome":"handed_off","checkpoint_path":"/w","kept":3,)"
                R"("kept_at":"2026-05-01T10:30:00Z","ended_by":"the session ended"})");
  EXPECT_FALSE(a.Live());
}

// The reason in EndedBy picks one of three wordings. An empty or blank reason reads as an expired
// try, a reason starting with the usage limit text is quoted after its own lead, and other text is
// trimmed and put down to the session ending.
TEST(Attempt, HowItEnded) {
  std::string limit(kUsageLimitProof);
  // The usage limit case is recognised with a time appended, so the constant works as a prefix and
  // not as the full reason.
  limit += "2026-05-01T10:00:00Z";
  struct Case {
    std::string proof, want;
  } cases[] = {
      {"", "the last try expired"},
      {"  \t", "the last try expired"},
      {" its process exited ", "ended with its session: its process exited"},
      {limit, "ended at its usage limit: " + limit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proof);
    Attempt a;
    a.EndedBy = c.proof;
    EXPECT_EQ(a.HowItEnded(), c.want);
  }
}

// Raw data is embedded as JSON, not as a quoted string, and its spacing is compacted: the input
// has a space after the colon and the expected text has none.
TEST(EventJSON, GoldenWithRawData) {
  Event e{41, At(8, 0), "claimed", "T-1", "s1", json::Raw{R"({"attempt": 1})"}};
  auto s = json::Encode(e);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, R"({"id":41,"at":"2026-05-01T08:00:00Z","kind":"claimed","task_id":"T-1",)"
                R"("actor":"s1","data":{"attempt":1}})");
  // An empty Raw is not valid JSON by itself, so the member has to vanish entirely for the event
  // to stay readable.
  e.Data = {};
  s = json::Encode(e);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->find("data"), std::string::npos);
}

TEST(HumanRequestJSON, Golden) {
  HumanRequest q;
  q.ID = 5;
  q.TaskID = "T-4";
  q.Question = "Which one?";
  q.AskedBySession = "s1";
  q.AskedAt = At(12, 0);
  q.Kind = "one_of";
  // Empty strings in an option are left out one by one: option a encodes to id and label only,
  // while option b also shows its consequence and ref.
  q.Options = {{"a", "Alpha", "", ""}, {"b", "Beta", "costs more", "#12"}};
  q.Recommended = {"a"};
  q.SatisfiedBy = SatisfiedBy{"", "o/n", "42", "merged"};
  // PreparedBy, AskAgent and ToldSession are filled in but missing from the golden text, so this
  // also guards against them being written out.
  q.PreparedBy = "mirel";
  q.AskAgent = "ada";
  q.ToldSession = "s2";
  q.AnsweredAt = At(12, 5);
  q.AnsweredVia = "app";
  q.ChosenOptions = {"b"};
  q.AgentTurnSince = true;
  auto s = json::Encode(q);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(*s,
            R"({"id":5,"task_id":"T-4","question":"Which one?","asked_by_session":"s1",)"
            R"("asked_at":"2026-05-01T12:00:00Z","kind":"one_of",)"
            R"("options":[{"id":"a","label":"Alpha"},{"id":"b","label":"Beta",)"
            R"("consequence":"costs more","ref":"#12"}],"recommended":["a"],)"
            R"("satisfied_by":{"repo":"o/n","number":"42","state":"merged"},)"
            R"("answered_at":"2026-05-01T12:05:00Z","answered_via":"app",)"
            R"("chosen_options":["b"],"agent_has_taken_a_turn_since":true})");
  EXPECT_TRUE(q.Answered());
  EXPECT_EQ(q.Subject(), "T-4");
  // Once a plan and key are set they take precedence over TaskID, which still holds T-4, and the
  // subject becomes the two joined by a slash.
  q.StepPlan = "E-3";
  q.StepKey = "round-2";
  EXPECT_EQ(q.Subject(), "E-3/round-2");
}

// The number may arrive as a JSON number or as a string and is stored as text either way, so 42
// and "42" both give 42. Null, an empty string and a missing member all give empty text, while a
// boolean or a list makes the whole decode fail.
TEST(SatisfiedByJSON, NumberAsDigitsOrText) {
  struct Case {
    const char* json;
    const char* number;  // nullptr: the decode fails
  } cases[] = {
      {R"({"repo":"o/n","number":42})", "42"},
      {R"({"repo":"o/n","number":"42"})", "42"},
      {R"({"repo":"o/n","number": 42 })", "42"},
      {R"({"repo":"o/n","number":null})", ""},
      {R"({"repo":"o/n","number":""})", ""},
      {R"({"repo":"o/n"})", ""},
      {R"({"repo":"o/n","number":true})", nullptr},
      {R"({"repo":"o/n","number":[4]})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = json::Decode<SatisfiedBy>(c.json);
    if (c.number == nullptr) {
      ASSERT_FALSE(got);
      // Calling rfind with position 0 tests for a prefix, so the wording after the colon may
      // change without breaking this check.
      EXPECT_EQ(got.error().text().rfind(
                    "satisfied_by.number is a pull request's number, as digits or text: ", 0),
                0u)
          << got.error().text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Number, c.number);
    EXPECT_EQ(got->Repo, "o/n");
  }
  // Inside a question the same codec applies.
  auto q = json::Decode<HumanRequest>(R"({"id":1,"satisfied_by":{"number":7,"state":"merged"}})");
  ASSERT_TRUE(q) << q.error().text();
  // This must be an ASSERT, since the lines after it dereference the optional.
  ASSERT_TRUE(q->SatisfiedBy);
  EXPECT_EQ(q->SatisfiedBy->Number, "7");
  // The tolerance for bare digits belongs to the number member alone: a numeric url is refused.
  EXPECT_FALSE(json::Decode<SatisfiedBy>(R"({"url":3})"));
}

TEST(StateWords, OpenEndedAndDraft) {
  // The count is pinned so that adding or removing a state fails here and makes someone decide
  // whether the new word is open, ended or neither.
  EXPECT_EQ(taskStates().size(), 9u);
  for (const std::string& s : taskStates()) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(IsOpenState(s) && IsEndedState(s));
    // Draft is the one state that is neither open nor ended. For every other word the right side
    // is false, so exactly one of the two predicates must hold.
    EXPECT_EQ(s == "draft", !IsOpenState(s) && !IsEndedState(s));
  }
  EXPECT_EQ(attemptOutcomes().size(), 5u);
  EXPECT_EQ(answerChannels().back(), "rule");
}

// An id that does not fit the round or step form falls back to task instead of failing. P-2 lacks
// a key, P-2/Build has a capital letter and E-03 has a leading zero, so all three read as tasks.
TEST(Subjects, KindOfId) {
  struct Case {
    const char* id;
    const char* kind;
  } cases[] = {
      {"E-3", "round"},        {"E-3/round-2", "round"}, {" P-2/build-ui ", "step"},
      {"T-4", "task"},         {"P-2", "task"},          {"hello", "task"},
      {"P-2/Build", "task"},   {"E-03", "task"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(SubjectKind(c.id), c.kind);
  }
  // Outer spaces are dropped before splitting, and ok tells the caller whether plan and key may be
  // used. A second slash turns ok off.
  StepID s = SplitStepID(" P-12/ship-it ");
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.plan, "P-12");
  EXPECT_EQ(s.key, "ship-it");
  EXPECT_FALSE(SplitStepID("P-12/a/b").ok);
}

TEST(Sentences, CapacityPauseAndAddTo) {
  EXPECT_EQ(CapacityConflict(""), "this agent reports available; its session is capped — treating as exhausted.");
  // Only an empty name becomes "this agent". Other names are used untrimmed, which is why two
  // spaces follow ada in the expected text.
  EXPECT_EQ(CapacityConflict(" ada "), " ada  reports available; its session is capped — treating as exhausted.");
  // Blank ids count as absent, both alone and inside the list, so one real id or the flag is
  // needed to get true.
  EXPECT_FALSE(AnswersPause(" ", false, {" ", ""}));
  EXPECT_TRUE(AnswersPause("T-1", false, {}));
  EXPECT_TRUE(AnswersPause("", true, {}));
  EXPECT_TRUE(AnswersPause("", false, {"", "T-2"}));
  EXPECT_EQ(AddToAfterFiled("T-9", " T-3 "),
            "this filing's key already filed T-9, so it is a task of its own and add_to cannot apply — "
            "nothing was added to T-3. If one of them is the same work, say so in your report to your "
            "owner — a later sweep of the board will propose folding the two.");
  // One question mark is made per value, joined by commas, and the values come back alongside in a
  // list of the same length. No values give an empty string, not a lone mark.
  auto [marks, args] = inArgs({"T-1", "T-2", "T-3"});
  EXPECT_EQ(marks, "?,?,?");
  EXPECT_EQ(args.size(), 3u);
  EXPECT_EQ(inArgs({}).first, "");
}

// Labels follow the order of ChosenOptions, not of Options: choosing b then a gives "Beta, Alpha".
// The trimmed free text comes after a dash.
TEST(Said, LabelsThenWords) {
  HumanRequest q;
  q.Kind = "any_of";
  q.Options = {{"a", "Alpha", "", ""}, {"b", "Beta", "", ""}};
  q.AnsweredAt = At(1, 0);
  // For an any_of question, an answer with nothing chosen is a real choice, so it gets words of
  // its own. The words kind further down gives an empty string instead.
  EXPECT_EQ(Said(q), "none of the options, deliberately");
  q.ChosenOptions = {"b", "a"};
  q.Answer = "  soon ";
  EXPECT_EQ(Said(q), "Beta, Alpha — soon");
  q.Kind = "words";
  q.Options.clear();
  q.ChosenOptions.clear();
  EXPECT_EQ(Said(q), "soon");
  q.Answer.clear();
  EXPECT_EQ(Said(q), "");
}

// The total decides between singular and plural, so 0 of 1 says finding. A tally with a total of
// zero reads the same as no tally.
TEST(Findings, Line) {
  EXPECT_EQ(FindingsLine(std::nullopt), "");
  EXPECT_EQ(FindingsLine(FindingsTally{0, 0}), "");
  EXPECT_EQ(FindingsLine(FindingsTally{0, 1}), "0 of 1 finding done");
  EXPECT_EQ(FindingsLine(FindingsTally{2, 3}), "2 of 3 findings done");
}

TEST(StoredOptions, RoundTripAndBlank) {
  // Blank stored text means no options and is not an error, although it is not valid JSON.
  auto none = decodeOptions("  ");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto text = encodeOptions({{"a", "Alpha", "", ""}});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"([{"id":"a","label":"Alpha"}])");
  // Empty values are stored as an empty string, not as [] or null, which matches what
  // decodeOptions accepts above.
  EXPECT_EQ(*encodeOptions({}), "");
  EXPECT_EQ(*encodeIDs({}), "");
  EXPECT_EQ(*encodePrepared(std::nullopt), "");
  auto bad = decodeOptions("{");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().rfind("work: reading a question's options: ", 0), 0u);
  auto ids = decodeIDs(R"(["a","b"])");
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 2u);
  EXPECT_EQ(decodeIDs("[1]").error().text().rfind("work: reading option ids: ", 0), 0u);
  auto p = decodePrepared(R"({"decision":"go"})");
  // The result wraps an optional, so both layers are tested before the double dereference below.
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->Decision, "go");
  EXPECT_EQ(decodePrepared("[]").error().text().rfind("work: decoding a question's prepared reading: ", 0),
            0u);
}

// The plain-list reading must agree with the general decoder on every text.
TEST(Records, IDListsReadAsTheDecoderReadsThem) {
  // The rows go after places where a hand-written reader could drift: outer spaces, stray or
  // missing commas, text after the closing bracket, escapes, a raw tab, an invalid byte, and a
  // vertical tab, which JSON does not count as whitespace.
  const std::vector<std::string> texts = {
      R"([])",       R"( [ ] )",        R"(["a"])",         R"([ "a" , "b" ])", "\t[\"a\"]\r\n",
      R"(["a",])",   R"([,"a"])",       R"(["a" "b"])",     R"(["a"]x)",        R"(["a"][])",
      R"(["a\"b"])", R"(["\u00e9"])", "[\"\xc3\xa9\"]", "[\"\xff\"]",     "[\"a\tb\"]",
      R"(["a)",      R"([)",            R"(null)",          R"(["a",1])",       "\v[]",
      R"([""])",     R"({"a":1})",      R"("a")",
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    auto got = decodeIDs(t);
    auto want = json::Decode<std::vector<std::string>>(t);
    // Both readers must accept or both refuse. Error texts are not compared, and the lists are
    // compared only when there is one.
    ASSERT_EQ(static_cast<bool>(got), static_cast<bool>(want));
    if (got) {
      EXPECT_EQ(*got, *want);
    }
  }
}

// All events share one task and actor, because the Hold cases vary only in id, time, kind and
// data.
Event Ev(int64_t id, Time at, std::string kind, std::string data = "") {
  return Event{id, at, std::move(kind), "T-1", "s", json::Raw{std::move(data)}};
}

// A hold is read from the current task fields plus the event log. The expected value lists the
// holder, the time the hold began and the last release. A claim or answer listed after the release
// cancels it, even a claim at the same instant of 10:00, and so does a state other than ready.
TEST(TaskDetail, Hold) {
  const std::string release = R"({"session":"s1","ended_at":"2026-05-01T10:00:00Z","reason":"gone"})";
  // When held, the start time comes from the newest answer alone. If that answer names nobody or
  // cannot be read, the holder is still reported but without a time; an older answer at 9:00 is
  // not used instead.
  struct Case {
    const char* name;
    std::string reserved, state;
    std::vector<Event> events;
    HoldReading want;
  } cases[] = {
      {"held since the answer that held it", "s1", "ready",
       {Ev(1, At(9, 0), "answered", R"({"held_for":"s1"})")},
       {"s1", At(9, 0), std::nullopt}},
      {"held, newest answer holds nobody", "s1", "ready",
       {Ev(1, At(9, 0), "answered", R"({"held_for":"s1"})"), Ev(2, At(9, 5), "answered", "{}")},
       {"s1", std::nullopt, std::nullopt}},
      {"held, answer data unreadable", "s1", "ready",
       {Ev(1, At(9, 0), "answered", "not json")},
       {"s1", std::nullopt, std::nullopt}},
      {"released after the answer", "", "ready",
       {Ev(1, At(9, 0), "answered", R"({"held_for":"s1"})"), Ev(2, At(10, 0), "hold_released", release)},
       {"", std::nullopt, HoldRelease{"s1", At(10, 0), "gone"}}},
      {"claimed at the release's instant", "", "ready",
       {Ev(1, At(10, 0), "hold_released", release), Ev(2, At(10, 0), "claimed", "{}")},
       {}},
      {"answered later", "", "ready",
       {Ev(1, At(10, 0), "hold_released", release), Ev(2, At(10, 1), "answered", "{}")},
       {}},
      {"not ready", "", "active", {Ev(1, At(10, 0), "hold_released", release)}, {}},
      {"release without a session", "", "ready",
       {Ev(1, At(10, 0), "hold_released", R"({"ended_at":"2026-05-01T10:00:00Z"})")},
       {}},
      {"nothing", "", "ready", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskDetail d;
    d.Task.ReservedFor = c.reserved;
    d.Task.State = c.state;
    d.Events = c.events;
    EXPECT_EQ(d.Hold(), c.want);
  }
}

// Question 3 comes last but has no AnsweredAt, so it is passed over and question 2, answered at
// 2:00, wins over question 1.
TEST(TaskDetail, LastAnswer) {
  TaskDetail d;
  EXPECT_FALSE(d.LastAnswer());
  d.Questions.resize(3);
  d.Questions[0].ID = 1;
  d.Questions[0].AnsweredAt = At(1, 0);
  d.Questions[1].ID = 2;
  d.Questions[1].AnsweredAt = At(2, 0);
  d.Questions[2].ID = 3;
  auto q = d.LastAnswer();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->ID, 2);
}

TEST(ClockWordsOn, SameDayWeekOrDate) {
  // Taken in the time's own zone, so the expectations are built the same way.
  Time t = FromCivil(2026, 5, 1, 9, 7);  // a Friday
  // The offset is looked up for this instant and passed to every FormatLayout call, so the test
  // gives the same verdict in any time zone.
  int off = LocalOffset(t);
  std::string hm = FormatLayout(t, "15:04", off);
  // A zero second argument means there is no day to compare with, so only the clock time is given.
  EXPECT_EQ(ClockWordsOn(t, Time{}), hm);
  EXPECT_EQ(ClockWordsOn(t, t + 60 * kSecond), hm);
  // Three days on, the weekday is put in front, and eight days on, the date, since a weekday alone
  // would then be ambiguous. With a zero offset these read "Fri 09:07" and "1 May 09:07".
  EXPECT_EQ(ClockWordsOn(t, t + 3 * 24 * kHour), FormatLayout(t, "Mon ", off) + hm);
  EXPECT_EQ(ClockWordsOn(t, t + 8 * 24 * kHour), FormatLayout(t, "2 Jan ", off) + hm);
}

}  // namespace
}  // namespace kesh::work

namespace kesh::work {
namespace {

Offer MakeOffer(std::string id, Time created, std::string repo = "", bool cont = false) {
  Offer o;
  o.Task.ID = std::move(id);
  o.Task.CreatedAt = created;
  o.Task.Repository = std::move(repo);
  o.Continuation = cont;
  return o;
}

// Sorting goes by continuation, then a match with the standing repository, then age, then task
// number. The repository match ignores the case of the host, and numbers compare as numbers: T-9
// comes before T-10, which plain text order would reverse.
TEST(Offers, Order) {
  const std::string here = "remote:github.com/o/n";
  struct Case {
    const char* name;
    std::string standing;
    std::vector<Offer> in;
    std::vector<std::string> want;
  } cases[] = {
      {"a newer continuation first", "",
       {MakeOffer("T-1", At(1, 0)), MakeOffer("T-2", At(2, 0), "", true)},
       {"T-2", "T-1"}},
      {"the standing repository before age", here,
       {MakeOffer("T-1", At(1, 0), "remote:github.com/x/y"),
        MakeOffer("T-2", At(2, 0), "remote:GitHub.com/o/n")},
       {"T-2", "T-1"}},
      {"no standing repository: age decides", "",
       {MakeOffer("T-2", At(2, 0), here), MakeOffer("T-1", At(1, 0))},
       {"T-1", "T-2"}},
      {"same instant: task number", "",
       {MakeOffer("T-10", At(1, 0)), MakeOffer("T-9", At(1, 0))},
       {"T-9", "T-10"}},
  };
  // The reference is not const because sortOffers reorders the row's own list in place.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    sortOffers(c.in, c.standing);
    std::vector<std::string> got;
    for (const Offer& o : c.in) got.push_back(o.Task.ID);
    EXPECT_EQ(got, c.want);
  }
  auto s = json::Encode(MakeOffer("T-1", At(1, 0), "", true));
  ASSERT_TRUE(s);
  // The searched text starts with the closing brace of the task, which shows that continuation
  // sits beside the task object and not inside it.
  EXPECT_NE(s->find(R"(},"continuation":true})"), std::string::npos) << *s;
}

}  // namespace
}  // namespace kesh::work
