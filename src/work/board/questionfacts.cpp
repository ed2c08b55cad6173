// The facts shown beside an open question on the board.

#include "work/core/questionfacts.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/strings.h"
#include "store/db.h"
#include "work/core/ids.h"
#include "work/plans/plan_reads.h"
#include "work/asks/asks.h"

namespace kesh::work {

// Gives no value in three cases: the agent's name is blank, sessions cannot be seen, or the hold
// found for the question has no session. The blank test is made on the trimmed name, but the
// result carries the name as it was given.
Result<std::optional<QuestionResumes>> wouldResume(const Context& /*ctx*/, Core& s, Asks& asks,
                                                   std::string_view board_agent, const HumanRequest& q) {
  using R = std::optional<QuestionResumes>;
  if (TrimSpace(board_agent).empty() || !s.seesSessions()) return R{};
  auto c = s.conn();
  if (!c) return ::kesh::Fail(std::move(c).error());
  KESH_ASSIGN_OR_RETURN(Asks::holding h, asks.holdFor(**c, q.TaskID, std::nullopt, q));
  if (h.session.empty()) return R{};
  return R(QuestionResumes{std::string(board_agent), q.TaskID});
}

// Sets rec.Unblocks only when there is a dependent or a resume to show; otherwise, as for an
// answered question, rec is left as it came. A null blocking set means it is not known which tasks
// block, so the dependents are then read every time.
Status questionFacts(const Context& ctx, Core& s, Asks& asks, std::string_view board_agent, OpenQuestion& rec,
                     const HumanRequest& q, const std::set<std::string, std::less<>>* blocking) {
  if (q.Answered()) return Ok();
  std::vector<QuestionTaskRef> deps;
  // The dependents' read finds a blocked task its task blocks first; with
  // none there is nothing to read.
  if (!blocking || blocking->contains(q.TaskID)) {
    auto c = s.conn();
    if (!c) return ::kesh::Fail(std::move(c).error());
    KESH_ASSIGN_OR_RETURN(deps, blockedDependents(ctx, **c, "task", q.TaskID));
  }
  std::optional<QuestionResumes> resumes;
  if (q.draftAsker.empty()) {
    KESH_ASSIGN_OR_RETURN(resumes, wouldResume(ctx, s, asks, board_agent, q));
  }
  if (deps.empty() && !resumes) return Ok();
  QuestionUnblocks u;
  // The count is taken before the list is cut: with two dependents more than kUnblocksShown, Count
  // includes those two while Tasks leaves them out.
  u.Count = static_cast<int64_t>(deps.size());
  if (deps.size() > kUnblocksShown) deps.resize(kUnblocksShown);
  u.Tasks = std::move(deps);
  u.Resumes = std::move(resumes);
  rec.Unblocks = std::move(u);
  return Ok();
}

// A blank AskAgent stands for the board's own agent. With board "b" and no asker, a prepared
// question names b; an unprepared one gets the second line only if it is on a plan in motion. An
// unprepared question from another agent has its line cleared, so no older text stays in rec.
void preparedFacts(std::string_view board_agent, OpenQuestion& rec, const HumanRequest& q) {
  rec.Prepared = q.Prepared;
  const std::string board(TrimSpace(board_agent));
  std::string asker(TrimSpace(q.AskAgent));
  if (asker.empty()) asker = board;
  if (q.Prepared && !asker.empty()) {
    rec.PreparedLine = fmt::format("Prepared by Mirel from {}'s question.", asker);
  } else if (!q.Prepared && q.onPlanInMotion && EqualFold(asker, board)) {
    rec.PreparedLine = "Not prepared — asked without Mirel.";
  } else {
    rec.PreparedLine.clear();
  }
}

}  // namespace kesh::work
