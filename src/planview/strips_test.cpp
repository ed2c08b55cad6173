/*
 * Checks the strips section and the row hash on plans and strips files built in memory. The
 * helpers give a plan P-1 and strip facts with a cap of 6, and each test varies events, rows,
 * misses or state before calling planStripsOf or planRowHashWithStrips. Sentences are compared in
 * full, so a change of wording in the code must be matched here.
 */
#include "planview/strips.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "planview/row_hash.h"

namespace kesh::planview {
namespace {

// Mid-morning UTC, so adding 24 or 48 hours moves the caption's day to 5 or 6 March.
const Time kMar4 = FromCivil(2026, 3, 4, 10, 0);

// planStripsOf asks only whether RemovedAt is set, so the time given here has no effect on the
// section.
work::StepView stripStep(const std::string& key, const std::string& title, bool removed = false) {
  work::StepView s;
  s.Step.Key = key;
  s.Step.Kind = "milestone";
  s.Step.Title = title;
  if (removed) s.Step.RemovedAt = kMar4;
  return s;
}

// An empty step leaves the key out of Data altogether. The value is put in as raw JSON between
// quotes, so a step name passed here must need no escaping.
work::PlanEvent reached(const std::string& step, Time at = kMar4) {
  work::PlanEvent e;
  e.Kind = "reached";
  e.At = at;
  if (!step.empty()) e.Data["step"] = json::Raw::Trusted("\"" + step + "\"");
  return e;
}

// The removed m1 comes before the live one on purpose: its title is stored first and then has to
// be replaced.
work::PlanView stripPlan(const std::string& state = "in_motion") {
  work::PlanView v;
  v.Plan.ID = "P-1";
  v.Plan.State = state;
  v.Steps = {stripStep("m1", "Old title", true), stripStep("m1", "First light"), stripStep("m2", "Second")};
  return v;
}

// The file and session are made from k, so k=2 gives m2.jpg and th-2, and an expectation can tell
// which row was taken.
strips::Row row(const std::string& step, int k, const std::string& account = "") {
  return strips::Row{.plan = "P-1", .step = step, .k = k, .file = "/st/strips/P-1/m" + std::to_string(k) + ".jpg",
                     .seconds = 12, .session = "th-" + std::to_string(k), .at = kMar4, .account = account};
}

// A negative kept means the number of rows; zero or more is used as given. This lets a test set a
// count that differs from the rows, such as 3 kept with one row.
stripsFacts facts(std::vector<strips::Row> rows, std::vector<strips::Miss> missed = {}, int64_t kept = -1,
                  bool no_codex = false) {
  auto file = std::make_shared<stripsFile>();
  file->ok = true;
  for (auto& r : rows) file->rows[r.plan].push_back(r);
  for (auto& m : missed) file->missed[m.plan].push_back(m);
  file->kept["P-1"] = kept >= 0 ? kept : static_cast<int64_t>(rows.size());
  return stripsFacts{.stateDir = "/st", .file = file, .set = {true, 6}, .noCodex = no_codex};
}

// Six events give three entries. m1 takes row 1, the event without a step is skipped, m2 takes the
// cap miss, m1 takes row 2, m9 has nothing, and the second m2 takes the weather miss, which yields
// no sentence.
TEST(PlanStrips, ReachedMilestonesListPicturesMissesAndTheLatest) {
  work::PlanView v = stripPlan();
  v.Events = {reached("m1"), reached(""), reached("m2", kMar4 + 24 * kHour), reached("m1", kMar4 + 48 * kHour),
              reached("m9"), reached("m2")};
  const stripsFacts f = facts({row("m1", 1), row("m1", 2, "chatgpt")},
                              {{.plan = "P-1", .step = "m2", .kind = "cap", .n = 6},
                               {.plan = "P-1", .step = "m2", .kind = "weather"}});
  std::optional<wire::PlanStrips> s = planStripsOf(f, v, nullptr);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->folder, "/st/strips");
  EXPECT_EQ(s->count, "2 of 6 drawn");
  EXPECT_EQ(s->empty, "");
  ASSERT_EQ(s->milestones.size(), 3u);  // the unknown-kind miss and the bare m9 are not listed
  const wire::PlanStripRow& first = s->milestones[0];
  EXPECT_EQ(first.title, "First light");  // the live step's, not the removed one's
  EXPECT_EQ(first.caption, "First light · 4 Mar");
  EXPECT_FALSE(first.latest);
  ASSERT_TRUE(first.picture);
  EXPECT_EQ(*first.picture, (wire::PlanStripPicture{.path = "/st/strips/P-1/m1.jpg", .seconds = 12,
                                                     .session = "th-1", .reached = "· reached 4 Mar",
                                                     .drawn = "drawn by Codex · 12 s"}));
  EXPECT_EQ(s->milestones[1].no_strip, "no strip — the cap of 6 strips was reached");
  EXPECT_EQ(s->milestones[1].caption, "Second · 5 Mar");
  EXPECT_FALSE(s->milestones[1].picture);
  ASSERT_TRUE(s->milestones[2].picture);
  // The mark goes to the last entry with a picture, here also the last in the list.
  EXPECT_TRUE(s->milestones[2].latest);
  EXPECT_EQ(s->milestones[2].picture->drawn, "drawn under your ChatGPT plan · 12 s");
  EXPECT_EQ(s->milestones[2].picture->reached, "· reached 6 Mar");
}

// section says whether any section is expected; empty, count and listed are its contents. A
// section with both texts blank is the case of a reached milestone that has nothing to show.
TEST(PlanStrips, SectionsAndSentencesByPlanState) {
  struct Case {
    std::string name, state;
    bool done;
    std::vector<std::string> reaches;
    std::vector<strips::Row> rows;
    std::vector<strips::Miss> missed;
    int64_t kept;
    bool no_codex;
    bool section;
    std::string empty, count;
    size_t listed;
  };
  const strips::Miss unknown{.plan = "P-1", .step = "m1", .kind = "weather"};
  const std::vector<Case> cases = {
      {"nothing reached", "in_motion", false, {}, {}, {}, 0, false, true, std::string(kStripsEmptyFirst), "", 0},
      {"nothing reached, no codex", "in_motion", false, {}, {}, {}, 0, true, true,
       std::string(kStripsEmptyNoCodex), "", 0},
      {"draft", "draft", false, {"m1"}, {row("m1", 1)}, {}, 1, false, false, "", "", 0},
      {"stopped", "stopped", false, {"m1"}, {row("m1", 1)}, {}, 1, false, false, "", "", 0},
      {"reached, nothing listable", "in_motion", false, {"m1"}, {}, {unknown}, 0, false, true, "", "", 0},
      {"done, nothing listable", "in_motion", true, {"m1"}, {}, {unknown}, 0, false, false, "", "", 0},
      {"done, nothing reached", "in_motion", true, {}, {}, {}, 0, false, false, "", "", 0},
      {"at the cap", "in_motion", false, {"m1"}, {row("m1", 6)}, {}, 6, false, true, "",
       "6 of 6 drawn · later milestones draw no strip", 1},
      {"above the cap", "in_motion", false, {"m1"}, {row("m1", 7)}, {}, 7, false, true, "",
       "7 of 6 drawn · later milestones draw no strip", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    work::PlanView v = stripPlan(c.state);
    v.Done = c.done;
    for (const std::string& r : c.reaches) v.Events.push_back(reached(r));
    std::optional<wire::PlanStrips> s = planStripsOf(facts(c.rows, c.missed, c.kept, c.no_codex), v, nullptr);
    // A mismatch ends the whole test, not just this case, so the lines below can rely on the
    // section being as expected.
    ASSERT_EQ(s.has_value(), c.section);
    if (!s) continue;
    EXPECT_EQ(s->empty, c.empty);
    EXPECT_EQ(s->count, c.count);
    EXPECT_EQ(s->milestones.size(), c.listed);
  }
}

// 20:30 UTC on 4 March is 05:30 on 5 March in Tokyo, so the caption shows the later day only if
// the zone is applied.
TEST(PlanStrips, AStepKeyNamingNoStepIsTitledByItsKeyInTheZone) {
  work::PlanView v = stripPlan();
  v.Events = {reached("ghost", FromCivil(2026, 3, 4, 20, 30))};
  Result<TimeZone> tokyo = TimeZone::Load("Asia/Tokyo");
  ASSERT_TRUE(tokyo) << tokyo.error().text();
  std::optional<wire::PlanStrips> s = planStripsOf(facts({row("ghost", 1)}), v, &*tokyo);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->milestones.size(), 1u);
  EXPECT_EQ(s->milestones[0].title, "ghost");
  EXPECT_EQ(s->milestones[0].caption, "ghost · 5 Mar");
}

// The plan is in motion and has reached m1, so the file alone decides the result. The first pass
// has a null file, the second a default one whose ok is false.
TEST(PlanStrips, NoFileGivesNoSectionAndThePlainHash) {
  work::PlanView v = stripPlan();
  v.Events = {reached("m1")};
  const std::string plain = planRowHash(wire::PlanRow{.id = "P-1"});
  for (bool with_file : {false, true}) {
    SCOPED_TRACE(with_file);
    stripsFacts f{.stateDir = "/st"};
    if (with_file) f.file = std::make_shared<stripsFile>();  // read, but not ok
    EXPECT_FALSE(planStripsOf(f, v, nullptr));
    EXPECT_EQ(planRowHashWithStrips(plain, v, f), plain);
  }
}

TEST(PlanStrips, TheHashTakesInEachFactAndIsTheDocumentedDigest) {
  work::PlanView v = stripPlan();
  const std::string plain = planRowHash(wire::PlanRow{.id = "P-1"});
  const stripsFacts base = facts({row("m1", 1)});
  const std::string h = planRowHashWithStrips(plain, v, base);
  // Fields not named keep their defaults, including Wording 1, and must match what planStripsInOf
  // builds from base.
  planStripsIn in{.Rows = {row("m1", 1)}, .Kept = 1, .Cap = 6};
  // The zero byte is built with a count because a "\0" literal would be read as an empty string
  // and add nothing.
  std::string bytes = plain + std::string(1, '\0') + *json::Encode(in);
  EXPECT_EQ(h, Sha256Hex(bytes));
  // Pins the names and order of the first JSON fields, since renaming or reordering them would
  // change every hash that includes strip facts.
  EXPECT_NE(bytes.find(R"("Rows":[{"plan":"P-1","step":"m1","k":1,"file":)"), std::string::npos) << bytes;

  std::vector<std::pair<std::string, stripsFacts>> moved;
  // The second row also raises Kept from 1 to 2, as facts counts the rows. The kept case below
  // moves that number alone.
  moved.emplace_back("another row", facts({row("m1", 1), row("m2", 2)}));
  moved.emplace_back("a miss", facts({row("m1", 1)}, {{.plan = "P-1", .step = "m2", .kind = "cap"}}));
  moved.emplace_back("kept", facts({row("m1", 1)}, {}, 3));
  moved.emplace_back("no codex", facts({row("m1", 1)}, {}, -1, true));
  stripsFacts cap = base;
  cap.set.Cap = 7;
  moved.emplace_back("cap", cap);
  for (const auto& [name, f] : moved) {
    SCOPED_TRACE(name);
    EXPECT_NE(planRowHashWithStrips(plain, v, f), h);
  }
  // Done enters the hash because it decides whether a section with nothing to list is shown.
  work::PlanView done = v;
  done.Done = true;
  EXPECT_NE(planRowHashWithStrips(plain, done, base), h);
  // Another plan's strips do not move this row.
  stripsFacts other = base;
  // base.file is shared and const, so the file is copied before a row is added. The row still says
  // P-1 inside, but lookup goes by the map key, P-2.
  auto file = std::make_shared<stripsFile>(*base.file);
  file->rows["P-2"].push_back(row("m1", 1));
  other.file = file;
  EXPECT_EQ(planRowHashWithStrips(plain, v, other), h);
}

}  // namespace
}  // namespace kesh::planview
