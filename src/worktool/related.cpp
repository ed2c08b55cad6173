/*
 * Checks a new filing against the open work close to it, words the outcome for the reply, and
 * tells the session holding a task when that task gains words. judgeFiling collects candidates
 * through closestOpen, picks a runtime, spends one of the day's checks and asks the judge; a
 * failure at any of these steps becomes a reason in Unjudged instead of an error, so the filing
 * can go on. The close-text builders then show either that reason or the judge's labels. The
 * notify functions all end in notifySessionHoldingOf, which reads the task, finds its holder and
 * returns a sentence for the reply. The runtime, judge, children record and log sit in
 * process-wide slots that can be replaced.
 */
#include "worktool/related.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "relatedwork/judge.h"
#include "relatedwork/prompt.h"
#include "runtimechoice/runtime_choice.h"
#include "selfreport/tell_registry.h"
#include "work/core/guidance.h"
#include "worktool/texts.h"

namespace kesh::worktool {

namespace {

// The comparison is exact, so any other runtime name, or none, resolves as "claude". The result
// may be a runtime that is not there; judgeFiling tests it with Found before using it.
runtimes::Choice relatedDefaultRuntime(const config::Config& cfg, const WorkCaller& caller) {
  const runtimechoice::RuntimeState rs = runtimechoice::runtimeState(cfg.StateDir, "", false);
  const std::string_view name = caller.Filer.Runtime == "codex" ? "codex" : "claude";
  return runtimes::Resolve(name, rs.sessions(), rs.options);
}

Result<work::Judgment> relatedDefaultJudge(const Context& ctx, const runtimes::Choice& choice,
                                           const std::string& prompt,
                                           const std::vector<work::Candidate>& candidates) {
  // Settings are read from the environment on each call, so nothing is cached between filings.
  relatedwork::Config jc = relatedwork::ConfigFromEnv();
  // The slot itself may be unset, and calling an unset std::function throws, hence the test. A
  // null answer from a set slot is passed on as it is.
  if (const auto& children = relatedChildren()) jc.Children = children();
  return relatedwork::Judge(ctx, choice, prompt, candidates, jc);
}

// The replies already say that the task was not judged, so the prefix would say it twice:
// "unjudged: timed out" becomes "timed out". Text without the prefix passes unchanged.
std::string relatedDropPrefix(std::string text) {
  constexpr std::string_view kPrefix = "unjudged: ";
  if (text.starts_with(kPrefix)) text.erase(0, kPrefix.size());
  return text;
}

// The newline leads each line, so lines can be appended straight after a heading's colon and an
// empty list adds nothing.
std::string relatedLine(std::string_view id, std::string_view assignment, std::string_view title) {
  return "\n  " + std::string(id) + " · " + std::string(assignment) + " · “" + std::string(title) +
         "”";
}

// Decides which labels reach the reply. An entry with any other label stays in the judgment but
// gives no line.
bool relatedNamed(std::string_view label) {
  return label == "related" || label == "same_fix" || label == "part_of";
}

}  // namespace

// Returns the slot by reference so that a caller can assign another function to it; the default is
// installed on first use.
relatedRuntimeFunc& relatedRuntime() {
  static relatedRuntimeFunc f = relatedDefaultRuntime;
  return f;
}

relatedJudgeFunc& relatedJudge() {
  static relatedJudgeFunc f = relatedDefaultJudge;
  return f;
}

// Starts unset, which is why the default judge tests it before calling.
std::function<runtimes::Children*()>& relatedChildren() {
  static std::function<runtimes::Children*()> f;
  return f;
}

// Callers here end their line with a newline, so a replacement receives it as part of the text.
std::function<void(std::string_view line)>& holderNoticeLog() {
  static std::function<void(std::string_view)> f = [](std::string_view line) { kesh::Log(line); };
  return f;
}

Result<std::vector<work::Candidate>> closestOpen(const Context& ctx, work::relatedChecker& checker,
                                                 const WorkCaller& caller,
                                                 const work::Draft& draft) {
  work::Probe p;
  p.Repository = draft.Repository;
  p.Title = draft.Title;
  p.Summary = draft.Summary;
  p.Description = draft.Description;
  p.Acceptance = draft.Acceptance;
  p.Session = caller.Session;
  p.DiscoveredFrom = draft.DiscoveredFrom;
  p.FromPlan = draft.FromPlan;
  p.WithIssues = true;
  // With issues among the candidates, the issue this draft links to could come back as a match for
  // its own draft. Its id is excluded instead: number 42 becomes "gh#42".
  if (draft.LinkTo) p.Exclude.push_back("gh#" + std::to_string(draft.LinkTo->Number));
  return checker.Candidates(ctx, p);
}

// The steps run from cheap to costly. A filing with nothing close to it, or with no runtime to
// ask, returns before the day's count is touched and so uses up no check. Once the candidates are
// read they stay in the result whatever fails later, which lets the reply list them as unjudged.
judgedFiling judgeFiling(const Context& ctx, const config::Config& cfg,
                         work::relatedChecker& checker, const WorkCaller& caller,
                         const work::Draft& draft) {
  judgedFiling out;
  Result<std::vector<work::Candidate>> close = closestOpen(ctx, checker, caller, draft);
  if (!close) {
    // The candidate list is empty on this path, so closeText and draftCloseText both return
    // nothing; the reason is visible only to a caller that looks at the judgment.
    out.judgment.Unjudged = "the open tasks could not be read: " + close.error().text();
    return out;
  }
  out.close = std::move(*close);
  // Unjudged stays unset here: having nothing to compare with is not a failure.
  if (out.close.empty()) return out;
  const runtimes::Choice choice = relatedRuntime()(cfg, caller);
  if (!runtimes::Found(choice)) {
    out.judgment.Unjudged = "no runtime to ask: " + runtimes::Absent(choice);
    return out;
  }
  // Counted before the model is asked, so a call that then fails still counts.
  Result<bool> may =
      checker.TakeModelAttempt(ctx, work::kRelatedWorkPurpose, work::kRelatedWorkCeiling);
  // An error and a plain false are kept apart: the first means the count is unknown, the second
  // that the ceiling is reached. Neither lets the model be asked.
  if (!may) {
    out.judgment.Unjudged = "the day's count of checks could not be read: " + may.error().text();
    return out;
  }
  if (!*may) {
    out.judgment.Unjudged =
        "today's " + std::to_string(work::kRelatedWorkCeiling) + " checks are spent";
    return out;
  }
  // The judge gets the same candidate list that the prompt was built from, and the reply later
  // looks up labels in it by task id.
  const std::string prompt = relatedwork::JudgeInput(
      relatedwork::DraftText{draft.Title, draft.Summary, draft.Description, draft.Acceptance},
      out.close);
  Result<work::Judgment> j = relatedJudge()(ctx, choice, prompt, out.close);
  if (j)
    out.judgment = std::move(*j);
  else
    out.judgment.Unjudged = relatedDropPrefix(j.error().text());
  return out;
}

std::string closeLines(const std::vector<work::Candidate>& close) {
  std::string out;
  for (const work::Candidate& c : close)
    out += relatedLine(c.Task.ID, c.Task.Assignment, c.Task.Title);
  return out;
}

// Lines follow the order of the judge's labels, not that of the candidates. A label carries only a
// task id and a sentence, so assignment and title are looked up in the candidate list.
std::string judgedCloseLines(const std::vector<work::Candidate>& close, const work::Judgment& j) {
  std::string out;
  for (const work::Label& l : j.Labels) {
    if (!relatedNamed(l.Label)) continue;
    // Stays null when the label names an id that is not among the candidates; the line is then
    // still written, with the id and blank fields.
    const work::CandidateTask* shown = nullptr;
    for (const work::Candidate& c : close)
      if (c.Task.ID == l.Task) shown = &c.Task;
    out += relatedLine(l.Task, shown ? shown->Assignment : "", shown ? shown->Title : "");
    if (!l.Sentence.empty()) out += " — " + l.Sentence;
  }
  return out;
}

// Has three outcomes: a reason in Unjudged lists every candidate with that reason, named labels
// list only those tasks, and a judgment that names none says nothing. An absent judgment is not
// the same as an unjudged one and also gives no text.
std::string closeText(std::string_view task, const std::vector<work::Candidate>& close,
                      const std::optional<work::Judgment>& j) {
  if (!j || close.empty()) return "";
  // Tested before the labels, because a judgment with a reason in it has no reading to show.
  if (!j->Unjudged.empty())
    return "\n\nThese open items look close to it:" + closeLines(close) + "\n" + std::string(task) +
           " was not judged against them, because Kesh could not ask the model (" + j->Unjudged +
           "). If one of them is the same work, say so in your report to your owner — a later "
           "sweep of the board "
           "will propose folding the two.";
  const std::string lines = judgedCloseLines(close, *j);
  if (lines.empty()) return "";
  return "\n\nRelated work on the board (Kesh's reading, recorded beside this task):" + lines;
}

// Follows the same three outcomes as closeText, but ends with what to do next, which depends on
// whether Mirel or the owner decides on the draft.
std::string draftCloseText(const work::Task& task, const std::vector<work::Candidate>& close,
                           const std::optional<work::Judgment>& j) {
  if (!j || close.empty()) return "";
  const std::string guidance =
      task.ForMirel() ? "Mirel sees them when it sorts it; nothing to ask your owner."
                      : "Name them when you ask your owner; they may want it added to one.";
  if (!j->Unjudged.empty())
    return "\n\nThese open tasks look close to it (by shared words and files — not judged, because "
           "Kesh could not "
           "ask the model: " +
           j->Unjudged + "):" + closeLines(close) + "\n" + guidance;
  const std::string lines = judgedCloseLines(close, *j);
  if (lines.empty()) return "";
  return "\n\nKesh judged these open tasks close to it:" + lines + "\n" + guidance;
}

// The carry-on words are used only for a draft that goes to Mirel; for any other draft they are
// ignored.
std::string draftedText(const work::Task& task, std::string_view carry_on) {
  if (task.ForMirel()) return work::MirelDraftedText(carry_on, task);
  const std::string& id = task.ID;
  return "Drafted " + id + " for " + task.Assignment +
         ". It is a draft: it is not filed, and no agent can take it, until your owner says yes. "
         "Ask them at your "
         "next natural pause — on their yes call `file`, on their no `withdraw`, each with their "
         "words in "
         "`instruction`. If nobody is answering in this session, ask on the board with `ask-human` "
         "on " +
         id +
         " and go on. If you end without asking, Kesh asks them itself — it is never filed without "
         "their "
         "yes. You can go on referring to " +
         id + ".";
}

std::string mirelCarryOn(const Context& ctx, work::Store& store, const work::Task& task) {
  // The capability is optional, and a null pointer means the store has no such words. That gives
  // the same empty result as a draft that is not for Mirel.
  work::MirelCarrier* carrier = store.Capabilities().mirel_carrier;
  if (carrier == nullptr || !task.ForMirel()) return "";
  return carrier->MirelCarryOn(ctx, task);
}

std::string addedText(const work::Task& task, std::string_view notice) {
  // Without an addendum the filing made a task of its own, so the ordinary created text applies
  // and the notice is not used.
  if (!task.Addendum) return createdText(task);
  // A replayed filing changed nothing, so this reply also leaves the notice out.
  if (task.Addendum->Replayed)
    return "already added to " + task.ID + " (" + task.Assignment +
           ") — nothing was added twice, and no new task was made.";
  std::string out =
      "added to " + task.ID + " (" + task.Assignment + ", " + task.State +
      "): your title, summary and description are on its card under “Added since it was filed”, "
      "and whoever takes it reads them. No new task was made.";
  if (!notice.empty()) out += " " + std::string(notice);
  return out;
}

// Works in a fixed order: read the task, find the holder, send, then word the result. Failing to
// tell somebody is never returned as an error, because the change being announced is reported by
// the caller's own reply. A task that cannot be read gives a log line and an empty sentence; a
// failed send gives both a log line and a sentence.
std::string notifySessionHoldingOf(const Context& ctx, const config::Config& cfg,
                                   work::Store& store, std::string_view task, std::string_view from,
                                   std::string_view what, const holderTextFunc& text) {
  work::TaskDetail d;
  if (Status st = store.Get(ctx, task, d); !st) {
    holderNoticeLog()("kesh: could not read who holds " + std::string(task) +
                      " to tell them about " + std::string(what) + ": " + st.error().text() + "\n");
    return "";
  }
  std::string holder;
  // Each open attempt overwrites the one before, so the last one wins: with ses_a ended and ses_b
  // open, the holder is ses_b. If all have ended, nobody holds the task.
  for (const work::Attempt& a : d.Attempts)
    if (!a.EndedAt) holder = a.Session;
  // A session is not told about its own change. An empty `from` matches no holder, so the holder
  // is then always tried.
  if (holder.empty() || holder == from) return "";
  // The text is built only once there is somebody to tell, from the detail just read, so it can
  // depend on the task's present state.
  const messaging::AutomatedResult r = selfreport::NotifyAddendum()(cfg, holder, text(d));
  if (r.Sent) return holder + ", which holds it, was told.";
  holderNoticeLog()("kesh: " + holder + " holds " + std::string(task) + " and was not told about " +
                    std::string(what) + ": " + r.Why + "\n");
  return holder + ", which holds it, could not be told about " + std::string(what) + ": " + r.Why +
         " — it is on the task (`kesh work show " + std::string(task) + "`).";
}

std::string notifySessionHolding(const Context& ctx, const config::Config& cfg, work::Store& store,
                                 std::string_view task, std::string_view from,
                                 std::string_view what, std::string_view text) {
  // The lambda refers to this copy, which is sound because the text function is called before the
  // inner call returns and is not kept.
  const std::string fixed(text);
  return notifySessionHoldingOf(ctx, cfg, store, task, from, what,
                                [&fixed](const work::TaskDetail&) { return fixed; });
}

std::string notifyClaimHolder(const Context& ctx, const config::Config& cfg, work::Store& store,
                              const work::Task& task, const WorkCaller& caller) {
  const std::string by = TrimSpace(caller.Agent).empty() ? "a session with no agent" : caller.Agent;
  const std::string title = task.Addendum ? task.Addendum->Title : "";
  // The caller's session goes in as `from`, so an agent that adds words to a task it holds itself
  // gets no message.
  return notifySessionHolding(
      ctx, cfg, store, task.ID, caller.Session, "the addendum",
      task.ID + " gained an addendum from " + by + ": " + title +
          "\n\nIts words are on the task now — read them before you finish (`work` → the "
          "task's detail, or `kesh work show " +
          task.ID + "`).");
}

std::string notifyFoldHolder(const Context& ctx, const config::Config& cfg, work::Store& store,
                             const work::Folded& folded, std::string_view from) {
  // With nothing folded, it returns before the store is read.
  if (folded.Folded.empty()) return "";
  std::string ids;
  // Joins the ids with commas, so two folded tasks read "T-1, T-2".
  for (const work::Task& t : folded.Folded) ids += (ids.empty() ? "" : ", ") + t.ID;
  const std::string& into = folded.Into.ID;
  return notifySessionHolding(
      ctx, cfg, store, into, from, "the fold",
      ids + " was folded into " + into + ", which you hold. Their words are on " + into +
          " now as addenda, and their answers and checkpoints are linked there — read "
          "them before you finish (`kesh work show " +
          into + "`).");
}

}  // namespace kesh::worktool
