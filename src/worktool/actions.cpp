#include "worktool/actions.h"

#include <string>

#include "base/strings.h"
#include "work/issue_mirror.h"
#include "work/records.h"
#include "work/verbs.h"
#include "worktool/addressing.h"
#include "worktool/offers.h"
#include "worktool/relay_actions.h"
#include "worktool/texts.h"

namespace kesh::worktool {

namespace {

struct workActionOnly {
  std::string Action;
};
KESH_JSON_RECORD(workActionOnly, KESH_F(Action, "action"));

std::string workActionWord(std::string_view word) {
  std::string a = ToLower(TrimSpace(word));
  if (a == "ask_human") a = "ask-human";
  return a;
}

workReply workStoreFailed(const Error& err) { return {workErrorText(err), true}; }

std::string workNotBuilt(std::string_view action) {
  return "`work " + std::string(action) + "` is not built into this Kesh yet. Nothing was recorded.";
}

workReply workAvailable(const Context& ctx, work::Store& store, const WorkCaller& caller, const workArgs& a) {
  work::AvailableReq req;
  req.Agent = caller.Agent;
  req.Repository = caller.Repository;
  req.AgentHomes = caller.Homes;
  req.Fence = caller.Fence;
  req.Session = caller.Session;
  req.Capacity = a.Capacity;
  Result<work::Offers> offers = store.Available(ctx, std::move(req));
  if (!offers) return workStoreFailed(offers.error());
  auto [adjusted, tail] = whereWorkWaits(caller, std::move(*offers));
  auto short_name = [&caller](std::string_view id) { return caller.shortRepositoryName(id); };
  return {offersText(caller.Repository, short_name, adjusted) + tail, false};
}

// Claims on mirrored GitHub issues need the GitHub side, not built yet: a
// store that mirrors issues refuses a claim on a linked task, so the board
// never says a task is taken that GitHub still shows as free.
std::optional<workReply> workClaimMirrored(const Context& ctx, work::Store& store, const workArgs& a) {
  auto* mirror = dynamic_cast<work::IssueMirror*>(&store);
  if (mirror == nullptr) return std::nullopt;
  const std::string task(TrimSpace(a.Task));
  if (task.empty()) return std::nullopt;
  Result<std::optional<work::IssueLink>> link = mirror->IssueOf(ctx, task);
  if (!link) return workStoreFailed(link.error());
  if (!*link) return std::nullopt;
  return workReply{task +
                       " is filed as a GitHub issue, and claims on mirrored issues are not built into this Kesh "
                       "yet, so it was not claimed and nothing was sent to GitHub. Take other work with `work "
                       "available`.",
                   true};
}

workReply workClaim(const Context& ctx, work::Store& store, const WorkCaller& caller, const workArgs& a) {
  if (std::optional<workReply> mirrored = workClaimMirrored(ctx, store, a)) return *mirrored;
  work::ClaimReq req;
  req.Task = a.Task;
  req.Repository = caller.Repository;
  req.AgentHomes = caller.Homes;
  req.Fence = caller.Fence;
  req.Session = caller.Session;
  req.Agent = caller.Agent;
  req.Capacity = a.Capacity;
  Result<work::Claimed> c = store.Claim(ctx, std::move(req));
  if (!c) return workStoreFailed(c.error());
  if (!TrimSpace(c->Sentence).empty()) return {c->Sentence, false};
  return {"claimed " + c->Task.ID + " as attempt " + std::to_string(c->Attempt) + ".", false};
}

workReply workHeartbeat(const Context& ctx, work::Store& store, const WorkCaller& caller, const workArgs& a) {
  work::HeartbeatReq req;
  req.Task = a.Task;
  req.Session = caller.Session;
  req.Capacity = a.Capacity;
  req.FindingsDone = a.FindingsDone;
  Result<work::HeartbeatReply> h = store.Heartbeat(ctx, std::move(req));
  if (!h) return workStoreFailed(h.error());
  if (!TrimSpace(h->Sentence).empty()) return {h->Sentence, false};
  return {"noted on " + h->Task + "; it is yours while your session is alive.", false};
}

workReply workComplete(const Context& ctx, work::Store& store, const WorkCaller& caller, const workArgs& a) {
  work::CompleteReq req;
  req.Task = a.Task;
  req.Session = caller.Session;
  req.Outputs = a.Outputs;
  req.Note = a.Note;
  req.FindingsDone = a.FindingsDone;
  Result<work::Task> t = store.Complete(ctx, std::move(req));
  if (!t) return workStoreFailed(t.error());
  if (!t->Reply.empty()) return {t->Reply, false};
  std::string findings = work::FindingsLine(t->Findings);
  if (!findings.empty()) findings = " " + findings + ".";
  return {t->ID + " is complete, and anything blocked behind it is released." + findings +
              " Ask `work available` for what is next — or stop, stated, if there is nothing.",
          false};
}

workReply workFail(const Context& ctx, work::Store& store, const WorkCaller& caller, const workArgs& a) {
  work::FailReq req;
  req.Task = a.Task;
  req.Session = caller.Session;
  req.Reason = a.Reason;
  Result<work::Task> t = store.Fail(ctx, std::move(req));
  if (!t) return workStoreFailed(t.error());
  if (!t->Reply.empty()) return {t->Reply, false};
  return {t->ID + " is failed, with your reason recorded: " + std::string(TrimSpace(a.Reason)) +
              "\nThat is the honest ending, and it is not a silent one. Anything blocked behind it is released "
              "with your reason stated on it, so the next session decides whether the work still makes sense.",
          false};
}

bool workActionNotBuilt(std::string_view a) {
  static constexpr std::string_view kLater[] = {"create", "file",    "withdraw", "ask-human", "answer", "reroute",
                                                "fold",   "handoff", "reserve",  "release",   "slots",  "prepare"};
  for (std::string_view w : kLater)
    if (a == w) return true;
  return false;
}

}  // namespace

workReply workToolCall(const Context& ctx, const config::Config& cfg, work::Store& store,
                       const WorkCaller& caller, std::string_view action, std::string_view arguments) {
  (void)cfg;
  workArgs args;
  if (!TrimSpace(arguments).empty()) {
    Result<workArgs> decoded = json::Decode<workArgs>(arguments);
    if (!decoded) return {"the arguments did not parse as JSON: " + decoded.error().text(), true};
    args = std::move(*decoded);
  }
  const std::string a = workActionWord(action.empty() ? std::string_view(args.Action) : action);
  if (std::optional<std::string> refused = workCallerRefusalFor(caller, a)) return {*refused, true};
  if (a == "available") return workAvailable(ctx, store, caller, args);
  if (a == "claim") return workClaim(ctx, store, caller, args);
  if (a == "heartbeat") return workHeartbeat(ctx, store, caller, args);
  if (a == "complete") return workComplete(ctx, store, caller, args);
  if (a == "fail") return workFail(ctx, store, caller, args);
  if (a == "answer") return workAnswer(ctx, cfg, store, caller, args);
  if (a == "file" || a == "withdraw") return workDraftDecision(ctx, cfg, store, caller, a, args);
  if (a == "reroute") return workReroute(ctx, store, caller, args);
  if (workActionNotBuilt(a)) return {workNotBuilt(a), true};
  return {"`" + a +
              "` is not a work action. The actions are: available · claim · heartbeat · create · file · "
              "withdraw · ask-human · answer · reroute · fold · handoff · complete · fail · reserve · "
              "release · slots.",
          true};
}

workBlockReply workToolBlockCall(const Context& ctx, const config::Config& cfg, work::Store& store,
                                 const WorkCaller& caller, std::string_view arguments) {
  workReply r = workToolCall(ctx, cfg, store, caller, "", arguments);
  const bool wrote = !r.failed && workToolMutates(arguments);
  return {std::move(r.text), r.failed, wrote};
}

bool workToolMutates(std::string_view arguments) {
  Result<workActionOnly> a = json::Decode<workActionOnly>(TrimSpace(arguments).empty() ? "{}" : arguments);
  if (!a) return false;
  const std::string w = ToLower(TrimSpace(a->Action));
  return !(w.empty() || w == "available" || w == "slots");
}

}  // namespace kesh::worktool
