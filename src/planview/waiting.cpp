#include "planview/waiting.h"

#include <algorithm>
#include <string_view>

namespace kesh::planview {
namespace {

bool wholeNumber(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string runPosition(const wire::Run& run) {
  if (!run.live || !run.plan || run.plan->final || !run.plan->why.empty()) return "";
  const wire::RunPlan& plan = *run.plan;
  for (const auto& p : plan.parts) {
    if (!p.now || p.state == "done" || p.state == "stated_seen" || p.state == "stated_not_seen")
      continue;
    if (!wholeNumber(p.key)) return p.key;
    if (plan.total > 0) return "part " + p.key + " of " + std::to_string(plan.total);
    return "";
  }
  return "";
}

}  // namespace kesh::planview
