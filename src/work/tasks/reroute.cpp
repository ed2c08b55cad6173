// Moving an open task to another agent or repository on the owner's words,
// relayed by an agent's session: the request checks, then one transaction
// that ends the relaying session's attempt, releases a hold and reassigns.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/strconv.h"
#include "base/strings.h"
#include "repos/git_queries.h"
#include "builtins/builtins.h"
#include "store/db.h"
#include "work/core/additive.h"
#include "work/asks/draft_decide.h"
#include "work/mirror/mirror_reads.h"
#include "work/mirror/mirror_writes.h"
#include "work/core/questions.h"
#include "work/core/repository.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/tasks/tasks.h"

namespace kesh::work {

namespace {

constexpr std::string_view kNothingMoved = "Nothing was moved.";

// Used where a repository may be unset, so that a sentence never shows a blank in its place.
std::string orNone(std::string_view repository, std::string_view none) {
  return repository.empty() ? std::string(none) : std::string(repository);
}

// Returns the refusal for a state that cannot be rerouted, or nullopt for any other, so ready,
// blocked, active and waiting_for_human tasks go on. A state added later passes too unless it is
// listed here.
std::optional<std::string> stateRefusal(const Task& t) {
  if (t.State == "folded") {
    return fmt::format("{} was folded into {} — its work goes on there; reroute {} instead.", t.ID, t.FoldedInto,
                       t.FoldedInto);
  }
  if (t.State == "declined") {
    return fmt::format("{} was declined — your owner said not to file it, and there is nothing to reroute.", t.ID);
  }
  if (t.State == "completed" || t.State == "failed") {
    // The state itself serves as the verb, as in "it completed already" or "it failed already".
    return fmt::format("{} is closed — it {} already, and there is nothing to reroute.", t.ID, t.State);
  }
  if (t.State == "draft") {
    return fmt::format("{} is a draft — it is not filed yet. Once the owner says yes it can be rerouted.", t.ID);
  }
  return std::nullopt;
}

}  // namespace

// Expects r.Task as reloaded after the write: its Assignment and Repository are the new values,
// while r.From and r.FromRepository hold the old ones. With moved false the repositories are left
// out, giving for instance "rerouted T-4 from a to b."
std::string rerouteSentence(std::string_view agent, bool moved, const Rerouted& r) {
  const Task& t = r.Task;
  std::string out =
      moved ? fmt::format("rerouted {} from {} in {} to {} in {}.", t.ID, r.From,
                          orNone(r.FromRepository, "no recorded repository"), t.Assignment,
                          orNone(t.Repository, "no recorded repository"))
            : fmt::format("rerouted {} from {} to {}.", t.ID, r.From, t.Assignment);
  // Zero means that no attempt was ended. The checkpoint is mentioned only inside this branch
  // because it is recorded on that attempt.
  if (r.EndedAttempt > 0) {
    out += fmt::format(" Your attempt {} ended as handed off", r.EndedAttempt);
    if (!r.Checkpoint.empty()) out += fmt::format(", carrying the checkpoint {}", r.Checkpoint);
    out += ".";
  }
  if (!r.HoldReleasedFor.empty()) {
    out += fmt::format(" The hold for {} was released; the answer stays on the task.", r.HoldReleasedFor);
  }
  // This is the state after the reroute, so a task that was active shows up here as ready or
  // blocked. The last two branches take every remaining state as ready and differ only in whether
  // the new assignee is the relaying agent.
  if (t.State == "blocked") {
    out += fmt::format(" It stays blocked by {}, and becomes ready for {} when they finish.", Join(t.OpenBlockers, ", "),
                       t.Assignment);
  } else if (t.State == "waiting_for_human") {
    out += fmt::format(" It is still waiting on your owner's answer; when they answer, it goes to {}.", t.Assignment);
  } else if (t.Assignment == agent) {
    out += fmt::format(" It is ready for {} — claim it to start.", t.Assignment);
  } else {
    out += fmt::format(" It is ready for {}, and offered to its sessions.", t.Assignment);
  }
  return out;
}

// Checks on the request come first, before a transaction is opened. Checks on the task run inside
// the transaction, against the row loaded there, so the decision and the writes rest on the same
// read.
Result<Rerouted> Tasks::Reroute(const Context& ctx, RerouteReq req) {
  const std::string task(TrimSpace(req.Task));
  const std::string instruction(TrimSpace(req.Instruction));
  const std::string agent = ToLower(TrimSpace(req.Agent));
  const std::string checkpoint(TrimSpace(req.Checkpoint));
  // Refusals made here carry the id as the request gave it, trimmed; those inside the transaction
  // use the loaded task's id.
  auto refuse = [&](std::string sentence) -> Result<Rerouted> {
    return ::kesh::Fail(MakeRefusal(std::move(sentence), task));
  };
  if (instruction.empty()) {
    return refuse(fmt::format("a reroute needs your owner's words — `instruction`, verbatim, naming {}. Reroute only "
                              "on your owner's explicit word; never on your own judgement. {}",
                              task.empty() ? std::string("the task") : task, kNothingMoved));
  }
  if (agent.empty()) {
    return refuse(fmt::format("a reroute needs an agent to relay it, and this session is not bound to one — start it "
                              "with `kesh run <agent>` or --agent. {}",
                              kNothingMoved));
  }
  if (TrimSpace(req.Session).empty()) return refuse("a reroute needs the relaying session's id.");
  KESH_TRY(core_.refuseIfEnded(req.Session, task, "reroute " + task));
  std::string target = ToLower(TrimSpace(req.To));
  // Leaving out the target means the relaying agent takes the task itself. If that agent already
  // has it, only a change of repository gets past the nothing-to-reroute check below.
  if (target.empty()) target = agent;
  KESH_TRY(core_.checkDeclared(target));
  if (auto local = builtins::LocalOf(target); local && !req.LaneDeclared) return refuse(local->NoTaskStep());

  const std::string standing(TrimSpace(req.Repository));
  std::vector<std::string> further;
  for (const std::string& f : req.Fence) further.emplace_back(TrimSpace(f));
  // The fence serves twice: it decides whether this session may touch the task at all, and it
  // supplies the repositories that the owner's words can be matched to.
  const std::vector<std::string> fence = Fence(standing, further);
  const std::string words(TrimSpace(req.ToRepository));

  // Runs ahead of the transaction and not within it; a failure here ends the reroute before the
  // task is read.
  KESH_TRY(sweep(ctx, core_.now(), false));
  // Filled in by the lambda through its reference capture and returned only on success, so a
  // half-filled result from a refusal never reaches the caller.
  Rerouted out;
  Status done = core_.withTxOn(ctx, "work.reroute", "", [&](store::Db& tx) -> Status {
    // One timestamp is shared by the attempt, state, hold, task row, event and label writes.
    const Time at = core_.now();
    KESH_ASSIGN_OR_RETURN(Task t, loadTask(core_, tx, task));
    auto no = [&](std::string sentence) -> Status { return ::kesh::Fail(MakeRefusal(std::move(sentence), t.ID)); };
    if (!BelongsInFence(fence, req.AgentHomes)) {
      return no(std::string(TrimSpace(standingRefusal(t.ID, agent, "reroute", standing, req.AgentHomes, agent, ""))));
    }
    if (!InFence(fence, t.Repository)) {
      return no(fmt::format("{} is {}'s work in {}, and this session is standing in {} — a task is rerouted only from "
                            "where it could be claimed.",
                            t.ID, t.Assignment, t.Repository, orNone(standing, "no repository")));
    }
    // Comes after the fence checks, so a session standing elsewhere is told about its place and
    // not about the task's state.
    if (auto s = stateRefusal(t)) return no(std::move(*s));

    std::string toRepository = t.Repository;
    if (!words.empty()) {
      // The task's own repository, then the fence's, each key once.
      std::vector<std::string> known = Fence(t.Repository, fence);
      if (known.empty()) known = fence;
      Resolved got = ResolveRepository(words, known);
      // Ambiguity is tested before the empty id, so that several matches are listed for the owner
      // to choose from and not reported as an unknown repository.
      if (!got.ambiguous.empty()) {
        return no(fmt::format("{} names more than one repository — {}. Say which with its full id; Kesh will not pick "
                              "one for you. {}",
                              Quote(words), Join(got.ambiguous, ", "), kNothingMoved));
      }
      if (got.id.empty()) {
        return no(fmt::format("{} is not a repository Kesh can place. Write it as the origin (`{}/Owner/name`) or its "
                              "full id, or leave it out to keep {} in its own repository. {}",
                              Quote(words), outputs::GitHubHost, t.ID, kNothingMoved));
      }
      toRepository = got.id;
    }
    // Stays false when no repository was named, since toRepository is then the task's own.
    const bool moves = !SameAddress(toRepository, t.Repository);
    if (moves) {
      KESH_ASSIGN_OR_RETURN(IssueTarget issue, issueTargetTx(tx, t.ID));
      // Only a change of repository is refused for a task with an issue; a change of agent within
      // the same repository still goes through.
      if (issue.Somewhere) {
        const std::string which =
            issue.Linked ? fmt::format("its GitHub issue #{}", issue.Link.Number) : std::string("its GitHub issue");
        return no(fmt::format("{} cannot move to {}: {} stays where it is, and an issue does not move between "
                              "repositories. Reroute it to another agent in {}, or file a new task there. {}",
                              t.ID, toRepository, which, orNone(t.Repository, "its repository"), kNothingMoved));
      }
    }
    if (target == t.Assignment && !moves) {
      return no(fmt::format("{} is already for {} in {} — there is nothing to reroute.", t.ID, target,
                            orNone(t.Repository, "no recorded repository")));
    }

    // The old assignment and repository are saved now because out.Task is reloaded after the
    // update and holds only the new ones.
    out.From = t.Assignment;
    out.FromRepository = t.Repository;
    bool ended = false;
    if (t.State == "active") {
      KESH_ASSIGN_OR_RETURN(std::optional<Attempt> live, activeAttempt(tx, t.ID));
      if (live) {
        // Only the session that holds the live attempt may end it by rerouting.
        if (live->Session != req.Session) {
          return no(fmt::format("{} is being worked by {} ({}) — it cannot be rerouted out of another session's "
                                "claim. That session hands it off, or its session ends.",
                                t.ID, live->Session, live->Agent));
        }
        KESH_ASSIGN_OR_RETURN(std::vector<std::string> held, heldDependents(tx, t.ID, req.Session, live->Agent));
        // Refused while this session also holds tasks that wait on this one; those must be handed
        // off first.
        if (!held.empty()) {
          const std::string list = Join(held, ", ");
          return no(fmt::format("{} cannot be rerouted while you hold {}, which waits on it — hand off {} first. {}",
                                t.ID, list, list, kNothingMoved));
        }
        Checkpoint cp;
        // Without a checkpoint the branch and SHA are dropped as well, and the attempt ends with
        // an empty one.
        if (!checkpoint.empty()) cp = Checkpoint{checkpoint, req.Branch, req.SHA};
        KESH_TRY(endAttempt(tx, *live, "handed_off", at, cp, "rerouted to " + target));
        out.EndedAttempt = live->N;
        ended = true;
      }
      // Also runs when an active task has no live attempt, so the task leaves the active state
      // either way. With open blockers it becomes blocked, otherwise ready.
      KESH_TRY(setState(tx, t.ID, t.OpenBlockers.empty() ? "ready" : "blocked", at));
    }
    // A checkpoint needs an attempt to be stored on, so it is refused for a task that was not
    // active or had no live attempt.
    if (!checkpoint.empty() && !ended) {
      return no(fmt::format("a checkpoint is recorded on the attempt a reroute ends, and this session holds no live "
                            "attempt on {} — leave `checkpoint` out, or claim it first. {}",
                            t.ID, kNothingMoved));
    }
    // t is still the row as first loaded, so this covers tasks that were ready before the call,
    // not one that setState has just made ready.
    if (t.State == "ready" && !t.ReservedFor.empty()) {
      KESH_ASSIGN_OR_RETURN(bool released, clearHold(tx, t.ID, t.ReservedFor, at));
      if (released) out.HoldReleasedFor = t.ReservedFor;
    }

    const std::string what = fmt::format("work: rerouting {}", t.ID);
    // A move writes the repository and its key together so that they keep matching; without a move
    // both columns are left alone.
    auto wrote = moves ? tx.Run("UPDATE tasks SET assignment = ?, repository = NULLIF(?, ''), repository_key = "
                                "NULLIF(?, ''), updated_at = ? WHERE id = ?",
                                target, toRepository, RepositoryKey(toRepository), stamp(at), t.ID)
                       : tx.Run("UPDATE tasks SET assignment = ?, updated_at = ? WHERE id = ?", target, stamp(at), t.ID);
    if (!wrote) return ::kesh::Fail(Wrap(std::move(wrote).error(), what));

    // Keys for repositories, ended attempt, checkpoint and released hold are present only when
    // they apply, so a reader of the event must allow for their absence. Branch and sha go in with
    // the checkpoint even if empty.
    EventData data;
    data["from"] = rawOf(out.From);
    data["to"] = rawOf(target);
    data["instruction"] = rawOf(instruction);
    data["relayed_by"] = rawOf(req.Session);
    data["by_agent"] = rawOf(agent);
    if (!t.Repository.empty()) data["from_repository"] = rawOf(t.Repository);
    if (!toRepository.empty()) data["to_repository"] = rawOf(toRepository);
    if (ended) data["ended_attempt"] = rawOf(out.EndedAttempt);
    if (!checkpoint.empty()) {
      data["checkpoint"] = rawOf(checkpoint);
      data["branch"] = rawOf(req.Branch);
      data["sha"] = rawOf(req.SHA);
    }
    if (!out.HoldReleasedFor.empty()) data["hold_released_for"] = rawOf(out.HoldReleasedFor);
    KESH_TRY(appendEvent(tx, at, "rerouted", t.ID, req.Session, data));

    if (ended) KESH_TRY(queueReleaseAfterEvent(tx, t.ID));
    // A task that changed repository was shown above to have no issue, so there is no label to
    // swap. The same agent needs no swap either.
    if (!moves && target != out.From) {
      KESH_TRY(queueLabelSwap(tx, at, t.ID, out.From, target));
      auto reset = tx.Run("UPDATE task_issue SET label_state = '' WHERE task_id = ? AND label_state != ''", t.ID);
      // A database without the task_issue table is accepted, as there is then no label state to
      // clear.
      if (!reset && !noSuchTable(reset.error())) {
        return ::kesh::Fail(Wrap(std::move(reset).error(), fmt::format("work: offering {} again", t.ID)));
      }
    }

    // Reloaded so that the result shows the new assignment and state. The sentence is built last
    // because it reads this task along with the ended attempt, checkpoint and released hold set
    // earlier.
    KESH_ASSIGN_OR_RETURN(out.Task, loadTask(core_, tx, t.ID));
    out.Checkpoint = checkpoint;
    out.Sentence = rerouteSentence(agent, moves, out);
    return Ok();
  });
  if (!done) return ::kesh::Fail(std::move(done).error());
  return out;
}

}  // namespace kesh::work
