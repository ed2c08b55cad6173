/*
 * Carries the owner's words into the store as an answer, a decision on a draft, or a reroute. Each
 * action copies the tool's arguments and the caller's identity into one request, makes one store
 * change and turns the result into reply text; the second field of the reply is true when the
 * action was refused. Checks come before the change, and the sessions concerned are told only
 * after it succeeded. The replies name the session that carried the words, so that a relayed
 * decision is not read as that session's own.
 */
#include "worktool/relay_actions.h"

#include "worktool/checkpoint.h"

#include <string>

#include "base/strings.h"
#include "work/core/records.h"
#include "work/verbs.h"
#include "worktool/addressing.h"
#include "worktool/tell_answers.h"
#include "worktool/texts.h"

namespace kesh::worktool {

namespace {

// Opens with a space because it is appended to a finished sentence.
std::string relayCarried(std::string_view session) {
  return " Recorded as a RELAY of your owner's words, carried by " + std::string(session) + ".";
}

// An empty `told` adds nothing, not even the joining space.
std::string relayWithTold(std::string reply, const std::string& told) {
  if (!told.empty()) reply += " " + told;
  return reply;
}

}  // namespace

workReply workAnswer(const Context& ctx, const config::Config& cfg, work::Store& store, const WorkCaller& caller,
                     const workArgs& a) {
  work::AnswerReq req;
  req.Answer = a.Answer;
  req.Via = "relay";
  req.RelayedBy = caller.Session;
  req.Options = a.Chosen;
  req.ChoseNone = a.ChoseNone;
  const std::string trimmed(TrimSpace(a.Task));
  // The one Task argument may name a task or a plan step. This choice decides which request field
  // is filled, and later which reply is built.
  const bool on_task = work::SubjectKind(a.Task) == "task";
  if (on_task)
    req.Task = a.Task;
  else
    req.Step = trimmed;
  // Records the answer and tells the sessions in one call, so `told` may be read only after the
  // error check below.
  Result<answerRecordedResult> r = answerRecorded(ctx, cfg, store, std::move(req), caller.Session);
  if (!r) return {workErrorText(r.error()), true};
  const work::Answered& done = r->answered;
  const std::string told = toldSentence(r->told);
  if (!on_task) {
    // Prefers the plan and step key, so plan "P-1" with key "build" reads "P-1/build". A question
    // without a plan falls back to its task id, and a blank one to what the caller typed.
    std::string label = !done.Question.StepPlan.empty() ? done.Question.StepPlan + "/" + done.Question.StepKey
                                                         : done.Question.TaskID;
    if (TrimSpace(label).empty()) label = trimmed;
    return {relayWithTold(stepAnsweredText(label, caller.Session, done), told), false};
  }
  const std::string id = done.Task.ID.empty() ? trimmed : done.Task.ID;
  std::string reply = "recorded on " + id + " as a RELAY: these are your owner's words, carried by " +
                      caller.Session + ", never your own decision. " + id +
                      " is ready again and the question has cleared from their screen.";
  // A reserved task is not open to everyone, so the reply invites a claim only when the
  // reservation is for this caller or there is none.
  if (!done.Task.ReservedFor.empty())
    reply += r->told.Self ? " It is held for you — claim it to continue."
                          : " It is held for " + done.Task.ReservedFor + ", the session that asked — not for you.";
  else
    reply += " Claim it to continue.";
  return {relayWithTold(std::move(reply), told), false};
}

workReply workDraftDecision(const Context& ctx, const config::Config& cfg, work::Store& store,
                            const WorkCaller& caller, std::string_view action, const workArgs& a) {
  // Drafts are an optional capability of the store; without it the action ends here as an error.
  work::DraftDecider* decider = store.Capabilities().draft_decider;
  if (decider == nullptr)
    return {"this Kesh store makes no drafts, so there is nothing to " + std::string(action) + ".", true};
  work::DraftDecision d;
  d.Task = a.Task;
  d.Instruction = a.Instruction;
  d.Reason = a.Reason;
  d.Session = caller.Session;
  d.Agent = caller.Agent;
  d.Repository = caller.Repository;
  d.AgentHomes = caller.Homes;
  d.Fence = caller.Fence;
  d.Sorter = isKeshBuiltIn("mirel", caller);
  // Anything other than "file" withdraws the draft, so the caller must have narrowed the action to
  // the two words beforehand.
  Result<work::DraftDecided> r =
      action == "file" ? decider->FileDraft(ctx, std::move(d)) : decider->WithdrawDraft(ctx, std::move(d));
  if (!r) return {workErrorText(r.error()), true};
  std::string reply = r->Sentence;
  // The wording follows what the store reports, not the Sorter flag sent with the request.
  if (r->Sorted)
    reply += " Recorded as sorted on mirel's words, carried by " + caller.Session + ".";
  else
    reply += relayCarried(caller.Session);
  return {relayWithTold(std::move(reply), tellAnswers(ctx, cfg, store, r->Answered, caller.Session)), false};
}

// Everything that can refuse runs before the store is asked to move the task: the repository is
// resolved, the placement is checked against it, then the checkpoint is verified. A refusal at any
// of these leaves the task where it was.
workReply workReroute(const Context& ctx, work::Store& store, const WorkCaller& caller, const workArgs& a) {
  std::string dest;
  // A blank repository leaves `dest` empty, and placement and the request both receive it that
  // way.
  if (!TrimSpace(a.Repository).empty()) {
    Result<std::string> resolved = resolveDraftRepository(a.Repository, a.For, "", caller.repositories());
    if (!resolved) return {workErrorText(resolved.error()), true};
    dest = std::move(*resolved);
  }
  auto [placed, refusal] = reroutePlacement(ctx, store, caller, a.Task, a.For, dest);
  // Placement reports a refusal as text beside its result, so `placed` is used only when that text
  // is empty.
  if (!refusal.empty()) return {refusal, true};
  checkpointRef where;
  if (!TrimSpace(a.Checkpoint).empty()) {
    Result<checkpointRef> checked = checkedCheckpoint(ctx, "reroute", store, a.Task, a.Worktree, a.Checkpoint);
    if (!checked) return {checked.error().text(), true};
    where = std::move(*checked);
  }
  work::RerouteReq req;
  // The same blank test as above, so branch and SHA are sent only when they come from a checkpoint
  // that was checked.
  if (!TrimSpace(a.Checkpoint).empty()) {
    req.Checkpoint = a.Checkpoint;
    req.Branch = where.Branch;
    req.SHA = where.SHA;
  }
  req.Task = a.Task;
  req.To = a.For;
  req.ToRepository = dest;
  req.Instruction = a.Instruction;
  req.Session = caller.Session;
  req.Agent = caller.Agent;
  req.Repository = caller.Repository;
  req.AgentHomes = caller.Homes;
  req.Fence = caller.Fence;
  req.LaneDeclared = placed.LaneDeclared();
  Result<work::Rerouted> r = store.Reroute(ctx, std::move(req));
  if (!r) return {workErrorText(r.error()), true};
  // The store's own sentence takes precedence; the built one stands in when that is blank.
  std::string reply = !TrimSpace(r->Sentence).empty()
                          ? r->Sentence
                          : "rerouted " + r->Task.ID + " to " + r->Task.Assignment + ".";
  return {reply + relayCarried(caller.Session), false};
}

}  // namespace kesh::worktool
