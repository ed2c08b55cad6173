/*
 * Finds where folded work went and carries it from a folded task, the member, to the one that
 * takes it over, the survivor. One group of functions reads: the end of a fold chain, the evidence
 * left by folded tasks, a task's addenda, and the text block built from that evidence. The other
 * group writes: waits, touched refs and paths, and addenda move or are copied to the survivor, and
 * findings are ticked off. The functions run on the caller's connection and begin no transaction
 * of their own, so after an error it is up to the caller to undo the writes already made.
 */
#include "work/tasks/folds.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/json.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/tasks/addenda.h"
#include "work/core/detail.h"
#include "work/core/ids.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/core/touched.h"

namespace kesh::work {

// Reads one row for each task of the chain. With T-3 folded into T-2 and T-2 into T-1, the third
// read finds no further target and T-1 is returned.
Result<std::string> foldEnd(store::Db& q, std::string_view task) {
  const std::string what = fmt::format("work: reading where {}'s work went", task);
  std::string at(task);
  for (int step = 0;; ++step) {
    std::string next;
    KESH_ASSIGN_OR_RETURN(bool found,
                          store::FirstRow(
                              q, {"SELECT COALESCE(folded_into, '') FROM tasks WHERE id = ?", what},
                              [&](const store::Stmt& st) { next = st.Text(0); }, at));
    if (!found) {
      // COALESCE turns a NULL target into an empty string, so a missing row is told apart by found
      // alone. A chain that points at a task not on file therefore fails instead of passing as
      // ended there.
      return ::kesh::Fail(Wrap(WrapAll(Code::kNotFound, "no such task: " + at, {Error(kErrNotFound)}), what));
    }
    // step is the number of folds already followed. At 64 the task reached is returned even if it
    // is itself folded, which also ends the walk on a circle.
    if (next.empty() || step == kMaxFoldSteps) return at;
    at = std::move(next);
  }
}

Result<std::vector<FromFolded>> foldedEvidence(store::Db& tx, std::string_view task) {
  const std::string what = fmt::format("work: reading what was folded into {}", task);
  // UNION, not UNION ALL: a circle of folds adds nothing new and ends.
  std::vector<FromFolded> all;
  // The final condition drops the task itself, which a circle of folds would otherwise list as
  // folded into itself.
  KESH_TRY(store::EachRow(
      tx,
      {"WITH RECURSIVE into_it(id) AS ("
       "  SELECT id FROM tasks WHERE folded_into = ?1"
       "  UNION SELECT t.id FROM tasks AS t JOIN into_it ON t.folded_into = into_it.id"
       ") SELECT t.id, t.title FROM tasks AS t JOIN into_it ON t.id = into_it.id WHERE t.id <> ?1",
       what},
      [&](const store::Stmt& st) {
        FromFolded& f = all.emplace_back();
        store::ReadColumns(st, f.Task, f.Title);
      },
      task));
  // This order also decides which entries FromFoldedText leaves out, since it lists the tail of
  // the list.
  std::stable_sort(all.begin(), all.end(),
                   [](const FromFolded& a, const FromFolded& b) { return IDLess(a.Task, b.Task); });
  std::vector<FromFolded> out;
  for (FromFolded& f : all) {
    auto cp = latestCheckpoint(tx, f.Task);
    if (!cp) return ::kesh::Fail(Wrap(std::move(cp).error(), what));
    auto answer = latestAnsweredQuestion(tx, f.Task);
    if (!answer) return ::kesh::Fail(Wrap(std::move(answer).error(), what));
    // The path alone decides whether there is a checkpoint. A branch or sha without a path does
    // not keep an entry that has no answer.
    if (cp->path.empty() && !*answer) continue;
    f.Checkpoint = cp->path;
    f.CheckpointBranch = cp->branch;
    f.CheckpointSHA = cp->sha;
    f.Answer = std::move(*answer);
    out.push_back(std::move(f));
  }
  return out;
}

Result<std::vector<Addendum>> taskAddenda(store::Db& tx, std::string_view task) {
  const std::string what = fmt::format("work: reading {}'s addenda", task);
  // Asking the schema first lets a store without the table give an empty list, where the select
  // below would fail.
  auto has = tx.QueryInt64("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'task_addenda'");
  if (!has) return ::kesh::Fail(Wrap(std::move(has).error(), what));
  if (*has == 0) return std::vector<Addendum>{};
  std::vector<Addendum> out;
  KESH_TRY(store::EachRow(
      tx,
      {fmt::format("SELECT {} FROM task_addenda WHERE task_id = ? ORDER BY id", kAddendumColumns),
       what},
      [&](const store::Stmt& st) -> Status {
        auto a = scanAddendum(st);
        if (!a) return ::kesh::Fail(Wrap(std::move(a).error(), what));
        out.push_back(std::move(*a));
        return Ok();
      },
      task));
  return out;
}


// Returns one BlockMove for each wait taken off the member. An empty To means the wait was
// dropped, and Reason then says why; a moved wait has To set and no Reason.
Result<std::vector<BlockMove>> moveWaits(store::Db& tx, const SurvivorReach& reach, std::string_view member,
                                         std::string_view into, const std::set<std::string>& members,
                                         BlockGraph& graph) {
  struct waiter {
    std::string id, state;
  };
  std::vector<waiter> waiters;
  // The waiters are read out in full first, because the loop below inserts into and deletes from
  // the same table.
  KESH_TRY(store::EachRow(
      tx,
      {"SELECT b.task_id, t.state FROM task_blocks AS b JOIN tasks AS t ON t.id = b.task_id "
       "WHERE b.blocked_by = ? AND b.blocked_by_kind = 'task'",
       fmt::format("work: reading what waited on {}", member)},
      [&](const store::Stmt& st) {
        waiters.push_back({st.Text(0), st.Text(1)});
      },
      member));
  std::stable_sort(waiters.begin(), waiters.end(), [](const waiter& a, const waiter& b) { return IDLess(a.id, b.id); });
  std::vector<BlockMove> out;
  for (const waiter& w : waiters) {
    if (members.count(w.id) > 0) continue;
    // The survivor is let through even when ended, so its wait on the member is still removed.
    if (w.id != into && IsEndedState(w.state)) continue;
    // The row is deleted below whether the wait is moved or dropped, so its edge leaves the graph
    // in either case.
    if (auto it = graph.find(w.id); it != graph.end()) std::erase(it->second, member);
    BlockMove m{w.id, std::string(member), "", ""};
    if (w.id == into) {
      m.Reason = "survivor";
    } else if (WouldCircle(graph, w.id, {std::string(into)})) {
      m.Reason = "circle";
    } else {
      // reach is asked only when the graph shows no circle. If survivor T-1 waits on T-5 and T-5
      // waits on member T-2, moving that wait would leave T-1 and T-5 waiting on each other, so it
      // is dropped as a circle.
      KESH_ASSIGN_OR_RETURN(const std::set<std::string>* reached, reach());
      if (reached->count(w.id) > 0) m.Reason = "circle";
    }
    if (m.Reason.empty()) {
      // OR IGNORE covers a waiter that already waits on the survivor. The edge list below is
      // checked for the same case, so the graph gets no second edge.
      auto r = tx.Run("INSERT OR IGNORE INTO task_blocks (task_id, blocked_by, blocked_by_kind) VALUES (?, ?, 'task')",
                      w.id, into);
      if (!r) {
        return ::kesh::Fail(
            Wrap(std::move(r).error(), fmt::format("work: moving {}'s wait on {} to {}", w.id, member, into)));
      }
      std::vector<std::string>& edges = graph[w.id];
      if (std::find(edges.begin(), edges.end(), into) == edges.end()) edges.emplace_back(into);
      m.To = std::string(into);
    }
    // Runs for moved and dropped waits alike. The kind condition leaves rows of other kinds with
    // the same blocked_by untouched.
    auto r = tx.Run("DELETE FROM task_blocks WHERE task_id = ? AND blocked_by = ? AND blocked_by_kind = 'task'", w.id,
                    member);
    if (!r) return ::kesh::Fail(Wrap(std::move(r).error(), fmt::format("work: moving {}'s wait on {}", w.id, member)));
    out.push_back(std::move(m));
  }
  return out;
}

Result<bool> stepWaitsOnFoldTarget(store::Db& q, deriveMemo* memo, std::string_view step, std::string_view into) {
  KESH_ASSIGN_OR_RETURN(std::optional<StepView> view, liveStepViewOf(q, memo, step));
  if (view && !view->StepTaskID().empty()) {
    // Following the whole chain matters here: a step whose task was folded into T-2, itself folded
    // into T-1, counts as waiting on T-1.
    KESH_ASSIGN_OR_RETURN(std::string end, foldEnd(q, view->StepTaskID()));
    if (end == into) return true;
  }
  // The function takes no context, so this read runs on the background one and a caller cannot
  // cancel it.
  KESH_ASSIGN_OR_RETURN(Reached reached, waitsOn(Context::Background(), q, memo, {std::string(step)}, {}));
  return reached.Tasks.count(std::string(into)) > 0;
}

Status copyTouched(store::Db& tx, std::string_view member, std::string_view into) {
  KESH_ASSIGN_OR_RETURN(std::vector<Ref> refs, taskRefs(tx, member));
  // foldTouched takes one source and one time per call, so each ref needs a call of its own to
  // keep its own values.
  for (const Ref& ref : refs) KESH_TRY(foldTouched(tx, into, {}, {ref}, ref.Source, ref.SeenAt));
  struct touchedPath {
    std::string path, source;
    Time at;
  };
  std::vector<touchedPath> paths;
  KESH_TRY(store::EachRow(
      tx,
      {"SELECT path, source, seen_at FROM task_paths WHERE task_id = ? ORDER BY path",
       fmt::format("work: reading what {} touched", member)},
      [&](const store::Stmt& st) -> Status {
        // A stored time that does not parse fails the whole copy before any path is written,
        // though the refs have been recorded by then.
        auto at = unstamp(st.TextView(2));
        if (!at)
          return ::kesh::Fail(Wrap(std::move(at).error(),
                                   fmt::format("work: reading a path's timestamp on {}", member)));
        paths.push_back({st.Text(0), st.Text(1), *at});
        return Ok();
      },
      member));
  for (const touchedPath& p : paths) KESH_TRY(foldTouched(tx, into, {p.path}, {}, p.source, p.at));
  return Ok();
}

Result<int64_t> foldAddendum(store::Db& tx, std::string_view into, std::string_view session, const Task& member,
                             std::string_view agent, Time at) {
  const std::string what = fmt::format("work: adding {}'s words to {}", member.ID, into);
  // Blank text, including text of spaces only, is stored as NULL; other text is stored untrimmed.
  // Description and acceptance skip this and go in as they are.
  auto orNull = [](const std::string& v) {
    return TrimSpace(v).empty() ? std::optional<std::string>() : std::optional<std::string>(v);
  };
  auto r = tx.Run(
      "INSERT INTO task_addenda (task_id, kind, title, summary, description, acceptance, by_session, by_agent, "
      "discovered_from, from_task, idempotency_key, at) VALUES (?, 'fold', ?, ?, ?, ?, ?, ?, ?, ?, NULL, ?)",
      into, member.Title, orNull(member.Summary), member.Description, member.Acceptance, session, agent,
      orNull(member.DiscoveredFrom), member.ID, stamp(at));
  if (!r) return ::kesh::Fail(Wrap(std::move(r).error(), what));
  // SQLite keeps this value per connection, so it must be read before anything else inserts on tx.
  auto id = tx.QueryInt64("SELECT last_insert_rowid()");
  if (!id) return ::kesh::Fail(Wrap(std::move(id).error(), what));
  return *id;
}

Status copyAddenda(store::Db& tx, std::string_view member, std::string_view into) {
  // from_task keeps the first origin: an addendum T-2 received from T-3 still names T-3 after T-2
  // folds into T-1, while one without an origin gets T-2. done_at comes along, so findings already
  // ticked off stay so, and the idempotency key is left behind.
  auto r = tx.Run(
      "INSERT INTO task_addenda (task_id, kind, title, summary, description, acceptance, by_session, by_agent, "
      "discovered_from, from_task, idempotency_key, at, done_at) "
      "SELECT ?2, kind, title, summary, description, acceptance, by_session, by_agent, discovered_from, "
      "CASE WHEN COALESCE(from_task, '') <> '' THEN from_task ELSE ?1 END, NULL, at, done_at "
      "FROM task_addenda WHERE task_id = ?1 ORDER BY id",
      member, into);
  if (!r) return ::kesh::Fail(Wrap(std::move(r).error(), fmt::format("work: carrying {}'s addenda to {}", member, into)));
  return Ok();
}

std::string checkpointPlace(std::string_view branch, std::string_view sha) {
  if (!branch.empty() && !sha.empty()) return fmt::format(" — on {}@{}", branch, sha);
  if (!branch.empty()) return fmt::format(" — on {}", branch);
  if (!sha.empty()) return fmt::format(" — on {}", sha);
  return {};
}

std::string cutWords(std::string_view text) {
  if (RuneCount(text) <= kBlockWordsCap) return std::string(text);
  size_t runes = 0;
  size_t at = 0;
  while (at < text.size() && runes < kBlockWordsCap) {
    // Advancing by whole decoded runes keeps the cut off the middle of a character, and the
    // minimum of one byte guarantees that the loop ends. The note comes on top of the cap: 4001
    // code points become the first 4000 plus the note.
    at += std::max<size_t>(1, DecodeRune(text.substr(at)).size);
    ++runes;
  }
  return std::string(text.substr(0, at)) + std::string(kCutNote);
}

std::string FromFoldedText(std::string_view task, const std::vector<FromFolded>& folded) {
  if (folded.empty()) return {};
  // With 30 entries left_out is 6, so the loop starts at index 6 and lists the last 24.
  const size_t left_out = folded.size() > kBlockItems ? folded.size() - kBlockItems : 0;
  std::string out = " answers and checkpoints from tasks folded into this — read these too:";
  for (size_t i = left_out; i < folded.size(); ++i) {
    const FromFolded& f = folded[i];
    out += fmt::format("\n  {} {}:", f.Task, Quote(f.Title));
    if (f.Answer) {
      out += fmt::format(" the answer to {} is: {}.", Quote(cutWords(f.Answer->Question)),
                         cutWords(Said(*f.Answer)));
    }
    if (!f.Checkpoint.empty()) {
      out += fmt::format(" checkpoint: {}{}.", f.Checkpoint,
                         checkpointPlace(f.CheckpointBranch, f.CheckpointSHA));
    }
  }
  if (left_out > 0) out += fmt::format("\n  {} more — kesh work show {}", left_out, task);
  return out;
}

}  // namespace kesh::work

