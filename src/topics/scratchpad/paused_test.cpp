// Own filings and paused work over hand-made inputs: which pull-request
// items are kept by the task their author filed for them, the kept record
// they leave, the last clause a negation is looked for in, and which ready
// tasks make a paused line with what words.
#include "topics/scratchpad/paused.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "base/zone.h"
#include "topics/scratchpad/build.h"
#include "topics/scratchpad/entry.h"
#include "topics/scratchpad/testing/hand_inputs.h"

namespace kesh::topics::scratchpad::paused_cases {
namespace {

constexpr Duration kDay = 24 * kHour;
// 3 Jan 2025, 12:00 UTC.
const Time kNow = FromCivil(2025, 1, 3, 12, 0, 0);
const std::string kPR12 = "https://github.com/acme/kesh/pull/12";

// The default age of two days puts a task before the opening times used here, so the own-filing
// cases pass a creation time of their own.
kesh::work::ScratchpadTask Task(std::string id, std::string state, Time created = kNow - 2 * kDay) {
  kesh::work::ScratchpadTask t;
  t.ID = std::move(id);
  t.Title = "Title of " + t.ID;
  t.State = std::move(state);
  t.CreatedAt = created;
  t.UpdatedAt = created;
  return t;
}

scratchpadInputs Inputs() {
  scratchpadInputs in = scratchtest::HandInputs(kNow);
  in.Sessions = {{.ID = "ses_1", .NativeID = "native-1", .Runtime = "claude", .LastEventAt = kNow - kHour}};
  // The tests head their pull-request sections "Follow-ups" to go with this entry.
  in.Headings = {"follow-up"};
  return in;
}

// ---- Own filings ----

TEST(ScratchpadOwnFilings, WhichItemsTheirOwnTaskKeeps) {
  const Time opened = kNow - 2 * kHour;  // 10:00
  // The defaults describe an open pull request opened at 10:00 and a ready task filed at 11:00, so
  // each case sets only what makes it differ. A case that leaves kept out expects the item to stay
  // an open line.
  struct Case {
    std::string name;
    std::string item;
    std::string title = "Upload v2";
    std::string state = "ready";        // of T-41
    Duration filed = 1 * kHour;        // before now: 11:00, after the opening
    std::string prState = "open";
    bool openedKnown = true;
    bool boardFailed = false;
    bool kept = false;
  };
  // Every build reads the overlap stop words filled (the family fills them
  // at its start), and the task's own title shares no word with the items,
  // so only the own-filing rule can keep them.
  scratchFillOverlapStop();
  // Filing words skip the time check: a task from 07:00, three hours before the opening, is kept
  // with "filed as T-41" but not with a bare arrow. A negation counts only in the last clause, so
  // "not now, see → T-41" is kept because only "see" follows the comma, while "we did not file
  // this → T-41" has no break and is refused. A failed or folded task holds nothing; a completed
  // one does.
  const std::vector<Case> cases = {
      {.name = "lead form", .item = "T-41: retry the upload", .kept = true},
      {.name = "the title names the task", .item = "T-41: retry the upload", .title = "T-41 retry uploads"},
      {.name = "filing words, filed before the opening", .item = "retry the upload (filed as T-41)",
       .filed = 5 * kHour, .kept = true},
      {.name = "an arrow, filed before the opening", .item = "retry the upload → T-41", .filed = 5 * kHour},
      {.name = "a negation in the last clause", .item = "we did not file this → T-41"},
      {.name = "a curly negation", .item = "we don’t need it -> T-41"},
      {.name = "the last clause has none", .item = "later, see → T-41", .kept = true},
      {.name = "a negation before the last clause", .item = "not now, see → T-41", .kept = true},
      {.name = "parentheses", .item = "retry the upload (T-41)", .kept = true},
      {.name = "a link", .item = "retry the upload tracked in [`T-41`](https://x.test/41).", .filed = 5 * kHour,
       .kept = true},
      {.name = "a failed task", .item = "T-41: retry the upload", .state = "failed"},
      {.name = "a folded task", .item = "T-41: retry the upload", .state = "folded"},
      {.name = "a completed task", .item = "T-41: retry the upload", .state = "completed", .kept = true},
      {.name = "lower case", .item = "t-41: retry the upload"},
      {.name = "lower case in parentheses", .item = "retry the upload (t-41)"},
      {.name = "filing words in any case", .item = "retry the upload, Filed As T-41", .filed = 5 * kHour,
       .kept = true},
      {.name = "an unknown task", .item = "T-42: retry the upload"},
      {.name = "no reference", .item = "retry the upload"},
      {.name = "a reference inside", .item = "retry T-41 later"},
      {.name = "merged, opening unknown", .item = "T-41: retry the upload", .prState = "merged",
       .openedKnown = false},
      {.name = "open, opening from its change", .item = "T-41: retry the upload", .openedKnown = false,
       .kept = true},
      {.name = "the board did not read", .item = "T-41: retry the upload", .boardFailed = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scratchpadInputs in = Inputs();
    in.Tasks = {Task("T-41", c.state, kNow - c.filed)};
    in.Tasks[0].Title = "Rotate signing keys";
    if (c.boardFailed) in.BoardErr = Error("work.db is locked");
    // ChangedAt is 10:30. With the opening unknown, an open pull request uses it and the 11:00
    // task still passes; a merged one has nothing to compare with and is refused.
    scratchPR pr{.URL = kPR12, .Number = "12", .Title = c.title, .State = c.prState,
                 .ChangedAt = kNow - 90 * kMinute, .CheckedAt = kNow, .Sections = {}, .OpenedBy = {},
                 .OpenedAt = c.openedKnown ? opened : Time{}};
    pr.Sections = {{.Heading = "Follow-ups", .Items = {c.item}}};
    in.PRs = {pr};

    scratchBuild b(in);
    b.index();
    const kesh::work::ScratchpadTask* t = b.ownFilingTask(c.item, b.in.PRs[0]);
    EXPECT_EQ(t != nullptr, c.kept);
    b.prSections();
    // A refused item becomes one ordinary entry and leaves no kept record; a kept one does the
    // reverse.
    if (!c.kept) {
      ASSERT_EQ(b.entries.size(), 1u);
      EXPECT_TRUE(b.keptByRecords.empty());
      continue;
    }
    EXPECT_TRUE(b.entries.empty());
    ASSERT_EQ(b.keptByRecords.size(), 1u);
    const scratchKeptRecord& r = b.keptByRecords[0];
    EXPECT_EQ(r.by, "T-41");
    // No item was remembered for this line, so the kept time is the build's own now.
    EXPECT_EQ(r.at, kNow);
    EXPECT_TRUE(r.ownFiling);
    // The ID hashes heading and item text together, so the same words under another heading would
    // be another line.
    EXPECT_EQ(r.entry.ID, "pr:" + kPR12 + ":" + scratchHash({"Follow-ups", c.item}));
    // The version rests on the task id alone, so a later change to the task's state or title
    // leaves it the same.
    EXPECT_EQ(r.entry.CheckVersion, scratchHash({"kept", "T-41"}));
    EXPECT_EQ(b.promisesKept, 1);
  }
}

// keepOwnFiling reuses FirstSeen while the remembered item is still kept, that is, of kind "kept"
// with no LeftAt. The other two cases each break one of these conditions and get the build's now
// instead of the time two days back.
TEST(ScratchpadOwnFilings, ALineSeenKeptBeforeKeepsItsFirstTime) {
  const std::string item = "T-41: retry the upload";
  // Must equal the ID prSections gives the line, since itemOf finds the remembered item by it.
  const std::string id = "pr:" + kPR12 + ":" + scratchHash({"Follow-ups", item});
  struct Case {
    std::string name;
    std::string kind;
    Time left;
    Time want;
  };
  const Time first = kNow - 2 * kDay;
  const std::vector<Case> cases = {
      {"remembered kept", "kept", {}, first},
      {"remembered kept but left", "kept", kNow - kDay, kNow},
      {"remembered as a promise", "promise", {}, kNow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scratchpadInputs in = Inputs();
    // Filed at 11:00, after the 10:00 opening, so the item is kept in all three cases and only the
    // recorded time differs.
    in.Tasks = {Task("T-41", "ready", kNow - kHour)};
    in.PRs = {{.URL = kPR12, .Number = "12", .Title = "Upload v2", .State = "open", .ChangedAt = kNow - 2 * kHour,
               .CheckedAt = kNow, .Sections = {{.Heading = "Follow-ups", .Items = {item}}}, .OpenedBy = {},
               .OpenedAt = kNow - 2 * kHour}};
    in.Items = {{.Fingerprint = id, .RepoKey = scratchtest::kRepo, .Kind = c.kind, .FirstSeen = first,
                 .LastSeen = kNow - kHour, .LeftAt = c.left}};
    scratchBuild b(in);
    b.index();
    b.prSections();
    ASSERT_EQ(b.keptByRecords.size(), 1u);
    EXPECT_EQ(b.keptByRecords[0].at, c.want);
  }
}

TEST(ScratchpadOwnFilings, TheLastClauseFollowsTheLastBreak) {
  struct Case {
    std::string text;
    std::string clause;
  };
  // A dot breaks only with a space after it and a hyphen only with spaces around it: "one. two "
  // and "well - then " split, "one.two " and "re-try it " do not. Some breaks take the following
  // space with them, giving "then ", and others leave it, giving " see ". A break at the very end,
  // as in "retry the upload (", leaves an empty clause, which can hold no negation.
  const std::vector<Case> cases = {
      {"", ""},
      {"we did not file this ", "we did not file this "},
      {"later, see ", " see "},
      {"a; b: c, d ", " d "},
      {"one. two ", "two "},
      {"one.two ", "one.two "},
      {"x — y – z ", " z "},
      {"well - then ", "then "},
      {"retry the upload (", ""},
      {"re-try it ", "re-try it "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(scratchFilingClause(c.text), c.clause);
  }
}

// ---- Paused work ----

kesh::work::Attempt Ended(Time end, std::string outcome, std::string checkpoint = "") {
  kesh::work::Attempt a;
  a.Session = "ses_1";
  a.StartedAt = end - kHour;
  // A set end marks the attempt as over; paused() skips a task whose last attempt has none.
  a.EndedAt = end;
  a.Outcome = std::move(outcome);
  a.CheckpointPath = std::move(checkpoint);
  return a;
}

kesh::work::ScratchpadTask Ready(std::string id, kesh::work::Attempt last,
                                 std::vector<kesh::work::ScratchpadBlocker> blockers = {}) {
  kesh::work::ScratchpadTask t = Task(std::move(id), "ready", kNow - 10 * kDay);
  // One attempt only, so the one passed in is also the last, which is the one paused() looks at.
  t.Attempts = {std::move(last)};
  t.Blockers = std::move(blockers);
  return t;
}

kesh::work::ScratchpadBlocker Blocker(std::string id, std::string state, Duration ago) {
  // ClosedAt is set whatever the state, even for an open blocker, so those cases turn on the state
  // alone.
  return {.ID = std::move(id), .State = std::move(state), .Kind = "task", .ClosedAt = kNow - ago};
}

TEST(ScratchpadPaused, WhichReadyTasksArePausedAndHowTheLineReads) {
  const std::string ck = ".kesh/checkpoints/upload.md";
  struct Case {
    std::string name;
    std::vector<kesh::work::ScratchpadTask> tasks;
    std::string id;  // empty: no line
    std::string headline;
    std::string check;
    std::string label;
    bool grouped = false;
    Time at;
  };
  const Time handed = kNow - 40 * kHour;  // 1 Jan 20:00
  const Time expired = kNow - 4 * kDay;   // 30 Dec 12:00
  kesh::work::ScratchpadTask notReady = Ready("T-9", Ended(handed, "handed_off"), {Blocker("T-4", "completed", 30 * kHour)});
  // T-9 would make a blocker line if it were ready; only the state differs.
  notReady.State = "in_progress";
  kesh::work::ScratchpadTask claimed = Ready("T-9", Ended(handed, "handed_off"), {Blocker("T-4", "completed", 30 * kHour)});
  // The handoff is still there but no longer last: the new attempt has no EndedAt, so the task
  // counts as claimed.
  claimed.Attempts.push_back(kesh::work::Attempt{.Session = "ses_2", .StartedAt = kNow - kHour});
  // Times are measured against 3 Jan 12:00. A handoff 40 hours ago with a blocker closed 30 hours
  // ago waits since 2 Jan 06:00, over 24 hours; with the blocker closed 20 hours ago it makes no
  // line. With the handoff at 26 hours and the blocker at 50, the wait runs from the handoff at 2
  // Jan 10:00, yet the headline gives the blocker's day, 1 Jan. For checkpoints the limit is 72
  // hours: four days passes, two days does not.
  const std::vector<Case> cases = {
      {"blocker done 30 hours ago",
       {Ready("T-9", Ended(handed, "handed_off"), {Blocker("T-4", "completed", 30 * kHour)})},
       "paused:blocker:T-4",
       "T-9 is ready again: its blocker T-4 completed 2 Jan, and nobody has claimed it since",
       "Ready; nobody claimed it since.",
       "T-9 \u00b7 handed off 1 Jan 20:00",
       false,
       kNow - 30 * kHour},
      {"blocker done 20 hours ago",
       {Ready("T-9", Ended(handed, "handed_off"), {Blocker("T-4", "completed", 20 * kHour)})}},
      {"a failed blocker", {Ready("T-9", Ended(handed, "handed_off"), {Blocker("T-4", "failed", 30 * kHour)})}},
      {"an open blocker",
       {Ready("T-9", Ended(handed, "handed_off"),
              {Blocker("T-4", "completed", 30 * kHour), Blocker("T-5", "in_progress", 30 * kHour)})}},
      {"a handoff without blockers", {Ready("T-9", Ended(handed, "handed_off"))}},
      {"two tasks, one blocker",
       {Ready("T-9", Ended(handed, "handed_off"), {Blocker("T-4", "completed", 30 * kHour)}),
        Ready("T-10", Ended(kNow - 50 * kHour, "handed_off"), {Blocker("T-4", "completed", 30 * kHour)})},
       "paused:blocker:T-4",
       "T-10 and T-9 are ready again: their blocker T-4 completed 2 Jan, and nobody has claimed them since",
       "All are ready; nobody claimed any since.",
       "T-10 \u00b7 handed off 1 Jan 20:00",
       true,
       kNow - 30 * kHour},
      {"two blockers",
       {Ready("T-9", Ended(handed, "handed_off"),
              {Blocker("T-4", "completed", 50 * kHour), Blocker("T-3", "completed", 30 * kHour)})},
       "paused:blocker:T-4,T-3",
       "T-9 is ready again: its blocker T-4 and T-3 completed 2 Jan, and nobody has claimed it since",
       "Ready; nobody claimed it since.",
       "T-9 \u00b7 handed off 1 Jan 20:00",
       false,
       kNow - 30 * kHour},
      {"the handoff after the blocker",
       {Ready("T-9", Ended(kNow - 26 * kHour, "handed_off"), {Blocker("T-4", "completed", 50 * kHour)})},
       "paused:blocker:T-4",
       "T-9 is ready again: its blocker T-4 completed 1 Jan, and nobody has claimed it since",
       "Ready; nobody claimed it since.",
       "T-9 \u00b7 handed off 2 Jan 10:00",
       false,
       kNow - 26 * kHour},
      {"one checkpoint, two tasks",
       {Ready("T-6", Ended(expired, "expired", ck)), Ready("T-5", Ended(expired + kHour, "expired", ck))},
       "paused:checkpoint:" + ck,
       "T-5 and T-6 share one checkpoint, handed off on 30 Dec; nobody has picked them up since",
       "All untouched since the handoff.",
       "T-5 \u00b7 handed off 30 Dec 12:00",
       true,
       expired},
      {"one checkpoint",
       {Ready("T-7", Ended(expired, "expired", ck))},
       "paused:checkpoint:" + ck,
       "T-7 was handed off with a checkpoint on 30 Dec and nobody has picked it up since",
       "Untouched since the handoff.",
       "T-7 \u00b7 handed off 30 Dec 12:00",
       false,
       expired},
      {"a handoff with a checkpoint and no blockers",
       {Ready("T-7", Ended(expired, "handed_off", ck))},
       "paused:checkpoint:" + ck,
       "T-7 was handed off with a checkpoint on 30 Dec and nobody has picked it up since",
       "Untouched since the handoff.",
       "T-7 \u00b7 handed off 30 Dec 12:00",
       false,
       expired},
      {"a checkpoint two days old", {Ready("T-7", Ended(kNow - 2 * kDay, "expired", ck))}},
      {"an expiry without a checkpoint", {Ready("T-7", Ended(expired, "expired"))}},
      {"another outcome", {Ready("T-7", Ended(expired, "failed", ck))}},
      {"not ready", {notReady}},
      {"claimed again", {claimed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scratchpadInputs in = Inputs();
    in.Tasks = c.tasks;
    scratchBuild b(in);
    b.index();
    b.paused();
    if (c.id.empty()) {
      EXPECT_TRUE(b.entries.empty());
      continue;
    }
    ASSERT_EQ(b.entries.size(), 1u);
    const scratchpadEntry& e = b.entries[0];
    EXPECT_EQ(e.ID, c.id);
    EXPECT_EQ(e.Kind, "paused");
    EXPECT_EQ(e.State, "item");
    EXPECT_EQ(e.section, "paused");
    EXPECT_EQ(e.Source.Kind, "task");
    EXPECT_EQ(e.Headline, c.headline);
    EXPECT_EQ(e.Check.Text, c.check);
    EXPECT_EQ(e.Source.Label, c.label);
    // Group is set only when two or more tasks share the line.
    EXPECT_EQ(e.Group, c.grouped ? c.id : "");
    EXPECT_EQ(e.at, c.at);
    // The window of these inputs begins three days before now. The blocker lines, at 30 hours or
    // less, fall inside it; the checkpoint lines, at four days, are older.
    EXPECT_EQ(e.OlderThanWindow, c.at < kNow - 3 * kDay);
    std::vector<std::string> ids;
    for (const kesh::work::ScratchpadTask& t : c.tasks) ids.push_back(t.ID);
    // Repeats the string sort in paused(), where T-10 comes before T-9, so front() is the id the
    // source names.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(e.Source.Task, ids.front());
    ids.insert(ids.begin(), "paused");
    EXPECT_EQ(e.CheckVersion, scratchHash(ids));
  }
}

TEST(ScratchpadPaused, GroupsKeepTheOrderTheyFirstAppear) {
  scratchpadInputs in = Inputs();
  const Time expired = kNow - 4 * kDay;
  // T-8 opens the b.md group, and T-4, last in the list, joins it without moving it, so four tasks
  // make three lines.
  in.Tasks = {Ready("T-8", Ended(expired, "expired", "b.md")),
              Ready("T-2", Ended(kNow - 40 * kHour, "handed_off"), {Blocker("T-1", "completed", 30 * kHour)}),
              Ready("T-3", Ended(expired, "expired", "a.md")), Ready("T-4", Ended(expired, "expired", "b.md"))};
  scratchBuild b(in);
  b.index();
  b.paused();
  std::vector<std::string> ids;
  for (const scratchpadEntry& e : b.entries) ids.push_back(e.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"paused:checkpoint:b.md", "paused:blocker:T-1", "paused:checkpoint:a.md"}));
}

// A paused line is shown directly, however old, and skips the window.
TEST(ScratchpadPaused, AnOldPausedLineStandsOnThePage) {
  scratchpadInputs in = Inputs();
  // Nine days is past both the three days a checkpoint needs and the window, so the line is paused
  // and also marked older.
  in.Tasks = {Ready("T-7", Ended(kNow - 9 * kDay, "expired", "ck.md"))};
  const auto [page, reads] = buildScratchpadReads(in);
  ASSERT_EQ(page.Sections.size(), 1u);
  const scratchpadSection& s = page.Sections[0];
  EXPECT_EQ(s.Kind, "paused");
  ASSERT_EQ(s.Items.size(), 1u);
  // Being older than the window does not put the line among the waiting ones.
  EXPECT_TRUE(s.Waiting.empty());
  EXPECT_EQ(s.Items[0].ID, "paused:checkpoint:ck.md");
  EXPECT_TRUE(s.Items[0].OlderThanWindow);
  // Nothing was remembered from an earlier look, so the single line also counts as new.
  EXPECT_EQ(page.Lead, "1 thing you might lose track of in kesh \u00b7 1 new since you last looked");
}

}  // namespace
}  // namespace kesh::topics::scratchpad::paused_cases
