// The owner's typed call-offs and the items under a pull request's watched
// headings as Scratchpad lines, over hand-made inputs: which statements
// give a line and with what words, one line per withdrawn task shared with
// the answers, old withdrawals that stand, and the pull requests' states,
// headings, siblings, unread states and groups.
#include "topics/scratchpad/statements.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include "base/time.h"
#include "base/zone.h"
#include "forge/pr_sections.h"
#include "topics/scratchpad/build.h"
#include "topics/scratchpad/entry.h"
#include "topics/scratchpad/testing/hand_inputs.h"
#include "topics/scratchpad/topic.h"
#include "wire/topics_scratchpad.h"

namespace kesh::topics::scratchpad::statements_cases {
namespace {

// Days here are fixed spans of 24 hours, not calendar days. Since kNow is noon UTC, kNow - kDay is
// noon on 2 January.
constexpr Duration kDay = 24 * kHour;
// 3 Jan 2025, 12:00 UTC.
const Time kNow = FromCivil(2025, 1, 3, 12, 0, 0);
// The native ID of the one session in Inputs, and the SessionID of the statement and answer rows.
// The expected line IDs are built on it, as in "said:native-1/u-1".
constexpr char kNative[] = "native-1";
const std::string kPR12 = "https://github.com/acme/kesh/pull/12";

// By default the task is created at noon on 1 January, before the statements of the last hours and
// before the pull request made by PR. A case that needs a task filed after a promise passes its
// own time.
kesh::work::ScratchpadTask Task(std::string id, std::string state, Time created = kNow - 2 * kDay) {
  kesh::work::ScratchpadTask t;
  t.ID = std::move(id);
  t.Title = "Title of " + t.ID;
  t.State = std::move(state);
  t.CreatedAt = created;
  t.UpdatedAt = created;
  return t;
}

// The agent name has spaces around it, so the label expected below, "You wrote this to reviewer",
// comes out only if the name is trimmed.
registry::OwnerStatementRow Said(std::string words, Time at, std::string uuid = "u-1") {
  return {.SessionID = kNative, .UUID = std::move(uuid), .RepoKey = scratchtest::kRepo, .RepoKnown = true,
          .Cwd = "/w", .Agent = "  reviewer ", .At = at, .Words = std::move(words)};
}

// One session, last heard from an hour before kNow. The tests add their tasks, statements,
// answers, headings and pull requests to the returned value.
scratchpadInputs Inputs() {
  scratchpadInputs in = scratchtest::HandInputs(kNow);
  in.Sessions = {{.ID = "ses_1", .NativeID = kNative, .Runtime = "claude", .LastEventAt = kNow - kHour}};
  return in;
}

// Runs the steps in the page build's order: index, answers, then the finder under test. The result
// holds the answers' lines as well as the finder's, which lets a test see whether a statement and
// an answer on one task end up as one line.
std::vector<scratchpadEntry> Walk(const scratchpadInputs& in, void (scratchBuild::*finder)()) {
  scratchBuild b(in);
  b.index();
  b.answers();
  (b.*finder)();
  // The builder is local and entries is its member, so the move has to be spelled out; a plain
  // return would copy the lines.
  return std::move(b.entries);
}

TEST(ScratchpadStatements, WhichStatementsGiveAStillOpenLine) {
  struct Case {
    std::string name;
    std::string words;
    std::string state;  // of T-12
    Duration ago;
    bool placed;
    bool older;
  };
  // Each row that gives no line differs from the "in progress" row in one thing only: the words,
  // the task named or the task's state. A row that fails therefore points at the condition that
  // broke.
  const std::vector<Case> cases = {
      {"a task without a call-off", "T-12 looks fine to me", "in_progress", kHour, false, false},
      {"a call-off without a task", "please withdraw that one", "in_progress", kHour, false, false},
      {"the task is completed", "please withdraw T-12", "completed", kHour, false, false},
      {"the task is folded", "please withdraw T-12", "folded", kHour, false, false},
      {"an unknown task", "please withdraw T-99", "in_progress", kHour, false, false},
      {"in progress", "please withdraw T-12", "in_progress", kHour, true, false},
      {"ten days old, still open", "please withdraw T-12", "in_progress", 10 * kDay, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scratchpadInputs in = Inputs();
    in.Tasks = {Task("T-12", c.state)};
    in.Statements = {Said(c.words, kNow - c.ago)};
    const std::vector<scratchpadEntry> got = Walk(in, &scratchBuild::statements);
    if (!c.placed) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    // An assertion rather than an expectation, because got[0] is read next and must exist.
    ASSERT_EQ(got.size(), 1u);
    const scratchpadEntry& e = got[0];
    EXPECT_EQ(e.ID, "said:native-1/u-1");
    EXPECT_EQ(e.section, "still_open");
    EXPECT_EQ(e.State, "waiting");
    EXPECT_EQ(e.SaidBy, "you");
    EXPECT_EQ(e.Hints, std::vector<std::string>{"withdrawal"});
    EXPECT_EQ(e.Source.Kind, "statement");
    EXPECT_EQ(e.Source.Session, kNative);
    // The day in the label is the statement's own, not the page's: 3 January for the rows an hour
    // old, 24 December for the row ten days old.
    EXPECT_EQ(e.Source.Label, "You wrote this to reviewer \u00b7 " + scratchDay(TimeZone::UTC(), kNow - c.ago));
    EXPECT_EQ(e.Check.Text, "T-12 is still in progress on the board.");
    EXPECT_FALSE(e.Check.Failed);
    // The version takes in the task's state. A keep or a dismissal holds only while the version is
    // unchanged (ScratchpadMark::Holds), so one made while T-12 was in progress stops holding when
    // the task moves to another state.
    EXPECT_EQ(e.CheckVersion, scratchHash({"withdrawal", "T-12", "in_progress"}));
    EXPECT_EQ(e.withdraws, "T-12");
    EXPECT_TRUE(e.calledOff);
    // Age does not remove a line whose task is still open. The ten-day row is placed like the one
    // before it and only carries this flag.
    EXPECT_EQ(e.OlderThanWindow, c.older);
    EXPECT_TRUE(e.Kind.empty());
  }
}

TEST(ScratchpadStatements, TheLabelNamesAnAssistantWithoutAnAgent) {
  // A name of blanks counts as no name: it is trimmed to nothing before the choice is made.
  EXPECT_EQ(scratchStatementLabel(" ", "2 Jan"), "You wrote this to an assistant \u00b7 2 Jan");
  EXPECT_EQ(scratchStatementLabel("builder", "2 Jan"), "You wrote this to builder \u00b7 2 Jan");
}

// Both rows call off T-12, and the later one gives the single line. The answer of 11:00 stands
// over the statement of 9:00; then a statement of 11:59 takes the place of that answer.
TEST(ScratchpadStatements, AStatementAndALaterAnswerLeaveTheAnswersLineAlone) {
  scratchpadInputs in = Inputs();
  in.Tasks = {Task("T-12", "in_progress")};
  in.Statements = {Said("please withdraw T-12", kNow - 3 * kHour)};
  registry::OwnerAnswerRow a;
  a.SessionID = kNative;
  a.ToolUseID = "toolu_1";
  a.Agent = "reviewer";
  a.AnsweredAt = kNow - kHour;
  a.Question = "Go on with T-12?";
  a.FreeText = "No, withdraw T-12";
  in.Answers = {a};
  const std::vector<scratchpadEntry> got = Walk(in, &scratchBuild::statements);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, "answer:native-1/toolu_1/0");

  // The page shows the one line too.
  const auto [page, reads] = buildScratchpadReads(in);
  int lines = 0;
  // A line may stand in either list of a section, so both are counted and the check does not
  // depend on where the line was put.
  for (const scratchpadSection& s : page.Sections) lines += static_cast<int>(s.Items.size() + s.Waiting.size());
  EXPECT_EQ(lines, 1);

  // Said after the answer, the statement takes the answer's place.
  in.Statements = {Said("please withdraw T-12", kNow - kMinute)};
  // Only the statement was replaced. The answer is still in the inputs, so answers() works on it
  // before statements() runs, and its line must be gone from the result.
  const std::vector<scratchpadEntry> later = Walk(in, &scratchBuild::statements);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].ID, "said:native-1/u-1");
}

