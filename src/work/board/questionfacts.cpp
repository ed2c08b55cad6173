// The facts shown beside an open question on the board.

#include "work/questionfacts.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/strings.h"
#include "store/db.h"
#include "work/ids.h"
#include "work/plan_reads.h"
#include "work/store.h"

namespace kesh::work {

Result<std::vector<QuestionTaskRef>> blockedDependents(const Context& /*ctx*/, store::Db& q, std::string_view kind,
                                                       std::string_view id) {
  const std::string what = fmt::format("work: finding the tasks {} blocks", id);
  std::vector<QuestionTaskRef> blocked;
  {
    auto st = q.Prepare(
        "SELECT DISTINCT t.id, t.title, t.state FROM tasks AS t JOIN task_blocks AS b ON b.task_id = t.id "
        "WHERE b.blocked_by = ? AND b.blocked_by_kind = ? AND t.state = 'blocked'");
    if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
    st->Bind(1, id).Bind(2, kind);
    for (;;) {
      auto row = st->Step();
      if (!row) return ::kesh::Fail(Wrap(std::move(row).error(), what));
      if (!*row) break;
      blocked.push_back({st->Text(0), st->Text(1), st->Text(2)});
    }
  }
  if (blocked.empty()) return blocked;
  std::vector<std::string> ids;
  for (const QuestionTaskRef& t : blocked) ids.push_back(t.ID);
  auto [marks, args] = inArgs(ids);
  struct edge {
    std::string task, blocker, kind;
    std::optional<std::string> state;
  };
  std::vector<edge> edges;
  {
    auto st = q.PrepareUncached(
        "SELECT b.task_id, b.blocked_by, b.blocked_by_kind, t.state FROM task_blocks AS b LEFT JOIN tasks AS t ON "
        "b.blocked_by_kind = 'task' AND t.id = b.blocked_by WHERE b.task_id IN (" + marks + ")");
    if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
    for (size_t i = 0; i < args.size(); ++i) st->Bind(static_cast<int>(i + 1), args[i]);
    for (;;) {
      auto row = st->Step();
      if (!row) return ::kesh::Fail(Wrap(std::move(row).error(), what));
      if (!*row) break;
      edge e{st->Text(0), st->Text(1), st->Text(2), std::nullopt};
      if (!st->IsNull(3)) e.state = st->Text(3);
      edges.push_back(std::move(e));
    }
  }  // the cursor is closed before any step is read
  deriveMemo memo;
  std::map<std::string, bool> held;  // task -> held back by another open blocker
  for (const edge& e : edges) {
    if (e.blocker == id && e.kind == kind) continue;
    bool open = false;
    if (e.kind == "step") {
      auto v = liveStepViewOf(q, &memo, e.blocker);
      if (!v) return ::kesh::Fail(Wrap(std::move(v).error(), what));
      open = v->has_value() && !(*v)->Ended;
    } else {
      open = e.state && !IsEndedState(*e.state);
    }
    if (open) held[e.task] = true;
  }
  std::vector<QuestionTaskRef> out;
  for (QuestionTaskRef& t : blocked) {
    if (!held.contains(t.ID)) out.push_back(std::move(t));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const QuestionTaskRef& a, const QuestionTaskRef& b) { return IDLess(a.ID, b.ID); });
  return out;
}

Result<std::optional<QuestionResumes>> wouldResume(const Context& /*ctx*/, SQLite& s, std::string_view board_agent,
                                                   const HumanRequest& q) {
  using R = std::optional<QuestionResumes>;
  if (TrimSpace(board_agent).empty() || !s.seesSessions()) return R{};
  auto c = s.conn();
  if (!c) return ::kesh::Fail(std::move(c).error());
  KESH_ASSIGN_OR_RETURN(SQLite::holding h, s.holdFor(**c, q.TaskID, std::nullopt, q));
  if (h.session.empty()) return R{};
  return R(QuestionResumes{std::string(board_agent), q.TaskID});
}

Status questionFacts(const Context& ctx, SQLite& s, std::string_view board_agent, OpenQuestion& rec,
                     const HumanRequest& q) {
  if (q.Answered()) return Ok();
  std::vector<QuestionTaskRef> deps;
  {
    auto c = s.conn();
    if (!c) return ::kesh::Fail(std::move(c).error());
    KESH_ASSIGN_OR_RETURN(deps, blockedDependents(ctx, **c, "task", q.TaskID));
  }
  std::optional<QuestionResumes> resumes;
  if (q.draftAsker.empty()) {
    KESH_ASSIGN_OR_RETURN(resumes, wouldResume(ctx, s, board_agent, q));
  }
  if (deps.empty() && !resumes) return Ok();
  QuestionUnblocks u;
  u.Count = static_cast<int64_t>(deps.size());
  if (deps.size() > kUnblocksShown) deps.resize(kUnblocksShown);
  u.Tasks = std::move(deps);
  u.Resumes = std::move(resumes);
  rec.Unblocks = std::move(u);
  return Ok();
}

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
