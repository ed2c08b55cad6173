#pragma once
// The owner's two other plan writes: supplying what a handoff step waits
// for (a link, or a path inside a checkout of the plan's repository), and
// stopping a plan with the owner's words, which fail its open tasks; the
// sessions whose questions the stop closed are told.
//
// One thread; the store calls, the git call and the telling run under the
// writing door's 10 s context.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "work/core/requests.h"

namespace kesh::work {
class PlanStore;
}  // namespace kesh::work

namespace kesh::cli {

// 2 before the store is opened for a word that is no step id, and for a
// refused reference; 1 for a store refusal; 0 with the reply.
int runPlanSupply(std::string_view step, std::string_view ref, std::string_view door, std::FILE* out,
                  std::FILE* err);
int runPlanStop(std::string_view plan, std::string_view words, std::FILE* out, std::FILE* err);

// The reply sentence and the answers the stop closed.
struct planStopped {
  std::string reply;
  std::vector<work::Answered> closed;
};
[[nodiscard]] Result<planStopped> stopPlan(const Context& ctx, work::PlanStore& plans, std::string_view plan,
                                           std::string_view words);

}  // namespace kesh::cli