// ---- Pull requests' sections ----

scratchPR PR(std::string state, std::vector<kesh::outputs::PRSection> sections) {
  // The three times differ so that a test can tell which one a line used: opened at 9:00 and
  // changed at 10:00 on 3 January, last checked at 14:05 the day before.
  return {.URL = kPR12, .Number = "12", .Title = "Upload v2", .State = std::move(state),
          .ChangedAt = kNow - 2 * kHour, .CheckedAt = FromCivil(2025, 1, 2, 14, 5, 0),
          .Sections = std::move(sections), .OpenedBy = {}, .OpenedAt = kNow - 3 * kHour};
}

// Numbered from 1, so the item at index i reads "item i+1".
std::vector<std::string> Items(int n) {
  std::vector<std::string> items;
  for (int i = 1; i <= n; ++i) items.push_back("item " + std::to_string(i));
  return items;
}

TEST(ScratchpadPRSections, WhichItemsStandAndWithWhat) {
  struct Case {
    std::string name;
    std::string state;
    std::string heading;
    std::vector<std::string> items;
    size_t lines;
    std::string check;
    bool failed;
    bool matchingTask = false;  // a later task whose words are the item's
  };
  const std::string promise = "No task filed after it, and no task mentions it.";
  const std::vector<Case> cases = {
      {"closed", "closed", "Follow-ups", {"retry the upload"}, 0, "", false},
      {"another state", "draft", "Follow-ups", {"retry the upload"}, 0, "", false},
      {"open", "open", "Follow-ups", {"retry the upload"}, 1, promise, false},
      {"merged", "merged", "Follow-up", {"retry the upload"}, 1, promise, false},
      {"not watched", "open", "Follow-upstream", {"retry the upload"}, 0, "", false},
      {"kept by a later task", "open", "Follow-ups", {"retry the upload"}, 0, "", false, true},
      {"unread state", "unknown", "Follow-ups", {"retry the upload", "Retry upload tasks"}, 2,
       "not checked since 14:05", true},
      // An unread state is never kept by a scan.
      {"unread state, a later task", "unknown", "Follow-ups", {"retry the upload"}, 1, "not checked since 14:05",
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scratchpadInputs in = Inputs();
    // The one phrase "follow-up" has to match without regard to case and with a plural ending, as
    // in "Follow-up" and "Follow-ups", but not as the start of a longer word, as in
    // "Follow-upstream".
    in.Headings = {"follow-up"};
    if (c.matchingTask) {
      // Created at 11:00, after the pull request was opened at 9:00 and changed at 10:00, so the
      // task counts as filed after the promise. The default time of two days back would not.
      in.Tasks = {Task("T-41", "ready", kNow - kHour)};
      in.Tasks[0].Title = "Retry the upload";
    }
    in.PRs = {PR(c.state, {{.Heading = c.heading, .Items = c.items}})};
    const std::vector<scratchpadEntry> got = Walk(in, &scratchBuild::prSections);
    // In the cases that give lines, each item gives one, in order, so line i belongs to
    // c.items[i]. Cases that expect none skip the loop.
    ASSERT_EQ(got.size(), c.lines);
    for (size_t i = 0; i < got.size(); ++i) {
      const scratchpadEntry& e = got[i];
      // The ID is made of the address, the heading and the item's words. The state is not in it,
      // so the line keeps its identity when the pull request goes from open to merged.
      EXPECT_EQ(e.ID, "pr:" + kPR12 + ":" + scratchHash({c.heading, c.items[i]}));
      EXPECT_EQ(e.section, "promise");
      EXPECT_EQ(e.State, "waiting");
      EXPECT_EQ(e.Hints, std::vector<std::string>{"promise"});
      EXPECT_EQ(e.Words, c.items[i]);
      EXPECT_EQ(e.SaidBy, "pull request #12");
      EXPECT_EQ(e.Source.Kind, "pr_section");
      EXPECT_EQ(e.Source.PR, "#12");
      EXPECT_EQ(e.Source.URL, kPR12);
      EXPECT_EQ(e.Group, "pr:12:" + c.heading);
      // Unlike a withdrawal's version, this one holds no state, so a dismissal made while the pull
      // request was open still holds after the merge.
      EXPECT_EQ(e.CheckVersion, scratchHash({"pr", c.heading, c.items[i]}));
      EXPECT_EQ(e.Check.Text, c.check);
      EXPECT_EQ(e.Check.Failed, c.failed);
      EXPECT_EQ(e.saidOn.Ref, "#12");
      EXPECT_EQ(e.saidOn.Title, "Upload v2");
      EXPECT_EQ(e.saidOn.ListedUnder, c.heading);
      EXPECT_EQ(e.saidOn.State, c.state == "unknown" ? "unknown" : c.state);
      // The line is dated by ChangedAt, 10:00, and not by the opening or the check.
      EXPECT_EQ(e.at, kNow - 2 * kHour);
    }
  }
}

TEST(ScratchpadPRSections, TheLabelSaysTheHeadingAndTheState) {
  scratchpadInputs in = Inputs();
  in.Headings = {"follow-up"};
  in.PRs = {PR("open", {{.Heading = "Follow-ups", .Items = {"retry the upload"}}})};
  const std::vector<scratchpadEntry> got = Walk(in, &scratchBuild::prSections);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Source.Label, "Pull request #12 (Upload v2), listed under \"Follow-ups\" \u00b7 open");
}

