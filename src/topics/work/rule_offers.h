#pragma once
// The standing-rule offer shown on an answered durable question of the
// work board: the first open offer whose facts and answer match it.

#include <memory>

#include "engine/assembly/build_inputs.h"
#include "wire/topics_work.h"
#include "work/board/snapshot.h"

namespace kesh::topics::work {

// The board with each durable question's rule offer set from the build's
// open offers; the same board when there is nothing to set. board may be
// null; store is the read it was built from (may be null).
std::shared_ptr<const wire::Work> withRuleOffers(std::shared_ptr<const wire::Work> board,
                                                 const kesh::work::WorkTopic* store, const engine::RulesView* rules);

}  // namespace kesh::topics::work
