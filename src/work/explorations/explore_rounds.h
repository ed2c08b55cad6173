#pragma once
// The round operations the exploration verbs share inside their
// transactions: ending a round and filing a round's pull request as a
// question its merge answers. Each runs on the caller's open transaction.

#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "work/core/explore_model.h"
#include "work/plans/plan_answer.h"
#include "work/plans/plans.h"
#include "work/core/records.h"
#include "work/core/requests.h"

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

// ---- answering round questions and shelving ----

// Stores one answer on the exploration's question under key and records
// "answered" with "round" and "key". Refusal: storeRecordAnswer's when the
// question was answered meanwhile. Errors: storeRecordAnswer's, the
// event's.
[[nodiscard]] Status settleRoundAnswered(const Context& ctx, store::Db& tx, std::string_view exploration,
                                         std::string_view key, const stepAnswer& a, Time now);
// A person's answer to a round question (E-n alone: the waiting one), in
// one "work.explore_answer" transaction; a "shelve" also shelves. Refusals:
// the subject's (before the transaction), the guard's, nothing waiting,
// checkAnswerOptions', one option, "shelve" without words, shelveTx's.
[[nodiscard]] Result<Answered> answerRound(const Context& ctx, Core& s, std::string_view door,
                                           const AnswerReq& req);
// A round's pull-request question answered by its merge; any subject but
// E-n/round-k-pr answers nothing. No guard runs. Errors:
// answerDeclaredByEvent's.
[[nodiscard]] Result<std::optional<Answered>> answerRoundByEvent(const Context& ctx, Core& s,
                                                                 std::string_view subject, const RefStateChange& c);
// Shelves the exploration as stored in e: answers its waiting round
// questions "shelve" (pull-request ones stay open), marks it shelved and
// ends its open rounds. Refusals: already shelved, an unknown state.
// Errors: "work: reading %s's open round questions: %w", "work: shelving
// %s: %w", "work: reading %s's open rounds: %w", settleRoundAnswered's,
// endRoundTx's.
[[nodiscard]] Status shelveTx(const Context& ctx, store::Db& tx, std::string_view words, Time now,
                              const Exploration& e, const ownerDoor& door);

}  // namespace kesh::work
