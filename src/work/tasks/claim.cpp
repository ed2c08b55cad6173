// The claim verb: a session takes a task under a lease, one new attempt in
// one transaction, and is handed back what it must read before it starts.

#include <fmt/format.h>

#include <limits>

#include "base/json.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "store/db.h"
#include "work/tasks/folds.h"
#include "work/core/guidance.h"
#include "work/mirror/issue_labels.h"
#include "work/core/records.h"
#include "work/core/repository.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/plans/plans.h"
#include "work/tasks/tasks.h"
#include "work/core/requests.h"

namespace kesh::work {
namespace {

// Lets a session take a task by opening a new attempt under a lease, and words what the session
// must read before it starts. Claim checks the request and runs the sweep first. In one
// transaction it then tests capacity, parking, assignment, fence and task state in turn, each
// failed test ending in a refusal sentence. Once the attempt, the new state and the event are
// written, it loads the checkpoint, answer and addenda into Claimed, from which claimSentence
// builds the text. The text helpers above Claim touch no storage.
std::string ReplaceNewlines(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    // Five spaces match the indent AddendaText puts before a text's first line, so the later lines
    // stay aligned under it.
    if (c == '\n') out += "     ";
  }
  return out;
}

std::string Homes(const std::vector<std::string>& homes) {
  return homes.empty() ? std::string("declared nowhere") : "declared in " + Join(homes, " and ");
}

}  // namespace

// The session must match exactly, while the agent's name is compared without regard to case or
// outer spaces. When found is false the attempt is not looked at, so a caller may pass a blank
// one.
bool heldAs(bool found, std::string_view session, std::string_view agent, const Attempt& a) {
  return found && a.Session == session && EqualFold(TrimSpace(a.Agent), TrimSpace(agent));
}

// Keeps the last kBlockItems addenda and returns how many earlier ones were dropped. With two more
// than the limit, left_out is 2 and the first two go. The long texts are cut in the copies, so the
// caller's list stays whole.
std::pair<std::vector<Addendum>, size_t> BoundAddenda(const std::vector<Addendum>& addenda) {
  const size_t left_out = addenda.size() > kBlockItems ? addenda.size() - kBlockItems : 0;
  std::vector<Addendum> kept(addenda.begin() + static_cast<std::ptrdiff_t>(left_out), addenda.end());
  for (Addendum& a : kept) {
    a.Description = cutWords(a.Description);
    a.Acceptance = cutWords(a.Acceptance);
  }
  return {std::move(kept), left_out};
}

std::string AddendaText(std::string_view task, const std::vector<Addendum>& addenda) {
  if (addenda.empty()) return {};
  auto [kept, left_out] = BoundAddenda(addenda);
  std::string out = fmt::format(" added since it was filed ({}) — read these too:", addenda.size());
  // Numbering starts after the dropped entries so that each number is the place in the full list:
  // with 2 left out, the first one shown is number 3.
  size_t n = left_out;
  for (const Addendum& a : kept) {
    ++n;
    const std::string by = a.ByAgent.empty() ? std::string("a session with no agent") : a.ByAgent;
    if (a.Kind == "fold") {
      out += fmt::format("\n  {}. {} — folded in from {}", n, Quote(a.Title),
                         a.FromTask.empty() ? std::string("a folded task") : a.FromTask);
      // The heading of a fold names an agent only when one is known; the other kinds fall back to
      // "a session with no agent".
      if (!a.ByAgent.empty()) out += " by " + a.ByAgent;
    } else {
      if (a.Kind == "finding") {
        out += fmt::format("\n  {}. [finding {}{}] {} — found by {}", n, a.ID,
                           a.DoneAt ? ", done" : "", Quote(a.Title), by);
      } else {
        out += fmt::format("\n  {}. {} — added by {}", n, Quote(a.Title), by);
      }
      if (!a.DiscoveredFrom.empty()) out += " while working " + a.DiscoveredFrom;
      if (!a.FromTask.empty()) out += ", from " + a.FromTask;
    }
    out += ":";
    for (const std::string* text : {&a.Summary, &a.Description, &a.Acceptance}) {
      if (TrimSpace(*text).empty()) continue;
      out += "\n     " + ReplaceNewlines(*text);
    }
  }
  if (left_out > 0) out += fmt::format("\n  {} more — kesh work show {}", left_out, task);
  // Searches the full list, not only the kept entries, so the instruction appears even when the
  // findings themselves were left out. It is added once, however many findings there are.
  for (const Addendum& a : addenda) {
    if (a.Kind != "finding") continue;
    out += "\n  Tick a finding off as you finish it: send the number shown as `[finding N]` (not "
           "its place in the list) in `findings_done` on a heartbeat, or on complete.";
    break;
  }
  return out;
}

