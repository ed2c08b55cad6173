/*
 * Builds the sentences a plan tool answers with, and fetches the roster of lanes that a plan's
 * repository declares. The text functions are pure: they format what they are given and hold no
 * state. Only planToolRoster reads the store and the caller's registry, and it turns two of the
 * refusal sentences here into failures. Those sentences say nothing was written, so the roster has
 * to be obtained before any write.
 */
#include "plantool/preamble.h"

#include <fmt/format.h>

#include <algorithm>

namespace kesh::plantool {

std::string preambleSessionRefusal(std::string_view records) {
  return "Kesh could not work out which session this call came from, so it has nothing to record " +
         std::string(records) +
         " against. Start the session with `kesh run <agent>`, or set KESH_SESSION to its ses_… id (`kesh sessions` "
         "lists them) where the tool server starts.";
}

std::string preambleActionRefusal(std::string_view written, std::string_view tool,
                                  const std::vector<std::string>& actions) {
  return fmt::format("{} is not an action of the {} tool — it takes {}.", Quote(written), tool,
                     Join(actions, ", "));
}

std::string unreadRosterSentence(std::string_view why) {
  return "Kesh could not read its registry of agents (" + std::string(why) +
         "), so it cannot check who is declared — nothing was written; try again in a moment.";
}

std::string unplacedRosterSentence(std::string_view lane, std::string_view repository,
                                   const workbridge::UnplacedDeclaration& where) {
  return fmt::format(
      "Kesh could not tell which repository {}, where {} is declared, belongs to ({}), so it "
      "cannot check whether {} is declared in {} — nothing was written; try again once git can read that folder.",
      where.Folder, lane, where.Why, lane, repository);
}

// Success does not prove that the lane is declared: the roster can come back empty or without it.
// Failure means the plan row could not be read, or the registry could not answer.
Result<std::vector<std::string>> planToolRoster(const Context& ctx, work::PlanStore& view,
                                                const worktool::WorkCaller& caller,
                                                std::string_view plan, std::string_view lane) {
  KESH_ASSIGN_OR_RETURN(work::Plan row, view.PlanRow(ctx, plan));
  if (caller.unread) return Fail(MakeRefusal(unreadRosterSentence(*caller.unread)));
  // A caller without repositories gets an empty roster as a success, unlike an unread registry,
  // which is refused just above.
  if (!caller.repos) return std::vector<std::string>{};
  const workbridge::RepositoryIndex& idx = caller.repositories();
  std::vector<std::string> roster = idx.LanesIn(row.Repository);
  const std::string want = workbridge::LaneOf(lane);
  // An empty normalized lane leaves nothing to look up, so the roster goes back as it is.
  if (want.empty() || std::find(roster.begin(), roster.end(), want) != roster.end()) return roster;
  // A lane the store would refuse as undeclared, while a folder declaring it
  // could not be placed: that is not known, so nothing is written on it.
  if (const workbridge::UnplacedDeclaration* u = idx.UnknownLane(want))
    return Fail(
        MakeRefusal(unplacedRosterSentence(want, caller.shortRepositoryName(row.Repository), *u)));
  return roster;
}

std::string planToolReaskedText(const work::PlanStep& step) {
  if (!step.Reasked) return "";
  const work::HumanRequest& q = *step.Reasked;
  return fmt::format(
      " This edit came after your owner approved setting {} in motion, so that approval no longer stands: the gate "
      "was asked again as {}/{}, and `start` waits for their new answer.",
      step.Plan, q.StepPlan, q.StepKey);
}

// Reports only lanes whose crowding flipped; one crowded both before and after adds nothing. Each
// entry starts with a newline, so the result can be appended directly to another sentence.
std::string planToolFrontText(const work::PlanStep& step) {
  std::string out;
  for (const work::FrontChange& f : step.Front) {
    if (f.Crowded && !f.WasCrowded) out += "\n" + f.Words();
    else if (!f.Crowded && f.WasCrowded) out += "\n" + f.Lane + "'s lane is in order.";
  }
  return out;
}

std::string planToolOrderText(std::string_view id, const std::vector<std::string>& after,
                              const std::optional<work::OrderChange>& change) {
  // A missing change and one with nothing added or removed both count as no change.
  if (change && (!change->Added.empty() || !change->Removed.empty())) {
    std::string out = after.empty() ? std::string(id) + " comes after nothing now"
                                    : fmt::format("{} now comes after exactly: {}", id, Join(after, ", "));
    // Freed steps are named only alongside a removal. With id b, after {a}, Removed {c} and Freed
    // {b}, the text is "b now comes after exactly: a — removed c; b is ready now."
    if (!change->Removed.empty()) {
      out += " — removed " + Join(change->Removed, ", ");
      for (const std::string& freed : change->Freed) out += "; " + freed + " is ready now";
    }
    return out + ".";
  }
  if (after.empty()) return std::string(id) + " comes after nothing — nothing changed.";
  return fmt::format("{} already comes after exactly: {} — nothing changed.", id, Join(after, ", "));
}

}  // namespace kesh::plantool
