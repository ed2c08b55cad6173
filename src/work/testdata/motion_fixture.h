#pragma once
// Plans set in motion through the plan verbs, with the engine's session
// callbacks as test functions that count their calls: for the passes that
// move plans and rounds on by themselves.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "store/db.h"
#include "work/rows.h"
#include "work/stamp.h"
#include "work/testdata/plan_fixture.h"

namespace kesh::work::testdata {

class PlanMotionFixture : public PlanDraftFixture {
 public:
  void Configure(Options& o) override {
    PlanDraftFixture::Configure(o);
    o.SessionStartedSince = [this](std::string_view lane, std::string_view repo,
                                   Time since) -> std::optional<LaunchSeen> {
      ++startedCalls;
      return started ? started(lane, repo, since) : std::nullopt;
    };
  }
  void Approve(const std::string& plan) {
    lease.reset();
    HumanRequest q;
    Status s = store->AskToStart(Context::Background(), AskToStartReq{plan, "ses_m", "pm"}, q);
    ASSERT_TRUE(s) << s.error().text();
    auto r = db().Run(
        "UPDATE human_requests SET answer = 'approve', answered_at = ?, answered_via = 'app', answer_options = "
        "'[\"approve\"]' WHERE id = ?",
        stamp(now), q.ID);
    ASSERT_TRUE(r) << r.error().text();
  }
  void Start(const std::string& plan) {
    lease.reset();
    Started out;
    StartPlanReq req{plan, "ses_m", "pm", std::vector<std::string>{"builder", "tester"},
                     [this](const Context& ctx, work::Draft d) { return store->Create(ctx, std::move(d)); }};
    Status s = store->StartPlan(Context::Background(), std::move(req), out);
    ASSERT_TRUE(s) << s.error().text();
  }
  std::string Text(const std::string& sql) {
    auto k = queryAll<std::string>(
        db(), [](const store::Stmt& st) -> Result<std::string> { return st.Text(0); }, sql);
    EXPECT_TRUE(k) << sql << ": " << (k ? "" : k.error().text());
    return k && !k->empty() ? k->front() : "<none>";
  }
  std::string TaskOf(const std::string& plan, const std::string& key) {
    return Text("SELECT COALESCE(task_id, '') FROM plan_steps WHERE plan_id = '" + plan + "' AND key = '" + key +
                "'");
  }
  std::string StateOf(const std::string& task) { return Text("SELECT state FROM tasks WHERE id = '" + task + "'"); }
  // The step's ready-since in its derived view.
  Time ReadySince(const std::string& plan, const std::string& key) {
    lease.reset();
    auto v = store->GetPlan(Context::Background(), plan);
    EXPECT_TRUE(v) << v.error().text();
    if (!v) return Time{};
    auto [sv, found] = v->Step(key);
    EXPECT_TRUE(found && sv.ReadySince) << plan << "/" << key;
    return sv.ReadySince ? *sv.ReadySince : Time{};
  }

  std::function<std::optional<LaunchSeen>(std::string_view, std::string_view, Time)> started;
  std::atomic<int> startedCalls{0};
};

}  // namespace kesh::work::testdata
