#pragma once
// Two facts about single plan steps that rest on the plan's documents: what
// a hand-off step's owner has to work from, and which newer step replaces a
// task step whose task "cannot be done as written".
//
// Pure over the snapshots given; safe from any thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "planview/documents.h"
#include "wire/topics_work.h"
#include "work/core/detail.h"
#include "work/plans/plans.h"

namespace kesh::planview {

struct stepAmendment {
  std::string words;
  Time at;
};
// Step key -> every amendment text of the plan, in event order.
using amendmentsMap = std::map<std::string, std::vector<stepAmendment>, std::less<>>;
amendmentsMap stepAmendments(const work::PlanView& view);

// The task ids before the ready, unsupplied hand-offs of the plans in motion.
std::vector<std::string> waitingHandoffInputs(const std::vector<work::PlanView>& views);

struct waitingDocs {
  work::PlanTaskFacts facts;
  announcedByTaskMap ann;
  std::shared_ptr<const outputs::State> outs;  // may be null
  docLinks links;
};
waitingDocs waitingDocsOf(work::PlanTaskFacts facts, std::shared_ptr<const outputs::State> outs, docLinks links);
// Fills the inputs of the row's waiting hand-off entries; no worktree is read.
void attachWaitingInputs(wire::PlanRow& row, const work::PlanView& view, const waitingDocs& docs);

std::optional<wire::PlanReplacedBy> replacedByOf(const work::PlanView& view, const work::StepView& step,
                                                 const work::TaskDocFacts* facts, const amendmentsMap& amendments);
bool namesWord(std::string_view text, std::string_view id);
// The rest after the phrase, and whether the reason began with it.
std::pair<std::string, bool> cutCannotBeDone(std::string_view reason);
std::string reasonFirstSentence(std::string_view text);

// Fills a task detail's documents (at most 24) and, for a failed plan task,
// its step's replaced-by fact. plans may be null; facts may be null.
void attachTaskDocs(const Context& ctx, work::Detail* detail, const work::TaskDocFacts* facts,
                    const std::vector<annRef>& announced, work::PlanStore* plans, const outputs::State* outs,
                    const locateFn& locate, const docLinks& links);

}  // namespace kesh::planview
