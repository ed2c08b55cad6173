// Folding open tasks into a survivor: the request checks, who may fold
// what, and the one transaction that ends the members and carries their
// waiters, words, refs and files over.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/strconv.h"
#include "base/strings.h"
#include "store/db.h"
#include "work/asks/draft_decide.h"
#include "work/tasks/folds.h"
#include "work/core/ids.h"
#include "work/core/internal.h"
#include "work/mirror/mirror_writes.h"
#include "work/plans/plan_reads.h"
#include "work/core/questions.h"
#include "work/core/repository.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/tasks/tasks.h"

namespace kesh::work {

namespace {

// Closes the refusal sentences built here. In foldInTx those refusals come before the first task
// is marked folded, so the words hold even for a request that names several tasks.
constexpr std::string_view kNothingFolded = "Nothing was folded.";

// The task id travels beside the sentence to say which task the refusal is about; it is empty when
// the request named no target.
Error foldRefusal(std::string sentence, std::string_view task) {
  return MakeRefusal(std::move(sentence), std::string(task));
}

std::string foldDoorWords(std::string_view door) {
  if (door == "app") return "folded in the Kesh app";
  if (door == "cli") return "folded in the terminal";
  if (door == "forge") return "closed on GitHub as a duplicate";
  return {};
}

// The name written as the actor on the fold's events. An agent fold is recorded under its session,
// not its agent; "app" and "cli" stand for themselves.
std::string foldActor(std::string_view door, std::string_view session) {
  if (door == "agent") return session.empty() ? std::string("an unbound session") : std::string(session);
  if (door == "forge") return "the daemon's forge poll";
  return std::string(door);
}

// ---- the fold's own checks ----

std::optional<Error> foldTargetRefusal(const Task& into) {
  const std::string& id = into.ID;
  // Only one hop is named: if T-4 went into T-9, the caller is pointed at T-9, even where T-9 has
  // itself been folded since. Trying T-9 then names the next hop.
  if (into.State == "folded") {
    return foldRefusal(fmt::format("{} was folded into {}; fold into {}. {}", id, into.FoldedInto, into.FoldedInto,
                                   kNothingFolded),
                       id);
  }
  if (into.State == "completed" || into.State == "failed" || into.State == "declined") {
    return foldRefusal(
        fmt::format("{} is {} — a task is folded only into an open task. {}", id, into.State, kNothingFolded), id);
  }
  if (into.State == "draft") {
    return foldRefusal(
        fmt::format("{} is a draft, not an open task — a task is folded only into an open task. {}", id,
                    kNothingFolded),
        id);
  }
  // Any other state passes, so the survivor may be ready, blocked or in a session's hands. The ban
  // on folding held work applies to the members alone.
  return std::nullopt;
}

// True for a sorter's fold, made on its own reason. An instruction switches this off, because the
// owner's words then decide instead.
bool foldSorts(const foldReq& r) { return r.req.Instruction.empty() && r.req.Sorter && !r.req.Reason.empty(); }

// Who may fold these on the agent door: its own tasks, from where they
// could be claimed; across agents only on the owner's words.
std::optional<Error> foldStanding(const std::vector<Task>& members, const Task& into, const foldReq& r) {
  // Standing is a rule for the agent door alone; folds from the app, the terminal or the forge
  // poll pass whoever the tasks are assigned to.
  if (r.door != "agent") return std::nullopt;
  if (!BelongsInFence(r.fence, r.req.AgentHomes)) {
    return foldRefusal(
        standingRefusal("", r.agent, "fold", r.req.Repository, r.req.AgentHomes, r.agent, kNothingFolded), into.ID);
  }
  const bool sorts = foldSorts(r);
  // A draft that came from a plan step in motion may be sorted by an agent other than its
  // assignee. All these conditions must hold, and the request must be a sort.
  auto sortedDraft = [&](const Task& t) { return sorts && t.State == "draft" && !t.DraftedFrom.empty() && t.StepInMotion; };
  // One such draft among the members also frees the survivor from the ownership rule, but not the
  // other members, which are still judged one by one.
  const bool anySorted = std::any_of(members.begin(), members.end(), sortedDraft);
  std::vector<std::string> notes;
  // A task outside the fence is refused at once, while another agent's task is only noted, so that
  // one refusal can name them all. The fence comes first and the owner's words do not lift it.
  auto walk = [&](const Task& t, bool survivor) -> std::optional<Error> {
    if (!InFence(r.fence, t.Repository)) {
      return foldRefusal(fmt::format("{} is {}'s work in {}, and this session is standing in {} — a task is folded "
                                     "only from where it could be claimed. {}",
                                     t.ID, t.Assignment, t.Repository,
                                     r.req.Repository.empty() ? std::string("no repository") : r.req.Repository,
                                     kNothingFolded),
                         t.ID);
    }
    if (t.Assignment == r.agent) return std::nullopt;
    if (survivor ? anySorted : sortedDraft(t)) return std::nullopt;
    notes.push_back(fmt::format("{} ({})", t.ID, t.Assignment));
    return std::nullopt;
  };
  if (auto e = walk(into, true)) return e;
  for (const Task& m : members) {
    if (auto e = walk(m, false)) return e;
  }
  // The owner's words lift the ownership rule only; by this point the fence has passed for the
  // survivor and each member.
  if (notes.empty() || !r.req.Instruction.empty()) return std::nullopt;
  return foldRefusal(fmt::format("{} {} another agent's work — an agent folds only its own tasks into its own queue. "
                                 "Across agents a fold needs your owner's words, verbatim, in `instruction`; never "
                                 "fold on your own judgement. {}",
                                 Join(notes, ", "), notes.size() == 1 ? "is" : "are", kNothingFolded),
                     into.ID);
}

std::string foldSentence(const Folded& f) {
  std::vector<std::string> members;
  for (const Task& t : f.Folded) members.push_back(t.ID);
  const std::string& into = f.Into.ID;
  std::string out;
  if (!members.empty()) out += fmt::format("folded {} into {}.", Join(members, ", "), into);
  if (!f.AlreadyFolded.empty()) {
    out += fmt::format(" {} {} already folded into {} — nothing more to do there.", Join(f.AlreadyFolded, ", "),
                       f.AlreadyFolded.size() == 1 ? "was" : "were", into);
  }
  // A move has three outcomes: the wait was dropped because it would close a circle, it ended
  // because the waiter is the survivor itself, or it now points at m.To.
  for (const BlockMove& m : f.Moved) {
    if (m.Reason == "circle") {
      out += fmt::format(" {} waited on {}; waiting on {} instead would make a circle, so that wait was dropped.",
                         m.Task, m.From, into);
    } else if (m.Reason == "survivor") {
      out += fmt::format(" {} no longer waits on {}: that work is now part of it.", m.Task, m.From);
    } else {
      out += fmt::format(" {} waited on {} and now waits on {}.", m.Task, m.From, m.To);
    }
  }
  if (!f.Listed.empty()) {
    out += fmt::format(" What the folded work was waiting on — {} — is listed on {}, not imposed on it.",
                       Join(f.Listed, ", "), into);
  }
  if (!members.empty()) {
    out += fmt::format(" Their words, refs and files are on {} now; their answers and checkpoints stay on them, and "
                       "whoever takes {} is handed them.",
                       into, into);
  }
  // Each part after the first starts with a space. When nothing new was folded the text would open
  // with one, so it is trimmed here.
  return std::string(TrimSpace(out));
}

}  // namespace

// A hook, when set, replaces the built-in queueing altogether. Both work on the fold's own
// transaction, so what they write there is kept or rolled back together with the fold.
Status Tasks::issueFold(store::Db& tx, Time at, std::string_view into, const Task& member) {
  if (core_.hooks().queueIssueFold) return core_.hooks().queueIssueFold(tx, into, member);
  return queueIssueFold(tx, at, member, into);
}

// Judges one member against the survivor and reports the first rule that fails. It must run while
// the member still has its old state, so foldInTx calls it before marking anything folded.
Status Tasks::foldMemberRefusal(const Context& /*ctx*/, store::Db& tx, const std::vector<std::string>& fence,
                                 const Task& m, const Task& into, const foldReq& r) {
  auto refuse = [&](std::string sentence) { return ::kesh::Fail(foldRefusal(std::move(sentence), m.ID)); };
  const bool owners = !r.req.Instruction.empty();
  // A member already folded into this same survivor never gets here, since foldInTx sets it aside
  // first. What is left is a task that went somewhere else.
  if (m.State == "folded") {
    return refuse(fmt::format("{} was already folded into {}. {}", m.ID, m.FoldedInto, kNothingFolded));
  }
  if (m.State == "completed" || m.State == "failed" || m.State == "declined") {
    return refuse(fmt::format("{} is {} — there is nothing left to fold. {}", m.ID, m.State, kNothingFolded));
  }
  // Without the owner's words a draft can only be sorted. It has to pass refuseSort, and the
  // survivor has to be a live step of the plan the draft came from; a draft of one plan cannot go
  // into a step of another.
  if (m.State == "draft" && !owners) {
    DraftDecision by;
    by.Sorter = r.req.Sorter;
    by.Reason = r.req.Reason;
    by.Agent = r.req.Agent;
    by.Repository = r.req.Repository;
    by.AgentHomes = r.req.AgentHomes;
    KESH_TRY(refuseSort(tx, fence, m, by, "fold"));
    const std::string plan = SplitStepID(m.DraftedFrom).plan;
    KESH_ASSIGN_OR_RETURN(std::string step, liveStepOfTask(tx, plan, into.ID));
    if (step.empty()) {
      return refuse(fmt::format("mirel folds {} only into a task step of {} — {} is no step of it; anything else "
                                "needs your owner's words in `instruction`. {}",
                                m.ID, plan, into.ID, kNothingFolded));
    }
  }
  // The owner's words do not lift this rule, nor the two on held tasks that follow.
  if (!SameAddress(m.Repository, into.Repository)) {
    auto where = [](const Task& t) {
      return t.Repository.empty() ? std::string("no recorded repository") : t.Repository;
    };
    return refuse(fmt::format("{} is in {} and {} is in {} — tasks are folded only within one repository. {}", m.ID,
                              where(m), into.ID, where(into), kNothingFolded));
  }
  // An attempt still running means a session is working on the task, and folding would end it
  // under that session.
  KESH_ASSIGN_OR_RETURN(std::optional<Attempt> live, activeAttempt(tx, m.ID));
  if (live) {
    return refuse(fmt::format("{} is being worked by {} ({}) — a task a session holds is never folded. It can be "
                              "folded once that session lets it go. {}",
                              m.ID, live->Session, live->Agent, kNothingFolded));
  }
  if (!m.ReservedFor.empty()) {
    return refuse(fmt::format("{} is held for {}, the session that asked about it — a task a session holds is never "
                              "folded. It can be folded once that session takes it or ends. {}",
                              m.ID, m.ReservedFor, kNothingFolded));
  }
  // The owner's fold of a draft skips this check because foldInTx closes the draft's questions
  // with the fold's words. For any other member the question would be lost, so it has to be
  // settled first.
  if (!(m.State == "draft" && owners)) {
    KESH_ASSIGN_OR_RETURN(std::optional<int64_t> waiting, waitingQuestionOn(tx, m.ID));
    if (waiting) {
      return refuse(fmt::format("{} has a question waiting on your owner — answer or withdraw the question on {} "
                                "first, or it would vanish with the fold. {}",
                                m.ID, m.ID, kNothingFolded));
    }
  }
  return Ok();
}

// Cleans the request and checks all that needs no task data, then sweeps and runs foldInTx inside
// one transaction. A refusal or error from there comes back as a failure, and the half-filled
// result is dropped.
Result<Folded> Tasks::Fold(const Context& ctx, FoldReq req) {
  req.Into = std::string(TrimSpace(req.Into));
  for (std::string& t : req.Tasks) t = std::string(TrimSpace(t));
  req.Instruction = std::string(TrimSpace(req.Instruction));
  req.Reason = std::string(TrimSpace(req.Reason));
  std::string door(TrimSpace(req.Via));
  // A request that names no door gets the agent door, the one with standing checks.
  if (door.empty()) door = "agent";
  const std::string& into = req.Into;
  auto refuse = [](std::string sentence, std::string_view task) -> Result<Folded> {
    return ::kesh::Fail(foldRefusal(std::move(sentence), task));
  };
  if (into.empty()) {
    return refuse(fmt::format("a fold needs `into` — the open task the others are folded into. {}", kNothingFolded),
                  "");
  }
  // The two fields choose different rules: an instruction counts as the owner's words, a reason as
  // a sorter's judgement. With both set, foldSorts would silently ignore the reason.
  if (!req.Instruction.empty() && !req.Reason.empty()) {
    return refuse(fmt::format("send your owner's words in `{}`, or your own reason in `reason` — not both. {}",
                              "instruction", kNothingFolded),
                  into);
  }
  if (req.Tasks.empty()) {
    return refuse(fmt::format("a fold names no task to fold into {} — name each task in `tasks`. {}", into,
                              kNothingFolded),
                  into);
  }
  // Names were trimmed above, so " T-3" and "T-3" count as the same task. A duplicate let through
  // would load twice in its old state and be folded, copied and recorded twice.
  std::set<std::string> named;
  for (const std::string& t : req.Tasks) {
    if (t.empty()) return refuse(fmt::format("a fold names a blank task. {}", kNothingFolded), into);
    if (t == into) {
      return refuse(fmt::format("{} cannot be folded into itself — name the task it belongs with. {}", t,
                                kNothingFolded),
                    t);
    }
    if (!named.insert(t).second) {
      return refuse(fmt::format("{} is named twice — name each task once. {}", t, kNothingFolded), t);
    }
  }
  // Lower case, because foldStanding compares this with each task's assignment byte for byte.
  const std::string agent = ToLower(TrimSpace(req.Agent));
  if (door == "agent") {
    if (agent.empty()) {
      return refuse(fmt::format("a fold needs an agent to act for, and this session is not bound to one — start it "
                                "with `kesh run <agent>` or --agent. {}",
                                kNothingFolded),
                    into);
    }
    if (TrimSpace(req.Session).empty()) {
      return refuse(fmt::format("a fold needs the folding session's id. {}", kNothingFolded), into);
    }
    KESH_TRY(core_.refuseIfEnded(req.Session, into, "fold into " + into));
  }
  // An unknown door has to stop here: foldStanding checks only "agent", so any other word would
  // pass without a standing check.
  if (door != "agent" && door != "app" && door != "cli" && door != "forge") {
    return refuse(fmt::format("{} is not a way a fold arrives — it comes from an agent, the app or the terminal. {}",
                              Quote(door), kNothingFolded),
                  into);
  }
  foldReq r;
  r.door = door;
  r.agent = agent;
  r.words = req.Instruction.empty() ? foldDoorWords(door) : req.Instruction;
  std::vector<std::string> further;
  for (const std::string& f : req.Fence) further.emplace_back(TrimSpace(f));
  r.fence = Fence(TrimSpace(req.Repository), further);
  // The local `into` refers to req.Into, which this move empties of meaning. From here on use
  // r.req.Into, and keep the fence built above this line, since it reads req too.
  r.req = std::move(req);
  // Runs ahead of the fold's own transaction, so the checks inside see the tasks as the sweep
  // leaves them.
  KESH_TRY(sweep(ctx, core_.now(), false));
  Folded out;
  Status done = core_.withTxOn(ctx, "work.fold", "", [&](store::Db& tx) -> Status {
    KESH_ASSIGN_OR_RETURN(out, foldInTx(ctx, tx, r.req.Into, r.req.Tasks, r));
    return Ok();
  });
  if (!done) return ::kesh::Fail(std::move(done).error());
  return out;
}

// Works in a fixed order: load and judge everything, mark the members folded, move their waiters,
// carry each member's contents over, then settle the survivor and whoever is now free. Keep new
// refusals above the first write.
Result<Folded> Tasks::foldInTx(const Context& ctx, store::Db& tx, std::string_view into,
                                const std::vector<std::string>& tasks, const foldReq& r) {
  Folded out;
  auto loaded = loadTask(core_, tx, into);
  if (!loaded) {
    // Only a missing task becomes a refusal the caller can act on; a failed read is passed on as
    // the error it is.
    if (Is(loaded.error(), kErrNotFound)) {
      return ::kesh::Fail(foldRefusal(fmt::format("there is no task {} to fold into. {}", into, kNothingFolded), into));
    }
    return ::kesh::Fail(std::move(loaded).error());
  }
  // A snapshot from before the fold. Later uses of survivor.State mean the old state, also in the
  // "absorbed" event.
  const Task survivor = std::move(*loaded);
  if (auto e = foldTargetRefusal(survivor)) return ::kesh::Fail(std::move(*e));

  std::vector<Task> members;
  for (const std::string& id : tasks) {
    auto t = loadTask(core_, tx, id);
    if (!t) {
      if (Is(t.error(), kErrNotFound)) {
        return ::kesh::Fail(foldRefusal(fmt::format("there is no task {} to fold. {}", id, kNothingFolded), id));
      }
      return ::kesh::Fail(std::move(t).error());
    }
    // Makes a repeated request harmless: folding T-3 and T-4 into T-9 when T-3 is already there
    // folds T-4 and merely reports T-3.
    if (t->State == "folded" && t->FoldedInto == into) {
      out.AlreadyFolded.push_back(id);
      continue;
    }
    KESH_TRY(foldMemberRefusal(ctx, tx, r.fence, *t, survivor, r));
    members.push_back(std::move(*t));
  }
  // Nothing new to fold, so the answer goes out with no event and no write made here.
  if (members.empty()) {
    out.Into = survivor;
    out.Sentence = foldSentence(out);
    return out;
  }
  // Needs the whole member list, because one sorted draft changes how the survivor is judged.
  if (auto e = foldStanding(members, survivor, r)) return ::kesh::Fail(std::move(*e));

  const Time at = core_.now();
  std::set<std::string> memberIDs;
  for (const Task& m : members) memberIDs.insert(m.ID);
  KESH_ASSIGN_OR_RETURN(BlockGraph graph, blockEdges(tx));
  // Waits that end with this fold must not count when moveWaits looks for circles. If T-9 waits on
  // T-3 and T-5 and T-3 is folded into it, only the wait on T-5 stays in the graph, and T-3's own
  // entry goes.
  if (auto it = graph.find(into); it != graph.end()) {
    std::erase_if(it->second, [&](const std::string& b) { return memberIDs.count(b) > 0; });
  }
  for (const std::string& m : memberIDs) graph.erase(m);

  // All members are marked before any wait is moved, so later reads in this transaction see the
  // whole set as folded, not just the ones handled so far.
  for (const Task& m : members) {
    const std::string what = fmt::format("work: folding {} into {}", m.ID, into);
    auto st = setState(tx, m.ID, "folded", at);
    if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
    auto up = tx.Run("UPDATE tasks SET folded_into = ? WHERE id = ?", into, m.ID);
    if (!up) return ::kesh::Fail(Wrap(std::move(up).error(), what));
  }

  deriveMemo memo;
  std::optional<std::set<std::string>> reached;
  // What the survivor waits on is worked out at the first call and kept for the rest. The pointer
  // handed out leads into `reached`, so it must not outlive this function.
  SurvivorReach reach = [&]() -> Result<const std::set<std::string>*> {
    if (!reached) {
      KESH_ASSIGN_OR_RETURN(Reached got, waitsOn(ctx, tx, &memo, {}, {std::string(into)}));
      reached = std::move(got.Tasks);
    }
    return &*reached;
  };
  std::vector<std::vector<BlockMove>> moves;
  // Tasks whose waits may have changed. The survivor is in from the start, because it may have
  // been waiting on a member itself.
  std::vector<std::string> touched{std::string(into)};
  for (const Task& m : members) {
    KESH_ASSIGN_OR_RETURN(std::vector<BlockMove> mv, moveWaits(tx, reach, m.ID, into, memberIDs, graph));
    for (const BlockMove& b : mv) touched.push_back(b.Task);
    // Entry i belongs to members[i]; the loop below relies on the two lists staying in step.
    moves.push_back(std::move(mv));
  }

  // Each step blocker is judged once, before any member is worked on.
  const std::set<std::string> survivorSteps(survivor.BlockedBySteps.begin(), survivor.BlockedBySteps.end());
  // Maps a step to whether it waits on the survivor. Judging ahead keeps the waits inserted below
  // from swaying a later verdict. Steps the survivor already waits on are left out.
  std::map<std::string, bool> judged;
  for (const Task& m : members) {
    for (const std::string& b : m.OpenBlockers) {
      if (!SplitStepID(b).ok || judged.count(b) > 0 || survivorSteps.count(b) > 0) continue;
      KESH_ASSIGN_OR_RETURN(bool waits, stepWaitsOnFoldTarget(tx, &memo, b, into));
      judged[b] = waits;
    }
  }

  const bool sorts = foldSorts(r);
  const std::string actor = foldActor(r.door, r.req.Session);
  const std::string answerVia = r.door == "app" || r.door == "cli" ? r.door : std::string("relay");
  std::vector<std::string> carried;
  std::vector<std::string> drafts;
  // Keeps an index rather than a task, since the folded members are only reloaded at the end, in
  // the same order.
  struct answeredOn {
    size_t member;
    HumanRequest q;
  };
  std::vector<answeredOn> answered;
  for (size_t i = 0; i < members.size(); ++i) {
    const Task& m = members[i];
    std::vector<std::string> listed;
    for (const std::string& b : m.OpenBlockers) {
      if (SplitStepID(b).ok) {
        auto j = judged.find(b);
        // No verdict means the survivor already waits on this step, so there is nothing to carry
        // or list.
        if (j == judged.end()) continue;
        // A step that itself waits on the survivor is only listed, as carrying it would make a
        // circle. Otherwise the survivor takes the wait over, once: if two members wait on the
        // same step, the second finds it in `carried`.
        if (j->second) {
          listed.push_back(b);
        } else if (std::find(carried.begin(), carried.end(), b) == carried.end()) {
          auto add = tx.Run(
              "INSERT OR IGNORE INTO task_blocks (task_id, blocked_by, blocked_by_kind) VALUES (?, ?, 'step')", into, b);
          if (!add) {
            return ::kesh::Fail(
                Wrap(std::move(add).error(), fmt::format("work: carrying a wait on {} to {}", b, into)));
          }
          carried.push_back(b);
        }
      } else if (b != into && memberIDs.count(b) == 0) {
        listed.push_back(b);
      }
    }
    KESH_TRY(copyTouched(tx, m.ID, into));
    KESH_ASSIGN_OR_RETURN(int64_t addendum, foldAddendum(tx, into, r.req.Session, m, r.agent, at));
    KESH_TRY(copyAddenda(tx, m.ID, into));

    EventData data;
    data["into"] = rawOf(std::string(into));
    data["via"] = rawOf(r.door);
    data["instruction"] = rawOf(r.words);
    data["addendum"] = rawOf(addendum);
    if (m.State == "draft") {
      data["was_draft"] = rawOf(true);
      drafts.push_back(m.ID);
      // A sorted draft records its reason. A draft folded any other way has its open questions
      // closed with the fold's words, and these are kept for the result.
      if (sorts) {
        data["sorted_by"] = rawOf(std::string("mirel"));
        data["reason"] = rawOf(r.req.Reason);
        out.Sorted = true;
      } else {
        KESH_ASSIGN_OR_RETURN(std::vector<HumanRequest> closed,
                              closeDraftQuestions(core_, tx, m.ID, r.words, r.req.Session, answerVia, at));
        for (HumanRequest& q : closed) answered.push_back({i, std::move(q)});
      }
    }
    // Optional keys are left out when they have no value, so a reader of the event must allow for
    // their absence.
    if (!r.agent.empty()) data["by_agent"] = rawOf(r.agent);
    if (!TrimSpace(r.req.Session).empty()) data["relayed_by"] = rawOf(r.req.Session);
    if (!moves[i].empty()) data["moved"] = rawOf(moves[i]);
    if (!listed.empty()) data["listed_blockers"] = rawOf(listed);
    KESH_TRY(appendEvent(tx, at, "folded", m.ID, actor, data));
    // A fold from the forge began with the issue being closed on GitHub, so no issue change is
    // queued back.
    if (r.door != "forge") KESH_TRY(issueFold(tx, at, into, m));
    out.Moved.insert(out.Moved.end(), moves[i].begin(), moves[i].end());
    // Moves the strings out of `listed`, so it has to follow the event that records them. Two
    // members waiting on the same task give one entry.
    for (std::string& b : listed) {
      if (std::find(out.Listed.begin(), out.Listed.end(), b) == out.Listed.end()) out.Listed.push_back(std::move(b));
    }
  }

  // A ready survivor that took over a step wait can no longer be started. Any other state stays as
  // it was.
  if (!carried.empty() && survivor.State == "ready") KESH_TRY(setState(tx, into, "blocked", at));
  KESH_TRY(touch(tx, into, at));
  std::vector<std::string> memberList;
  for (const Task& m : members) memberList.push_back(m.ID);
  {
    EventData data;
    data["from"] = rawOf(memberList);
    data["via"] = rawOf(r.door);
    data["instruction"] = rawOf(r.words);
    data["into_state"] = rawOf(survivor.State);
    if (!carried.empty()) data["carried_step_blockers"] = rawOf(carried);
    if (!drafts.empty()) data["drafts"] = rawOf(drafts);
    if (!r.agent.empty()) data["by_agent"] = rawOf(r.agent);
    if (!out.Listed.empty()) data["listed_blockers"] = rawOf(out.Listed);
    KESH_TRY(appendEvent(tx, at, "absorbed", into, actor, data));
  }

  // Sorting comes first because unique drops only neighbouring repeats: T-9, T-4, T-4 becomes T-4,
  // T-9.
  std::stable_sort(touched.begin(), touched.end(), [](const std::string& a, const std::string& b) { return IDLess(a, b); });
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  const std::string joined = Join(memberList, ", ");
  for (const std::string& id : touched) {
    // Read afresh, since the waits have changed in this transaction. Only a blocked task with no
    // open blocker left becomes ready; one that now waits on an open survivor stays blocked.
    KESH_ASSIGN_OR_RETURN(Task t, loadTask(core_, tx, id));
    if (t.State != "blocked" || !t.OpenBlockers.empty()) continue;
    KESH_TRY(setState(tx, id, "ready", at));
    EventData data;
    data["blocker"] = rawOf(joined);
    data["outcome"] = rawOf(std::string("folded"));
    data["sentence"] = rawOf(
        id == into ? fmt::format("{}, which this waited on, was folded into it.", joined)
                   : fmt::format("what this waited on was folded into {}, so it has nothing left to wait for.", into));
    KESH_TRY(appendEvent(tx, at, "unblocked", id, actor, data));
  }

  // The result shows the tasks as the fold leaves them, not the copies loaded for the checks.
  KESH_ASSIGN_OR_RETURN(out.Into, loadTask(core_, tx, into));
  for (const Task& m : members) {
    KESH_ASSIGN_OR_RETURN(Task back, loadTask(core_, tx, m.ID));
    out.Folded.push_back(std::move(back));
  }
  // Only drafts had questions closed here, which is why each answer is marked as a draft's.
  for (answeredOn& a : answered) {
    Answered e;
    e.Task = out.Folded[a.member];
    e.Question = std::move(a.q);
    e.WasDraft = true;
    e.Repository = e.Task.Repository;
    out.Answered.push_back(std::move(e));
  }
  out.Sentence = foldSentence(out);
  return out;
}

}  // namespace kesh::work
