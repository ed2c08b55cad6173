#pragma once
// Answering the questions plan steps and exploration rounds ask: storing an
// answer once on its question, settling a step's answer (which may end the
// step), a person's answer to a step, and an answer by a pull request's
// change of state. Every function runs inside or opens the store's
// transaction; none keeps state.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "work/core/plan_derive.h"
#include "work/core/refstate.h"
#include "work/core/task_io.h"
#include "work/core/requests.h"

namespace kesh::store {
class Db;
}  // namespace kesh::store

namespace kesh::work {

class Core;

// One answer as it is stored on its question.
struct stepAnswer {
  int64_t Request = 0;
  std::string Via;        // "app", "cli", "relay" or "event"
  std::string By;         // the sponsor for a person; empty for an event
  std::string RelayedBy;  // only for "relay"
  std::string Words;
  std::vector<std::string> Options;
  std::map<std::string, std::string> Event;  // "url", "state", "at", "sha"; empty for a person
};

// The actor of an "answered" event and its data (without "step").
struct storedAnswer {
  std::string Actor;
  EventData Data;
};

// Stores the answer while the question is unanswered; subject (record/key)
// names it in sentences. Refusal: "nothing on %s waits for an answer." when
// no row changed. Errors: "work: storing the answer on %s: %w", encodeIDs'.
[[nodiscard]] Result<storedAnswer> storeRecordAnswer(store::Db& tx, std::string_view subject, const stepAnswer& a,
                                                     Time at);

// Stores the answer, writes "answered" and, for an event or an approval,
// ends the step (waking its tasks and arming its successors); the step's
// view after it (empty when the plan has no such key). Errors:
// storeRecordAnswer's, appendRecordEvent's, loadStepTx's, afterEnded's,
// deriveView's.
[[nodiscard]] Result<StepView> settleStepAnswered(Core& s, store::Db& tx, std::string_view plan,
                                                  std::string_view key, const stepAnswer& a, Time at);

// A person's answer to a plan step through the door already checked, in
// one "work.plan_answer" transaction. Refusals: a subject that is no step
// id (before the transaction), the plan reader's, no open question, the
// option check's, the gate's and the check's sentences. Errors: stepRequest's,
// settleStepAnswered's, stopPlanTx's, deriveView's.
[[nodiscard]] Result<Answered> answerStep(const Context& ctx, Core& s, std::string_view door,
                                          const AnswerReq& req);

// Stores an answer found for an event inside tx and gives the result.
using settleAnswer = std::function<Result<Answered>(store::Db& tx, const stepAnswer& a, Time at)>;

// The newest open question of record/key answered by the change when it
// waits on that pull request reaching that state, in one transaction of the
// journal kind; none, and nothing written, when no question waits on it.
// Errors: "work: reading the question on %s: %w" (record/key), settle's,
// request's.
[[nodiscard]] Result<std::optional<Answered>> answerDeclaredByEvent(const Context& ctx, Core& s,
                                                                    std::string_view kind, std::string_view record,
                                                                    std::string_view key, const RefStateChange& c,
                                                                    const settleAnswer& settle);

// answerDeclaredByEvent for a step subject P-n/key; any other subject
// answers nothing and is no error.
[[nodiscard]] Result<std::optional<Answered>> answerStepByEvent(const Context& ctx, Core& s,
                                                                std::string_view subject, const RefStateChange& c);

// Nothing when the name may be the plan's branch; else its Refusal.
[[nodiscard]] Status checkBranchName(std::string_view plan, std::string_view name);

}  // namespace kesh::work
