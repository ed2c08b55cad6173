// The plans topic and the plan requests over a real socket, on a daemon
// whose work.db holds a plan written by the store's own verb.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/path.h"
#include "config/config.h"
#include "daemon/testing/daemon_harness.h"
#include "work/store.h"

namespace kesh::daemon {
namespace {

using testing::DaemonHarness;

std::string PdsAsk(testing::SocketClient& c, const std::string& request, std::string_view kind) {
  EXPECT_TRUE(c.Send(request));
  std::optional<std::string> line = testing::ReadUntil(
      c, [kind](std::string_view l) { return l.find(kind) != std::string_view::npos; }, 60 * kSecond);
  return line.value_or("");
}

TEST(PlanDetailSocket, ThePlansTopicListsAStoredPlanAndItsDetailIsAnswered) {
  testing::DaemonHarnessOptions opts;
  std::string made;
  // The plan is on work.db before the daemon's first build.
  opts.configure = [&made](config::Config& c) {
    std::filesystem::create_directories(c.StateDir);
    auto writer = work::SQLite::Open(path::Join({c.StateDir, "work.db"}), work::Options{});
    ASSERT_TRUE(writer) << writer.error().text();
    work::CreatePlanReq req;
    req.Title = "Ship the cache";
    req.Goal = "Reads are fast.";
    req.Repository = "remote:github.com/octo/app";
    auto p = (*writer)->Capabilities().plans->CreatePlan(Context::Background(), req);
    ASSERT_TRUE(p) << p.error().text();
    made = p->ID;
  };
  auto d = DaemonHarness::StartEngine(std::move(opts));
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_EQ(made, "P-1");

  auto c = (*d)->Connect();
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(c->Send(R"({"type":"subscribe","topics":["plans"]})"));
  std::optional<std::string> snap = testing::ReadUntil(
      *c, [](std::string_view l) { return l.find(R"("id":"P-1")") != std::string_view::npos; }, 60 * kSecond);
  ASSERT_TRUE(snap) << "no plans value with P-1";
  EXPECT_NE(snap->find(R"("title":"Ship the cache")"), std::string::npos) << *snap;

  const std::string ok = PdsAsk(*c, R"({"type":"plan_detail","request_id":"r1","plan":"P-1"})", "plan_detail_result");
  EXPECT_NE(ok.find(R"("status":"ok")"), std::string::npos) << ok;
  EXPECT_NE(ok.find(R"("goal":"Reads are fast.")"), std::string::npos) << ok;
  EXPECT_NE(ok.find(R"("steps":[])"), std::string::npos) << ok;
  EXPECT_NE(ok.find(R"("fetched_at":")"), std::string::npos) << ok;

  const std::string docs =
      PdsAsk(*c, R"({"type":"plan_documents","request_id":"r2","plan":"P-1"})", "plan_documents_result");
  EXPECT_NE(docs.find(R"("status":"ok")"), std::string::npos) << docs;

  // A plan the store does not hold: its refusal, and no data.
  const std::string missing =
      PdsAsk(*c, R"({"type":"plan_detail","request_id":"r3","plan":"P-99"})", "plan_detail_result");
  EXPECT_NE(missing.find(R"("request_id":"r3","plan":"P-99","status":"not_found")"), std::string::npos) << missing;
  EXPECT_EQ(missing.find("fetched_at"), std::string::npos) << missing;
  EXPECT_EQ(missing.find("\"detail\""), std::string::npos) << missing;

  const std::string bad = PdsAsk(*c, R"({"type":"plan_detail","request_id":"r4","plan":"p-1"})", "plan_detail_result");
  EXPECT_NE(bad.find(R"("status":"invalid_request")"), std::string::npos) << bad;
}

}  // namespace
}  // namespace kesh::daemon
