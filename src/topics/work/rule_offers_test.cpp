/*
 * Checks that an offer lands on the question a person answered and not on one a rule answered, and
 * that the input board is left alone. The stored questions and the board rows are built separately
 * and meet only through their ids.
 */
#include "topics/work/rule_offers.h"

#include <gtest/gtest.h>

#include <string>

#include "work/core/repository.h"

namespace kesh::topics::work {
namespace {

constexpr std::string_view kOffersShop = "remote:github.com/acme/shop";

// Calls differ only in id and via, so any difference in the offers shown comes from how the
// question was answered.
kesh::work::OpenQuestion OffersAnswered(int64_t id, std::string via) {
  kesh::work::OpenQuestion q;
  q.ID = id;
  q.RuleKey = "deploy-target";
  q.AskAgent = "alpha";
  q.Kind = "one_of";
  q.Options = {{"prod", "production", "", ""}, {"staging", "staging", "", ""}};
  kesh::work::QuestionAnswer a;
  a.Via = std::move(via);
  a.Options = {"staging"};
  q.Answer = a;
  return q;
}

TEST(RuleOffers, AnOwnersAnswerOnTheBoardShowsTheMatchingOpenOffer) {
  kesh::work::WorkTopic store;
  kesh::work::AgentWork queue;
  queue.Agent = "alpha";
  queue.Repository = std::string(kOffersShop);
  queue.Questions = {OffersAnswered(1, "app"), OffersAnswered(2, "rule")};
  store.Agents = {queue};
  auto board = std::make_shared<wire::Work>();
  wire::WorkAgent row;
  row.agent = "alpha";
  row.questions.resize(2);
  row.questions[0].id = "q-1";
  row.questions[1].id = "q-2";
  board->agents = {row};

  engine::RulesView rules;
  kesh::work::RuleOffer o;
  o.ID = "O1";
  // These facts mirror the stored question: agent, repository key, rule key, kind and option ids.
  o.Facts = {"alpha", kesh::work::RepositoryKey(kOffersShop), "deploy-target", "one_of", {"prod", "staging"}};
  o.Answer = {"staging"};
  o.Times = 3;
  rules.offers = {o};

  std::shared_ptr<const wire::Work> got = withRuleOffers(board, &store, &rules);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->agents[0].questions[0].rule_offer);
  EXPECT_EQ(got->agents[0].questions[0].rule_offer->id, "O1");
  EXPECT_EQ(got->agents[0].questions[0].rule_offer->times, 3);
  EXPECT_FALSE(got->agents[0].questions[1].rule_offer) << "a rule's answer shows no offer";
  EXPECT_FALSE(board->agents[0].questions[0].rule_offer) << "the board given is not changed";

  rules.offers.clear();
  // Compares pointers, not contents: with no offers, or no rules at all, the very same board must
  // come back uncopied.
  EXPECT_EQ(withRuleOffers(board, &store, &rules), board);
  EXPECT_EQ(withRuleOffers(board, &store, nullptr), board);
}

}  // namespace
}  // namespace kesh::topics::work