// Reads nearly every field of c, so Claim must fill those in before calling it. The optional parts
// appear only when their field is set, and vouched changes nothing but the promise in the opening
// words.
std::string claimSentence(bool vouched, const Claimed& c) {
  std::string s = fmt::format(
      "claimed {} as attempt {}. {}", c.Task.ID, c.Attempt,
      vouched ? "It is yours while your session is alive."
              : "Kesh cannot vouch for this session yet, so heartbeat every few minutes to keep it.");
  if (!c.Checkpoint.empty()) {
    s += fmt::format(" checkpoint: {}{} — read it first.", c.Checkpoint,
                     checkpointPlace(c.CheckpointBranch, c.CheckpointSHA));
  }
  if (c.Answer) s += fmt::format(" the answer to {} is: {}", Quote(c.Answer->Question), Said(*c.Answer));
  if (c.Held) {
    s += " this task was held for you — it is the continuation of your own question, not work you "
         "are picking up cold.";
  }
  if (!c.Group.empty()) {
    s += fmt::format(
        " {} was claimed as part of the group this session holds: it waits on {}, which this "
        "session holds — finish those first.",
        c.Task.ID, Join(c.Group, ", "));
  }
  s += AddendaText(c.Task.ID, c.Addenda);
  s += FromFoldedText(c.Task.ID, c.FromFolded);
  return s;
}

// Lists the open blockers of t that this session and agent do not hold; an empty list lets Claim
// take a blocked task. Blockers are returned under the names t uses, even where a step was traced
// to a task.
Result<std::vector<std::string>> Tasks::notHeldBlockers(store::Db& tx, std::string_view session,
                                                         std::string_view agent, const Task& t) {
  std::vector<std::string> out;
  for (const std::string& b : t.OpenBlockers) {
    std::string task = b;
    // A step blocker is held through the task of a live task step.
    if (const StepID step = SplitStepID(b); step.ok) {
      KESH_ASSIGN_OR_RETURN(std::optional<PlanStep> ps, loadStepTx(tx, step.plan, step.key));
      // A step that is unknown, removed, not of kind task or without a task id has no attempt that
      // could hold it, so it counts as not held.
      if (!ps || ps->RemovedAt || ps->Kind != "task" || ps->TaskID.empty()) {
        out.push_back(b);
        continue;
      }
      task = ps->TaskID;
    }
    KESH_ASSIGN_OR_RETURN(std::optional<Attempt> a, activeAttempt(tx, task));
    // A blocker without an active attempt is not held by anyone and therefore lands in the list
    // too.
    if (!heldAs(a.has_value(), session, agent, a ? *a : Attempt{})) out.push_back(b);
  }
  return out;
}

