#pragma once
// What the plan tool's actions share, and what the plan and explore tools
// both run before any action: the preamble (decode the arguments, normalise
// the action, take the store's view, check the action and the session),
// the roster of lanes a plan's steps may be routed to, and the short texts
// that follow a changed step.
// Plain functions; one call on one thread.

#include <algorithm>
#include <concepts>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "work/core/plan_model.h"
#include "work/plans/plans.h"
#include "work/verbs.h"
#include "worktool/caller.h"

namespace kesh::plantool {

// Arguments a tool's preamble reads the action through.
template <class T>
concept recordToolArgs = requires(const T& a) {
  { a.action() } -> std::convertible_to<std::string>;
};

// What the preamble hands the action: the store's view, the normalised
// action, or a refusal (then the call ends with it as an error).
template <class View>
struct preamble {
  View* view = nullptr;
  std::string action;
  std::string refusal;
};

std::string preambleSessionRefusal(std::string_view records);
std::string preambleActionRefusal(std::string_view written, std::string_view tool,
                                  const std::vector<std::string>& actions);

// Decodes raw into args (unknown keys ignored, keys matched without regard
// to case), normalises the action, narrows the store to the view, and
// checks the action and the caller's session, in that order.
template <class View, recordToolArgs Args>
preamble<View> toolPreamble(work::Store* store, std::string_view raw, Args& args, std::string_view tool,
                            const std::vector<std::string>& actions, std::string_view remote,
                            std::string_view records, const worktool::WorkCaller& caller,
                            const std::function<View*(work::Store&)>& narrow) {
  preamble<View> out;
  if (!TrimSpace(raw).empty()) {
    Result<Args> decoded = json::Decode<Args>(raw);
    if (!decoded) {
      out.refusal = "the arguments did not parse as JSON: " + decoded.error().text();
      return out;
    }
    args = std::move(*decoded);
  }
  const std::string written = args.action();
  out.action = ToLower(TrimSpace(written));
  out.view = store != nullptr && narrow ? narrow(*store) : nullptr;
  if (out.view == nullptr) {
    out.refusal = std::string(remote) + ".";
    return out;
  }
  if (std::find(actions.begin(), actions.end(), out.action) == actions.end()) {
    out.refusal = preambleActionRefusal(written, tool, actions);
    return out;
  }
  if (caller.Session.empty()) out.refusal = preambleSessionRefusal(records);
  return out;
}

// The lanes a step of the plan may be routed to: the agents declaring the
// plan's repository (or keeping a here-skill in it), sorted; present even
// when empty. Error: PlanRow's; a refusal when the registry could not be
// read, or when lane (blank: none asked for) is not among them while git
// could not place a folder declaring it.
// The refusal when the registry could not be read, so the declared lanes are
// unknown (not none).
std::string unreadRosterSentence(std::string_view why);
// The refusal when git could not place a folder declaring lane, so whether it
// is declared in the repository is unknown (not no).
std::string unplacedRosterSentence(std::string_view lane, std::string_view repository,
                                   const workbridge::UnplacedDeclaration& where);

[[nodiscard]] Result<std::vector<std::string>> planToolRoster(const Context& ctx,
                                                              work::PlanStore& view,
                                                              const worktool::WorkCaller& caller,
                                                              std::string_view plan,
                                                              std::string_view lane);

// " This edit came after your owner approved …" when the step re-asked the
// start gate; else empty.
std::string planToolReaskedText(const work::PlanStep& step);
// A line per lane the change crowded ("\n" + its words) or relieved.
std::string planToolFrontText(const work::PlanStep& step);
// What an order change did, or that nothing changed.
std::string planToolOrderText(std::string_view id, const std::vector<std::string>& after,
                              const std::optional<work::OrderChange>& change);

}  // namespace kesh::plantool
