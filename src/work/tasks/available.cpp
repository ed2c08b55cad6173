// The available verb: the ready work an agent's session may take, in offer
// order, with what is held for others or ready elsewhere beside it, and the
// release of holds whose sessions the judge says are gone.

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "journal/journal.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/tasks/folds.h"
#include "work/core/ids.h"
#include "work/core/internal.h"
#include "work/mirror/issue_claims.h"
#include "work/mirror/issue_labels.h"
#include "work/core/repository.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/core/refstate.h"
#include "work/tasks/tasks.h"
#include "work/core/requests.h"
#include "work/core/verdicts.h"

namespace kesh::work {
namespace {

// Works out which ready tasks an agent's session may take, and why there are none when the list is
// empty. Available first reads the holds on the agent's tasks and turns the judge's verdicts on
// their holders into pending releases, before its transaction opens. Inside the transaction it
// lists the ready rows, sets aside parked ones and those outside the fence, applies the releases,
// and only then sorts each remaining task into taken, held or offered. buildOffer gathers what a
// session should know about one offered task, and the sentence helpers word the reason for an
// empty offer.
std::string WithoutStop(std::string_view note) {
  if (note.ends_with('.')) note.remove_suffix(1);
  return std::string(note);
}

// The note ending with staleSuffix; an empty note begins with its words.
std::string staleNote(std::string_view note, Time asOf, Time now) {
  std::string s = WithoutStop(note) + staleSuffix(asOf, now);
  constexpr std::string_view kDash = " — ";
  // erase and size() both count bytes: in UTF-8 the dash takes three and the two spaces one each,
  // so five bytes go.
  if (s.starts_with(kDash)) s.erase(0, kDash.size());
  return s;
}

}  // namespace

// An empty result means the session has room. Available takes any other result as the reason and
// stops before it lists work.
std::string noRoomSentence(std::string_view agent, std::string_view session, const room& r) {
  (void)agent;
  const std::string who = session.empty() ? std::string("this session") : std::string(session);
  if (r.Effective == "draining") {
    return fmt::format(
        "{} declared draining — finish the piece you hold or hand it off; no new work is offered.",
        who);
  }
  if (r.Effective == "exhausted") {
    std::string s = fmt::format("{} has reached its plan's usage limit — no work is offered to it.", who);
    // A capped session that still declares itself available contradicts its own limit, so the
    // conflict sentence goes in front of the limit sentence.
    if (r.Capped && r.Declared == "available") s = CapacityConflict(agent) + " " + s;
    return s;
  }
  return {};
}

// Agrees the noun and verb with the count: 1 gives "1 ready task is held", 3 gives "3 ready tasks
// are held".
std::string heldOnlyReason(std::string_view agent, size_t count) {
  const std::string n = count == 1 ? std::string("1 ready task is")
                                   : fmt::format("{} ready tasks are", count);
  return fmt::format("no work is offered to {} right now — {} held for another session.", agent, n);
}

// An empty standing and an empty homes list each get words of their own, so the sentence never has
// a gap. Homes a and b read as "declared in a and b".
std::string outsideFenceReason(std::string_view agent, std::string_view standing,
                               const std::vector<std::string>& homes) {
  const std::string where =
      standing.empty() ? std::string("no repository Kesh can place") : std::string(standing);
  const std::string declared =
      homes.empty() ? std::string("declared nowhere") : "declared in " + Join(homes, " and ");
  return fmt::format("no work is offered to {} here: this session is standing in {}, and {} is {}.",
                     agent, where, agent, declared);
}

// Returns ready tasks with a non-empty reserved_for, in IDLess order. An empty agent matches the
// tasks of every agent. One updated_at that cannot be parsed fails the whole read, with the task's
// id in the error.
Result<std::vector<HoldOn>> Tasks::heldTasks(std::string_view agent) {
  constexpr std::string_view what = "work: looking for held tasks";
  KESH_ASSIGN_OR_RETURN(store::Pool::Lease c, core_.conn());
  auto st = (*c).PrepareUncached(
      "SELECT id, reserved_for, COALESCE(repository, ''), updated_at FROM tasks WHERE state = "
      "'ready' AND COALESCE(reserved_for, '') <> '' AND (?1 = '' OR assignment = ?1)");
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  // The query uses ?1 twice, so this single bind fills both the empty test and the assignment
  // test.
  st->Bind(1, agent);
  std::vector<HoldOn> out;
  KESH_TRY(store::EachRow(
      *st,
      [&](const store::Stmt& row) -> Status {
        HoldOn h{row.Text(0), row.Text(1), row.Text(2), Time{}};
        auto since = unstamp(row.TextView(3));
        if (!since)
          return ::kesh::Fail(Wrap(std::move(since).error(), fmt::format("{}: {}", what, h.Task)));
        // The hold's age is counted from the task's updated_at, and releaseOn measures its waiting
        // time from this value.
        h.Since = *since;
        out.push_back(std::move(h));
        return Ok();
      },
      what));
  std::sort(out.begin(), out.end(),
            [](const HoldOn& a, const HoldOn& b) { return IDLess(a.Task, b.Task); });
  return out;
}

// Turns a verdict on one holder into the release to carry out, without writing anything. An ended
// holder loses all its holds, an unseen one only those old enough, and in other states the task
// list stays empty and nullopt comes back.
std::optional<PendingRelease> Tasks::releaseOn(std::string_view holder,
                                                const std::vector<HoldOn>& held, Time now,
                                                const Verdict& v) const {
  if (TrimSpace(holder).empty()) return std::nullopt;
  PendingRelease r;
  r.Holder = std::string(holder);
  std::string proof, rule;
  if (v.State == "ended") {
    for (const HoldOn& h : held) r.Tasks.push_back(h.Task);
    proof = v.Proof;
    rule = v.Rule;
  } else if (v.State == "unseen" && v.After > Duration::zero()) {
    for (const HoldOn& h : held) {
      // The age is tested per task, and the limit itself counts. With After at 30 minutes, a task
      // last updated 40 minutes ago is released and one updated 20 minutes ago stays held.
      if (now - h.Since >= v.After) r.Tasks.push_back(h.Task);
    }
    proof = "no session of that id was ever seen; nothing on the task for " + SpanWords(v.After);
    rule = "orphan";
  }
  if (r.Tasks.empty()) return std::nullopt;
  r.Data["session"] = rawOf(r.Holder);
  r.Data["proof"] = rawOf(proof);
  r.Data["rule"] = rawOf(rule);
  r.Data["by"] = rawOf(journal::Writer());
  // A recorded end supplies the time, and the reason too unless its proof is blank. With no
  // recorded end there is no ended_at and the reason is a fixed sentence.
  if (auto end = core_.sessionEnd(holder)) {
    r.Data["ended_at"] = rawOf(stamp(end->At));
    if (!TrimSpace(end->Proof).empty()) r.Data["reason"] = rawOf(end->Proof);
  } else {
    r.Data["reason"] = rawOf(std::string("that session is no longer live"));
  }
  return r;
}

// Runs in the caller's transaction and returns only the tasks whose hold was really cleared. The
// list in r was drawn up before that transaction, so a hold may have changed since.
Result<std::vector<std::string>> Tasks::releaseHolds(store::Db& tx, Time now,
                                                      const PendingRelease& r) {
  std::vector<std::string> out;
  for (const std::string& task : r.Tasks) {
    KESH_ASSIGN_OR_RETURN(bool cleared, clearHold(tx, task, r.Holder, now));
    // No event is written and nothing is queued for such a task, and Available goes on treating it
    // as held.
    if (!cleared) continue;
    KESH_TRY(appendEvent(tx, now, "hold_released", task, r.Holder, r.Data));
    KESH_TRY(queueReleaseAfterEvent(tx, task));
    out.push_back(task);
  }
  return out;
}

Result<Offer> Tasks::buildOffer(store::Db& tx, std::string_view task) {
  Offer o;
  KESH_ASSIGN_OR_RETURN(o.Task, loadTask(core_, tx, task));
  KESH_ASSIGN_OR_RETURN(std::optional<Attempt> last, lastAttempt(tx, task));
  if (last) {
    // This is the number of the last attempt, not of the one a claim would open; Claim uses the
    // next number.
    o.Attempt = last->N;
    if (last->Outcome == "handed_off") {
      o.Continuation = true;
      o.Note = fmt::format("continues attempt {}, which handed off with a checkpoint.", last->N);
    } else if (last->Outcome == "asked_human") {
      o.Continuation = true;
      o.Note = fmt::format("continues attempt {}, whose question has been answered.", last->N);
    } else if (last->Outcome == "expired") {
      // An expired attempt is explained in the note but not marked as a continuation. The wording
      // from HowItEnded is used when EndedBy is set, otherwise the attempt's stored note.
      o.Note = !last->EndedBy.empty() ? fmt::format("attempt {} {}", last->N, last->HowItEnded())
                                      : fmt::format("attempt {} ended: {}", last->N, last->Note);
    }
  }
  KESH_ASSIGN_OR_RETURN(Checkpoint cp, latestCheckpoint(tx, task));
  o.Checkpoint = cp.path;
  o.CheckpointBranch = cp.branch;
  o.CheckpointSHA = cp.sha;
  KESH_ASSIGN_OR_RETURN(o.Answer, latestAnsweredQuestion(tx, task));
  KESH_ASSIGN_OR_RETURN(std::optional<RefStateChange> moved, latestRefState(tx, task));
  if (moved) o.RefState = moved->Line();
  KESH_ASSIGN_OR_RETURN(o.Addenda, taskAddenda(tx, task));
  KESH_ASSIGN_OR_RETURN(o.FromFolded, foldedEvidence(tx, task));
  // The unblocking note is a fallback: it is looked up only when the last attempt left nothing to
  // say.
  if (o.Note.empty()) {
    KESH_ASSIGN_OR_RETURN(std::string unblocked, unblockNote(tx, task));
    o.Note = std::move(unblocked);
  }
  return o;
}

Result<Offers> Tasks::Available(const Context& ctx, AvailableReq req) {
  if (TrimSpace(req.Agent).empty()) {
    return ::kesh::Fail(MakeRefusal(
        "work is offered to an agent, and this session is not bound to one — start it with `kesh "
        "run <agent>` or --agent."));
  }
  // Lowercased because the queries compare assignment with it exactly. Claim prepares the agent's
  // name in the same way.
  const std::string agent = ToLower(TrimSpace(req.Agent));
  const std::string standing(TrimSpace(req.Repository));
  const std::vector<std::string> fence = Fence(standing, req.Fence);
  const bool belongs = BelongsInFence(fence, req.AgentHomes);
  const Time now = core_.now();
  // The hook is optional. It runs before the holds and the ready rows are read, so both reads see
  // what it changed, and its failure ends the call.
  if (core_.hooks().settleDrafts) KESH_TRY(core_.hooks().settleDrafts(ctx, now));
  KESH_ASSIGN_OR_RETURN(std::vector<HoldOn> held, heldTasks(agent));
  // Without a SessionLive callback a hold is not recognised as this session's own, even when the
  // ids match.
  const bool know_self = static_cast<bool>(core_.options().SessionLive);
  std::vector<std::string> holders;
  std::map<std::string, std::vector<HoldOn>> by_holder;
  if (belongs) {
    for (const HoldOn& h : held) {
      if (!InFence(fence, h.Repository)) continue;
      // A session's own hold is not put before the judge, so this call cannot release it.
      if (know_self && h.Holder == req.Session) continue;
      // holders keeps each id once, in the order first met, while by_holder collects all the holds
      // of that id.
      if (!by_holder.contains(h.Holder)) holders.push_back(h.Holder);
      by_holder[h.Holder].push_back(h);
    }
  }
  std::vector<PendingRelease> releases;
  if (core_.judge() && !holders.empty()) {
    const std::map<std::string, Verdict> verdicts = verdictsFor(holders);
    for (const std::string& holder : holders) {
      // Verdicts are looked up by the trimmed id, while by_holder keeps the id as stored. A holder
      // with no entry gets a default Verdict.
      auto it = verdicts.find(std::string(TrimSpace(holder)));
      const Verdict v = it == verdicts.end() ? Verdict{} : it->second;
      if (auto r = releaseOn(holder, by_holder[holder], now, v)) releases.push_back(std::move(*r));
    }
  }

  Offers out;
  Status done = core_.withTxOn(ctx, "work.available", "", [&](store::Db& tx) -> Status {
    // Starting from an empty value means that nothing from an earlier run of this body could
    // remain in the result.
    out = Offers{};
    KESH_ASSIGN_OR_RETURN(room r, sessionRoom(core_, tx, req.Session, req.Capacity));
    if (std::string no_room = noRoomSentence(agent, req.Session, r); !no_room.empty()) {
      out.Reason = std::move(no_room);
      // Returning here leaves the pending releases unapplied, and only Reason is set.
      return Ok();
    }
    KESH_ASSIGN_OR_RETURN(mirrorViews views, mirrorViewsOf(tx, now));
    KESH_ASSIGN_OR_RETURN(std::set<std::string> parked, parkedTasksTx(ctx, tx));
    struct ReadyRow {
      std::string id, holder, repository;
    };
    std::vector<ReadyRow> rows;
    {
      const std::string what = fmt::format("work: listing ready work for {}", agent);
      KESH_TRY(store::EachRow(
          tx,
          {"SELECT id, COALESCE(reserved_for, ''), COALESCE(repository, '') FROM tasks WHERE "
           "assignment = ? AND state = 'ready' ORDER BY created_at, id",
           what},
          [&](const store::Stmt& row) {
            rows.push_back({row.Text(0), row.Text(1), row.Text(2)});
          },
          agent));
    }
    std::vector<ReadyRow> queue;
    std::map<std::string, size_t> elsewhere_at;
    for (ReadyRow& row : rows) {
      // Parked tasks drop out without a trace: they are not counted as elsewhere, held or taken.
      if (parked.contains(row.id)) continue;
      if (!belongs || !InFence(fence, row.repository)) {
        const std::string key = RepositoryKey(row.repository);
        // The map stores an index into out.Elsewhere, and its size before the push is the index of
        // the entry about to be added. Rows from repositories A, B, A give A index 0 with Ready 2,
        // and B index 1 with Ready 1.
        auto [it, fresh] = elsewhere_at.try_emplace(key, out.Elsewhere.size());
        if (fresh) out.Elsewhere.push_back(ElsewhereWork{row.repository, 0});
        ++out.Elsewhere[it->second].Ready;
        continue;
      }
      queue.push_back(std::move(row));
    }
    std::set<std::string> released;
    for (const PendingRelease& rel : releases) {
      KESH_ASSIGN_OR_RETURN(std::vector<std::string> ids, releaseHolds(tx, now, rel));
      released.insert(ids.begin(), ids.end());
    }
    for (const ReadyRow& row : queue) {
      auto view = views.byTask.find(row.id);
      if (view != views.byTask.end()) {
        // This is tested before the hold, so a task that is both hidden and held is reported as
        // taken.
        if (auto [sentence, hidden] = view->second.hidden(row.id); hidden) {
          out.Taken.push_back(std::move(sentence));
          continue;
        }
      }
      // The rows were read before the releases ran, so row.holder may be out of date. A task in
      // released counts as free and can be offered in this same call.
      const std::string holder = released.contains(row.id) ? std::string() : row.holder;
      const bool mine = !holder.empty() && know_self && holder == req.Session;
      if (!holder.empty() && !mine) {
        out.Held.push_back(fmt::format(
            "{} is ready but held for {}, which asked the question it was waiting on; it is not "
            "offered here.",
            row.id, holder));
        continue;
      }
      KESH_ASSIGN_OR_RETURN(Offer o, buildOffer(tx, row.id));
      if (mine) o.Note = WithoutStop(o.Note) + " — held for this session.";
      if (view != views.byTask.end() && view->second.stale) o.Note = staleNote(o.Note, *view->second.asOf, now);
      out.Offers.push_back(std::move(o));
    }
    // The rows arrive oldest first, but the final order is the one sortOffers gives them for this
    // standing repository.
    sortOffers(out.Offers, standing);
    if (out.Offers.empty()) {
      // Later cases replace this general sentence. Held work is named before taken work, and an
      // agent outside its fence gets the fence sentence, since all its unparked rows were counted
      // as elsewhere.
      out.Reason = fmt::format("there is no work ready for {} right now.", agent);
      if (!out.Held.empty()) {
        out.Reason = heldOnlyReason(agent, out.Held.size());
      } else if (!out.Taken.empty()) {
        out.Reason = takenOnlyReason(agent, out.Taken.size());
      }
      if (!belongs) out.Reason = outsideFenceReason(agent, standing, req.AgentHomes);
    }
    return Ok();
  });
  if (!done) return ::kesh::Fail(std::move(done).error());
  return out;
}

}  // namespace kesh::work