// Refusals that need no task data come first, before the sweep and the transaction. Inside the
// transaction the order of the tests decides which sentence a session gets when several of them
// would fail.
Result<Claimed> Tasks::Claim(const Context& ctx, ClaimReq req) {
  if (TrimSpace(req.Agent).empty()) {
    return ::kesh::Fail(MakeRefusal(
        "a claim needs an agent to be FOR, and this session is not bound to one — start it with "
        "`kesh run <agent>` or --agent.",
        req.Task));
  }
  if (TrimSpace(req.Session).empty())
    return ::kesh::Fail(MakeRefusal("a claim needs the claiming session's id.", req.Task));
  KESH_TRY(core_.refuseIfEnded(req.Session, req.Task, "claim " + req.Task));
  const std::string agent = ToLower(TrimSpace(req.Agent));
  const std::string standing(TrimSpace(req.Repository));
  const std::vector<std::string> fence = Fence(standing, req.Fence);
  // A zero or negative lease in the request means the configured default.
  const Duration lease = req.Lease > Duration::zero() ? req.Lease : core_.lease();
  // Runs before the transaction, so the task is read in the state the sweep leaves it in. If the
  // sweep fails, so does the claim.
  KESH_TRY(sweep(ctx, core_.now(), false));
  // With no SessionLive callback this is false. It does not block the claim; the sentence then
  // asks for regular heartbeats.
  const bool vouched = core_.options().SessionLive && core_.options().SessionLive(req.Session);
  const std::string& session = req.Session;

  Claimed out;
  Status done = core_.withTxOn(ctx, "work.claim", "", [&](store::Db& tx) -> Status {
    out = Claimed{};
    // A refusal is returned as a failure carrying the task's id, so it leaves the transaction body
    // at once.
    auto refuse = [&](std::string sentence) { return ::kesh::Fail(MakeRefusal(std::move(sentence), req.Task)); };
    // Comes before the capacity test, so a draining session that asks again for its own task hears
    // that it already holds it. A load error is passed over here because the second loadTask below
    // reports it.
    if (auto first = loadTask(core_, tx, req.Task); first && first->State == "active") {
      KESH_ASSIGN_OR_RETURN(std::optional<Attempt> live, activeAttempt(tx, req.Task));
      if (live && live->Session == session) {
        return refuse(fmt::format(
            "you already hold {} — attempt {}, yours while your session is alive. Carry on; no new "
            "attempt was opened.",
            req.Task, live->N));
      }
    }
    KESH_ASSIGN_OR_RETURN(room r, sessionRoom(core_, tx, session, req.Capacity));
    if (r.Effective == "draining") {
      return refuse(fmt::format("you declared draining — finish or hand off. {} cannot take {}.",
                                session, req.Task));
    }
    if (r.Effective == "exhausted") {
      const std::string prefix =
          r.Capped && r.Declared == "available" ? CapacityConflict(agent) + " " : std::string();
      return refuse(fmt::format("{}{} has reached its plan's usage limit — it cannot claim {}.",
                                prefix, session, req.Task));
    }
    KESH_ASSIGN_OR_RETURN(Task t, loadTask(core_, tx, req.Task));
    // Tasks in an ended state skip the label test and get the refusal for their state further
    // down.
    if (!IsEndedState(t.State)) {
      KESH_ASSIGN_OR_RETURN(parkedLabel parked, parkedLabelTx(ctx, tx, t.ID));
      if (parked.Parked) return ::kesh::Fail(parkedClaimRefusal(t.ID, parked.Labels));
    }
    // An exact comparison, which relies on agent having been trimmed and lowercased above.
    if (t.Assignment != agent)
      return refuse(fmt::format("{} is {}'s work, not {}'s.", t.ID, t.Assignment, agent));
    // Two separate questions are asked: whether this agent belongs in the fence at all, and then
    // whether the task's repository lies inside it.
    if (!BelongsInFence(fence, req.AgentHomes)) {
      return refuse(fmt::format(
          "{} cannot claim {} here: this session is standing in {}, and {} is {}.", agent, t.ID,
          standing.empty() ? std::string("no repository Kesh can place") : standing, agent,
          Homes(req.AgentHomes)));
    }
    if (!InFence(fence, t.Repository)) {
      return refuse(fmt::format("{} is {}'s work in {}, not {}'s in {}.", t.ID, t.Assignment,
                                t.Repository, agent,
                                standing.empty() ? std::string("no repository") : standing));
    }
    // A hold for this very session does not count as another's. The sentence below is built in any
    // case, but used only when this flag is true.
    const bool held_other = !t.ReservedFor.empty() && t.ReservedFor != session;
    const std::string hold_sentence = fmt::format(
        "{} is held for {}, which asked the question it was waiting on. It is offered to that "
        "session first; when that session ends the hold is released.",
        t.ID, t.ReservedFor);
    std::vector<std::string> group;
    if (t.State == "draft") {
      return refuse(fmt::format("{} is a draft — it waits for {} and can be claimed once it is filed.",
                                t.ID, draftWaitsFor(t)));
    } else if (t.State == "ready") {
      if (held_other) {
        // With a judge configured the hold sentence stands alone; otherwise the clause from
        // notConfirmedClause is added to it.
        if (core_.judge()) return refuse(hold_sentence);
        return refuse(hold_sentence + " " + notConfirmedClause(ctx, tx) + ".");
      }
    } else if (t.State == "active") {
      KESH_ASSIGN_OR_RETURN(std::optional<Attempt> a, activeAttempt(tx, t.ID));
      const std::string holder = a && !a->Session.empty() ? a->Session : std::string("another session");
      // A lapsed lease does not free the task here. The claim is still refused, with an added
      // clause, and a lease ending exactly now does not yet count as lapsed.
      if (a && a->LeaseExpiresAt && *a->LeaseExpiresAt < core_.now()) {
        return refuse(fmt::format("{} is already claimed by {}. {}.", t.ID, holder,
                                  notConfirmedClause(ctx, tx)));
      }
      return refuse(fmt::format("{} is already claimed by {}.", t.ID, holder));
    } else if (t.State == "failed" || t.State == "completed") {
      return refuse(fmt::format("{} is closed — it {} already.", t.ID, t.State));
    } else if (t.State == "folded") {
      return refuse(fmt::format("{} was folded into {} — its work goes on there; claim {} instead.",
                                t.ID, t.FoldedInto, t.FoldedInto));
    } else if (t.State == "blocked") {
      if (held_other) return refuse(hold_sentence);
      // A session may take a blocked task if it holds all its open blockers. With blockers A and B
      // and only A held, not_held is B and the claim is refused; with both held, the group becomes
      // A and B.
      KESH_ASSIGN_OR_RETURN(std::vector<std::string> not_held, notHeldBlockers(tx, session, agent, t));
      if (!not_held.empty()) {
        return refuse(fmt::format(
            "{} is blocked by {} — it becomes claimable when they finish, or by the session that "
            "holds every one of them (this session does not hold {}).",
            t.ID, Join(t.OpenBlockers, ", "), Join(not_held, ", ")));
      }
      group = t.OpenBlockers;
    } else if (t.State == "declined") {
      return refuse(fmt::format(
          "{} was declined — your owner said not to file it, so there is nothing to claim.", t.ID));
    } else if (t.State == "waiting_for_human") {
      return refuse(fmt::format(
          "{} is waiting on a question — if you already have the answer, record it first with "
          "`work answer`.",
          t.ID));
    }

    const Time at = core_.now();
    KESH_ASSIGN_OR_RETURN(std::optional<Attempt> last, lastAttempt(tx, t.ID));
    // Attempts are numbered per task from 1, so a last attempt numbered 3 makes this one 4.
    const int64_t n = last ? last->N + 1 : 1;
    const Time ends = leaseEnd(at, lease);
    auto ins = tx.Run(
        "INSERT INTO attempts (task_id,n,session,agent,started_at,lease_expires_at) VALUES "
        "(?,?,?,?,?,?)",
        t.ID, n, session, agent, stamp(at), stamp(ends));
    if (!ins) {
      // A uniqueness error means that another attempt row got in first. It is reported as an
      // ordinary refusal naming the winner, or "another session" if the winner cannot be read.
      if (isUnique(&ins.error())) {
        auto winner = activeAttempt(tx, t.ID);
        const std::string who = winner && *winner && !(*winner)->Session.empty()
                                    ? (*winner)->Session
                                    : std::string("another session");
        return refuse(fmt::format("{} is already claimed by {}.", t.ID, who));
      }
      return ::kesh::Fail(Wrap(std::move(ins).error(), fmt::format("work: claiming {}", t.ID)));
    }
    // The state changes only after the attempt row is in, so a lost race never marks the task
    // active on this session's behalf.
    KESH_TRY(setState(tx, t.ID, "active", at));
    // Uses t as loaded before the state change, so it reflects the hold the claim met.
    const bool held = !t.ReservedFor.empty() && t.ReservedFor == session;
    EventData data;
    data["attempt"] = rawOf(n);
    data["agent"] = rawOf(agent);
    data["lease_expires_at"] = rawOf(stamp(ends));
    // A session that declared nothing is recorded as available.
    data["capacity"] = rawOf(r.Declared.empty() ? std::string("available") : r.Declared);
    if (held) data["held"] = rawOf(true);
    if (!group.empty()) data["group"] = rawOf(group);
    KESH_TRY(appendEvent(tx, at, "claimed", t.ID, session, data));

    // Loaded again because t still shows the task as it was before the claim.
    KESH_ASSIGN_OR_RETURN(out.Task, loadTask(core_, tx, t.ID));
    KESH_ASSIGN_OR_RETURN(Checkpoint cp, latestCheckpoint(tx, t.ID));
    KESH_ASSIGN_OR_RETURN(out.Answer, latestAnsweredQuestion(tx, t.ID));
    KESH_ASSIGN_OR_RETURN(out.Addenda, taskAddenda(tx, t.ID));
    KESH_ASSIGN_OR_RETURN(out.FromFolded, foldedEvidence(tx, t.ID));
    out.Checkpoint = cp.path;
    out.CheckpointBranch = cp.branch;
    out.CheckpointSHA = cp.sha;
    out.Attempt = n;
    out.LeaseExpiresAt = ends;
    out.Held = held;
    // Moved only now because the event data above still needed the group.
    out.Group = std::move(group);
    // Comes last because the sentence is built from the fields set above.
    out.Sentence = claimSentence(vouched, out);
    return Ok();
  });
  if (!done) return ::kesh::Fail(std::move(done).error());
  return out;
}

}  // namespace kesh::work
