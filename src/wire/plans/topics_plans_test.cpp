/*
 * Pins the exact JSON of the plans, mirel and explorations topics, key order and dropped keys
 * included. Small helpers build fixed times and a minimal plan row, and the tests compare whole
 * encoded strings, so reordering a table line or changing an omit flag fails here. TopicValue is
 * checked beside the codecs for its change key and its heartbeat answer.
 */
#include "wire/plans/topics_plans.h"

#include <gtest/gtest.h>

#include "wire/snapshot.h"
#include "wire/plans/topics_explorations.h"

namespace kesh::wire {
namespace topics_plans_tests {
namespace {

// Second 1700000000 is 2023-11-14T22:13:20Z, so At(1) reads 22:13:21Z in the expected strings.
Time At(int s) { return FromUnix(1700000000 + s); }

// A failed encode is reported and gives "", so the caller's comparison fails too and the test runs
// on instead of reading a value that is not there.
std::string JSON(const auto& v) {
  Result<std::string> s = json::Encode(v);
  EXPECT_TRUE(s) << s.error().text();
  return s.value_or("");
}

PlanRow Row(std::string id) {
  PlanRow r;
  r.id = std::move(id);
  r.title = "T";
  r.state = "draft";
  r.state_line = "Never started.";
  r.repository = "remote:x";
  r.hash = "h";
  return r;
}

TEST(PlansTopic, ShapesByWhatTheRecordHolds) {
  // Row sets neither derived nor total, yet both are expected: false and 0 are written for these
  // keys, not dropped.
  constexpr std::string_view kRow =
      R"({"id":"P-1","title":"T","state":"draft","state_line":"Never started.",)"
      R"("repository":"remote:x","derived":false,"total":0,"hash":"h"})";
  struct Case {
    std::string name;
    Plans plans;
    std::string want;
  };
  Plans note_only;
  note_only.note = "the work store is unavailable on this machine";
  // Copied from note_only before its list is set, so the two cases differ only in an engaged,
  // empty list. That alone moves the output from the bare note to the full record.
  Plans note_and_empty_list = note_only;
  note_and_empty_list.plans.emplace();
  Plans folded;
  folded.plans = std::vector<PlanRow>{Row("P-1")};
  folded.folds = std::vector<PlanScopeFold>{
      {"remote:x", {"P-1"}, PlanFold{2, "2 more plans", "drafts", "P-2 P-3"}}};
  // An engaged but empty fold list, against the unset one in the other cases, tells kOmitZero from
  // kOmitEmpty.
  Plans empty_folds;
  empty_folds.plans.emplace();
  empty_folds.folds.emplace();
  const std::vector<Case> cases = {
      {"note alone", note_only, R"({"note":"the work store is unavailable on this machine"})"},
      {"nothing at all", Plans{}, R"({"note":"","plans":[]})"},
      {"a note beside an empty list",
       note_and_empty_list, R"({"note":"the work store is unavailable on this machine","plans":[]})"},
      {"rows and folds", folded,
       R"({"note":"","plans":[)" + std::string(kRow) +
           R"(],"folds":[{"scope":"remote:x","shown":["P-1"],"more":{"count":2,)"
           R"("sentence":"2 more plans","detail":"drafts","fold":"P-2 P-3"}}]})"},
      {"an empty fold list is still written", empty_folds,
       R"({"note":"","plans":[],"folds":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JSON(c.plans), c.want);
    // The change key is the JSON, and the topic takes no heartbeats.
    TopicValue v = TopicValue::Of(c.plans);
    // A key that could not be made becomes "", which matches none of the wanted strings.
    EXPECT_EQ(v.ChangeKey().value_or(""), c.want);
    EXPECT_FALSE(v.TakesHeartbeats());
  }
}

TEST(PlansTopic, StandingsStayInMemory) {
  Plans p;
  p.plans.emplace();
  // The standing must leave no trace in the JSON, although it is part of the record in memory.
  p.task_standings["T-1"] = Standing{};
  EXPECT_EQ(JSON(p), R"({"note":"","plans":[]})");
  // The row holds only its id, so this also shows that absent row keys do not fail the decode.
  auto back = json::Decode<Plans>(R"({"note":"n","plans":[{"id":"P-4"}]})");
  ASSERT_TRUE(back) << back.error().text();
  // ASSERT stops the test here, because the next lines read through the optional.
  ASSERT_TRUE(back->plans);
  EXPECT_EQ(back->plans->at(0).id, "P-4");
  // A missing "folds" key reads back as unset, not as an empty list, so writing the record again
  // would not add the key.
  EXPECT_FALSE(back->folds);
}

TEST(MirelTopic, ListsAreAlwaysArrays) {
  Mirel m;
  EXPECT_EQ(JSON(m), R"({"sessions":[],"folds":[]})");
  EXPECT_FALSE(TopicValue::Of(m).TakesHeartbeats());

  MirelSession s;
  s.session = "s1";
  s.tier = "live";
  s.state = "idle";
  s.started_at = At(0);
  s.tie = MirelTie{"P-3", "Move", "drafting", "drafting P-3"};
  s.line = "drafting P-3";
  m.sessions.push_back(s);
  // The unset time and the three empty mark strings leave only repository, tier and line in the
  // output.
  m.folds.push_back(MirelFold{"remote:x", "ended", "2 ended sessions", std::nullopt, "", "", ""});
  EXPECT_EQ(JSON(m),
            R"({"sessions":[{"session":"s1","tier":"live","state":"idle",)"
            R"("started_at":"2023-11-14T22:13:20Z","tie":{"plan":"P-3","title":"Move",)"
            R"("verb":"drafting","words":"drafting P-3"},"line":"drafting P-3"}],)"
            R"("folds":[{"repository":"remote:x","tier":"ended","line":"2 ended sessions"}]})");
}

TEST(ExplorationsTopic, NoteAloneEvenWithHeaders) {
  Explorations e;
  e.note = "the work store is unavailable on this machine";
  // The header is there to be lost: with no list set, the note goes out by itself.
  e.headers.push_back(ExplorationHeader{"remote:x", "lead", {1, 0, 0, 0}, "1 open"});
  EXPECT_EQ(JSON(e), R"({"note":"the work store is unavailable on this machine"})");

  EXPECT_EQ(JSON(Explorations{}), R"({"note":"","explorations":[],"headers":[]})");

  Explorations full;
  ExplorationRow r;
  // Fields left unset show both rules of the row: title, question and trail are written as "",
  // while lead, idle and the unset optionals lose their keys. The empty sessions list stays as [].
  r.id = "E-1";
  r.state = "open";
  r.rounds = 1;
  r.live = ExplorationLive{"s1", 1, At(0)};
  r.hash = "h";
  full.explorations = std::vector<ExplorationRow>{r};
  full.untied_sessions.push_back(UntiedSession{"s9", "remote:x", At(1)});
  EXPECT_EQ(JSON(full),
            R"({"note":"","explorations":[{"id":"E-1","title":"","question":"","repository":"",)"
            R"("state":"open","state_line":"","trail":"","trail_short":"","rounds":1,)"
            R"("research":0,"live":{"session":"s1","round":1,"since":"2023-11-14T22:13:20Z"},)"
            R"("sessions":[],"hash":"h"}],"headers":[],"untied_sessions":[{"session":"s9",)"
            R"("repository":"remote:x","started_at":"2023-11-14T22:13:21Z"}]})");
  EXPECT_FALSE(TopicValue::Of(full).TakesHeartbeats());
}

}  // namespace
}  // namespace topics_plans_tests
}  // namespace kesh::wire
