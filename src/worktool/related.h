#pragma once
// How a filing is checked against the open work it may duplicate before it
// is filed (one bounded model call, counted against the day's ceiling, and
// never a reason to stop the filing), the reply texts of a filing's outcome
// that speak of related work, drafts and added words, and the notices to
// the session holding a task that gained words or folded tasks. Runs on the
// caller's thread; the model runs as a child of the related-work judge.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "runtimes/children.h"
#include "runtimes/choice.h"
#include "work/tasks/related.h"
#include "work/verbs.h"
#include "worktool/caller.h"

namespace kesh::worktool {

// The runtime the judge runs on for this caller (default: the registry
// snapshot's sessions, "codex" only for a filer running on Codex).
using relatedRuntimeFunc =
    std::function<runtimes::Choice(const config::Config& cfg, const WorkCaller& caller)>;
relatedRuntimeFunc& relatedRuntime();

// The model's judgment of the prompt over the candidates shown (default:
// the related-work judge with its settings from the environment).
using relatedJudgeFunc = std::function<Result<work::Judgment>(
    const Context& ctx, const runtimes::Choice& choice, const std::string& prompt,
    const std::vector<work::Candidate>& candidates)>;
relatedJudgeFunc& relatedJudge();

// The tool server's children record, set by the tool server; empty (or
// answering null) in any other process.
std::function<runtimes::Children*()>& relatedChildren();

// Where a holder notice that could not be given is reported (default:
// standard error).
std::function<void(std::string_view line)>& holderNoticeLog();

// The close open items and the judgment of them (never none).
struct judgedFiling {
  std::vector<work::Candidate> close;
  work::Judgment judgment;
};
judgedFiling judgeFiling(const Context& ctx, const config::Config& cfg,
                         work::relatedChecker& checker, const WorkCaller& caller,
                         const work::Draft& draft);
[[nodiscard]] Result<std::vector<work::Candidate>> closestOpen(const Context& ctx,
                                                               work::relatedChecker& checker,
                                                               const WorkCaller& caller,
                                                               const work::Draft& draft);

std::string closeLines(const std::vector<work::Candidate>& close);
std::string judgedCloseLines(const std::vector<work::Candidate>& close, const work::Judgment& j);
// After a new task was filed; empty without a judgment or close items.
std::string closeText(std::string_view task, const std::vector<work::Candidate>& close,
                      const std::optional<work::Judgment>& j);
// After a filing became a draft.
std::string draftCloseText(const work::Task& task, const std::vector<work::Candidate>& close,
                           const std::optional<work::Judgment>& j);
std::string draftedText(const work::Task& task, std::string_view carry_on);
// The store's carry-on words for a draft made on a plan step in motion;
// empty otherwise or when the store has none to give.
std::string mirelCarryOn(const Context& ctx, work::Store& store, const work::Task& task);
// The filing's words were added to task; notice is the holder sentence.
std::string addedText(const work::Task& task, std::string_view notice);

using holderTextFunc = std::function<std::string(const work::TaskDetail& detail)>;
// Tells the session holding the task (the last open attempt), unless it is
// `from`; the sentence for the reply, empty when nobody was to be told.
std::string notifySessionHoldingOf(const Context& ctx, const config::Config& cfg,
                                   work::Store& store, std::string_view task, std::string_view from,
                                   std::string_view what, const holderTextFunc& text);
std::string notifySessionHolding(const Context& ctx, const config::Config& cfg, work::Store& store,
                                 std::string_view task, std::string_view from,
                                 std::string_view what, std::string_view text);
// Words added to task by the caller's filing.
std::string notifyClaimHolder(const Context& ctx, const config::Config& cfg, work::Store& store,
                              const work::Task& task, const WorkCaller& caller);
// Tasks folded into one; from is the folding session or empty.
std::string notifyFoldHolder(const Context& ctx, const config::Config& cfg, work::Store& store,
                             const work::Folded& folded, std::string_view from);

}  // namespace kesh::worktool
