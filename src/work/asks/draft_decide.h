#pragma once
// Deciding a draft: filing or withdrawing it on the owner's words relayed
// verbatim, or on mirel's own reason for an item of a plan in motion; and
// the refusal helpers that questions on drafts and folds share. The store's
// FileDraft and WithdrawDraft (asks.h) run these in one transaction; the
// helpers run on the caller's transaction and keep no state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "store/db.h"
#include "work/core/records.h"
#include "work/core/task_io.h"
#include "work/core/requests.h"

namespace kesh::work {

class Core;

// The refusal for a task that is no draft, by its state; action is "file",
// "withdraw" or "fold".
std::string notADraftSentence(std::string_view action, const Task& t);
// "%s cannot %s here: this session is standing in %s, and %s is %s. %s":
// the verb takes " <task>" when task is not empty; no homes read "declared
// nowhere", a blank standing repository "no repository Kesh can place".
std::string standingRefusal(std::string_view task, std::string_view actor, std::string_view verb,
                            std::string_view standing, const std::vector<std::string>& homes,
                            std::string_view subject, std::string_view closing);

// The id of the task's oldest unanswered question, or none. Error: "work:
// reading %s's open question: %w".
[[nodiscard]] Result<std::optional<int64_t>> waitingQuestionOn(store::Db& tx, std::string_view task);
// The key of the plan's first live step, by position, that points at the
// task; empty when none. Error: "work: reading which step of %s points at
// %s: %w".
[[nodiscard]] Result<std::string> liveStepOfTask(store::Db& tx, std::string_view plan, std::string_view task);

// A Refusal naming the item unless the session's fence (its first entry is
// where it stands) is in the repository of the plan of from (P-n/key).
// Errors: loadPlanRow's.
[[nodiscard]] Status refuseAwayFromPlan(store::Db& tx, const std::vector<std::string>& fence,
                                        std::string_view verb, std::string_view item, std::string_view from,
                                        std::string_view closing);
// Whether the decider may sort the draft on its own words: only mirel, with
// a reason, on a mirel item, standing in its homes and the plan's
// repository, with no question waiting on the owner and, but for "file",
// no live step pointing at the item. Reads by's Sorter, Reason, Agent,
// Repository and AgentHomes; action "fold" closes with "Nothing was
// folded.". A Refusal naming the draft, or the reads' errors.
[[nodiscard]] Status refuseSort(store::Db& tx, const std::vector<std::string>& fence, const Task& draft,
                                const DraftDecision& by, std::string_view action);

// Answers every open question on the task with the words (the session
// kept for the via "relay", answered_by the store's sponsor); the closed
// questions by id. Error: "work: closing the questions on %s: %w".
[[nodiscard]] Result<std::vector<HumanRequest>> closeDraftQuestions(const Core& s, store::Db& tx,
                                                                    std::string_view task, std::string_view words,
                                                                    std::string_view session, std::string_view via,
                                                                    Time now);
// Ends the draft as declined inside the caller's transaction: its state,
// one "declined" event by actor (data plus drafted_by), its issue link
// dropped, and what waited on it released with the reason as note; the
// task as it now stands. Errors: "work: dropping %s's issue link: %w" and
// the steps' own.
[[nodiscard]] Result<Task> declineDraftTx(Core& s, store::Db& tx, std::string_view actor, const EventData& data,
                                          std::string_view reason, const Task& draft, Time now);

}  // namespace kesh::work
