#pragma once
// The owner's answer to a plan step from the terminal: a gate answered
// approve, revise or stop, or a launch step's question answered in words.
// The answer is recorded in the work store, the session concerned is told,
// and one reply says what the answer did and, on the next line, whom it
// was told to. `kesh plan answer` and `kesh work answer` on a step both
// come here.
//
// One thread; every store call runs under the writing door's 10 s context.

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "work/core/plan_derive.h"
#include "work/core/requests.h"

namespace kesh::work {
class Store;
class PlanStore;
}  // namespace kesh::work

namespace kesh::cli {

// Records a gate answer whose option is already read; the door's exit
// status (0, 1 for a store refusal, 2 for a usage error).
int runStepAnswer(std::string_view verb, std::string_view step, std::string_view option, std::string_view words,
                  std::string_view door, std::FILE* out, std::FILE* err);
// Records a step answer from free text: a launch step's words as they are,
// a gate's option read from the front of them (none: a usage error).
int runStepAnswerText(std::string_view verb, std::string_view step, std::string_view text, std::string_view door,
                      std::FILE* out, std::FILE* err);

// The reply and, on its own line, whom the answer was told to.
[[nodiscard]] Result<std::string> stepAnswerText(const Context& ctx, const config::Config& cfg, work::Store& store,
                                                 work::PlanStore& plans, std::string_view step,
                                                 std::string_view option, std::string_view words,
                                                 std::string_view door);

// No for a word that is no step id and for a plan that does not read.
bool isLaunchStep(const Context& ctx, work::PlanStore& plans, std::string_view step);

// Lays the task standings on one plan view.
using standingFn = std::function<work::PlanView(work::PlanView)>;
// The one sentence of what the answer did; standing may be empty.
std::string stepAnswerReply(const Context& ctx, work::PlanStore& plans, std::string_view step,
                            std::string_view option, const work::Answered& answered, const standingFn& standing);

}  // namespace kesh::cli