namespace kesh::work {

Status markFindingsDone(store::Db& tx, std::string_view task, std::string_view session,
                        const std::vector<int64_t>& ids, Time now) {
  // Returning before any read means an empty list is accepted even for a task without findings.
  if (ids.empty()) return Ok();
  KESH_ASSIGN_OR_RETURN(std::vector<Addendum> addenda, taskAddenda(tx, task));
  // These point into addenda, which must stay unchanged as long as they are used.
  std::vector<const Addendum*> findings;
  for (const Addendum& a : addenda) {
    if (a.Kind == "finding") findings.push_back(&a);
  }
  if (findings.empty()) {
    return ::kesh::Fail(MakeRefusal(
        fmt::format("{} has no findings to tick off — findings_done is for a task Kesh made from "
                    "several findings. Nothing was recorded.",
                    task),
        std::string(task)));
  }
  auto find = [&](int64_t id) -> const Addendum* {
    for (const Addendum* a : findings) {
      if (a->ID == id) return a;
    }
    return nullptr;
  };
  // All ids are checked before the first update, so a refusal for one bad id leaves none of the
  // others ticked off.
  for (int64_t id : ids) {
    if (find(id)) continue;
    std::vector<std::string> known;
    for (const Addendum* a : findings) known.push_back(std::to_string(a->ID));
    return ::kesh::Fail(MakeRefusal(fmt::format("{} is not a finding of {}; its findings are {}. Nothing was "
                                        "recorded.",
                                        id, task, Join(known, ", ")),
                            std::string(task)));
  }
  for (int64_t id : ids) {
    const Addendum* a = find(id);
    if (a->DoneAt) continue;
    auto r = tx.Run("UPDATE task_addenda SET done_at = ? WHERE id = ? AND done_at IS NULL",
                    stamp(now), id);
    if (!r) {
      return ::kesh::Fail(Wrap(std::move(r).error(),
                       fmt::format("work: ticking off finding {} of {}", id, task)));
    }
    // DoneAt above comes from the list read at the start. If ids holds 7 twice, the second 7 still
    // passes that test, but its update changes no row, so no second event is written.
    if (*r == 0) continue;
    EventData data;
    data["finding"] = rawOf(id);
    data["title"] = rawOf(a->Title);
    KESH_TRY(appendEvent(tx, now, "finding_done", task, session, data));
  }
  return Ok();
}

}  // namespace kesh::work
