/*
 * Copies matching standing-rule offers onto the questions of a work board. Stored questions are
 * indexed by board id, then every board question is looked up there and matched against the open
 * offers. The given board is never written to.
 */
#include "topics/work/rule_offers.h"

#include <fmt/format.h>

#include <map>
#include <string>
#include <utility>

#include "engine/rules/rules_bridge.h"

namespace kesh::topics::work {

std::shared_ptr<const wire::Work> withRuleOffers(std::shared_ptr<const wire::Work> board,
                                                 const kesh::work::WorkTopic* store, const engine::RulesView* rules) {
  if (!board || store == nullptr || rules == nullptr || rules->offers.empty()) return board;
  // The board's question ids are "q-" and the stored id.
  std::map<std::string, std::pair<const kesh::work::OpenQuestion*, const std::string*>> asked;
  // The index holds pointers into store, which must stay unchanged during the call; stored ID 7 is
  // found as "q-7".
  for (const kesh::work::AgentWork& a : store->Agents)
    for (const kesh::work::OpenQuestion& q : a.Questions) asked[fmt::format("q-{}", q.ID)] = {&q, &a.Repository};
  std::shared_ptr<wire::Work> out;
  for (size_t i = 0; i < board->agents.size(); ++i) {
    for (size_t j = 0; j < board->agents[i].questions.size(); ++j) {
      auto it = asked.find(board->agents[i].questions[j].id);
      if (it == asked.end()) continue;
      std::optional<wire::QuestionRuleOffer> offer =
          engine::questionRuleOffer(rules->offers, *it->second.second, *it->second.first);
      if (!offer) continue;
      // Copied at the first match only; the copy has the same shape, so i and j fit both boards.
      if (!out) out = std::make_shared<wire::Work>(*board);
      out->agents[i].questions[j].rule_offer = std::move(offer);
    }
  }
  return out ? std::shared_ptr<const wire::Work>(std::move(out)) : board;
}

}  // namespace kesh::topics::work
