/*
 * Turns the agent's arguments into store requests and the store's answers into one reply with a
 * failed flag. A create passes through workCreate, which resolves the repository and the key, and
 * then fileDraft, which looks up the key, may ask for a judgment and only then calls Create. The
 * lookup comes first so that a retry costs no second model check. Judging depends on a capability
 * the store may lack; without it the draft goes straight to Create. A fold is a single store call,
 * with notices to other sessions added after it succeeds.
 */
#include "worktool/filing.h"

#include <string>
#include <utility>
#include <vector>

#include "base/strconv.h"
#include "base/strings.h"
#include "builtins/builtins.h"
#include "work/core/guidance.h"
#include "work/core/records.h"
#include "work/core/repository.h"
#include "worktool/addressing.h"
#include "worktool/related.h"
#include "worktool/tell_answers.h"
#include "worktool/texts.h"

namespace kesh::worktool {

namespace {

filedDraft filingRefused(filing f, std::string reply) {
  return {std::move(f), std::move(reply), true};
}

std::string filingDeclinedText(std::string_view id) {
  return std::string(id) +
         " was declined — your owner said not to file it, so it is not filed and this create "
         "changed nothing. If "
         "your owner changes their mind and wants it filed after all, create it again under a new "
         "title, with their "
         "words in `instruction`.";
}

// The agent's own key wins once trimmed. Otherwise session ses_me, assignee " FENLOW" and title "
// Tidy " give "ses_me|fenlow|Tidy". The title keeps its case and the summary is not part of the
// key, so changing only the summary still counts as a retry.
std::string filingKey(const WorkCaller& caller, const workArgs& a) {
  std::string key(TrimSpace(a.IdempotencyKey));
  if (!key.empty()) return key;
  return caller.Session + "|" + ToLower(TrimSpace(a.For)) + "|" + std::string(TrimSpace(a.Title));
}

// A replay that answers the call on its own; none when the filing goes on.
std::optional<filedDraft> filingReplayed(const Context& ctx, work::Store& store,
                                         const work::Draft& d, const work::Replayed& r,
                                         bool& pause_replayed) {
  filing f;
  if (r.Task) {
    // The key already made a task, so it cannot also be used to add words to another one.
    if (!d.AddTo.empty()) return filingRefused({}, work::AddToAfterFiled(r.Task->ID, d.AddTo));
    f.Task = *r.Task;
    // The reply follows the task's present state, not its state when filed: a draft is told as a
    // draft again, a declined one is refused, and any other state reads as created.
    if (r.Task->State == "draft")
      return filedDraft{std::move(f), draftedText(*r.Task, mirelCarryOn(ctx, store, *r.Task)),
                        false};
    if (r.Task->State == "declined")
      return filingRefused(std::move(f), filingDeclinedText(r.Task->ID));
    return filedDraft{std::move(f), createdText(*r.Task), false};
  }
  if (r.Addendum) {
    f.Task = *r.Addendum;
    // The empty notice means the holder is not told a second time.
    return filedDraft{std::move(f), addedText(*r.Addendum, ""), false};
  }
  if (r.Pause) {
    // Set even when the filing goes on, because fileDraft reads it to skip judging a filing that
    // was already paused once.
    pause_replayed = true;
    // A retry that answers the pause carries on to Create. A bare retry gets the same sentence
    // again.
    if (work::AnswersPause(d.AddTo, d.LinkTo.has_value(), d.SeparateFrom)) return std::nullopt;
    f.Pause = *r.Pause;
    return filingRefused(std::move(f), r.Pause->Sentence);
  }
  return std::nullopt;
}

}  // namespace

Result<int64_t> parseIssueNumber(std::string_view raw) {
  const std::string_view text = TrimSpace(raw);
  // At most one prefix comes off: "gh#512" loses three characters and "#512" one. "##5" becomes
  // "#5", which is not a number, and "gh512" keeps its letters, so both are refused.
  std::string_view rest = text;
  if (rest.size() >= 3 && EqualFold(rest.substr(0, 3), "gh#"))
    rest.remove_prefix(3);
  else if (rest.starts_with('#'))
    rest.remove_prefix(1);
  Result<int64_t> n = ParseInt(rest, 10, 64);
  if (n && *n > 0) return *n;
  return Fail(MakeRefusal("link_to is " + Quote(text) +
                          ", and it should be an issue number like \"#512\"."));
}

filedDraft fileDraft(const Context& ctx, const config::Config& cfg, work::Store& store,
                     const WorkCaller& caller, work::Draft draft) {
  const work::StoreCapabilities offered = store.Capabilities();
  // Null when the store does not offer the check. Then there is no lookup here either, and Create
  // alone deals with a repeated key.
  work::relatedChecker* checker = offered.related_checker;
  bool pause_replayed = false;
  if (checker != nullptr) {
    Result<work::Replayed> r = checker->Replay(ctx, draft.IdempotencyKey);
    // A failed lookup ends the filing, since going on could judge and file without knowing what
    // the key already made.
    if (!r) {
      filing f;
      f.Err = r.error();
      return filingRefused(std::move(f), workErrorText(r.error()));
    }
    if (std::optional<filedDraft> done = filingReplayed(ctx, store, draft, *r, pause_replayed))
      return *done;
  }
  // A would-be draft without its reason is refused by the store anyway:
  // no model check is spent on it.
  const work::DraftForeseer* foreseer = offered.draft_foreseer;
  const bool refused_anyway =
      TrimSpace(draft.WhySeparate).empty() && foreseer != nullptr && foreseer->WouldDraft(draft);
  std::vector<work::Candidate> close;
  // A judgment may cost a model call, so it is asked only for a new task with a sound shape that
  // was not paused before and would not be refused anyway.
  if (checker != nullptr && draft.AddTo.empty() && !pause_replayed && !refused_anyway &&
      work::CheckShape(draft).has_value()) {
    judgedFiling j = judgeFiling(ctx, cfg, *checker, caller, draft);
    draft.Judged = std::move(j.judgment);
    // Kept apart from the judgment, because the reply lists the close tasks even when the model
    // could not be asked.
    close = std::move(j.close);
  }
  filing f;
  // This and the values below are copied before the draft is moved into Create; the draft must not
  // be read after that.
  f.Judged = draft.Judged;
  const std::optional<work::Judgment> judged = draft.Judged;
  const bool linked = draft.LinkTo.has_value();
  const int64_t issue = linked ? draft.LinkTo->Number : 0;
  const bool relayed = !draft.Instruction.empty();
  Result<work::Task> t = store.Create(ctx, std::move(draft));
  if (!t) {
    // A pause arrives as an error. It is also stored in its own field so that callers can tell it
    // from a plain failure.
    if (const work::Pause* p = work::AsPause(t.error())) f.Pause = *p;
    f.Err = t.error();
    std::string reply = workErrorText(t.error());
    return filingRefused(std::move(f), std::move(reply));
  }
  f.Task = *t;
  std::string reply;
  // Tested before the state, because here the task is the older one that gained the words, and its
  // state says nothing about this filing.
  if (t->Addendum) {
    const std::string notice =
        t->Addendum->Replayed ? "" : notifyClaimHolder(ctx, cfg, store, *t, caller);
    reply = addedText(*t, notice);
  } else if (t->State == "draft") {
    reply = draftedText(*t, mirelCarryOn(ctx, store, *t)) + draftCloseText(*t, close, judged);
  } else {
    reply = createdText(*t);
    if (linked)
      reply +=
          " It is filed as issue #" + std::to_string(issue) +
          " — no new issue is opened, and the issue gains the kesh and agent:" + t->Assignment +
          " labels.";
    reply += closeText(t->ID, close, judged);
    // Taken from the draft's instruction, which workCreate trims, so an instruction of spaces
    // alone is not reported as a relay.
    if (relayed)
      reply += " Filed at once on your owner's words, recorded as a RELAY carried by " +
               caller.Session + ".";
  }
  return {std::move(f), std::move(reply), false};
}

workReply workCreate(const Context& ctx, const config::Config& cfg, work::Store& store,
                     const WorkCaller& caller, const workArgs& a) {
  // Resolved first, because the lane lookup and the issue link below both use the result.
  Result<std::string> repository = resolveCallerDraftRepository(a.Repository, a.For, caller, "the task");
  if (!repository) return {workErrorText(repository.error()), true};
  work::Draft d;
  d.Title = a.Title;
  d.Summary = a.Summary;
  d.Description = a.Description;
  d.Acceptance = a.Acceptance;
  d.Assignment = a.For;
  d.Repository = *repository;
  d.Filer = caller.Filer;
  d.BlockedBy = a.BlockedBy;
  d.DiscoveredFrom = a.DiscoveredFrom;
  d.BySession = caller.Session;
  d.ByAgent = caller.Agent;
  d.IdempotencyKey = filingKey(caller, a);
  d.AddTo = std::string(TrimSpace(a.AddTo));
  d.SeparateFrom = a.SeparateFrom;
  d.SeparateReason = a.SeparateReason;
  d.Instruction = std::string(TrimSpace(a.Instruction));
  d.WhySeparate = std::string(TrimSpace(a.WhySeparate));
  if (std::optional<builtins::Local> local = builtins::LocalOf(a.For))
    d.LaneDeclared = caller.repositories().LaneDeclared(local->Name, d.Repository);
  if (!TrimSpace(a.LinkTo).empty()) {
    Result<int64_t> n = parseIssueNumber(a.LinkTo);
    if (!n) return {workErrorText(n.error()), true};
    d.LinkTo = work::LinkTo{work::RepositoryKey(d.Repository), *n};
  }
  filedDraft filed = fileDraft(ctx, cfg, store, caller, std::move(d));
  // Said on success only, since a refused call has filed nothing.
  if (!filed.failed && caller.Credited)
    filed.reply += "\nfiled as " + caller.Agent + " — a helper of this session";
  return {std::move(filed.reply), filed.failed};
}

workReply workFold(const Context& ctx, const config::Config& cfg, work::Store& store,
                   const WorkCaller& caller, const workArgs& a) {
  work::FoldReq req;
  const std::string first(TrimSpace(a.Task));
  bool listed = false;
  // The single task goes first unless the list already names it: "T-3" with T-3 and T-4 stays T-3,
  // T-4, while "T-5" with T-1 becomes T-5, T-1.
  for (const std::string& t : a.Tasks)
    if (TrimSpace(t) == first) listed = true;
  if (!first.empty() && !listed) req.Tasks.push_back(first);
  req.Tasks.insert(req.Tasks.end(), a.Tasks.begin(), a.Tasks.end());
  req.Into = a.Into;
  req.Instruction = a.Instruction;
  req.Via = "agent";
  req.Session = caller.Session;
  req.Agent = caller.Agent;
  req.Repository = caller.Repository;
  req.AgentHomes = caller.Homes;
  req.Fence = caller.Fence;
  req.Reason = a.Reason;
  req.Sorter = isKeshBuiltIn("mirel", caller);
  Result<work::Folded> r = store.Fold(ctx, std::move(req));
  if (!r) return {workErrorText(r.error()), true};
  std::string reply =
      !TrimSpace(r->Sentence).empty() ? r->Sentence : "folded into " + r->Into.ID + ".";
  // Sorting takes precedence over the instruction, so the reply names one source for the decision
  // and never both.
  if (r->Sorted)
    reply += " Recorded as sorted on mirel's words, carried by " + caller.Session + ".";
  else if (!TrimSpace(a.Instruction).empty())
    reply += " Recorded as a RELAY of your owner's words, carried by " + caller.Session + ".";
  // The fold is already done at this point, so these notices only lengthen the reply and cannot
  // turn it into a failure.
  if (std::string notice = notifyFoldHolder(ctx, cfg, store, *r, caller.Session); !notice.empty())
    reply += " " + notice;
  if (std::string told = tellAnswers(ctx, cfg, store, r->Answered, caller.Session); !told.empty())
    reply += " " + told;
  return {std::move(reply), false};
}

}  // namespace kesh::worktool
