/*
 * Checks untiedWrenfold against one mixed list of runs, each built to be listed or to fail a
 * single condition, and then against a missing and a noted read. The times are offsets from one
 * fixed instant, so the edge of the grace is exact.
 */
#include "topics/work/untied.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kesh::topics::work {
namespace {

Time UntiedT0() { return FromCivil(2026, 8, 3, 10, 0, 0); }

// Gives a run that passes every filter once it is old enough; each case then spoils one property.
// The registry state stays empty in these tests, so the agent id alone ties the run to the
// explorer.
wire::Run ExplorerRun(std::string id, Time started) {
  wire::Run r;
  r.id = std::move(id);
  r.agent_id = "agt_wrenfold";
  r.started_at = started;
  r.state = "working";
  return r;
}

TEST(UntiedExplorerRuns, WhoIsListedAndWhen) {
  const Time now = UntiedT0();
  registry::State st;
  ExplorationRead read;
  read.views.resize(1);
  read.views[0].Rounds.resize(1);
  read.views[0].Rounds[0].Session = "ses_round";

  std::vector<wire::Run> runs;
  runs.push_back(ExplorerRun("ses_grace", now - kUntiedGrace));  // exactly 120 s: not yet
  wire::Run old = ExplorerRun("ses_old", now - kHour);
  old.repositories = {{.id = "remote:a", .relation = "worked_in"}, {.id = "remote:b", .relation = "started_in"}};
  runs.push_back(old);
  wire::Run first = ExplorerRun("ses_first", now - kHour);
  first.repositories = {{.id = "remote:c", .relation = "worked_in"}, {.id = "remote:d", .relation = "worked_in"}};
  runs.push_back(first);
  wire::Run child = ExplorerRun("ses_child", now - kHour);
  child.lineage.Edit().parent = "ses_old";
  runs.push_back(child);
  wire::Run ended = ExplorerRun("ses_ended", now - kHour);
  ended.ended_at = now - kMinute;
  runs.push_back(ended);
  wire::Run done = ExplorerRun("ses_done", now - kHour);
  done.state = "done";
  runs.push_back(done);
  // Two hours old and otherwise fit to be listed, so only the round's claim keeps it out.
  runs.push_back(ExplorerRun("ses_round", now - 2 * kHour));
  wire::Run other = ExplorerRun("ses_other", now - kHour);
  other.agent_id = "agt_builder";
  runs.push_back(other);
  runs.push_back(ExplorerRun("ses_earliest", now - 3 * kHour));

  Untied u = untiedWrenfold(st, runs, &read, now);
  ASSERT_TRUE(u.decided);
  std::vector<std::string> ids, repos;
  for (const wire::UntiedSession& s : u.sessions) {
    ids.push_back(s.session);
    repos.push_back(s.repository);
  }
  // The three-hour-old run leads. The other two started together, so their ids decide, although
  // ses_old was added first.
  EXPECT_EQ(ids, (std::vector<std::string>{"ses_earliest", "ses_first", "ses_old"}));
  // No repositories give an empty id, two "worked_in" rows give the first, and "started_in" wins
  // even from second place.
  EXPECT_EQ(repos, (std::vector<std::string>{"", "remote:c", "remote:b"}));
  EXPECT_EQ(u.next, now + Duration{1});

  // One nanosecond later the run in its grace is listed, and nothing is next.
  Untied later = untiedWrenfold(st, runs, &read, now + Duration{1});
  ASSERT_EQ(later.sessions.size(), 4u);
  EXPECT_EQ(later.sessions.back().session, "ses_grace");
  EXPECT_TRUE(IsZero(later.next));
}

TEST(UntiedExplorerRuns, NothingIsDecidedWithoutARead) {
  registry::State st;
  std::vector<wire::Run> runs{ExplorerRun("ses_old", UntiedT0() - kHour)};
  EXPECT_FALSE(untiedWrenfold(st, runs, nullptr, UntiedT0()).decided);
  ExplorationRead noted;
  noted.note = "the explorations could not be read";
  // The run is an hour old and would be listed if the note were ignored.
  Untied u = untiedWrenfold(st, runs, &noted, UntiedT0());
  EXPECT_FALSE(u.decided);
  EXPECT_TRUE(u.sessions.empty());
}

}  // namespace
}  // namespace kesh::topics::work
