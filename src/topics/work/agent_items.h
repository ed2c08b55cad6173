#pragma once
// The inbox of each repository entry of an agent row: the questions the
// agent asked the owner on the work board, its sessions waiting on the owner
// with no such question, the fold suggestions whose surviving task is its
// own, and its outputs waiting for review. These operations decide which
// row and entry takes each item, keep the entry's two counts and tier word,
// and order its list.
//
// Every build calls them afresh: each first removes the kinds it owns from
// every entry, so an item that no longer applies disappears. Pure functions
// of their arguments; they change only the rows they are given.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "places/agent_repositories.h"
#include "planview/waiting.h"
#include "wire/questions.h"
#include "wire/topics_flowcharts.h"
#include "wire/topics_outputs.h"
#include "wire/topics_sessions.h"
#include "wire/topics_work.h"

namespace kesh::topics::work {

// An output waiting for review, prepared for the agent it is filed under.
struct reviewItem {
  std::vector<std::string> where;  // its repository ids, one per repository key
  wire::AgentInboxItem item;       // kind "review"
  friend bool operator==(const reviewItem&, const reviewItem&) = default;
};
// Agent id -> its review items, in the outputs' order.
using reviewItems = std::map<std::string, std::vector<reviewItem>, std::less<>>;

// Rebuilds the "question", "blocked" and "fold" items and the Waiting count
// of every entry of every row; the items placed. work, sessions and asks may
// be null: no questions or folds, no waiting sessions, nothing accounted for.
// A question item shares its question with work, which it keeps alive.
std::vector<places::agentItem> attributeAgentWaitingAsked(std::vector<wire::FlowchartRow>& rows,
                                                          const std::shared_ptr<const wire::Work>& work,
                                                          const wire::Sessions* sessions,
                                                          const planview::gateAsks* asks);

// The outputs in review by agent: the output's own agent, else its session's
// agent in session_agent; outputs with neither are left out.
reviewItems reviewItemsByAgent(const std::vector<wire::Output>& outputs,
                               const std::map<std::string, std::string>& session_agent);

// Rebuilds the row's "review" items and Reviews counts from the items of
// agent; the items placed. A null map or a blank agent places nothing.
std::vector<places::agentItem> attributeAgentReviews(wire::FlowchartRow& row, std::string_view agent,
                                                     const reviewItems* items);

// Sets every entry's tier ("waiting", "review" or empty) and orders its items.
void attachAgentTiers(std::vector<wire::FlowchartRow>& rows);

// The entry an item goes to among places (entry indexes): the first whose
// repository is the row's definition repository, else the first; -1 for none.
int attributeToEntry(const wire::FlowchartRow& row, const std::vector<int>& places);
// The entries with a repository: those that are one of ids when any is,
// else all of them.
std::vector<int> repositoryPlaces(const wire::FlowchartRow& row, const std::vector<std::string>& ids);
// repositoryPlaces over the question's own repositories.
std::vector<int> questionPlaces(const wire::FlowchartRow& row, const wire::Question& q);
// items without those of the given kinds, order kept.
std::vector<wire::AgentInboxItem> withoutItems(std::vector<wire::AgentInboxItem> items,
                                               const std::vector<std::string_view>& kinds);
// Questions, then blocked sessions, folds, reviews and the rest; within a
// kind, items with a time first; reviews newest first, the rest oldest
// first; equal times by suggestion id (two folds) or by item id. Stable.
void orderAgentItems(std::vector<wire::AgentInboxItem>& items);

}  // namespace kesh::topics::work
