// The inbox items of an agent row over a real work.db: the work and plans
// topics the engine builds from it, the entries the agent-repositories
// builder makes, and outputs whose review the outputs rules decide.
#include "topics/work/agent_items.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon/testing/engine_features.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "fullfeatures/testing/work_engine.h"
#include "outputs/row_class.h"
#include "places/agent_repositories.h"
#include "registry/store.h"
#include "wire/snapshot.h"
#include "work/testdata/plan_fixture.h"

namespace kesh::topics::work::agent_items_real {
namespace {

using kesh::work::testdata::kPlanRepo;

class AgentItemsReal : public kesh::work::testdata::PlanDraftFixture {
 public:
  std::unique_ptr<engine::Engine> e;

  void SetUp() override {
    PlanDraftFixture::SetUp();
    e = engine::WithRealWork(dir.path(), &now);
    ASSERT_TRUE(e->Reg()->Model().Update([](registry::State& st) {
      registry::Agent a;
      a.ID = "agt_builder";
      a.Name = "builder";
      st.Agents[a.ID] = std::make_shared<const registry::Agent>(a);
      st.Touch(a.ID);
    }));
  }
  void TearDown() override {
    if (e) (void)e->Close();
  }

  // A task for builder claimed by session, with its question to the owner.
  std::string Asked(const std::string& key, const std::string& session, const std::string& question) {
    const std::string t = FileFor(key, kPlanRepo);
    kesh::work::ClaimReq c{.Task = t, .Repository = kPlanRepo, .Session = session, .Agent = "builder",
                           .Capacity = "available"};
    auto claimed = store->Claim(Context::Background(), c);
    EXPECT_TRUE(claimed) << claimed.error().text();
    kesh::work::AskReq ask{.Task = t, .Session = session, .Question = question};
    auto asked = store->AskHuman(Context::Background(), ask);
    EXPECT_TRUE(asked) << asked.error().text();
    return t;
  }

  static wire::Session Waiting(const std::string& id, const std::string& words) {
    wire::Session s;
    s.id = id;
    s.agent = "agt_builder";
    s.status.state = "waiting";
    s.status.since = kesh::work::testdata::PlanStart();
    s.status.evidence.rare.Edit().question = words;
    return s;
  }

