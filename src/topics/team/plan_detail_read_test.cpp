/*
 * Pins the limits of the teammate's plan read: which requests pass, what a failure echoes, and
 * when a reply is replaced as too large.
 */
#include "topics/team/plan_detail_read.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kesh::topics::team {
namespace {

TEST(TeamPlanDetailRead, TheRequestNeedsItsTypeAnIDAndARow) {
  // Each refused case breaks one rule only, such as a login of 40 characters or an id of 129
  // bytes, so a failure points at that rule.
  const std::vector<std::pair<TeamPlanDetailReq, bool>> cases = {
      {{"team_plan_detail", "r", "ana/mac-1.local:x_y/P-3"}, true},
      {{"team_plan_detail", "r", "-ana/mac/P-3"}, false},
      {{"team_plan_detail", "r", "ana/mac/P-3/x"}, false},
      {{"team_plan_detail", "r", std::string(40, 'a') + "/mac/P-3"}, false},
      {{"team_plan_detail", "r", "ana//P-3"}, false},
      {{"team_plan_detail", "", "ana/mac/P-3"}, false},
      {{"team_plan_detail", std::string(129, 'i'), "ana/mac/P-3"}, false},
      {{"plan_detail", "r", "ana/mac/P-3"}, false},
  };
  for (const auto& [req, ok] : cases) {
    SCOPED_TRACE(req.type + " " + req.request_id.substr(0, 8) + " " + req.row);
    EXPECT_EQ(ValidTeamPlanDetail(req), ok);
  }
}

TEST(TeamPlanDetailRead, AFailureEchoesWithinTheLimitsAndKeepsItsMessage) {
  const std::string long_msg(5000, 'm');
  // Two hundred letters are no valid row, yet they are echoed: the echo checks size and UTF-8, not
  // shape. The empty request type does not reach the reply either.
  TeamPlanDetailResult t = TeamPlanDetailFailure({"", "r", std::string(200, 'a')}, "unreachable", long_msg);
  EXPECT_EQ(t.type, "team_plan_detail_result");
  EXPECT_EQ(t.request_id, "r");
  EXPECT_EQ(t.row.size(), 200u);
  EXPECT_EQ(t.status, "unreachable");
  EXPECT_EQ(t.message, long_msg);  // no size rule for a teammate's plan
  EXPECT_EQ(TeamPlanDetailFailure({"", "r", std::string(201, 'a')}, "x", "m").row, "");
  EXPECT_EQ(TeamPlanDetailFailure({"", std::string(129, 'i'), "a/b/P-1"}, "x", "m").request_id, "");
  // One byte is well within the size limit, so this id is dropped for not being UTF-8.
  EXPECT_EQ(TeamPlanDetailFailure({"", "\xff", "a/b/P-1"}, "x", "m").request_id, "");
}

TEST(TeamPlanDetailRead, AReplyOverTheBoundIsTooLarge) {
  TeamPlanDetailResult t{.request_id = "r", .row = "a/b/P-1", .status = "ok"};
  t.detail.emplace();
  t.detail->plan.goal = "small";
  EXPECT_EQ(BoundedTeamPlanDetailResult(t).status, "ok");
  // The goal alone is 1 MiB, and the other fields and the JSON around it add to that.
  t.detail->plan.goal = std::string(1048576, 'g');
  TeamPlanDetailResult tb = BoundedTeamPlanDetailResult(t);
  EXPECT_EQ(tb.status, "too_large");
  EXPECT_EQ(tb.message, "the plan exceeds the supported size");
  EXPECT_EQ(tb.row, "a/b/P-1");
  EXPECT_FALSE(tb.detail);
}

}  // namespace
}  // namespace kesh::topics::team
