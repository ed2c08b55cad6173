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
#include "work/core/task_io.h"
#include "work/core/stamp.h"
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
  // The step's ready-since in its derived view.
  Time ReadySince(const std::string& plan, const std::string& key) {
    lease.reset();
    auto v = store->Capabilities().plans->GetPlan(Context::Background(), plan);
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
