#pragma once
// The round operations the exploration verbs share inside their
// transactions: ending a round and filing a round's pull request as a
// question its merge answers. Each runs on the caller's open transaction.

#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "work/explore_model.h"
#include "work/records.h"

namespace kesh::store {
class Db;
}  // namespace kesh::store

namespace kesh::work {

// Ends the round only while it is still open, with a "round_ended" event;
// false when it had already ended and nothing was written. Error: "work:
// ending round %d of %s: %w", the event's.
[[nodiscard]] Result<bool> endRoundTx(const Context& ctx, store::Db& tx, Time now, std::string_view actor,
                                      const ExplorationRound& round, std::string_view why);
// Files the round's pull request as a "words" question its merge answers,
// with a "pr_declared" event; nothing when the round already has a question
// for this link. Errors: stepRequest's, insertRecordQuestion's, the event's.
[[nodiscard]] Status declareRoundPR(const Context& ctx, store::Db& tx, int64_t round, std::string_view session,
                                    const Exploration& e, const SatisfiedBy& pr, Time at);

}  // namespace kesh::work
