/*
 * Finds lanes where several task steps could be worked on at once, and words the advice to put
 * them in order. LanesAtFront does the selecting, and OrderingWords turns each group into a
 * sentence.
 */
#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "work/plans/plans.h"

namespace kesh::work {

std::vector<LaneFront> LanesAtFront(const PlanView& v) {
  std::vector<LaneFront> groups;
  for (const StepView& s : v.Steps) {
    if (s.Step.Kind != "task" || s.Step.RemovedAt || s.Ended || !s.OpenBefore.empty() || s.Paused) continue;
    if (TrimSpace(s.Step.Lane).empty()) continue;
    bool inHand = false;
    // A step without a task yet counts as ready. A task that is neither active nor ready keeps its
    // step out.
    if (s.Task) {
      if (s.Task->State == "active") inHand = true;
      else if (s.Task->State != "ready") continue;
    }
    // Grouped by the lane as stored: lanes differing in white space stay apart.
    LaneFront* g = nullptr;
    for (LaneFront& f : groups)
      if (f.Lane == s.Step.Lane) g = &f;
    if (!g) {
      groups.push_back(LaneFront{.Lane = s.Step.Lane});
      g = &groups.back();
    }
    (inHand ? g->InHand : g->Ready).push_back(s.Step.Key);
  }
  std::vector<LaneFront> out;
  // Needs two steps with at least one ready. One in hand and one ready qualify; two in hand do
  // not, as no ready step is left to order.
  for (LaneFront& f : groups)
    if (!f.Ready.empty() && f.InHand.size() + f.Ready.size() >= 2) out.push_back(std::move(f));
  return out;
}

std::string LaneFront::Words() const {
  std::vector<std::string> parts;
  if (!InHand.empty()) parts.push_back(fmt::format("{} in hand ({})", InHand.size(), Join(InHand, ", ")));
  if (!Ready.empty()) parts.push_back(fmt::format("{} ready ({})", Ready.size(), Join(Ready, ", ")));
  return fmt::format(
      "{}: {} has {} task steps at the front of its lane — {} — make each ready step come after the one before "
      "it, in the order you choose (the in-hand ones first), so the lane shows one at a time — unless your owner "
      "asked for them side by side.",
      "ordering", Lane, InHand.size() + Ready.size(), Join(parts, ", "));
}

std::vector<std::string> OrderingWords(const PlanView& v) {
  std::vector<std::string> out;
  for (const LaneFront& f : LanesAtFront(v)) out.push_back(f.Words());
  return out;
}

}  // namespace kesh::work