TEST(ScratchpadPRSections, WithoutAChangeTimeTheCheckTimeStands) {
  scratchpadInputs in = Inputs();
  in.Headings = {"follow-up"};
  scratchPR p = PR("unknown", {{.Heading = "Follow-ups", .Items = {"retry the upload"}}});
  // A zero time stands for no known change. The line must then take CheckedAt, 14:05 on 2 January,
  // and not OpenedAt, which is still set.
  p.ChangedAt = {};
  in.PRs = {p};
  const std::vector<scratchpadEntry> got = Walk(in, &scratchBuild::prSections);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].at, p.CheckedAt);
  EXPECT_EQ(got[0].Check.At, p.CheckedAt);
}

TEST(ScratchpadPRSections, EachLineHasAtMostEightSiblings) {
  scratchpadInputs in = Inputs();
  in.Headings = {"follow-up"};
  const std::vector<std::string> ten = Items(10);
  in.PRs = {PR("open", {{.Heading = "Follow-ups", .Items = ten}})};
  const std::vector<scratchpadEntry> got = Walk(in, &scratchBuild::prSections);
  ASSERT_EQ(got.size(), 10u);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    const std::vector<std::string>& sib = got[i].saidOn.Siblings;
    ASSERT_EQ(sib.size(), 8u);
    EXPECT_EQ(std::count(sib.begin(), sib.end(), ten[i]), 0);
    EXPECT_EQ(sib.front(), i == 0 ? "item 2" : "item 1");
  }
  // Siblings are told apart by their text, not their position, so both copies of "a" are left out.
  EXPECT_EQ(scratchPRSiblings({"a", "b", "a"}, "a"), std::vector<std::string>{"b"});
}

