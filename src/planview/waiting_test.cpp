#include "planview/waiting.h"

#include <gtest/gtest.h>

namespace kesh::planview {
namespace {

wire::Run live(std::vector<wire::PlanPart> parts, int64_t total) {
  wire::Run r;
  r.live = true;
  r.plan = wire::RunPlan{};
  r.plan.Edit().parts = std::move(parts);
  r.plan.Edit().total = total;
  return r;
}

wire::PlanPart part(std::string key, std::string state, bool now) {
  wire::PlanPart p;
  p.key = std::move(key);
  p.state = std::move(state);
  p.now = now;
  return p;
}

TEST(RunPosition, FirstUnfinishedNowPartOfALiveReadablePlan) {
  struct Case {
    std::string name;
    wire::Run run;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"named key", live({part("a", "done", true), part("b", "open", true)}, 2), "b"});
  cases.push_back({"numbered key", live({part("2", "in_hand", true)}, 4), "part 2 of 4"});
  cases.push_back({"numbered key without a total", live({part("2", "in_hand", true)}, 0), ""});
  cases.push_back({"stated parts pass",
                   live({part("a", "stated_seen", true), part("b", "stated_not_seen", true)}, 2),
                   ""});
  cases.push_back({"no part marked now", live({part("a", "open", false)}, 1), ""});
  wire::Run ended = live({part("a", "open", true)}, 1);
  ended.live = false;
  cases.push_back({"not live", ended, ""});
  wire::Run final = live({part("a", "open", true)}, 1);
  final.plan.Edit().final = true;
  cases.push_back({"final plan", final, ""});
  wire::Run unread = live({part("a", "open", true)}, 1);
  unread.plan.Edit().why = "no plan declared";
  cases.push_back({"unreadable plan", unread, ""});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runPosition(c.run), c.want);
  }
}

}  // namespace
}  // namespace kesh::planview
