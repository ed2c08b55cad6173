#pragma once
// The two texts plans are read in, on the owner's terminal and by the
// project-manager agent: the list (one aligned row per plan) and the whole
// plan (head, links, goal, gates, branch, who serves it, documents, steps,
// ordering requests, queue items, next step, history), with the pieces
// they are made of. Pure functions of what they are given: nothing here
// reads a store, a file or the daemon. Safe for concurrent use.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "planview/plan_servers.h"
#include "wire/plans/plan_rows.h"
#include "work/core/plan_derive.h"
#include "work/plans/plan_words.h"

namespace kesh::plantool {

// Who serves each plan, by plan id; absent (null) when it could not be read.
using PlanServerMap = std::map<std::string, planview::PlanServer, std::less<>>;

// A plan's documents prepared for text: the documents, the sentence shown
// when there are none, each handoff step's inputs by key, the most rows to
// show (0 or less: all) and the plan's id.
struct planDocsText {
  std::vector<wire::PlanDocument> docs;
  std::string none;
  std::map<std::string, wire::PlanInputs, std::less<>> inputs;
  int max = 0;
  std::string plan;

  // The DOCUMENTS section; empty with no documents and no none-sentence.
  std::string section() const;
  // " · <label>: <refs>" (or " · <none-sentence>") for a handoff step with
  // inputs recorded; empty otherwise.
  std::string nextInputs(const work::StepView& step) const;
};

// The list of plans, in the order given; the no-plans sentence for none.
std::string planListText(const std::vector<work::PlanView>& plans, Time now, const work::LaneLive& live,
                         const work::Coordinated& coordinated);
// The whole plan. `mirel_items` are ready-made queue lines; `served` is
// planServedText's result (or empty).
std::string planShowText(const work::PlanView& view, Time now, const work::LaneLive& live,
                         const work::Coordinated& coordinated, const std::vector<std::string>& mirel_items,
                         const planDocsText& docs, std::string_view served);
// The served-by lines of a plan in motion; null servers: "Kesh cannot tell".
std::string planServedText(const PlanServerMap* servers, const work::PlanView& view);

// "stopped", "done", "in motion since 3h ago", "in motion" or "draft".
std::string planStateText(const work::PlanView& view, Time now);
// "1 step", "4 steps · never started", "1 of 4 ended".
std::string planCountText(const work::PlanView& view);
// The replaced-by and replaces lines, each ending in a line feed.
std::string planLinkText(const work::PlanView& view);
// The branch line, or empty without a branch.
std::string planBranchText(const work::PlanView& view);
// One event's history line (without its age).
std::string planEventText(const work::PlanEvent& event);

// Who works a step: "you", the lane, "nobody yet", "a merge" or "—".
std::string stepWho(const work::StepView& step);
// The words after a step's state, by kind; empty when there are none.
std::string stepPointerText(const work::StepView& step, Time now);

// Who the plan waits on, each text once.
std::vector<std::string> planWaitingOn(const work::PlanView& view, const work::Coordinated& coordinated);
// The next-step sentence, or empty.
std::string planNextText(const work::PlanView& view, const work::LaneLive& live,
                         const work::Coordinated& coordinated);

// "kesh plan answer <id> approve" for a gate and "kesh plan supply <id>
// <path-or-link>" for a handoff, while the step has next words and has not
// ended; empty otherwise.
std::string stepOwnerCommand(const work::StepView& step);
// "5 Mar": the day of the month and the month, in local time.
std::string planDay(Time t);

}  // namespace kesh::plantool
