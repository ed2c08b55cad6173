// The team family's socket requests as the family declares them: every one
// a once-only command on the team lane, refused while the daemon stops as
// its kind is (an invite with its result, any other with a team_refused),
// the request's id echoed, and a line that does not decode refused under
// its verb's name.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/testing/state_config.h"
#include "engine/engine.h"
#include "testing/temp_dir.h"
#include "topics/team/team.h"

namespace kesh::topics::team {
namespace {

TEST(TeamVerbs, EveryRequestIsAOnceCommandOnTheTeamLaneRefusedAsItsKindIs) {
  testing::TempDir tmp;
  std::unique_ptr<engine::Engine> e = engine::Engine::New(testing::StateConfig(tmp.path()));
  const std::vector<verbs::Entry> entries = Declare().verbs(*e);
  std::set<std::string> commands;
  for (const verbs::Entry& v : entries) {
    if (!v.name.starts_with("team_") || v.name == "team_plan_detail") continue;
    SCOPED_TRACE(v.name);
    commands.insert(v.name);
    EXPECT_EQ(v.kind, verbs::Kind::kCommand);
    EXPECT_EQ(v.run, verbs::Run::kOnce);
    EXPECT_EQ(v.lane, "team");
    ASSERT_TRUE(v.refusal && v.request && v.once);
    const std::string line = R"({"type":")" + v.name + R"(","login":"Cleo","id":"r1"})";
    Result<verbs::Reply> refused = v.refusal(line, "Kesh is stopping.");
    ASSERT_TRUE(refused) << refused.error().text();
    ASSERT_TRUE(refused->has_value());
    const std::string want =
        v.name == "team_invite"
            ? R"({"type":"invite_result","ok":false,"login":"Cleo","sentence":"Kesh is stopping.","id":"r1"})"
            : R"({"type":"team_refused","request":")" + v.name + R"(","sentence":"Kesh is stopping.","id":"r1"})";
    EXPECT_EQ(**refused, want + "\n");
    // A line that is not the request is still refused under its verb.
    Result<verbs::Reply> bad = v.refusal("not json", "Kesh is stopping.");
    ASSERT_TRUE(bad) << bad.error().text();
    ASSERT_TRUE(bad->has_value());
    EXPECT_NE((*bad)->find(v.name == "team_invite" ? R"("invite_result")" : R"("request":")" + v.name + "\""),
              std::string::npos)
        << **bad;
  }
  EXPECT_EQ(commands.size(), 16u);
}

}  // namespace
}  // namespace kesh::topics::team
