// The two fingerprints over hand-made inputs: which field of the inputs
// moves the inputs key, the normalisations that keep it still, and what
// enters the judgements key.
#include "topics/scratchpad/keys.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/json_record.h"
#include "base/time.h"
#include "base/zone.h"

namespace kesh::topics::scratchpad::keys_cases {
namespace {

constexpr Duration kDay = 24 * kHour;
// 12:00 in Berlin.
const Time kNow = FromCivil(2024, 3, 7, 11, 0, 0);

// If the zone cannot be loaded, the test is marked failed, and UTC is returned so that the fixture
// can still be built.
TimeZone Berlin() {
  Result<TimeZone> z = TimeZone::Load("Europe/Berlin");
  EXPECT_TRUE(z) << z.error().text();
  return z ? *z : TimeZone::UTC();
}

// One task with a single attempt whose lease runs ten minutes past kNow. Tests that move the clock
// further than that must expect the lease to lapse, or clear the tasks first. The lease and the
// kept count are set so that there is something for the key to clear.
kesh::work::ScratchpadTask Task(std::string id, std::string state) {
  kesh::work::ScratchpadTask t;
  t.ID = std::move(id);
  t.State = std::move(state);
  t.Title = "title of " + t.ID;
  t.CreatedAt = kNow - kDay;
  t.UpdatedAt = kNow - kHour;
  kesh::work::Attempt a;
  a.TaskID = t.ID;
  a.N = 1;
  a.Session = "ses_a";
  a.StartedAt = kNow - 2 * kHour;
  a.LeaseExpiresAt = kNow + 10 * kMinute;
  a.Kept = 2;
  t.Attempts = {a};
  return t;
}

// Inputs with most fields filled, so that a test can change one of them and compare keys.
// BoardErr, ReleaseErr, WorktreesErr and the other errors are left unset, which means the two
// check times stay out of the base key.
scratchpadInputs Base() {
  scratchpadInputs in;
  in.RepoID = "remote:github.com/acme/kesh";
  in.ShortName = "kesh";
  in.Now = kNow;
  in.Loc = Berlin();
  registry::OwnerAnswerRow a;
  a.SessionID = "native-a";
  a.ToolUseID = "tool-1";
  a.AnsweredAt = kNow - kHour;
  a.Labels = {"Later"};
  in.Answers = {a};
  in.Statements = {{.SessionID = "native-a", .UUID = "u1", .At = kNow - kHour, .Words = "remember the notes"}};
  in.Marks = {{.Fingerprint = "said:x", .Kind = "kept", .At = kNow - kHour, .CheckVersion = "v1"}};
  in.Items = {{.Fingerprint = "said:x", .Kind = "promise", .FirstSeen = kNow - kDay, .Headline = "h"}};
  in.SeenThrough = kNow - 2 * kHour;
  // Listed out of ID order, so the record's sort has work to do. Index 0 is ses_b, which is not
  // live; the cases below rely on that when they set Live to true.
  in.Sessions = {{.ID = "ses_b", .NativeID = "native-b", .Runtime = "claude_code", .LastEventAt = kNow - kHour},
                 {.ID = "ses_a", .NativeID = "native-a", .Runtime = "claude_code", .LastEventAt = kNow - 2 * kHour,
                  .Live = true}};
  in.Tasks = {Task("T-1", "claimed"), Task("T-2", "completed")};
  // Open, with no change time and no sections, so its check time is left out of the key until a
  // test adds a section under a watched heading.
  in.PRs = {{.URL = "https://github.com/acme/kesh/pull/12", .Number = "12", .State = "open", .CheckedAt = kNow - kHour}};
  in.Headings = {"Follow-ups"};
  in.Release.Tag = "v1.0";
  in.Release.Merges = {{.SHA = "abc", .Subject = "merge 1", .At = kNow - kDay}};
  in.ReleaseCheckedAt = kNow - kMinute;
  in.Worktrees = {{.Path = "/w/kesh", .Branch = "main", .Primary = true}};
  in.WorktreesCheckedAt = kNow - kMinute;
  in.FirstSeen = {{"said:x", kNow - kDay}};
  in.AgentPurposes = {{"reviewer", "reviews"}};
  in.LostQuestions = {{.ID = "q1", .Session = "ses_gone", .Question = "Which port?", .EndedAt = kNow - kHour}};
  in.LostSessions = scratchLostSessions{{"ses_gone", "ended"}};
  return in;
}

// Expects the key to have been made, since two failed keys would hold the same zero bytes and pass
// for equal.
std::array<uint8_t, 32> KeyOf(const scratchpadInputs& in) {
  const scratchKey k = scratchpadInputsKey(in);
  EXPECT_TRUE(k.ok);
  return k.key;
}

// Changes one input at a time and checks whether the inputs key moves. A new input field needs a
// case here, or an entry among the unkeyed names checked at the end.
TEST(ScratchpadKeys, EachFieldOfTheInputs) {
  const scratchpadInputs base = Base();
  const auto key = KeyOf(base);
  // The same inputs must give the same key twice; otherwise the comparisons below would prove
  // nothing.
  EXPECT_EQ(KeyOf(base), key);
  using Change = std::function<void(scratchpadInputs&)>;
  // One change to the base inputs, with moves telling whether the key must differ afterwards.
  struct Case {
    std::string field;
    Change change;
    bool moves;
  };
  const Error boom("read failed");
  // The cases that must not move the key rest on the fixture's numbers. Five minutes on it is
  // 12:05 in Berlin, with the leases good until 12:10, so nothing flips; thirteen hours on it is
  // 01:00 the next day. A last event three hours old is still well inside the 72 hours. A new
  // judgement leaves this key alone because the judgements key covers it.
  const std::vector<Case> cases = {
      {"RepoID", [](scratchpadInputs& in) { in.RepoID += "x"; }, true},
      {"ShortName", [](scratchpadInputs& in) { in.ShortName = "k"; }, true},
      {"Now, the same day", [](scratchpadInputs& in) { in.Now += 5 * kMinute; }, false},
      {"Now, the next day", [](scratchpadInputs& in) { in.Now += 13 * kHour; }, true},
      {"Loc", [](scratchpadInputs& in) { in.Loc = TimeZone::UTC(); }, true},
      {"Answers", [](scratchpadInputs& in) { in.Answers[0].FreeText = "not now"; }, true},
      {"Statements", [](scratchpadInputs& in) { in.Statements[0].Words += "!"; }, true},
      {"Marks", [](scratchpadInputs& in) { in.Marks[0].CheckVersion = "v2"; }, true},
      {"Items", [](scratchpadInputs& in) { in.Items[0].LastSeen = kNow; }, true},
      {"SeenThrough", [](scratchpadInputs& in) { in.SeenThrough = kNow; }, true},
      {"Sessions", [](scratchpadInputs& in) { in.Sessions[0].Live = true; }, true},
      {"Sessions, last event only", [](scratchpadInputs& in) { in.Sessions[0].LastEventAt = kNow - 3 * kHour; }, false},
      {"Sessions, order", [](scratchpadInputs& in) { std::swap(in.Sessions[0], in.Sessions[1]); }, false},
      {"Tasks", [](scratchpadInputs& in) { in.Tasks[0].State = "completed"; }, true},
      {"BoardErr", [boom](scratchpadInputs& in) { in.BoardErr = boom; }, true},
      {"BoardReadBefore", [](scratchpadInputs& in) { in.BoardReadBefore = true; }, true},
      {"PRs", [](scratchpadInputs& in) { in.PRs[0].State = "merged"; }, true},
      {"Headings", [](scratchpadInputs& in) { in.Headings = {"Later"}; }, true},
      {"Release", [](scratchpadInputs& in) { in.Release.Merges[0].Subject = "merge 2"; }, true},
      {"ReleaseErr", [boom](scratchpadInputs& in) { in.ReleaseErr = boom; }, true},
      {"ReleaseCheckedAt, read fine", [](scratchpadInputs& in) { in.ReleaseCheckedAt = kNow; }, false},
      {"Worktrees", [](scratchpadInputs& in) { in.Worktrees[0].Branch = "side"; }, true},
      {"WorktreesErr", [boom](scratchpadInputs& in) { in.WorktreesErr = boom; }, true},
      {"WorktreesCheckedAt, read fine", [](scratchpadInputs& in) { in.WorktreesCheckedAt = kNow; }, false},
      {"RegistryErr", [boom](scratchpadInputs& in) { in.RegistryErr = boom; }, true},
      {"MemoryErr", [boom](scratchpadInputs& in) { in.MemoryErr = boom; }, true},
      {"FirstSeen", [](scratchpadInputs& in) { in.FirstSeen["said:y"] = kNow; }, true},
      {"Judgements", [](scratchpadInputs& in) { in.Judgements.push_back({.InputSHA = "s1", .RepoKey = in.RepoID}); },
       false},
      {"JudgeAbsent", [](scratchpadInputs& in) { in.JudgeAbsent = "no runtime"; }, true},
      {"AgentPurposes", [](scratchpadInputs& in) { in.AgentPurposes["writer"] = "writes"; }, true},
      {"LostQuestions", [](scratchpadInputs& in) { in.LostQuestions[0].Question = "Which host?"; }, true},
      {"QuestionsUnread", [](scratchpadInputs& in) { in.QuestionsUnread = true; }, true},
      {"LostSessions", [](scratchpadInputs& in) { in.LostSessions.reset(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    // A fresh copy for each case, so that changes do not add up.
    scratchpadInputs in = base;
    c.change(in);
    EXPECT_EQ(KeyOf(in) != key, c.moves);
  }
  // While its read fails, the check time enters.
  scratchpadInputs failing = base;
  // Both reads fail from here on, and failingKey is taken with both errors in place. The two check
  // times are then moved one at a time.
  failing.ReleaseErr = boom;
  failing.WorktreesErr = boom;
  const auto failingKey = KeyOf(failing);
  failing.ReleaseCheckedAt = kNow;
  EXPECT_NE(KeyOf(failing), failingKey);
  // Put back first, so that the next difference can come only from the worktrees' check time.
  failing.ReleaseCheckedAt = base.ReleaseCheckedAt;
  failing.WorktreesCheckedAt = kNow;
  EXPECT_NE(KeyOf(failing), failingKey);

  std::vector<std::string_view> unkeyed;
  for (const auto& [name, why] : scratchpadInputsUnkeyed()) {
    unkeyed.push_back(name);
    EXPECT_FALSE(why.empty());
  }
  // The map is ordered by name, so the expected list is alphabetical. A name added to the unkeyed
  // inputs has to be added here too, at its sorted place.
  EXPECT_EQ(unkeyed, (std::vector<std::string_view>{"JudgeIndex", "Judgements", "Memo", "Now"}));
}

// The records the key writes by their own field tables: each member of the
// record's JSON, changed alone (a string to another, a number up by one, a
// flag flipped, a list emptied), gives another key. A field added to one of
// these records is thus keyed with no edit to the key writer.
using KeyFn = std::function<std::array<uint8_t, 32>(const scratchpadInputs&)>;
// Puts a record into the base inputs and takes the key, then repeats this for each member of the
// record's JSON with that member alone changed. The put function decides where in the inputs the
// record goes, and keyOf which key is watched. T must decode from its own JSON, because each
// variant is made as text and read back.
template <class T>
void EachFieldMovesTheKey(const T& rec, const std::function<void(scratchpadInputs&, const T&)>& put,
                          const KeyFn& keyOf = KeyOf) {
  const scratchpadInputs base = Base();
  scratchpadInputs in = base;
  put(in, rec);
  const auto key = keyOf(in);
  Result<std::string> text = json::Encode(rec);
  ASSERT_TRUE(text) << text.error().text();
  Result<json::Document> doc = json::Document::Parse(*text);
  ASSERT_TRUE(doc) << doc.error().text();
  std::vector<std::string> names;
  // Names are gathered first because every round below walks the whole object again to write its
  // variant. Returning true keeps the walk going.
  doc->root().ForEachMember([&](std::string_view k, json::Value) {
    names.emplace_back(k);
    return true;
  });
  // The fixture fills every field, so none is left out of the walk.
  EXPECT_EQ(names.size(), json::internal::kDescriptor<T>.fields.kSize);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::string changed;
    json::Writer w(changed);
    w.BeginObject();
    doc->root().ForEachMember([&](std::string_view k, json::Value v) {
      w.Key(k);
      if (k != name) {
        // The other members are copied as their raw text, so the variant differs from the original
        // in the named member alone.
        w.RawTrusted(v.RawText());
      } else if (v.IsString()) {
        // Reads as a time too, so it changes the time fields as well.
        w.String("2031-01-02T03:04:05.123456789Z");
      } else if (v.IsBool()) {
        w.Bool(!*v.Bool());
      } else if (v.IsNumber()) {
        // Handles whole numbers, for example an Index of 2 becoming 3.
        w.Int(*v.Int() + 1);
      } else {
        // Anything that is not a string, flag or number must be a list. A list that was already
        // empty would come out unchanged and the key would not move, so a fixture's lists need at
        // least one element.
        EXPECT_TRUE(v.IsArray()) << v.RawText();
        w.BeginArray();
        w.EndArray();
      }
      return true;
    });
    w.EndObject();
    Result<T> other = json::Decode<T>(changed);
    ASSERT_TRUE(other) << other.error().text();
    // Starts again from the base, so the changed record replaces the original in otherwise
    // identical inputs.
    scratchpadInputs moved = base;
    put(moved, *other);
    EXPECT_NE(keyOf(moved), key) << changed;
  }
}

// Runs the member walk over the record types held in the inputs. Each fixture must fill all of its
// type's fields, and must be put where normalisation does not clear any of them, or the walk
// reports the field as not keyed.
TEST(ScratchpadKeys, EveryFieldOfTheTabledRecords) {
  {
    SCOPED_TRACE("an owner's answer");
    registry::OwnerAnswerRow a{.SessionID = "native-a",
                               .ToolUseID = "tool-1",
                               .Index = 2,
                               .RepoKey = "remote:github.com/acme/kesh",
                               .RepoKnown = true,
                               .Cwd = "/w/kesh",
                               .GitBranch = "main",
                               .Agent = "reviewer",
                               .AnsweredAt = kNow - kHour,
                               .Question = "Now or later?",
                               .Header = "When",
                               .Labels = {"Later"},
                               .Descriptions = {"after the release"},
                               .FreeText = "not today",
                               .Offered = {{.Label = "Later", .Text = "after", .Picked = true}}};
    EachFieldMovesTheKey<registry::OwnerAnswerRow>(
        a, [](scratchpadInputs& in, const registry::OwnerAnswerRow& r) { in.Answers = {r}; });
  }
  {
    SCOPED_TRACE("an item");
    ScratchpadItem it{.Fingerprint = "said:x",
                                .RepoKey = "remote:github.com/acme/kesh",
                                .Kind = "promise",
                                .FirstSeen = kNow - kDay,
                                .LastSeen = kNow - kHour,
                                .LeftAt = kNow - kMinute,
                                .CheckVersion = "v1",
                                .Headline = "h"};
    EachFieldMovesTheKey<ScratchpadItem>(
        it, [](scratchpadInputs& in, const ScratchpadItem& r) { in.Items = {r}; });
  }
  {
    // Ended, so its update time is keyed as it stands.
    SCOPED_TRACE("a task");
    kesh::work::ScratchpadTask t = Task("T-3", "completed");
    t.Summary = "the summary";
    t.Assignment = "write it";
    t.Repository = "remote:github.com/acme/kesh";
    t.CreatedBySession = "ses_a";
    t.CreatedByAgent = "writer";
    t.Blockers = {{.ID = "T-1", .State = "completed", .Kind = "task", .ClosedAt = kNow - kHour}};
    // The walk changes Attempts only by emptying the list. The fields inside an attempt are not
    // walked here, which matters because the key clears its lease and its kept count.
    EachFieldMovesTheKey<kesh::work::ScratchpadTask>(
        t, [](scratchpadInputs& in, const kesh::work::ScratchpadTask& r) { in.Tasks = {r}; });
  }
  {
    SCOPED_TRACE("a task's blocker");
    const kesh::work::ScratchpadBlocker b{.ID = "T-1", .State = "completed", .Kind = "task", .ClosedAt = kNow - kHour};
    // The blocker goes into the first base task, which is open. Normalising an open task clears
    // its update time and its attempts' lease fields but leaves its blockers alone, so every
    // blocker field still counts.
    EachFieldMovesTheKey<kesh::work::ScratchpadBlocker>(b, [](scratchpadInputs& in, const kesh::work::ScratchpadBlocker& r) {
      in.Tasks[0].Blockers = {r};
    });
  }
  {
    SCOPED_TRACE("an owner's statement");
    const registry::OwnerStatementRow st{.SessionID = "native-a",
                                         .UUID = "u2",
                                         .RepoKey = "remote:github.com/acme/kesh",
                                         .RepoKnown = true,
                                         .Cwd = "/w/kesh",
                                         .Agent = "writer",
                                         .At = kNow - kHour,
                                         .Words = "keep the notes"};
    EachFieldMovesTheKey<registry::OwnerStatementRow>(
        st, [](scratchpadInputs& in, const registry::OwnerStatementRow& r) { in.Statements = {r}; });
  }
  {
    SCOPED_TRACE("a mark");
    const ScratchpadMark m{.Fingerprint = "said:x",
                           .RepoKey = "remote:github.com/acme/kesh",
                           .Kind = "pinned",
                           .At = kNow - kHour,
                           .By = "owner",
                           .Words = "until the release",
                           .CheckVersion = "v1",
                           .EndsKind = "release",
                           .EndsRef = "v1.1",
                           .EndsDate = "2024-04-01",
                           .AgentID = "writer",
                           .SessionID = "ses_a"};
    EachFieldMovesTheKey<ScratchpadMark>(m, [](scratchpadInputs& in, const ScratchpadMark& r) { in.Marks = {r}; });
  }
  {
    // In the state whose check time the page reads, so every field counts.
    SCOPED_TRACE("a pull request");
    // The heading matches the base inputs' phrase, and the state "unknown" lets the check time in
    // although a change time is set. Changing the state or emptying the sections also drops the
    // check time from the record, but the key then moves on the changed member as well.
    const scratchPR pr{.URL = "https://github.com/acme/kesh/pull/12",
                       .Number = "12",
                       .Title = "the fix",
                       .State = "unknown",
                       .ChangedAt = kNow - kDay,
                       .CheckedAt = kNow - kHour,
                       .Sections = {{.Heading = "Follow-ups", .Items = {"write the notes"}}},
                       .OpenedBy = {"ses_a"},
                       .OpenedAt = kNow - 2 * kDay};
    EachFieldMovesTheKey<scratchPR>(pr, [](scratchpadInputs& in, const scratchPR& r) { in.PRs = {r}; });
  }
  {
    SCOPED_TRACE("a release and its merges");
    const kesh::outputs::Merge m{.SHA = "abc", .Subject = "merge 1", .At = kNow - kDay};
    // The merge is walked by itself first, since the walk over the release below only empties its
    // list of merges.
    EachFieldMovesTheKey<kesh::outputs::Merge>(
        m, [](scratchpadInputs& in, const kesh::outputs::Merge& r) { in.Release.Merges = {r}; });
    const kesh::outputs::Release rel{
        .Branch = "origin/main", .Tag = "v1.0", .Source = "tag", .Merges = {m}, .FetchedAt = kNow - kHour};
    EachFieldMovesTheKey<kesh::outputs::Release>(
        rel, [](scratchpadInputs& in, const kesh::outputs::Release& r) { in.Release = r; });
  }
  {
    SCOPED_TRACE("a worktree");
    const kesh::outputs::WorktreeAge w{
        .Path = "/w/kesh", .Branch = "main", .Primary = true, .NewestCommit = kNow - kHour};
    EachFieldMovesTheKey<kesh::outputs::WorktreeAge>(
        w, [](scratchpadInputs& in, const kesh::outputs::WorktreeAge& r) { in.Worktrees = {r}; });
  }
  {
    SCOPED_TRACE("a lost question");
    const scratchLostQuestion q{
        .ID = "q1", .Session = "ses_gone", .Agent = "writer", .Question = "Which port?", .EndedAt = kNow - kHour};
    EachFieldMovesTheKey<scratchLostQuestion>(
        q, [](scratchpadInputs& in, const scratchLostQuestion& r) { in.LostQuestions = {r}; });
  }
  {
    // Read by the build, so the row enters the judgements key whatever its
    // repository.
    SCOPED_TRACE("a judgement");
    // The row qualifies twice, by its SHA and by its repository. When the walk changes InputSHA
    // the repository still keeps the row, and when it changes RepoKey the SHA does, so the change
    // always reaches the key.
    const ScratchpadJudgement j{.InputSHA = "s1",
                                .RepoKey = "remote:github.com/acme/kesh",
                                .Fingerprint = "said:x",
                                .Day = "2024-03-07",
                                .At = kNow - kHour,
                                .Model = "m",
                                .Kind = "promise",
                                .Task = "T-1",
                                .KeptBy = "owner",
                                .Confidence = "high",
                                .NotWorth = true,
                                .Failed = true,
                                .Reason = "done",
                                .FirstBuild = true,
                                .Sentence = "kept",
                                .Instructions = "v1",
                                .Acts = "keep"};
    // With Noted false, the cap and the last failure stay out of the record, so the key depends on
    // the reads and the rows alone.
    const scratchJudgeReads reads{.SHAs = {"s1"}, .Noted = false};
    // Takes a key function of its own, because judgements do not enter the inputs key that KeyOf
    // makes.
    EachFieldMovesTheKey<ScratchpadJudgement>(
        j, [](scratchpadInputs& in, const ScratchpadJudgement& r) { in.Judgements = {r}; },
        [reads](const scratchpadInputs& in) {
          const scratchKey k = scratchJudgementsKey(in, reads);
          EXPECT_TRUE(k.ok);
          return k.key;
        });
  }
}

// Moves the clock, or the times measured against it, and checks that the key changes when a fact
// flips and holds still between flips.
TEST(ScratchpadKeys, WhatTheClockFlips) {
  const scratchpadInputs base = Base();
  {
    SCOPED_TRACE("a session crossing its 72 hours moves the key once");
    scratchpadInputs in = base;
    // The tasks' leases end ten minutes after kNow and would move the key by themselves once the
    // clock passes that point.
    in.Tasks.clear();
    // At 71 hours old, the event is 71.5 hours old after 30 minutes, still inside; after 90
    // minutes it is 72.5 hours old, outside. At five hours on it is 76 hours old and has nothing
    // left to flip, and in Berlin it is 17:00 of the same day.
    in.Sessions[0].LastEventAt = kNow - 71 * kHour;
    const auto inside = KeyOf(in);
    in.Now = kNow + 30 * kMinute;
    EXPECT_EQ(KeyOf(in), inside);
    in.Now = kNow + 90 * kMinute;
    const auto outside = KeyOf(in);
    EXPECT_NE(outside, inside);
    in.Now = kNow + 5 * kHour;
    EXPECT_EQ(KeyOf(in), outside);
  }
  {
    SCOPED_TRACE("local midnight in Berlin");
    scratchpadInputs in = base;
    in.Sessions.clear();
    in.Tasks.clear();
    // This is 23:59:59 in Berlin. With sessions and tasks gone, one second more changes only the
    // local day.
    in.Now = FromCivil(2024, 3, 7, 22, 59, 59);
    const auto before = KeyOf(in);
    in.Now = FromCivil(2024, 3, 7, 23, 0, 0);
    EXPECT_NE(KeyOf(in), before);
  }
  {
    SCOPED_TRACE("tasks");
    scratchpadInputs in = base;
    in.Sessions.clear();
    const auto k0 = KeyOf(in);
    in.Tasks[0].UpdatedAt = kNow;  // an open task's update
    EXPECT_EQ(KeyOf(in), k0);
    // At kNow both the old and the new lease are running, so the task counts as being worked on
    // either way and the key stays.
    in.Tasks[0].Attempts[0].LeaseExpiresAt = kNow + 20 * kMinute;  // a heartbeat
    in.Tasks[0].Attempts[0].Kept = 5;
    EXPECT_EQ(KeyOf(in), k0);
    // The lease was extended to 20 minutes past kNow, so at 21 minutes it is over and Working
    // turns false.
    in.Now = kNow + 21 * kMinute;  // the lease ran out
    EXPECT_NE(KeyOf(in), k0);
    // Set back so that the completed task is compared with k0 at the same clock.
    in.Now = kNow;
    in.Tasks[0].State = "completed";
    const auto done = KeyOf(in);
    EXPECT_NE(done, k0);
    // The same kind of change that was ignored while the task was open now moves the key, because
    // a closed task's update time is kept.
    in.Tasks[0].UpdatedAt = kNow + kMinute;
    EXPECT_NE(KeyOf(in), done);
    // The inputs' own list keeps its values.
    EXPECT_EQ(in.Tasks[0].Attempts[0].Kept, 5);
    ASSERT_TRUE(in.Tasks[0].Attempts[0].LeaseExpiresAt);
  }
  {
    SCOPED_TRACE("a pull request's check time");
    scratchpadInputs in = base;
    const auto k0 = KeyOf(in);
    // No section lists anything yet, so the new check time is cleared from the record.
    in.PRs[0].CheckedAt = kNow;
    EXPECT_EQ(KeyOf(in), k0);
    // With an item under a watched heading and no change time, the check time now enters the key,
    // and moving it by a minute must show.
    in.PRs[0].Sections = {{.Heading = "Follow-ups", .Items = {"write the notes"}}};
    const auto read = KeyOf(in);
    in.PRs[0].CheckedAt = kNow + kMinute;
    EXPECT_NE(KeyOf(in), read);
    // Once it changed state, the page no longer reads its checks.
    in.PRs[0].ChangedAt = kNow - kHour;
    in.PRs[0].State = "merged";
    // With a change time and a state other than "unknown", the check time is cleared again even
    // though the section is still there.
    const auto merged = KeyOf(in);
    in.PRs[0].CheckedAt = kNow + 2 * kMinute;
    EXPECT_EQ(KeyOf(in), merged);
  }
}

// Checks the rule by itself, apart from any key. The first two cases reach the sections by
// different ways: an open pull request has no change time, while the other has one but its state
// is "unknown".
TEST(ScratchpadKeys, PullRequestsWhoseChecksAPageReads) {
  const std::vector<std::string> phrases = {"Follow-ups"};
  // The heading is singular while the phrase is plural, so this also relies on HeadingMatches
  // accepting more than an exact match.
  const std::vector<kesh::outputs::PRSection> listed = {{.Heading = "Follow-up", .Items = {"x"}}};
  struct Case {
    std::string name;
    scratchPR pr;
    bool reads;
  };
  for (const Case& c : std::vector<Case>{
           {"open, listed", {.State = "open", .Sections = listed}, true},
           {"unknown with a change time", {.State = "unknown", .ChangedAt = kNow, .Sections = listed}, true},
           {"merged", {.State = "merged", .ChangedAt = kNow, .Sections = listed}, false},
           {"no items", {.State = "open", .Sections = {{.Heading = "Follow-ups"}}}, false},
           {"another heading", {.State = "open", .Sections = {{.Heading = "Notes", .Items = {"x"}}}}, false},
       }) {
    EXPECT_EQ(scratchPRReadsCheckedAt(c.pr, phrases), c.reads) << c.name;
  }
}

// Covers which rows enter the judgements key, when a pending row turns stale, and that another
// repository's row counts only once the build has read it.
TEST(ScratchpadKeys, Judgements) {
  scratchpadInputs in = Base();
  // The first row's repository is spelled with capitals, yet it must count as this repository's
  // own, because both sides are compared through RepositoryKey. It is 239 seconds old at kNow, one
  // second short of the bound.
  in.Judgements = {{.InputSHA = "s-own", .RepoKey = "Remote:GitHub.com/acme/kesh", .At = kNow - 239 * kSecond,
                    .Failed = true, .Reason = "pending"},
                   {.InputSHA = "s-other", .RepoKey = "remote:github.com/acme/web", .At = kNow - kHour}};
  const scratchJudgeReads none;
  const scratchJudgeReads other{.SHAs = {"s-other"}};
  const auto young = scratchJudgementsKey(in, none);
  ASSERT_TRUE(young.ok);
  // Only the row of this repository is kept; the other one was neither read nor filed under it.
  EXPECT_EQ(scratchJudgementsKeyRecord(in, none).Rows.size(), 1u);
  in.Now = kNow + kSecond;  // 240 s: not yet stale
  EXPECT_EQ(scratchJudgementsKey(in, none).key, young.key);
  in.Now = kNow + 2 * kSecond;  // 241 s
  // The row itself has not changed. Its SHA now stands in Stale, which is enough to move the key.
  EXPECT_NE(scratchJudgementsKey(in, none).key, young.key);
  EXPECT_EQ(scratchJudgementsKeyRecord(in, none).Stale, std::vector<std::string>{"s-own"});
  // Back to the first instant, so that the comparisons with young below are not disturbed by the
  // stale row.
  in.Now = kNow;
  // Another repository's row enters only when the build read it.
  EXPECT_EQ(scratchJudgementsKeyRecord(in, other).Rows.size(), 2u);
  // The same row is changed twice. Unread, it leaves the key as it was; with its SHA among the
  // reads, it moves the key.
  in.Judgements[1].Model = "changed";
  EXPECT_EQ(scratchJudgementsKey(in, none).key, young.key);
  const auto withOther = scratchJudgementsKey(in, other);
  in.Judgements[1].Model = "changed again";
  EXPECT_NE(scratchJudgementsKey(in, other).key, withOther.key);
}

// The seam picks keys by name, so failing the inputs key must leave the judgements key working.
TEST(ScratchpadKeys, AKeyThatCannotBeMade) {
  const scratchpadInputs in = Base();
  SetKeySeamsForTesting([](std::string_view which) { return which == "inputs"; });
  EXPECT_FALSE(scratchpadInputsKey(in).ok);
  EXPECT_TRUE(scratchJudgementsKey(in, {}).ok);
  // The seam is shared by the whole process, so it is cleared here; left in place it would fail
  // the inputs key in tests run afterwards.
  SetKeySeamsForTesting({});
  EXPECT_TRUE(scratchpadInputsKey(in).ok);
}

}  // namespace
}  // namespace kesh::topics::scratchpad::keys_cases
