/*
 * Opens a new exploration: it checks and trims the request, then draws an id, inserts the row,
 * records the "opened" event and reads the row back in one transaction. If any of these steps
 * fails, neither a row nor an event remains.
 */
#include <fmt/format.h>

#include <string>

#include "base/strings.h"
#include "store/db.h"
#include "work/explorations/explore.h"
#include "work/core/explore_model.h"
#include "work/core/ids.h"
#include "work/core/repository.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/explorations/explorations.h"

namespace kesh::work {

Result<Exploration> Explorations::OpenExploration(const Context& ctx, OpenExplorationReq req) {
  const std::string title(TrimSpace(req.Title));
  if (title.empty()) return ::kesh::Fail(MakeRefusal("an exploration needs a title — one line naming the idea."));
  const std::string repository(TrimSpace(req.Repository));
  // A repository is accepted only if RepositoryKey can derive a key from it; a blank one and one
  // without a key get the same refusal.
  const std::string key = repository.empty() ? std::string() : RepositoryKey(repository);
  if (key.empty()) {
    return ::kesh::Fail(MakeRefusal(
        "an exploration needs the repository it is in, and Kesh could not place this one — say which with "
        "`repository`, or open it from a session working in that repository."));
  }
  const std::string question(TrimSpace(req.Question));
  const std::string session(TrimSpace(req.Session));
  const std::string agent = ToLower(TrimSpace(req.Agent));
  Exploration made;
  // The subject is empty because the id does not exist until nextCounterID draws it inside the
  // transaction.
  KESH_TRY(core_.withTxOn(ctx, "work.explore_open", "", [&](store::Db& tx) -> Status {
    const Time at = core_.now();
    KESH_ASSIGN_OR_RETURN(std::string id, nextCounterID(tx, "explorations", "E-"));
    // State is the literal 'open', and both timestamps come from the same `at`, so a new row
    // starts with them equal.
    auto ins = tx.Run(
        "INSERT INTO explorations (id, title, question, state, repository, repository_key, created_by_session, "
        "created_by_agent, created_at, updated_at) VALUES (?, ?, ?, 'open', ?, ?, ?, ?, ?, ?)",
        id, title, question, repository, key, session, agent, stamp(at), stamp(at));
    if (!ins) return ::kesh::Fail(Wrap(std::move(ins).error(), fmt::format("work: opening exploration {}", id)));
    // The event takes the session as given, while the row stores it trimmed.
    KESH_TRY(appendRecordEvent(tx, kExplorationEvents, at, id, "opened", req.Session,
                               {{"title", rawOf(title)},
                                {"question", rawOf(question)},
                                {"repository", rawOf(repository)},
                                {"by_agent", rawOf(agent)}}));
    KESH_ASSIGN_OR_RETURN(made, loadExplorationRow(tx, id));
    return Ok();
  }));
  return made;
}

}  // namespace kesh::work
