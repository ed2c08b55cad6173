#include "team/plans.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/json_record.h"
#include "base/strings.h"

namespace kesh::team {
namespace {

const Membership kPlanTeam{"t1", "Core", "member", {"github.com/Acme/App"}};
const Time kPlanNow = FromCivil(2026, 5, 1, 12, 0, 0);

InputPlan planOf(std::string id, Time changed) {
  return InputPlan{.id = std::move(id), .title = "Ship the door", .repo = "github.com/acme/app",
                   .state = "in_motion", .changed_at = changed};
}

InputPlanStep stepOf(std::string key, std::string kind = "task") {
  return InputPlanStep{.key = std::move(key), .kind = std::move(kind), .title = "Do it",
                       .state = "ready"};
}

TEST(PlanRows, WhichPlansGoAndInWhatOrder) {
  notSentTable table;
  std::vector<InputPlan> plans = {
      planOf("P-9", kPlanNow), planOf("P-10", kPlanNow),
      planOf("P-3", kPlanNow - std::chrono::hours(1)), planOf("P-4", kPlanNow - std::chrono::hours(2)),
  };
  plans[3].steps = {stepOf("gate-1", "gate")};
  plans[3].steps[0].state = "waiting_on_you";
  plans.push_back({.id = "P-5", .title = "x", .repo = "github.com/other/x", .state = "in_motion"});
  plans.push_back({.id = "P-6", .title = "x", .repo = "github.com/acme/app", .state = "draft"});
  plans.push_back({.id = "P-", .title = "x", .repo = "github.com/acme/app", .state = "done"});
  plans.push_back({.id = "P-1234567890123456789", .title = "x", .repo = "github.com/acme/app", .state = "done"});
  plans.push_back({.id = "P-7", .title = "", .repo = "github.com/acme/app", .state = "stopped"});
  plans.push_back({.id = "P-8", .title = "cost $40", .repo = "github.com/acme/app", .state = "stopped"});
  const planRows rows = plansOf(kPlanTeam, plans, table);
  std::string order;
  for (const SummaryPlan& r : rows.rows) order += r.id + " ";
  EXPECT_EQ(order, "P-4 P-10 P-9 P-3 ");
  EXPECT_EQ(rows.rows[0].waits, (std::vector<SummaryPlanWait>{{"gate-1", "gate", ""}}));
  EXPECT_EQ(rows.rows[0].repo, "github.com/Acme/App");
  EXPECT_EQ(table[NotSentPlanRule], 3);
  EXPECT_EQ(table[NotSentPlanCost], 1);
  EXPECT_EQ(table.size(), 2u);

  // Ten eligible plans: eight rows and two over the cap.
  notSentTable capped;
  std::vector<InputPlan> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(planOf("P-" + std::to_string(i), kPlanNow));
  const planRows eight = plansOf(kPlanTeam, ten, capped);
  EXPECT_EQ(eight.rows.size(), 8u);
  EXPECT_EQ(eight.copies.size(), 8u);
  EXPECT_EQ(eight.left_out.cap, 2);
  EXPECT_EQ(capped[NotSentPlanCap], 2);
}

TEST(PlanCopies, StepsWordsAndMarks) {
  InputPlan p = planOf("P-1", kPlanNow);
  p.goal = "  Ship the door  ";
  p.done_when = "line\nbreak";
  for (int i = 0; i < 130; ++i) p.steps.push_back(stepOf("s" + std::to_string(i)));
  p.steps.push_back(stepOf("Bad"));            // a capital letter
  p.steps.push_back(stepOf("k", "meeting"));   // not a kind
  p.steps.push_back(stepOf("12k-tokens"));     // a key naming a cost
  p.steps[0].after = {"s0", "Bad", "s200", "s1"};
  p.steps[1].state = "waits_mirel";
  p.steps[2].state = "sleeping";
  p.steps[3].brief = Repeat("b", 2000);
  p.steps[4].brief = Repeat("b", 2001);
  p.steps[5].kind = "check";
  p.steps[5].check_url = "https://192.168.1.4/ci";
  p.steps[5].check_state = "green";
  p.steps[6].kind = "handoff";
  p.steps[6].expected = "a build";
  p.steps[7].kind = "task";
  p.steps[7].task = "T-7";
  p.steps[7].lane = "~/lane/";
  const auto [copy, left] = copyOf("github.com/Acme/App", p);
  EXPECT_EQ(copy.goal, "Ship the door");
  EXPECT_EQ(copy.done_when, "");
  EXPECT_EQ(copy.left_out, (std::map<std::string, std::string>{{"done_when", "rule"}}));
  ASSERT_EQ(copy.steps.size(), 120u);
  EXPECT_EQ(copy.steps_more, 10);
  EXPECT_EQ(copy.steps[0].after, (std::vector<std::string>{"s1"}));
  EXPECT_EQ(copy.steps[1].state, "failed");
  EXPECT_EQ(copy.steps[2].state, "not_yet");
  EXPECT_EQ(copy.steps[3].brief.size(), 2000u);
  EXPECT_EQ(copy.steps[4].brief, "");
  EXPECT_EQ(copy.steps[4].left_out.at("brief"), "rule");
  ASSERT_TRUE(copy.steps[5].check.has_value());
  EXPECT_EQ(copy.steps[5].check->url, "");
  EXPECT_EQ(copy.steps[5].check->state, "green");
  EXPECT_EQ(copy.steps[5].left_out.at("check"), "address");
  EXPECT_EQ(copy.steps[6].supplied, std::optional<bool>(false));
  EXPECT_FALSE(copy.steps[0].supplied.has_value());
  EXPECT_EQ(copy.steps[7].task, "T-7");
  EXPECT_EQ(copy.steps[7].lane, "");
  // done_when, three invalid steps, the brief, the address, the lane.
  EXPECT_EQ(left, 7);
  EXPECT_EQ(copy.hash, CopyHash(copy));
  EXPECT_TRUE(GuardCopy(copy).has_value()) << GuardCopy(copy).error().text();
}

TEST(PlanCopies, HashIgnoresItsOwnMember) {
  PlanCopy a{.id = "P-1", .repo = "r", .hash = "anything"};
  PlanCopy b = a;
  b.hash = "";
  EXPECT_EQ(CopyHash(a), CopyHash(b));
  EXPECT_EQ(CopyHash(a).size(), 16u);
  b.goal = "g";
  EXPECT_NE(CopyHash(a), CopyHash(b));
}

TEST(PlanCopies, FitClearsBriefsFromTheEndThenQuestionsThenSteps) {
  PlanCopy c{.id = "P-1", .repo = "github.com/acme/app"};
  for (int i = 0; i < 120; ++i) {
    c.steps.push_back({.key = "s" + std::to_string(i), .kind = "gate", .title = "t", .state = "ready",
                       .after = {"s0"}, .brief = Repeat("b", 1990), .asks = Repeat("a", 290)});
  }
  const size_t before = copySize(c);
  ASSERT_GT(before, kMaxCopyBytes);
  PlanCopy briefs = c;
  const int64_t cleared = fitCopy(briefs);
  EXPECT_LE(copySize(briefs), kMaxCopyBytes);
  EXPECT_GT(cleared, 0);
  EXPECT_EQ(briefs.steps.back().brief, "");
  EXPECT_EQ(briefs.steps.back().left_out.at("brief"), "size");
  EXPECT_EQ(briefs.steps.front().brief.size(), 1990u);
  EXPECT_EQ(briefs.steps.back().asks.size(), 290u);
  EXPECT_EQ(briefs.steps_more, 0);

  // Too large with nothing left to clear: steps go from the end, and no step
  // keeps a dropped one among those before it.
  auto keyOf = [](int i) {
    std::string k = "s" + std::to_string(i);
    return k + std::string(40 - k.size(), 'a');
  };
  PlanCopy steps{.id = "P-2", .repo = "github.com/acme/app"};
  for (int i = 0; i < 120; ++i) {
    PlanCopyStep st{.key = keyOf(i), .kind = "task", .title = Repeat("t", 300), .state = "ready"};
    for (int j = 60; j < 120; ++j) st.after.push_back(keyOf(j));
    steps.steps.push_back(st);
  }
  ASSERT_GT(copySize(steps), kMaxCopyBytes);
  EXPECT_EQ(fitCopy(steps), 0);
  EXPECT_LE(copySize(steps), kMaxCopyBytes);
  EXPECT_GT(steps.steps_more, 0);
  EXPECT_EQ(steps.steps_more + static_cast<int64_t>(steps.steps.size()), 120);
  const std::string gone = keyOf(static_cast<int>(steps.steps.size()));
  for (const PlanCopyStep& st : steps.steps) {
    EXPECT_EQ(std::count(st.after.begin(), st.after.end(), gone), 0);
  }
  EXPECT_EQ(steps.steps[0].after.size(), steps.steps.size() > 60 ? steps.steps.size() - 60 : 0u);
}

TEST(PlanCopies, PublicAddresses) {
  struct addressCase {
    std::string address;
    bool ok;
  };
  const addressCase cases[] = {
      {"https://ci.example.com/run/1", true},
      {"https://ci.example.com:8443/run", true},
      {"https://8.8.8.8/x", true},
      {"https://[2001:4860::8888]/x", true},
      {"http://ci.example.com/run", false},
      {"https://ci.example.com/run?x=1", false},
      {"https://ci.example.com/run#top", false},
      {"https://user@ci.example.com/", false},
      {"https://localhost/x", false},
      {"https://box.local/x", false},
      {"https://ci.internal/x", false},
      {"https://home.arpa/x", false},
      {"https://nas.home.arpa/x", false},
      {"https://laptop.tail1.ts.net/x", false},
      {"https://10.1.2.3/x", false},
      {"https://172.20.0.1/x", false},
      {"https://192.168.1.4/x", false},
      {"https://100.100.1.1/x", false},
      {"https://127.0.0.1/x", false},
      {"https://169.254.1.1/x", false},
      {"https://[::1]/x", false},
      {"https://[fd00::1]/x", false},
      {"https://[fe80::1]/x", false},
      {"https://[::ffff:10.0.0.1]/x", false},
      {"https://intranet/x", false},
      {"https://0x7f.1/x", false},
      {"https://host.123/x", false},
      {"https://example.com./x", true},
      {"ftp://example.com/x", false},
  };
  for (const addressCase& c : cases) {
    EXPECT_EQ(PublicAddress(c.address), c.ok) << c.address;
  }
}

TEST(PlanCopies, GuardRefusesEachFault) {
  const PlanCopy good{.id = "P-1", .repo = "github.com/acme/app", .hash = "0123456789abcdef",
                      .steps = {{.key = "s1", .kind = "check", .title = "t", .state = "ready",
                                 .check = wire::PlanCheck{"https://ci.example.com/1", "green"}}}};
  ASSERT_TRUE(GuardCopy(good).has_value());
  struct guardCase {
    std::function<void(PlanCopy&)> change;
    std::string detail;
  };
  const guardCase cases[] = {
      {[](PlanCopy& c) { c.id = "P-x"; }, "a plan copy names \"P-x\", which is not a plan id"},
      {[](PlanCopy& c) { c.steps.assign(121, c.steps[0]); },
       "plan P-1's copy carries 121 steps, and at most 120 leave this machine"},
      {[](PlanCopy& c) { c.steps_more = -1; },
       "plan P-1's copy says -1 steps were left out, which is not a count"},
      {[](PlanCopy& c) { c.goal = "/home/ana/plan"; },
       "the goal of plan P-1 names a path on this machine, and only repo-relative paths leave it"},
      {[](PlanCopy& c) { c.steps[0].brief = "spent $4"; },
       "the brief of step s1 of plan P-1 names a token count or a cost, and nothing about cost "
       "leaves a machine"},
      {[](PlanCopy& c) { c.steps[0].kind = "meeting"; },
       "plan P-1's copy has a step \"s1\" that is not a step"},
      {[](PlanCopy& c) { c.steps[0].state = "asleep"; },
       "plan P-1's copy has a step \"s1\" that is not a step"},
      {[](PlanCopy& c) { c.steps[0].check->url = "https://10.0.0.1/ci"; },
       "plan P-1's step s1 names an address that is not public https"},
      {[](PlanCopy& c) { c.steps[0].left_out = {{"title", "whim"}}; },
       "plan P-1's step s1 marks \"title\" as \"whim\", which is not a field and a reason"},
      {[](PlanCopy& c) { c.left_out = {{"owner", "rule"}}; },
       "plan P-1's copy marks \"owner\" as \"rule\", which is not a field and a reason"},
  };
  for (const guardCase& c : cases) {
    SCOPED_TRACE(c.detail);
    PlanCopy copy = good;
    c.change(copy);
    const Status st = GuardCopy(copy);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(Is(st.error(), kErrShape));
    EXPECT_EQ(st.error().text(), "this summary may not leave the machine: " + c.detail);
  }
  // Over the size bound.
  PlanCopy big = good;
  for (int i = 0; i < 119; ++i) {
    big.steps.push_back({.key = "b" + std::to_string(i), .kind = "task", .title = "t",
                         .state = "ready", .brief = Repeat("b", 2000), .asks = Repeat("a", 300)});
  }
  const Status st = GuardCopy(big);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().text().find("plan P-1's copy is "), std::string::npos) << st.error().text();
}

TEST(PlanRows, ShedForSizeAndCountedFull) {
  Summary s;
  s.team = "Core";
  for (int i = 0; i < 8; ++i) {
    SummaryPlan row{.id = "P-" + std::to_string(i), .title = Repeat("t", 290), .repo = "r",
                    .state = "in_motion", .hash = "0123456789abcdef"};
    for (int w = 0; w < 30; ++w) row.waits.push_back({"step-" + std::to_string(w) + Repeat("k", 30), "task", Repeat("x", 200)});
    s.plans.push_back(row);
    s.copies[row.id] = PlanCopy{.id = row.id};
  }
  ASSERT_GT(json::Encode(s).value().size(), kMaxSummaryBytes);
  SummaryPlansLeftOut left;
  notSentTable table;
  table[NotSentPlanText] = 5;
  shedPlans(s, left, table, {{"P-7", 3}});
  EXPECT_LE(json::Encode(s).value().size(), kMaxSummaryBytes);
  EXPECT_LT(s.plans.size(), 8u);
  EXPECT_EQ(left.full, 8 - static_cast<int64_t>(s.plans.size()));
  EXPECT_EQ(table[NotSentPlanFull], left.full);
  EXPECT_EQ(table[NotSentPlanText], 2);
  EXPECT_EQ(s.copies.size(), s.plans.size());
}

TEST(PlanRows, ReceivedRowsDecodeTolerantly) {
  struct decodeCase {
    std::string plans;
    std::vector<bool> unreadable;
  };
  const decodeCase cases[] = {
      {"null", {}},
      {"7", {true}},
      {"[{\"id\":\"P-1\"},\"x\",{\"id\":\"P-3\"}]", {false, true, false}},
      {"[{\"id\":\"P-1\",\"counts\":{\"done\":\"many\"}}]", {true}},
  };
  for (const decodeCase& c : cases) {
    SCOPED_TRACE(c.plans);
    Result<Summary> s = json::Decode<Summary>("{\"team\":\"Core\",\"plans\":" + c.plans +
                                              ",\"plans_left_out\":{\"cap\":\"two\"}}");
    ASSERT_TRUE(s.has_value()) << s.error().text();
    EXPECT_EQ(s->team, "Core");
    ASSERT_EQ(s->plans.size(), c.unreadable.size());
    for (size_t i = 0; i < c.unreadable.size(); ++i) EXPECT_EQ(s->plans[i].unreadable, c.unreadable[i]);
    ASSERT_TRUE(s->plans_left_out.has_value());
    EXPECT_TRUE(s->plans_left_out->unreadable);
  }
  Result<Summary> ok = json::Decode<Summary>(R"({"plans":[{"id":"P-2"}],"plans_left_out":{"full":1}})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->plans[0].id, "P-2");
  EXPECT_FALSE(ok->plans_left_out->unreadable);
  EXPECT_EQ(ok->plans_left_out->full, 1);
}

}  // namespace
}  // namespace kesh::team
