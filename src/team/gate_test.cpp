/*
 * Tests the gate from both sides, starting from one summary that passes. The refusal table changes
 * a fresh copy of it one case at a time and compares the full error text, which pins the wording
 * and the order of Guard's checks. The remaining tests look at the walks directly: which places
 * they name, and whether each string field in a row's JSON table reaches everyString. Those rows
 * are filled through the same tables the walk reads, so a field added to a table is tested without
 * an edit here.
 */
#include "team/gate.h"

#include <gtest/gtest.h>

#include "base/json_record.h"
#include "base/strings.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace kesh::team {
namespace {

// The team has a single repository, so a row naming anything else is foreign. Its name appears
// quoted in the repository refusals.
const Membership kTeam{"t1", "Core", "member", {"github.com/acme/app"}};
// Must equal the text of kErrShape followed by a colon and a space; the cases below give just the
// part after it.
constexpr std::string_view kPrefix = "this summary may not leave the machine: ";

// Holds one row of each kind except untaken tasks, and no overview. The refusal cases index
// element 0 of these lists, so removing a row would make them read past the end. It has to pass
// Guard unchanged, or a refusal could not be put down to the case's own change.
Summary passing() {
  Summary s;
  s.team = "Core";
  s.person = {"ana", "Ana Lima", "ana-laptop", "v1.2.3"};
  s.capacity = "available";
  s.agents = {SummaryAgent{.name = "fen", .repo = "github.com/acme/app", .goal = "fix the race",
                           .state = "working", .capacity = "available"}};
  // The repository is spelled with capitals on purpose: the summary passes only if membership
  // ignores letter case.
  s.root_tasks = {SummaryTask{.id = "T-1", .title = "Claim race", .agent = "fen",
                              .state = "active", .repo = "GitHub.com/Acme/App",
                              .paths = {"src/a.cpp"}, .version = 1}};
  s.questions = {SummaryQuestion{.task = "T-1", .agent = "fen", .text = "Ship it?",
                                 .repo = "github.com/acme/app"}};
  s.completed = {SummaryCompleted{.id = "T-0", .title = "Done", .agent = "fen",
                                  .urls = {"https://github.com/acme/app/pull/1"},
                                  .repo = "github.com/acme/app"}};
  s.deliverables = {SummaryDeliverable{.kind = "doc", .title = "Plan", .ref = "docs/plan.md",
                                       .agent = "fen", .repo = "github.com/acme/app"}};
  // The wait is step, kind and task in that order; the empty task shows that a wait need not name
  // one.
  s.plans = {SummaryPlan{.id = "P-7", .title = "Ship", .repo = "github.com/acme/app",
                         .state = "in_motion", .waits = {{"gate-1", "gate", ""}},
                         .hash = "0123456789abcdef"}};
  return s;
}

TEST(SummaryGate, APassingSummaryPasses) {
  EXPECT_TRUE(Guard(kTeam, passing()).has_value());
  // With no team name the name rule is skipped, and with no rows the loops have nothing to do. The
  // person's fields and the capacity word are still inspected, so this also shows that empty texts
  // pass.
  Summary empty;
  EXPECT_TRUE(Guard(kTeam, empty).has_value());
  Summary overview = passing();
  // Exactly 600 bytes, the most an overview may have; the refusal table has the 601-byte partner.
  overview.overview = SummaryOverview{Repeat("o", 600), "composed", 1, Time{}};
  EXPECT_TRUE(Guard(kTeam, overview).has_value());
  // Each list is filled to exactly its cap, which guards against a comparison that refuses one row
  // too early. The refusal table uses one more of each: 21, 31, 9 and 25.
  Summary caps = passing();
  caps.completed.assign(20, caps.completed[0]);
  // The repository is set because an empty one would be refused before the cap is reached. The
  // missing id and title do no harm.
  caps.untaken_mirrored.assign(30, SummaryUntaken{.key = "k", .repo = "github.com/acme/app"});
  caps.plans.assign(8, caps.plans[0]);
  caps.root_tasks[0].paths.assign(24, "src/a.cpp");
  EXPECT_TRUE(Guard(kTeam, caps).has_value());
  Summary linked = passing();
  // A link as the ref skips the repo-relative check, which would otherwise apply to it.
  linked.deliverables[0].ref = "https://example.test/x";
  EXPECT_TRUE(Guard(kTeam, linked).has_value());
}

// One table covers the team name, repositories, shapes, caps and texts. Because the whole message
// is compared, a check moved ahead of another can fail a case here even though the summary is
// still refused.
TEST(SummaryGate, EachRefusalSaysTheFirstThingWrong) {
  // change edits a fresh passing summary in place, and detail is the exact text expected after
  // kPrefix.
  struct gateCase {
    std::string name;
    std::function<void(Summary&)> change;
    std::string detail;
  };
  // Each change should leave the rest valid, so that the intended check is the first to fail. The
  // 25 paths are all "a", for instance, a good relative path, which leaves the count as the sole
  // fault.
  const gateCase cases[] = {
      {"foreign repository", [](Summary& s) { s.agents[0].repo = "github.com/evil/x"; },
       "agent \"fen\" is in github.com/evil/x, which is not a repository of team \"Core\""},
      {"empty repository", [](Summary& s) { s.root_tasks[0].repo = ""; },
       "task T-1 is in , which is not a repository of team \"Core\""},
      {"foreign ref", [](Summary& s) { s.root_tasks[0].refs = {{"pr", "github.com/o/x", "1", ""}}; },
       "a reference of task T-1 is in github.com/o/x, which is not a repository of team \"Core\""},
      {"deliverable elsewhere", [](Summary& s) { s.deliverables[0].repo = "x"; },
       "the deliverable \"Plan\" is in x, which is not a repository of team \"Core\""},
      {"long task summary", [](Summary& s) { s.root_tasks[0].summary = Repeat("s", 301); },
       "task T-1 has a summary longer than 300 characters"},
      {"25 paths", [](Summary& s) { s.root_tasks[0].paths.assign(25, "a"); },
       "task T-1 names 25 files, and at most 24 leave this machine (the rest are a count)"},
      {"25 touched", [](Summary& s) { s.root_tasks[0].touched.assign(25, SummaryPath{"a", "", {}}); },
       "task T-1 dates 25 files, and at most 24 leave this machine (the rest are a count)"},
      {"negative paths_more", [](Summary& s) { s.root_tasks[0].paths_more = -1; },
       "task T-1 says -1 files were left out, which is not a count"},
      {"absolute path", [](Summary& s) { s.root_tasks[0].paths = {"/etc/passwd"}; },
       "task T-1: \"/etc/passwd\" is an absolute path; only repo-relative paths leave this machine"},
      {"climbing touched path",
       [](Summary& s) { s.root_tasks[0].touched = {{"../../etc/passwd", "", {}}}; },
       "task T-1: \"../../etc/passwd\" climbs out of the repository"},
      {"home path", [](Summary& s) { s.root_tasks[0].paths = {"~ana/x"}; },
       "task T-1: \"~ana/x\" is under a home directory; only repo-relative paths leave this machine"},
      {"blank path", [](Summary& s) { s.root_tasks[0].paths = {" "}; },
       "task T-1: an empty path is not a path"},
      {"301-character question", [](Summary& s) { s.questions[0].text = Repeat("q", 301); },
       "the question on task T-1 is longer than 300 characters"},
      {"31 untaken",
       [](Summary& s) {
         // The rows carry a team repository because Guard checks repositories before it counts
         // rows; without one the message would be about the repository.
         s.untaken_mirrored.assign(31, SummaryUntaken{.key = "k", .repo = "github.com/acme/app"});
       },
       "this summary names 31 untaken mirrored tasks, and at most 30 leave this machine"},
      {"21 completed", [](Summary& s) { s.completed.assign(21, s.completed[0]); },
       "this summary names 21 completed tasks, and at most 20 leave this machine"},
      {"long completed summary", [](Summary& s) { s.completed[0].summary = Repeat("c", 301); },
       "completed task T-0 has a summary longer than 300 characters"},
      {"ftp output", [](Summary& s) { s.completed[0].urls = {"ftp://host/x"}; },
       "completed task T-0 names \"ftp://host/x\" as an output, which is not a URL"},
      {"deliverable climbing", [](Summary& s) { s.deliverables[0].ref = "../plan.md"; },
       "the deliverable \"Plan\": \"../plan.md\" climbs out of the repository"},
      {"9 plans", [](Summary& s) { s.plans.assign(9, s.plans[0]); },
       "this summary names 9 plans, and at most 8 leave this machine"},
      {"plan id", [](Summary& s) { s.plans[0].id = "P-x"; },
       "a plan row names \"P-x\", which is not a plan id"},
      {"plan state", [](Summary& s) { s.plans[0].state = "waiting_on_you"; },
       "plan P-7 is \"waiting_on_you\", and only a plan in motion, stopped or done travels"},
      {"121 waits", [](Summary& s) { s.plans[0].waits.assign(121, s.plans[0].waits[0]); },
       "plan P-7 names 121 waiting steps, and at most 120 leave this machine"},
      {"bad step key", [](Summary& s) { s.plans[0].waits[0].step = "Gate"; },
       "plan P-7 waits on \"Gate\", which is not a step"},
      {"bad step kind", [](Summary& s) { s.plans[0].waits[0].kind = "meeting"; },
       "plan P-7 waits on \"gate-1\", which is not a step"},
      {"negative left out", [](Summary& s) { s.plans_left_out = SummaryPlansLeftOut{-1, 0, false}; },
       "this summary counts plans left out as -1 and 0, which are not counts"},
      {"goal with a cost", [](Summary& s) { s.agents[0].goal = "$3 spent"; },
       "the goal of agent fen names a token count or a cost, and nothing about cost leaves a "
       "machine"},
      {"team name spans lines", [](Summary& s) { s.team = "Core\nTeam"; },
       "the team name holds a control character, a line break or a format character (such as a right-to-left "
       "override or a zero-width space)"},
      {"team name of 301 characters", [](Summary& s) { s.team = Repeat("n", 301); },
       "the team name is longer than 300 characters"},
      {"team name holding a token", [](Summary& s) { s.team = "ghp_" + Repeat("a", 36); },
       "the team name holds a word shaped like a token or a credential"},
      {"last task ending", [](Summary& s) { s.agents[0].last_task = SummaryLastTask{"T-0", "t", "", "~/x/"}; },
       "how agent fen left the last task it held names a path on this machine, and only "
       "repo-relative paths leave it"},
      {"issue key", [](Summary& s) { s.root_tasks[0].issue_key = "$5"; },
       "the issue key of task T-1 names a token count or a cost, and nothing about cost leaves a "
       "machine"},
      {"overview of 601 bytes",
       [](Summary& s) { s.overview = SummaryOverview{Repeat("o", 601), "composed", 1, Time{}}; },
       "the overview is 601 bytes, which is a description rather than a title (the limit is 600)"},
      {"wait task", [](Summary& s) { s.plans[0].waits[0].task = "/tmp/x"; },
       "the task of a waiting step of plan P-7 names a path on this machine, and only "
       "repo-relative paths leave it"},
  };
  for (const gateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one change cannot carry over into the next.
    Summary s = passing();
    c.change(s);
    const Status st = Guard(kTeam, s);
    // An assertion and not an expectation, because error() must not be read from a success. It
    // leaves the test function, so the cases after a summary that wrongly passes are not run.
    ASSERT_FALSE(st.has_value());
    // The sentinel and the code are checked apart from the text because callers recognise the
    // refusal by them and not by its words.
    EXPECT_TRUE(Is(st.error(), kErrShape));
    EXPECT_EQ(st.error().code(), Code::kFailedPrecondition);
    EXPECT_EQ(st.error().text(), std::string(kPrefix) + c.detail);
  }
}

// The repository list is compared in order, since that order decides which foreign repository is
// reported. The text total is 43: five for the person and capacity, six for the agent, five for
// the question, five plus one URL for the completed task, six for the deliverable, six plus one
// path for the task, and five plus three for the plan's wait. Empty texts count, but the empty
// issue key does not.
TEST(SummaryGate, TheWalksNameEveryTravellingPlace) {
  const Summary s = passing();
  std::vector<std::string> repos;
  for (const guarded& g : everyRepo(s)) repos.push_back(g.what());
  EXPECT_EQ(repos, (std::vector<std::string>{"agent \"fen\"", "task T-1", "a question on task T-1",
                                             "completed task T-0", "the deliverable \"Plan\"",
                                             "plan P-7"}));
  // Every text field of a summary with one row of each kind is walked.
  EXPECT_EQ(everyString(s).size(), 5u + 6 + 5 + 5 + 1 + 6 + 6 + 1 + 5 + 3);
}

// A row with every plain text member of its table set to "v:<key>", read
// through the table itself, so a text field added to a row is filled here
// with no edit.
template <class T>
T everyTextFilled(std::vector<std::string>& values) {
  // Builds the row as JSON text, so that Ref becomes an object with "kind":"v:kind",
  // "repo":"v:repo" and so on. Writing the fields in C++ would need an edit for each new one.
  std::string text = "{";
  for (const json::internal::FieldEntry& e : json::internal::FieldsOf<T>()) {
    // Passes over numbers, lists and nested rows. Nested rows with texts of their own are filled
    // by separate cases in the test below.
    if (e.kind != json::internal::LeafKind::kString) continue;
    // The text starts as a single brace, so a size above one means a field has been written and a
    // comma is due. Counting loop turns would go wrong when the first field is not a string.
    if (text.size() > 1) text += ",";
    text += "\"" + std::string(e.key) + "\":\"v:" + std::string(e.key) + "\"";
    // Recorded for the caller to look up later. The key inside the value keeps the texts of one
    // row distinct, so a forgotten field cannot be hidden by another field's entry.
    values.push_back("v:" + std::string(e.key));
  }
  text += "}";
  Result<T> row = json::Decode<T>(text);
  // The error text is streamed only when the expectation fails, so error() is not read from a good
  // result.
  EXPECT_TRUE(row) << row.error().text();
  // An expectation does not stop the function, so a failed decode must still return something; an
  // empty row avoids dereferencing a missing value.
  return row ? *row : T{};
}

// Calls everyString directly and not Guard, because values such as "v:repo" or "v:state" are no
// real repository or state and would be refused before the text inspection.
TEST(SummaryGate, EveryTextOfEveryRowTableIsGuarded) {
  // fill puts one filled row into the summary and adds the values it used to the vector.
  struct Case {
    std::string row;
    std::function<void(Summary&, std::vector<std::string>&)> fill;
  };
  // Last tasks, refs, touched paths and waits cannot stand alone in a summary, so those cases wrap
  // the filled row in a parent with little else set. A new kind of row needs a case here.
  const std::vector<Case> cases = {
      {"agent", [](Summary& s, auto& v) { s.agents = {everyTextFilled<SummaryAgent>(v)}; }},
      {"last task",
       [](Summary& s, auto& v) {
         s.agents = {SummaryAgent{.name = "fen"}};
         // These texts are added by hand in everyString, so this case is the one that notices a
         // new last task field left out there.
         s.agents[0].last_task = everyTextFilled<SummaryLastTask>(v);
       }},
      {"task", [](Summary& s, auto& v) { s.root_tasks = {everyTextFilled<SummaryTask>(v)}; }},
      {"ref",
       [](Summary& s, auto& v) { s.root_tasks = {SummaryTask{.id = "T-1", .refs = {everyTextFilled<Ref>(v)}}}; }},
      {"touched path",
       [](Summary& s, auto& v) {
         s.root_tasks = {SummaryTask{.id = "T-1", .touched = {everyTextFilled<SummaryPath>(v)}}};
       }},
      {"question", [](Summary& s, auto& v) { s.questions = {everyTextFilled<SummaryQuestion>(v)}; }},
      {"completed", [](Summary& s, auto& v) { s.completed = {everyTextFilled<SummaryCompleted>(v)}; }},
      {"deliverable", [](Summary& s, auto& v) { s.deliverables = {everyTextFilled<SummaryDeliverable>(v)}; }},
      {"untaken", [](Summary& s, auto& v) { s.untaken_mirrored = {everyTextFilled<SummaryUntaken>(v)}; }},
      {"plan", [](Summary& s, auto& v) { s.plans = {everyTextFilled<SummaryPlan>(v)}; }},
      {"plan wait",
       [](Summary& s, auto& v) { s.plans = {SummaryPlan{.id = "P-1", .waits = {everyTextFilled<SummaryPlanWait>(v)}}}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    Summary s;
    std::vector<std::string> values;
    c.fill(s, values);
    // A row with no string fields would make the loop below pass without testing anything.
    ASSERT_FALSE(values.empty());
    std::vector<std::string> walked;
    // Copied into strings so that the lookup compares contents and a failure can print them.
    for (const guarded& g : everyString(s)) walked.emplace_back(g.v);
    for (const std::string& v : values) {
      EXPECT_NE(std::find(walked.begin(), walked.end(), v), walked.end()) << v << " is not guarded";
    }
  }
  // The words a refusal names a field by: the row's own, nested rows' too.
  Summary s = passing();
  // The passing summary has no refs, and the ref wording checked below needs one.
  s.root_tasks[0].refs = {Ref{.kind = "issue", .repo = "github.com/acme/app", .id = "7", .source = "said"}};
  std::vector<std::string> whats;
  for (const guarded& g : everyString(s)) whats.push_back(g.what());
  // These phrases come from the rows' own word lists. If an entry were lost, the field would still
  // be walked but under its key: "the hash of plan P-7" in place of "the fingerprint of plan P-7".
  // The coverage cases above would not notice that.
  for (std::string_view w : {"the agent asking the question on task T-1", "an output URL of completed task T-0",
                               "the source of a ref on task T-1", "a path on task T-1",
                               "the task of a waiting step of plan P-7", "the fingerprint of plan P-7",
                               "the held task of agent fen"}) {
    EXPECT_NE(std::find(whats.begin(), whats.end(), w), whats.end()) << w;
  }
}

}  // namespace
}  // namespace kesh::team
