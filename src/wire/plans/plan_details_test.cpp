/*
 * Pins the JSON of the plan, teammate and exploration detail records as text, so a moved, dropped
 * or added key or a changed time format fails here. The plan tests start from the small plan and
 * step that Bare and Launch build and set further fields on them. JSON encodes a record, and its
 * text is compared whole or searched for fragments. The teammate test also decodes its text again,
 * because the teammate steps must land outside the inlined plan.
 */
#include "wire/plans/plan_details.h"

#include <gtest/gtest.h>

namespace kesh::wire {
namespace plan_details_tests {
namespace {

// Counts seconds from 1700000000, which is 2023-11-14T22:13:20Z, so At(5) reads 22:13:25Z in the
// expected text.
Time At(int s) { return FromUnix(1700000000 + s); }

// A failed encode is reported without ending the test; the fallback to an empty string avoids
// reading a value that is not there.
std::string JSON(const auto& v) {
  Result<std::string> s = json::Encode(v);
  EXPECT_TRUE(s) << s.error().text();
  return s.value_or("");
}

// Has no braces because the row is written inline: the tests put the opening brace before it and
// the detail's own keys after it. Its values must match those set in Bare.
constexpr std::string_view kRow =
    R"("id":"P-1","title":"T","state":"draft","state_line":"Never started.",)"
    R"("repository":"remote:x","derived":false,"total":0,"hash":"h")";

PlanDetail Bare() {
  PlanDetail d;
  d.row.id = "P-1";
  d.row.title = "T";
  d.row.state = "draft";
  d.row.state_line = "Never started.";
  d.row.repository = "remote:x";
  d.row.hash = "h";
  d.lanes = {PlanLane{"you", "You"}};
  return d;
}

PlanStepRow Launch() {
  PlanStepRow s;
  s.id = "st1";
  s.key = "start";
  s.kind = "launch";
  s.title = "Start";
  s.lane = "";
  s.column = 1;
  s.state = "ready";
  s.state_line = "Ready.";
  return s;
}

// Goal, ahead, documents and strips are unset and leave no key, while columns, steps and events
// are written even at 0 or empty.
TEST(PlanDetailRecord, APlanWithNoStepsWritesTheOwnersLaneAndAnEmptyList) {
  EXPECT_EQ(JSON(Bare()), "{" + std::string(kRow) +
                              R"(,"lanes":[{"id":"you","label":"You"}],"columns":0,)"
                              R"("steps":[],"events":[]})");
}

TEST(PlanDetailRecord, StepsWriteTheirInputsInlineAndAfterAsAList) {
  PlanDetail d = Bare();
  PlanStepRow s = Launch();  // a launch step without a lane has no command
  s.inputs.inputs_none = "no documents";
  // A default value is enough to make the key appear; the search text stops at its opening brace,
  // so the contents are not checked.
  s.replaced_by = PlanReplacedBy{};
  d.steps.push_back(s);
  d.columns = 1;
  d.events.push_back(PlanEvent{"drafted", At(0), "mirel", "", ""});
  d.strips = PlanStrips{{PlanStripRow{"m1", "M", "M · 14 Nov", true,
                                      PlanStripPicture{"/p.png", 12, "", "· reached 14 Nov",
                                                       "drawn by Codex · 12 s"},
                                      ""}},
                        "/strips", "1 of 1 drawn", ""};
  std::string got = JSON(d);
  EXPECT_NE(got.find(R"("after":[],"state":"ready","state_line":"Ready.","inputs_none":"no documents",)"
                     R"("replaced_by":{)"),
            std::string::npos)
      << got;
  // The opening quote in the search text keeps it from matching a longer key such as next_command.
  EXPECT_EQ(got.find("\"command\""), std::string::npos) << got;
  // The empty step and words of the event leave no keys, and strips follows events directly
  // because there are no documents. The two closing braces show that strips ends the record.
  EXPECT_NE(got.find(R"("events":[{"kind":"drafted","at":"2023-11-14T22:13:20Z","actor":"mirel"}],)"
                     R"("strips":{"milestones":[{"step":"m1","title":"M","caption":"M · 14 Nov",)"
                     R"("latest":true,"picture":{"path":"/p.png","seconds":12,)"
                     R"("reached":"· reached 14 Nov","drawn":"drawn by Codex · 12 s"}}],)"
                     R"("folder":"/strips","count":"1 of 1 drawn"}})"),
            std::string::npos)
      << got;
}

TEST(TeamPlanDetailRecord, StepsAreWrittenOnceAsTeammateSteps) {
  TeamPlanDetail t;
  t.plan = Bare();
  t.plan.steps.push_back(Launch());  // the plan's own steps never go out
  TeamPlanStep ts;
  ts.step = Launch();
  // Differs from the st1 in the plan's own list, so the output shows which of the two lists was
  // written.
  ts.step.id = "st2";
  ts.brief = "b";
  ts.mark = "m";
  t.steps.push_back(ts);
  t.team = TeamPlanBand{"ana", "Ana's plan", "", "", "1 more step"};
  // Here steps comes after events, not before it as in a plain plan detail: the inlined plan goes
  // out first without its steps.
  EXPECT_EQ(JSON(t),
            "{" + std::string(kRow) +
                R"(,"lanes":[{"id":"you","label":"You"}],"columns":0,"events":[],)"
                R"("steps":[{"id":"st2","key":"start","kind":"launch","title":"Start","lane":"",)"
                R"("column":1,"after":[],"state":"ready","state_line":"Ready.","brief":"b",)"
                R"("mark":"m"}],"team":{"band_who":"ana","band_line":"Ana's plan",)"
                R"("steps_more_line":"1 more step"}})");

  TeamPlanDetail none;
  none.plan = Bare();
  std::string got = JSON(none);
  EXPECT_NE(got.find(R"("steps":[],"team")"), std::string::npos) << got;

  // Reading puts the teammate steps where they belong.
  auto back = json::Decode<TeamPlanDetail>(JSON(t));
  ASSERT_TRUE(back) << back.error().text();
  // The plan in t held one step that was not written, so the decoded record differs from t and is
  // checked field by field.
  EXPECT_TRUE(back->plan.steps.empty());
  ASSERT_EQ(back->steps.size(), 1u);
  EXPECT_EQ(back->steps[0].step.id, "st2");
  EXPECT_EQ(back->plan.row.id, "P-1");
}

// The row's round count gives way to the detail's own list of rounds.
TEST(ExplorationDetailRecord, RowInlineThenRoundsAndEvents) {
  ExplorationDetail d;
  d.row.id = "E-2";
  d.row.state = "shelved";
  d.row.hash = "h";
  ExplorationRound r;
  r.n = 1;
  r.session = "s1";
  r.started_at = At(0);
  r.pull_request = ExplorationRoundPR{"https://x/pr/1", true, At(5)};
  r.research.push_back(ExplorationResearch{"prices", "docs/p.md", At(2)});
  d.rounds.push_back(r);
  d.events.push_back(ExplorationEvent{"shelved", At(9), "owner", 1, "later"});
  // The key research appears twice with different shapes: a count of 0 from the row and a list
  // inside the round. The round's unset end and question leave no keys, but its empty strings are
  // written.
  EXPECT_EQ(JSON(d),
            R"({"id":"E-2","title":"","question":"","repository":"","state":"shelved",)"
            R"("state_line":"","trail":"","trail_short":"","research":0,)"
            R"("sessions":[],"hash":"h","rounds":[{"n":1,"session":"s1",)"
            R"("started_at":"2023-11-14T22:13:20Z","stated":"","document_version":"",)"
            R"("poster_version":"","pull_request":{"url":"https://x/pr/1","merged":true,)"
            R"("merged_at":"2023-11-14T22:13:25Z"},"research":[{"topic":"prices",)"
            R"("ref":"docs/p.md","at":"2023-11-14T22:13:22Z"}]}],"events":[{"kind":"shelved",)"
            R"("at":"2023-11-14T22:13:29Z","actor":"owner","round":1,"words":"later"}]})");
}

}  // namespace
}  // namespace plan_details_tests
}  // namespace kesh::wire
