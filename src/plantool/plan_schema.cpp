/*
 * Builds the record that tells an agent what the plan tool does and which arguments it takes.
 * planToolSchema joins two halves: planDescription gives the prose and planProps the argument
 * list, and mcp::ToolDescriptor turns them into one text. Actions, step kinds and sizes come from
 * shared functions, while the rest is literal wording. That wording is the agent's guide to which
 * argument belongs to which action, because one flat list serves every action and the schema
 * itself marks just `action` as required. No argument is checked here.
 */
#include "plantool/plan_schema.h"

#include <vector>

#include "base/strings.h"
#include "mcp/descriptors.h"
#include "plantool/plan_tool.h"
#include "work/plans/plan_words.h"
#include "worktool/schema.h"

namespace kesh::plantool {

namespace {

// The list of kinds comes from work::StepKinds(), but the word "six" and the sentence on how each
// kind ends are fixed text. Adding or renaming a kind therefore means editing this prose as well,
// or the list and its explanation will disagree.
std::string planDescription() {
  // Adjacent literals merge with nothing between them, so the space at the end of a piece is part
  // of the sentence. The string returned by Join is what lets + chain the literals on either side.
  return "A project plan is a stored set of steps across several agents, with gates a person answers. It is not "
         "the `step` tool's plan argument, which is a run's own checklist.\n\n"
         "A plan has steps of six kinds — " +
         Join(work::StepKinds(), ", ") +
         " — and an order between them. A task step becomes an ordinary task for its lane's agent when the plan "
         "starts; a gate is a question your owner answers approve, revise or stop; a handoff is something only a "
         "person brings; a launch ends when Kesh sees the agent's session start; a check ends when its pull "
         "request is merged; a milestone is reached when everything before it has ended.\n\n"
         "The road: `create` a plan, add `step`s and their order with `after`, `route` every task step to an agent "
         "declared in the plan's repository, then `ask-to-start` — your owner answers set-in-motion — and `start` "
         "files the tasks; `start` may safely be called again, since it never files a step twice. Once in motion "
         "a change goes through `amend` with your owner's words, verbatim. `branch` records the plan's own "
         "branch, each pull request merged into it and its pull request to main, one per call. `ask` asks your "
         "owner a launch step's question (a helper you started needs them); it waits in Needs you and their words "
         "are told to the asking session. `show` and `list` read.";
}

// Four arguments need a kind, nested properties or choices beyond the short braces form, so they
// are built as locals first and then placed in the list by name. Many descriptions open with the
// actions that read the argument, such as "step:" or "amend:".
std::vector<mcp::SchemaProp> planProps() {
  using P = mcp::SchemaProp;
  // A nested object with two text members. The accepted state, merged, is named in the description
  // and not as a choices list, so the schema alone does not restrict it.
  P check{"check", "step (check): the pull request and the state that end it"};
  check.kind = P::kObject;
  check.properties = {{"url", "the pull request's URL"}, {"state", "the state that ends the check: merged"}};
  // Works together with `separate_reason`. The reply to a paused start spells out both names in
  // the call it tells the agent to make, so renaming either one here means changing
  // planToolStartedText too.
  P separate{"separate_from", "step: the tasks a paused step is NOT the same work as — it is filed at the next start"};
  separate.kind = P::kStringList;
  // Leaving this out and sending an empty list mean different things: absent keeps the order as it
  // is, while [] clears it. planToolAmend relies on that difference, so the wording must keep it.
  P after{"after",
          "after: the keys of ALL the steps this one comes after; on a draft it replaces the list and an empty list "
          "clears it; on `amend` it is the step's whole list too. When one agent has several task steps that would "
          "be ready at once, put each after the one before it, so the lane shows one ready step; a second ready "
          "step only on your owner's word"};
  after.kind = P::kStringList;
  P outcome{"outcome",
            "amend with `settle`: follow — what came after the step now waits on the task its work went into; "
            "free — the step is taken out, and what came after it no longer waits on it, only on what it waited on"};
  // planToolAmend trims the outcome and passes it on without comparing it to these two words, so
  // this list is where the agent learns them.
  outcome.choices = {"follow", "free"};
  // A third member in an entry is the list of allowed values, used by `action`, `kind` and `size`.
  // `brief` appends the work tool's own summary text, so guidance on summaries stays the same in
  // both tools.
  return {
      {"action", "what you are doing", planToolActions()},
      {"plan", "the plan id, e.g. `P-1` — for every action except create and list"},
      {"title",
       "create: one line on what the plan is for. step: one line on what the step is; a task step's title becomes "
       "its task's title, so make it a short name your owner would use: at most 8 words and 60 characters. No "
       "cause, no ids, no code, no path — the cause goes in the description"},
      {"goal", "create: what the plan achieves, in a sentence"},
      {"done_when", "create: how your owner will know the plan is done"},
      {"repository",
       "create: the repository the plan is in — leave it out for the one this session is working in. list: only "
       "that repository's plans"},
      {"exploration", "create: the exploration this plan comes from — E-n; the record then reads planned"},
      {"replaces",
       "create: the stopped plan this one takes the place of — P-n; use it when you stopped a plan and are "
       "rebuilding it. Kesh then shows the old plan as replaced by this one"},
      {"key",
       "step: the step's key inside the plan, 1 to 40 lowercase letters, digits and hyphens (e.g. `design-out`); "
       "the step's id is then P-n/key, and sending an existing key edits that step. amend: the step to change. "
       "The key set-in-motion is the plan's own gate and is not yours to use"},
      {"kind", "step: what kind of step this is", work::StepKinds()},
      {"brief",
       "step: a task step's summary, which becomes the task's summary; longer text, file paths and task numbers "
       "go in `details`. As for the work tool's summary: " +
           std::string(worktool::kSummaryDescription)},
      {"details",
       "step, task steps only: what the agent who takes the step needs to know, any length; it becomes the task's "
       "description, and when amended on a filed step the task's description follows. Name the design document "
       "and the files"},
      {"acceptance",
       "step, task steps only: how the agent will know it is done; it becomes the task's done-when line, and when "
       "amended on a filed step that line follows. One line that starts \"done when\" and names one thing a "
       "person could check without reading the code. Good: \"done when kesh work show prints the sorted-by "
       "line\". Bad: \"done when the code is clean\""},
      {"size",
       "step: the planned size — S under an hour, M a few hours, L about a day, XL several days. Every task step "
       "should have one: the plan page draws a step's card as wide as its size, so your owner sees where the "
       "weight lies and a late step has room to show it. Left out, the step stays unsized and is drawn as M",
       work::StepSizes()},
      {"lane", "step (task, launch) and route: the agent the step is for — a name declared in the plan's repository"},
      {"question",
       "step (gate): the question your owner answers approve, revise or stop. ask: the launch step's question, in "
       "words — your owner answers it with words"},
      {"expected", "step (handoff): what a person is expected to bring, in words"},
      check,
      {"task", "step: point a task step at an existing task, e.g. `T-12` — how a step the related-work check paused "
               "is resolved"},
      separate,
      {"separate_reason", "step: why it is separate, with separate_from"},
      {"step", "after, route, amend, ask: the step's key — for ask, a launch step"},
      {"reading",
       "ask, optional: the reading mirel stored for this launch step's question with the work tool's `prepare` "
       "(its `task` being P-n/key), e.g. `R-7`. Kesh copies mirel's words onto the question as written, while "
       "`question` stays the helper's words. Leave it out when mirel did not prepare it"},
      after,
      {"reason",
       "route: why this agent. amend, for mirel only and without `words`: its own reason, allowed for three things "
       "only — adding a task step pointed at an item filed from this plan's step (while that item is still a "
       "draft, to be filed last with `work file`), putting that step after another, or settling a step that "
       "waits on mirel (`settle`, with `outcome` follow or free); nothing else is amended on a reason"},
      {"words", "amend: your owner's words, verbatim — required; recorded on the plan as a RELAY you carried"},
      {"remove", "amend: the key of a step to remove — a filed step's task fails with the words"},
      {"restate", "amend: the key of a task step whose task failed — the next start files it again with a fresh task"},
      {"settle",
       "amend: the key of a step that waits on Mirel (its task was folded into another) — settle it with `outcome`; "
       "on your owner's words or, mirel, your own `reason`"},
      outcome,
      {"branch", "branch: record the plan's own branch, e.g. plan/P-12 — once; the coordinator makes it on the forge "
                 "first"},
      {"merged", "branch: a pull request's link, once you merged it into the plan's branch — recorded for good"},
      {"pull_request", "branch: the link of the pull request from the plan's branch to main, once you opened it"},
  };
}

}  // namespace

std::string planToolSchema() {
  // Static because ToolDescriptor takes a pointer to the list: it is built once and its address
  // stays valid after the call. Even `plan` cannot be listed, since create and list work without
  // it.
  static const std::vector<std::string> kRequired = {"action"};
  return mcp::ToolDescriptor("plan", planDescription(), planProps(), &kRequired);
}

}  // namespace kesh::plantool
