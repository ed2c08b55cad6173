#pragma once
// The three slots of the install report — "Your spend", "How it works" and
// "For you" — and the steps they share. Each slot reads only the Inputs,
// names its source and offers at most one next action. Pure functions,
// safe from any thread; pointers returned point into the arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "flowchart/chart.h"
#include "onboard/compose.h"

namespace kesh::onboard {

// The machine-wide spend the spend slot reports.
struct MachineFigures {
  std::string window;
  double cost = 0;  // dollars
  bool priced = false;
  int64_t tokens = 0;  // input + output + cache write
  double today = 0;
  bool todayPriced = false;
  std::string todayBasis;
  std::vector<std::string> unpriced;  // model names
};

// One candidate line of the for-you slot.
struct Item {
  std::string text;
  std::optional<wire::OnboardNext> next;
  std::string source;
};

wire::OnboardSlot SpendSlot(const Inputs& in);
wire::OnboardSlot WorksSlot(const Inputs& in);
wire::OnboardSlot ForYou(const Inputs& in);

// An agent's name: its name, or its id when the name is empty.
std::string AgentName(const wire::Agent& agent);

// The chart row of an agent (an id match wins over an earlier name match)
// and its chart when the row's chart decodes. found is false, with an
// empty row, when no row matches.
struct ChartMatch {
  std::optional<flowchart::Chart> chart;
  wire::FlowchartRow row;
  bool found = false;
};
ChartMatch ChartFor(const std::vector<wire::FlowchartRow>& rows, const wire::Agent& agent);

// The agent the how-it-works slot describes and its spend sessions; agent
// is null when there are no agents.
struct Busiest {
  const wire::Agent* agent = nullptr;
  int64_t sessions = 0;
};
Busiest BusiestWithAuthoredChart(const Inputs& in);

// The agents with spend: larger share first, then more spend sessions,
// then the smaller name.
std::vector<const wire::Agent*> AgentsWithSpend(const wire::Agents& agents);

// The machine's spend figures: the spend topic's, overridden by the first
// ranked agent publishing a machine cost.
MachineFigures MachineTotals(const wire::Spend& spend,
                             const std::vector<const wire::Agent*>& ranked);
// The figures from the spend topic alone, trying the preferred window, then
// "week".
MachineFigures TopicMachine(const wire::Spend& spend, std::string_view preferred);
// The distinct unpriced model names of a window, sorted.
std::vector<std::string> UnpricedModels(const wire::Spend& spend, std::string_view window);

wire::OnboardNext OpenAgentNext(std::string_view agent_id, std::string_view name);
// Opens a built-in agent nobody can author a chart for here; otherwise
// offers to author its chart.
wire::OnboardNext AuthorOrOpenNext(std::string_view name, const wire::FlowchartRow& row);

// Where a chart's words come from, with the day it was drawn.
std::string ChartSource(const flowchart::Chart& chart, std::string_view name,
                        const wire::FlowchartRow& row);

// The suggestion to move the steps between human gates to a smaller model.
struct Refactor {
  std::string text;
  wire::OnboardNext next;
  int gates = 0;
};
std::optional<Refactor> SuggestRefactor(const wire::Agent& top,
                                        const std::vector<wire::FlowchartRow>& rows);

// Published outputs: announced documents and reports of the last 7 days.
int64_t CountPublished(const wire::Outputs& outputs, Time now);

// The earliest unanswered question across the threads and its agent.
struct Oldest {
  Time at{};
  std::string agent;
};
std::optional<Oldest> OldestUnanswered(const wire::Messages& messages);

// The sentence for pull requests whose state could not be asked, with
// their distinct reasons.
std::string ForgeSilence(const wire::Outputs& outputs, int64_t unknown);
// Why one pull request's state is unknown: a status code when the detail
// names one, else the detail itself.
std::string ForgeReason(std::string_view detail);

}  // namespace kesh::onboard