  // The builder's row with the entries the real builder files its sessions
  // under: every session works in the shop.
  static wire::FlowchartRow RowOf(const std::vector<wire::Session>& sessions) {
    wire::FlowchartRow row;
    row.id = "agt_builder";
    row.agent = "builder";
    row.definition_repository = wire::RepositoryName{.id = kPlanRepo, .name = "shop"};
    places::InstanceInputs in;
    for (const wire::Session& s : sessions) {
      ::kesh::outputs::WorkingRepository w;
      w.Repositories = std::vector<wire::RepositoryRef>{{.id = kPlanRepo, .name = "shop"}};
      w.Source = "cwd";
      in.Repository[s.id.str()] = std::make_shared<const ::kesh::outputs::WorkingRepository>(w);
    }
    row.repositories = places::AgentRepositories(row, sessions, in, nullptr);
    return row;
  }
};

TEST_F(AgentItemsReal, TheBoardAPlanGateAndReviewsFillTheEntryAndAnAnswerClearsIt) {
  // A plan in motion whose open gate ses_m asked.
  const std::string p = Draft();
  Put(p, "m1", "milestone");
  Put(p, "g", "gate", "", "Ship it?");
  After(p, "g", {"m1"});
  Approve(p);
  Start(p);
  lease.reset();
  now += kMinute;
  const std::string asked = Asked("a", "ses_b", "Which cache should it use?");
  now += kMinute;

  // ses_b asked on the board and waits too; ses_m waits on the gate it
  // asked; ses_c waits with nothing on the board.
  wire::Sessions ses;
  ses.sessions = {Waiting("ses_b", "Which cache should it use?"), Waiting("ses_m", "ship it?"),
                  Waiting("ses_c", "May I deploy?")};
  std::vector<wire::FlowchartRow> rows = {RowOf(ses.sessions)};
  ASSERT_EQ(rows[0].repositories.size(), 1u);

  std::vector<wire::Output> outs(3);
  for (size_t i = 0; i < outs.size(); ++i) {
    outs[i].id = "out_" + std::to_string(i);
    outs[i].kind = "report";
    outs[i].class_ = "review";
    outs[i].state = "announced_and_detected";
    outs[i].announced = true;
    outs[i].agent = "agt_builder";
    outs[i].ref = "docs/" + outs[i].id + ".md";
    outs[i].created_at = now - kHour * static_cast<int>(i + 1);
    outs[i].repositories = {wire::RowRepository{.id = kPlanRepo}};
  }
  outs[2].repositories = {wire::RowRepository{.id = "remote:github.com/acme/docs"}};
  ::kesh::outputs::DecideReview(outs, now, [](const std::string&) { return "builder"; }, {});
  ASSERT_TRUE(outs[0].in_review.value_or(false));
  ASSERT_TRUE(outs[2].in_review.value_or(false));

  auto build = [&] {
    wire::Snapshot snap = e->Snapshot(now);
    std::shared_ptr<const wire::Work> w = snap.work.Share<wire::Work>();
    EXPECT_NE(w, nullptr);
    std::optional<planview::gateAsks> asks = planview::planAskers(snap.Get<wire::Plans>(), snap.Get<wire::Explorations>());
    EXPECT_TRUE(asks);
    const reviewItems reviews = reviewItemsByAgent(outs, {});
    std::vector<places::agentItem> r = attributeAgentReviews(rows[0], rows[0].id, &reviews);
    std::vector<places::agentItem> waiting = attributeAgentWaitingAsked(rows, w, &ses, asks ? &*asks : nullptr);
    attachAgentTiers(rows);
    return std::pair(waiting.size(), r.size());
  };

  auto [waiting, reviewed] = build();
  const wire::AgentRepository& entry = rows[0].repositories[0];
  std::vector<std::string> got;
  for (const wire::AgentInboxItem& i : entry.items) got.push_back(i.kind + " " + i.id);
  EXPECT_EQ(got, (std::vector<std::string>{"question q-4", "blocked ses_c", "review out_0", "review out_1"}))
      << "the gate's asker and the board's asker get no blocked item; the docs output is on no entry";
  EXPECT_EQ(entry.waiting, 2);
  EXPECT_EQ(entry.reviews, 2);
  EXPECT_EQ(entry.tier, "waiting");
  EXPECT_EQ(waiting, 2u);
  EXPECT_EQ(reviewed, 2u);
  // Without the plans topic's gate asks, ses_m would wait on the owner too.
  {
    std::vector<wire::FlowchartRow> bare = rows;
    wire::Snapshot snap = e->Snapshot(now);
    attributeAgentWaitingAsked(bare, snap.work.Share<wire::Work>(), &ses, nullptr);
    EXPECT_EQ(bare[0].repositories[0].waiting, 3);
  }
  ASSERT_TRUE(entry.items[0].question);
  EXPECT_EQ(entry.items[0].question->task, asked);

  // The owner answers and both sessions go back to work: the next build
  // drops the question and the blocked session.
  auto answered = store->Answer(Context::Background(), kesh::work::AnswerReq{.Task = asked, .Answer = "the LRU one",
                                                                             .Via = "app"});
  ASSERT_TRUE(answered) << answered.error().text();
  ses.sessions[0].status.state = "working";
  ses.sessions[2].status.state = "working";
  now += kMinute;
  build();
  got.clear();
  for (const wire::AgentInboxItem& i : rows[0].repositories[0].items) got.push_back(i.kind + " " + i.id);
  EXPECT_EQ(got, (std::vector<std::string>{"review out_0", "review out_1"}));
  EXPECT_EQ(rows[0].repositories[0].waiting, 0);
  EXPECT_EQ(rows[0].repositories[0].tier, "review");
}

}  // namespace
}  // namespace kesh::topics::work::agent_items_real