TEST(ScratchpadPRSections, TwoWatchedSectionsAreTwoGroupsOnTheWire) {
  scratchpadInputs in = Inputs();
  in.Headings = {"follow-up", "not done"};
  in.PRs = {PR("open", {{.Heading = "Follow-ups", .Items = {"retry the upload", "add metrics"}},
                        {.Heading = "Not done", .Items = {"the docs"}},
                        {.Heading = "Notes", .Items = {"unrelated"}}})};
  // Dismissed lines stand on the wire with their groups, as the owner's
  // marks leave them.
  for (const auto& [heading, item] : std::vector<std::pair<std::string, std::string>>{
           {"Follow-ups", "retry the upload"}, {"Follow-ups", "add metrics"}, {"Not done", "the docs"}}) {
    // For the dismissal to hold, the fingerprint must equal the line's ID and the check version
    // the line's own. Both are computed here as the finder is expected to compute them.
    in.Marks.push_back({.Fingerprint = "pr:" + kPR12 + ":" + scratchHash({heading, item}),
                        .RepoKey = scratchtest::kRepo,
                        .Kind = "dismissed",
                        .At = kNow - kMinute,
                        .CheckVersion = scratchHash({"pr", heading, item})});
  }
  const auto [page, reads] = buildScratchpadReads(in);
  const wire::ScratchpadRepository r = projectScratchpad(page);
  ASSERT_EQ(r.dismissed.size(), 3u);
  std::map<std::string, int64_t> groups;
  // On the wire a group is a number, so only equality and being non-zero are checked. A missing
  // line would read as 0 from the map and fail the checks against zero.
  for (const wire::ScratchpadItem& it : r.dismissed) groups[it.words] = it.group;
  EXPECT_NE(groups["retry the upload"], 0);
  EXPECT_EQ(groups["retry the upload"], groups["add metrics"]);
  EXPECT_NE(groups["the docs"], 0);
  EXPECT_NE(groups["the docs"], groups["add metrics"]);
}

TEST(ScratchpadPRSections, NoWatchedHeadingGivesNothing) {
  scratchpadInputs in = Inputs();
  in.PRs = {PR("open", {{.Heading = "Follow-ups", .Items = {"retry the upload"}}})};
  // The default list is empty: nothing is watched.
  in.Headings = kesh::outputs::DefaultPRSectionHeadings();
  EXPECT_TRUE(Walk(in, &scratchBuild::prSections).empty());
  // With a phrase watched again, an empty result can come only from the pull request having no
  // sections.
  in.Headings = {"follow-up"};
  in.PRs[0].Sections = {};
  EXPECT_TRUE(Walk(in, &scratchBuild::prSections).empty());
}

}  // namespace
}  // namespace kesh::topics::scratchpad::statements_cases
