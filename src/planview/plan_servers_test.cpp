// Who serves each plan: coordinators with their live sessions, project
// manager sessions through their step records or stated lines, and the
// project manager's helper runs under a coordinator.
#include "planview/plan_servers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "registry/ids.h"
#include "registry/rows.h"

namespace kesh::planview {
namespace {

const Time kServT0 = FromCivil(2026, 3, 4, 9, 0, 0);

// The default end time is the zero time, which PlanServers reads as a session still open.
wire::Session servingRow(const std::string& id, const std::string& agent, Time ended = Time{}) {
  wire::Session s;
  s.id = id;
  s.agent = registry::AgentIDUnscoped(agent);
  s.started_at = kServT0;
  s.ended_at = ended;
  return s;
}

// Each run made here is live and its step counts as stated. A parent makes it a helper of that
// session, and an empty agent leaves the run bound to nobody.
wire::Run servingRun(const std::string& id, const std::string& step, const std::string& parent = "",
                     const std::string& agent = "") {
  wire::Run r;
  r.id = id;
  r.step = step;
  r.step_by = "stated";
  r.lineage.Edit().parent = parent;
  r.live = true;
  r.agent_id = agent.empty() ? "" : registry::AgentIDUnscoped(agent);
  return r;
}

std::vector<work::PlanView> servedViews() {
  std::vector<work::PlanView> out;
  for (const std::string id : {"P-1", "P-2", "P-3"}) {
    work::PlanView v;
    v.Plan.ID = id;
    v.Plan.State = "in_motion";
    v.Plan.Repository = "remote:github.com/acme/shop";
    out.push_back(v);
  }
  return out;
}

TEST(PlanServers, CoordinatorsAndTheProjectManagersThatServe) {
  const registry::State reg;  // no records: agents are bound by their names
  const auto views = servedViews();
  std::vector<wire::Session> sessions = {
      servingRow("ses_c1", "kesh-coordinator"),       // runs P-1 alone
      servingRow("ses_c2", "kesh-coordinator"),       // runs P-2 and P-3
      servingRow("ses_m1", "mirel"),                  // serves P-1 by its record
      servingRow("ses_m2", "mirel"),                  // its record says none
      servingRow("ses_m3", "mirel", kServT0 + kHour),     // ended
      servingRow("ses_m4", "mirel"),                  // the usage refresh
      servingRow("ses_m5", "mirel"),                  // names P-2 and P-9
  };
  // Index 5 is ses_m4, so the order of the list above matters. Hidden this way, the session must
  // not be listed although its run names P-1.
  sessions[5].visibility.hidden_because = std::string(registry::kHiddenOurs);
  // The runs of ses_m2, ses_m3 and ses_m4 all name P-1, and each must be turned away for its own
  // reason. ses_m1 has no run, so its record alone places it. run_h1 is there twice to test the
  // removal of repeats, and run_h3 belongs to another agent.
  const std::vector<wire::Run> runs = {
      servingRun("ses_c1", "P-1"),
      servingRun("ses_c2", "P-2 and P-3"),
      servingRun("ses_m2", "P-1"),
      servingRun("ses_m3", "P-1"),
      servingRun("ses_m4", "P-1"),
      servingRun("ses_m5", "P-2 then P-9"),
      servingRun("run_h1", "", "ses_c1", "mirel"),
      servingRun("run_h1", "", "ses_c1", "mirel"),
      servingRun("run_h2", "", "ses_c2", "mirel"),
      servingRun("run_h3", "", "ses_c1", "builder"),
  };
  StepRecords steps;
  auto serving = [](const std::string& plan) {
    auto r = std::make_shared<outputs::StepRecord>();
    r->Serving = plan;
    return r;
  };
  steps["ses_m1"] = serving("P-1");
  steps["ses_m2"] = serving("none");
  const auto out = PlanServers(views, {}, sessions, runs, &steps, &reg);
  ASSERT_EQ(out.count("P-1"), 1u);
  EXPECT_EQ(out.at("P-1").Coordinator, "ses_c1");
  EXPECT_TRUE(out.at("P-1").Running());
  EXPECT_EQ(out.at("P-1").Live, (std::vector<std::string>{"ses_c1"}));
  EXPECT_EQ(out.at("P-1").Mirel, (std::vector<std::string>{"ses_c1 helper run_h1", "ses_m1"}));
  // ses_c2 runs two plans, so its helper run_h2 appears under neither.
  EXPECT_EQ(out.at("P-2").Mirel, (std::vector<std::string>{"ses_m5"}));
  // P-3 still has an entry, because ses_c2 coordinates it; without one, the lookup would throw.
  EXPECT_TRUE(out.at("P-3").Mirel.empty());
  // P-9 is named by ses_m5 but is not among the views.
  EXPECT_EQ(out.count("P-9"), 0u);
}

TEST(PlanServers, DoneIsNotRunningAndStoppedTakesNoHelpers) {
  const registry::State reg;
  const auto views = servedViews();
  // The first session is open and the second has ended, which is what makes the coordinator of P-2
  // stopped.
  const std::vector<wire::Session> sessions = {servingRow("ses_c1", "kesh-coordinator"),
                                               servingRow("ses_c2", "kesh-coordinator", kServT0 + kHour)};
  const std::vector<wire::Run> runs = {servingRun("ses_c1", "P-1 reached"), servingRun("ses_c2", "P-2"),
                                       servingRun("run_h", "", "ses_c2", "mirel")};
  StepRecords steps;
  // The record's state makes the coordinator done while its session is still open.
  auto done = std::make_shared<outputs::StepRecord>();
  done->Text = "P-1 reached";
  done->State = "done";
  steps["ses_c1"] = done;
  const auto out = PlanServers(views, {}, sessions, runs, &steps, &reg);
  EXPECT_EQ(out.at("P-1").CoordinatorState, "done");
  EXPECT_FALSE(out.at("P-1").Running());
  // A done coordinator is no longer live on its plan, even though its session has not ended.
  EXPECT_TRUE(out.at("P-1").Live.empty());
  EXPECT_EQ(out.at("P-2").CoordinatorState, "stopped");
  // The helper is live and its parent names one plan, so only the stopped state keeps it out.
  EXPECT_TRUE(out.at("P-2").Mirel.empty());
  EXPECT_EQ(out.count("P-3"), 0u);
}

}  // namespace
}  // namespace kesh::planview
