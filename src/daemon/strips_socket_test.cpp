// A plan's strips over a real socket: a daemon whose work.db holds a plan
// that reached a milestone through the store's own verbs, and a strips
// file beside it; the plans row changes hash when the file changes, and the
// plan's detail lists the milestone's picture.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/json_record.h"
#include "base/path.h"
#include "config/config.h"
#include "daemon/testing/daemon_harness.h"
#include "engine/engine.h"
#include "engine/maintain/maintainer.h"
#include "strips/state.h"
#include "testing/temp_dir.h"
#include "work/store.h"

namespace kesh::daemon {
namespace {

using testing::DaemonHarness;

// A plan whose milestone m1 is reached as it starts; a gate after it stays
// open. The plan's id.
std::string StripsPlanIn(const std::string& state_dir) {
  // Runs from the configure hook while the daemon is being started, so the state folder may not be
  // there yet.
  std::filesystem::create_directories(state_dir);
  work::Options o;
  o.Sponsor = [] { return std::pair<std::string, std::string>{"me", "test"}; };
  auto w = work::SQLite::Open(path::Join({state_dir, "work.db"}), std::move(o));
  // EXPECT with an early return, because ASSERT cannot be used in a function that returns a value.
  // The empty id then fails the test's comparison with P-1.
  EXPECT_TRUE(w) << w.error().text();
  if (!w) return "";
  work::SQLite& s = **w;
  const Context ctx = Context::Background();
  auto p = s.Capabilities().plans->CreatePlan(ctx, work::CreatePlanReq{.Title = "Ship the shop", .Repository = "remote:github.com/acme/shop",
                                                 .Session = "ses_m", .Agent = "pm"});
  EXPECT_TRUE(p) << p.error().text();
  if (!p) return "";
  // Only the gate has a question; the milestone's stays empty.
  for (auto [key, kind, question] : {std::tuple{"m1", "milestone", ""}, std::tuple{"g", "gate", "Ship it?"}}) {
    work::PutStepReq r{.Plan = p->ID, .Key = key, .Kind = kind, .Title = std::string("Reach ") + key,
                       .Brief = "The shop will be further on."};
    r.Question = question;
    r.Session = "ses_m";
    EXPECT_TRUE(s.Capabilities().plans->PutStep(ctx, r));
  }
  // The gate waits for m1, so reaching the milestone leaves the plan with an open step.
  EXPECT_TRUE(s.Capabilities().plans->PutEdge(ctx, work::PutEdgeReq{.Plan = p->ID, .Step = "g", .After = {"m1"}, .Session = "ses_m"}));
  work::HumanRequest q;
  // Fills q with the request it makes; its id picks the row that is answered below.
  EXPECT_TRUE(s.Capabilities().plans->AskToStart(ctx, work::AskToStartReq{p->ID, "ses_m", "pm"}, q));
  {
    auto c = s.core().conn();
    EXPECT_TRUE(c);
    // Writes the approval into the row as if it came from the app, before the plan is started. The
    // block around it lets go of the connection before StartPlan uses the store.
    EXPECT_TRUE((*c)->Run("UPDATE human_requests SET answer = 'approve', answered_at = ?, answered_via = 'app', "
                          "answer_options = '[\"approve\"]' WHERE id = ?",
                          "2026-03-04T10:00:00.000000000Z", q.ID));
  }
  work::Started out;
  // The callback creates tasks in the same store. It holds s by reference, which is good here
  // because w owns the store until this function returns.
  Status st = s.Capabilities().plans->StartPlan(ctx,
                          work::StartPlanReq{p->ID, "ses_m", "pm", std::vector<std::string>{},
                                             [&s](const Context& c, work::Draft d) { return s.Create(c, std::move(d)); }},
                          out);
  EXPECT_TRUE(st) << st.error().text();
  return p->ID;
}

// Replaces the file with the given rows. A failed ASSERT leaves only this helper, so the test
// would go on without the file.
void WriteStrips(const std::string& state_dir, const strips::State& st) {
  Result<std::string> js = json::Encode(st);
  ASSERT_TRUE(js);
  kesh::testing::WriteFile(strips::StatePath(state_dir), *js + "\n");
}

// Finds the plan's row in the raw line and cuts out the first hash after it. The closing quote is
// part of the search, so P-1 does not match P-10. The text "hash":" is 8 characters long, so the
// 64 characters of the hash start at h + 8. Empty when the line has no such row or hash.
std::string HashOf(std::string_view line, const std::string& plan) {
  const size_t at = line.find(R"({"id":")" + plan + R"(")");
  if (at == std::string_view::npos) return "";
  const size_t h = line.find(R"("hash":")", at);
  return h == std::string_view::npos ? "" : std::string(line.substr(h + 8, 64));
}

TEST(StripsSocket, APlanRowChangesWithItsStripsAndItsDetailListsThePicture) {
  testing::DaemonHarnessOptions opts;
  std::string plan, state;
  // Fills plan and state during StartEngine, so both are declared before it and the plan is in
  // work.db when the engine starts.
  opts.configure = [&](config::Config& c) {
    state = c.StateDir;
    plan = StripsPlanIn(c.StateDir);
  };
  auto d = DaemonHarness::StartEngine(std::move(opts));
  ASSERT_TRUE(d) << d.error().text();
  // The first plan in a fresh store; the detail request below has this id written out.
  ASSERT_EQ(plan, "P-1");

  auto c = (*d)->Connect();
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(c->Send(R"({"type":"subscribe","topics":["plans"]})"));
  std::optional<std::string> first = testing::ReadUntil(
      *c, [&](std::string_view l) { return !HashOf(l, plan).empty(); }, 60 * kSecond);
  ASSERT_TRUE(first) << "no plans value with " << plan;
  // The row's hash before there are strips, to compare with later.
  const std::string plain = HashOf(*first, plan);

  // The connection also carries plans updates, so the reply is found by its request id and each
  // call needs a new one. No reply in time gives an empty string.
  auto ask = [&](const std::string& id) {
    EXPECT_TRUE(c->Send(R"({"type":"plan_detail","request_id":")" + id + R"(","plan":"P-1"})"));
    return testing::ReadUntil(
               *c, [&](std::string_view l) { return l.find(R"("request_id":")" + id + R"(")") != std::string_view::npos; },
               60 * kSecond)
        .value_or("");
  };
  // No strips file: no section.
  const std::string none = ask("r1");
  // Needed beside the next check, which an empty reply would pass as well.
  EXPECT_NE(none.find(R"("status":"ok")"), std::string::npos) << none;
  EXPECT_EQ(none.find(R"("strips")"), std::string::npos) << none;

  // Only the path is recorded; the test puts no picture there.
  const std::string picture = path::Join(strips::PlanFolder(state, plan), "m1.jpg");
  WriteStrips(state, strips::State{.rows = {{.plan = plan, .step = "m1", .k = 1, .file = picture, .seconds = 12,
                                             .session = "th-strip-1", .at = FromUnix(1'772'618'400),
                                             .account = "chatgpt"}}});
  // The strips pass kicks the maintainer after a change; the file's stamp
  // marks the plans topic.
  (*d)->engine()->Maintain().Running()->Kick();
  // Both conditions are needed: a line without the plan gives an empty hash, which also differs
  // from plain.
  std::optional<std::string> again = testing::ReadUntil(
      *c, [&](std::string_view l) { return !HashOf(l, plan).empty() && HashOf(l, plan) != plain; }, 60 * kSecond);
  ASSERT_TRUE(again) << "the row did not come again with a new hash";

  const std::string detail = ask("r2");
  EXPECT_NE(detail.find(R"("strips":{"milestones":[{"step":"m1","title":"Reach m1",)"), std::string::npos) << detail;
  EXPECT_NE(detail.find(R"("latest":true,"picture":{"path":")" + picture + R"(","seconds":12,"session":"th-strip-1",)"),
            std::string::npos)
      << detail;
  // Built from the row written above: account "chatgpt" gives the plan's name and seconds = 12
  // gives "12 s".
  EXPECT_NE(detail.find(R"("drawn":"drawn under your ChatGPT plan · 12 s")"), std::string::npos) << detail;
  EXPECT_NE(detail.find(R"("count":"1 of 6 drawn")"), std::string::npos) << detail;
  EXPECT_NE(detail.find(R"("folder":")" + path::Join(state, "strips") + R"(")"), std::string::npos) << detail;
}

}  // namespace
}  // namespace kesh::daemon
