/*
 * Pins the exact wording, facts, sources and next actions of the three report slots, and the
 * results of the helpers behind them. Small builders make wire values, a test puts them into an
 * Inputs, calls a slot or helper, and compares the result with literal text. Because whole
 * sentences are compared, a changed dash or comma in the slot code fails here. Most tests are
 * tables of cases run in a loop with a trace naming the failing row. The tests share only
 * constants and builders, so they can run in any order.
 */
#include "onboard/slots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kesh::onboard {
namespace {

// Midday on 10 March 2026. The document's age and the week's bounds below are offsets from it,
// while the "Mar 5" dates are separate literals, so moving it means checking both kinds.
const Time kSlotNow = FromCivil(2026, 3, 10, 12, 0, 0);

// An empty source is a case of its own: the slot's source sentence then has no parenthesis after
// "priced at API list".
wire::Cost Priced(double amount, std::string source = "") {
  wire::Cost c;
  c.amount = amount;
  c.price_source = std::move(source);
  return c;
}

// top_priced marks the model that the refactor suggestion measures. It is independent of share, so
// a test can flag a model that is neither first nor largest.
wire::AgentModelShare Share(std::string model, double share, bool top_priced) {
  wire::AgentModelShare m;
  m.model = std::move(model);
  m.share = share;
  m.top_priced = top_priced;
  return m;
}

// A cost of nullopt means tokens without a price, which is different from Priced(0), a known cost
// of nothing. The runtime is fixed, so rows of the same window differ only in tokens, cost and
// model.
wire::SpendRow Row(std::string window, wire::Tokens tokens, std::optional<wire::Cost> cost,
                   std::string model = "") {
  wire::SpendRow r;
  r.runtime = "claude";
  r.model = std::move(model);
  r.window = std::move(window);
  r.tokens = tokens;
  r.cost = std::move(cost);
  return r;
}

// Gives the agent a spend record, which is what lets it be ranked. The session count goes both on
// the agent and in its spend record, so the two agree unless a test changes one.
wire::Agent SpendingAgent(std::string name, double share, std::vector<wire::AgentModelShare> models,
                          int64_t sessions = 3, std::string window = "week") {
  wire::Agent a;
  // Must come before name is moved from on the next line; in the other order the id could lose the
  // name, and the chart rows that match on "agt_quill" would no longer match.
  a.id = "agt_" + name;
  a.name = std::move(name);
  a.session_count = sessions;
  wire::AgentSpend s;
  s.window = std::move(window);
  s.tokens = {100, 50, 0, 0};
  s.share = share;
  s.models = std::move(models);
  s.sessions = sessions;
  a.spend = std::move(s);
  return a;
}

// A chart of `steps` steps and `gates` human gates.
std::string ChartJSON(int steps, int gates, std::string generated_at = "") {
  // The start node carries no leading comma, so the loops can put one before each node they add.
  // It does not count as a step: ChartJSON(5, 2) has eight nodes and is expected to give five
  // steps.
  std::string nodes = R"({"id":"s","kind":"start","label":"Start"})";
  for (int i = 0; i < steps; ++i)
    nodes += R"(,{"id":"p)" + std::to_string(i) + R"(","kind":"step","label":"Step"})";
  for (int i = 0; i < gates; ++i)
    nodes += R"(,{"id":"g)" + std::to_string(i) + R"(","kind":"gate","label":"Gate"})";
  std::string out = R"({"agent":"quill","title":"Quill")";
  // Left out when empty, so that a chart with no drawing date can be tested; the source sentence
  // then ends without "authored ...".
  if (!generated_at.empty()) out += R"(,"generated_at":")" + generated_at + R"(")";
  return out + R"(,"nodes":[)" + nodes + R"(],"edges":[]})";
}

// The chart is stored as raw text and not parsed here, which lets a test pass "{not json" and
// reach the decode failure.
wire::FlowchartRow ChartRow(std::string agent, std::string id, std::string tier, std::string chart) {
  wire::FlowchartRow r;
  r.agent = std::move(agent);
  r.id = std::move(id);
  r.tier = std::move(tier);
  r.chart = json::Raw{std::move(chart)};
  return r;
}

std::string Fact(const wire::OnboardSlot& s, const std::string& key) {
  const auto it = s.facts.find(key);
  return it == s.facts.end() ? "<none>" : it->second.bytes;
}

// The number has to stand alone with three digits and lie in range. In "in 2024 the forge said 404
// Not Found" the four-digit 2024 is passed over and 404 is taken; 99 is too short, 600 is too high
// and 1234 too long, so those details come back as they are. A blank detail gets a fixed sentence,
// and the trailing "so Kesh does not claim either way" is cut together with its comma.
TEST(ForgeReason, NamesAStatusCodeOrCleansTheDetail) {
  struct Case {
    const char* detail;
    const char* want;
  } cases[] = {
      {"", "Kesh has not been able to ask the forge yet"},
      {"  \n", "Kesh has not been able to ask the forge yet"},
      {"gh api answered HTTP 502", "the forge returned 502"},
      {"in 2024 the forge said 404 Not Found", "the forge returned 404"},
      {"99 problems", "99 problems"},
      {"status 600 then 1234", "status 600 then 1234"},
      {"gh timed out, so Kesh does not claim either way ", "gh timed out"},
      {"HTTP 403: rate limited", "the forge returned 403"},
  };
  for (const Case& c : cases) EXPECT_EQ(ForgeReason(c.detail), c.want) << c.detail;
}

// Dollars in the lines are cut, not rounded: 12.99 shows as $12, and two today rows of 7.5 and 1
// add up to 8.5 and show as $8. Without a price the line falls back to tokens, 1000 + 200 + 34 =
// 1234 shown as 1.2k, with the 50,000 cache reads left out. The repeated claude-x is named once,
// and claude-z is not named because it has a cost. Today's basis is spelled out only where today
// exceeds the week, 7.5 against 5, since that would otherwise look like a contradiction.
TEST(SpendSlot, MoneyAndModelLines) {
  const wire::AgentModelShare sonnet = Share("claude-sonnet-4-5", 0.8, false);
  struct Case {
    const char* name;
    std::vector<wire::Agent> agents;
    std::vector<wire::SpendRow> totals;
    std::vector<wire::SpendRow> by_model;
    std::vector<std::string> want_lines;
  } cases[] = {
      {"one agent at $12.99, no today rows",
       {SpendingAgent("quill", 1, {sonnet})},
       {Row("week", {10, 10, 0, 0}, Priced(12.99))},
       {},
       {"$12 this week at API list prices, across 1 agent.", "80% of quill's tokens went to Sonnet."}},
      {"two ranked agents name the top agent's share",
       {SpendingAgent("mirel", 0.4, {}), SpendingAgent("quill", 0.6, {sonnet})},
       {Row("week", {10, 10, 0, 0}, Priced(40))},
       {},
       {"$40 this week at API list prices, across 2 agents.",
        "quill is 60% of it, and 80% of quill's tokens went to Sonnet."}},
      {"no price: tokens without cache reads, the unpriced models named",
       {SpendingAgent("quill", 1, {})},
       {Row("week", {1000, 200, 50'000, 34}, std::nullopt)},
       {Row("week", {}, std::nullopt, "claude-x"), Row("week", {}, std::nullopt, "claude-y"),
        Row("week", {}, std::nullopt, "claude-x"), Row("week", {}, Priced(1), "claude-z")},
       {"Your agents used 1.2k tokens this week; Kesh has no price for claude-x and claude-y, so "
        "it will not name a dollar figure."}},
      {"today above the week's cost carries the calendar-day basis",
       {SpendingAgent("quill", 1, {})},
       {Row("week", {}, Priced(5)), Row("today", {}, Priced(7.5))},
       {},
       {"$5 this week at API list prices, across 1 agent; $7 today — today is the calendar day and "
        "the window beside it is the plan's, which can have begun after the day did."}},
      {"today below the week's cost is only named",
       {SpendingAgent("quill", 1, {})},
       {Row("week", {}, Priced(50)), Row("today", {}, Priced(7.5)), Row("today", {}, Priced(1))},
       {},
       {"$50 this week at API list prices, across 1 agent; $8 today."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs in;
    in.Now = kSlotNow;
    in.Agents.agents = c.agents;
    in.Spend.totals_by_runtime = c.totals;
    in.Spend.by_model = c.by_model;
    const wire::OnboardSlot s = SpendSlot(in);
    EXPECT_EQ(s.slot, "spend");
    EXPECT_EQ(s.title, "Your spend");
    EXPECT_EQ(s.lines, c.want_lines);
    EXPECT_TRUE(s.absence.empty());
    // These inputs hold no chart rows, so there are no gates to suggest anything about, and the
    // slot has no other next action to offer here.
    EXPECT_FALSE(s.next.has_value());
  }
}

// Facts keep more precision than the lines: 12.994 becomes 12.99 and 0.81234 becomes 0.8123, where
// a line would say $12 and 81%. The price source appears in parentheses in the slot's source.
TEST(SpendSlot, FactsAndSourceOfAPricedWeek) {
  Inputs in;
  in.Agents.agents = {SpendingAgent("quill", 1, {Share("claude-sonnet-4-5", 0.81234, true)})};
  in.Spend.totals_by_runtime = {Row("week", {}, Priced(12.994, "litellm 2026-03"))};
  const wire::OnboardSlot s = SpendSlot(in);
  EXPECT_EQ(s.source,
            "transcript usage records, priced at API list (litellm 2026-03) — a valuation, not a bill");
  EXPECT_EQ(Fact(s, "agents"), "1");
  EXPECT_EQ(Fact(s, "top_agent"), "\"quill\"");
  EXPECT_EQ(Fact(s, "window_cost"), "12.99");
  EXPECT_EQ(Fact(s, "top_model_share"), "0.8123");
  EXPECT_EQ(Fact(s, "top_priced_model"), "\"claude-sonnet-4-5\"");
  EXPECT_EQ(Fact(s, "top_share"), "<none>");  // one agent: the short model line
}

// With no price the slot publishes tokens and the unpriced models, and leaves window_cost out
// instead of reporting zero, so a reader of the facts cannot take an unknown cost for a free week.
TEST(SpendSlot, UnpricedFactsCountTokensWithoutCacheReads) {
  Inputs in;
  in.Agents.agents = {SpendingAgent("quill", 1, {})};
  in.Spend.totals_by_runtime = {Row("week", {1000, 200, 50'000, 34}, std::nullopt)};
  in.Spend.by_model = {Row("week", {}, std::nullopt, "claude-x")};
  const wire::OnboardSlot s = SpendSlot(in);
  EXPECT_EQ(Fact(s, "tokens"), "1234");
  EXPECT_EQ(Fact(s, "unpriced_models"), R"(["claude-x"])");
  EXPECT_EQ(Fact(s, "window_cost"), "<none>");
  EXPECT_EQ(s.source, "transcript usage records, priced at API list — a valuation, not a bill");
}

// The agent's machine cost replaces the topic's week: the window becomes the agent's "7d", the
// cost 31.5 instead of 5, and the tokens 10 + 20 + 5 = 35, without the 999 cache reads. Today's 7
// still comes from the topic, which is why todayBasis explains the mixed origin. The printed line
// omits that basis because 7 is below 31.5.
TEST(SpendSlot, AnAgentsMachineCostOverridesTheTopic) {
  Inputs in;
  wire::Agent a = SpendingAgent("quill", 1, {}, 3, "7d");
  a.spend->machine_tokens = {10, 20, 999, 5};
  a.spend->machine_cost = Priced(31.5);
  in.Agents.agents = {a};
  in.Spend.totals_by_runtime = {Row("week", {}, Priced(5)), Row("today", {}, Priced(7))};
  const MachineFigures f = MachineTotals(in.Spend, AgentsWithSpend(in.Agents));
  EXPECT_EQ(f.window, "7d");
  EXPECT_EQ(f.tokens, 35);
  EXPECT_DOUBLE_EQ(f.cost, 31.5);
  EXPECT_TRUE(f.priced);
  EXPECT_EQ(f.todayBasis,
            "today is the spend topic's calendar-day total; the agent rollup publishes no machine "
            "figure for the day");
  EXPECT_EQ(SpendSlot(in).lines.front(),
            "$31 in the last 7 days at API list prices, across 1 agent; $7 today.");
}

// Spend of sessions no agent is bound to is the spend topic's figure (what
// kesh usage prints), never "no spend".
constexpr std::string_view kUnplacedWeek =
    "Kesh cannot place your plan's week yet — its limits have not been read (`claude -p \"/usage\"` reads them at "
    "no token cost) — so this week's spend is unknown, not zero; `kesh usage` shows today's and the last 7 days'.";

// With no agents the slot still reports what the topic knows, in the order week, then today. A
// week row, even one costing nothing, is enough to place the week, so "nothing spent" gives a true
// none, while "no rows" leaves the week unknown. A today row alone produces a line about today and
// says nothing of the week.
TEST(SpendSlot, WithoutAgentsSaysTheSpendTopicsFigure) {
  struct Case {
    std::string name;
    std::vector<wire::SpendRow> totals;
    std::string line;     // empty: the absence
  } cases[] = {
      {"week priced", {Row("week", {}, Priced(5))},
       "$5 this week at API list prices, from sessions no agent is bound to."},
      {"week and today", {Row("week", {}, Priced(5)), Row("today", {}, Priced(2.14))},
       "$5 this week at API list prices, from sessions no agent is bound to; $2 today."},
      {"today only", {Row("today", {}, Priced(2.14))},
       "$2 today at API list prices, from sessions no agent is bound to."},
      {"unpriced tokens", {Row("week", {1000, 200, 0, 0}, std::nullopt)},
       "Sessions no agent is bound to used 1.2k tokens this week."},
      {"nothing spent", {Row("week", {}, Priced(0))}, ""},
      {"no rows", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs in;
    in.Now = kSlotNow;
    in.Spend.totals_by_runtime = c.totals;
    const wire::OnboardSlot spend = SpendSlot(in);
    if (c.line.empty()) {
      // Without a week row or bounds the week is unplaced: unknown, not none.
      EXPECT_EQ(spend.absence, c.totals.empty() ? std::string(kUnplacedWeek)
                                                : "No agent has run this week, so there is no spend to report.");
      EXPECT_TRUE(spend.lines.empty());
      EXPECT_TRUE(spend.facts.empty());
    } else {
      EXPECT_EQ(spend.absence, "");
      ASSERT_EQ(spend.lines.size(), 1u);
      EXPECT_EQ(spend.lines.front(), c.line);
    }
  }
}

// The same empty spend gives two different absences, depending only on whether the week has
// bounds. The works slot has its own absence and, with nothing declared, offers no next action.
TEST(SpendSlot, NoAgentsGiveBothAbsences) {
  Inputs in;
  in.Now = kSlotNow;
  wire::OnboardSlot spend = SpendSlot(in);
  EXPECT_EQ(spend.absence, kUnplacedWeek);
  // A placed week with nothing in it is a true none.
  in.Spend.window_bounds = {{"claude", "week", kSlotNow - 24 * kHour, kSlotNow + 6 * 24 * kHour, "w"}};
  spend = SpendSlot(in);
  EXPECT_EQ(spend.absence, "No agent has run this week, so there is no spend to report.");
  EXPECT_TRUE(spend.lines.empty());
  EXPECT_TRUE(spend.facts.empty());
  const wire::OnboardSlot works = WorksSlot(in);
  EXPECT_EQ(works.title, "How it works");
  EXPECT_EQ(works.absence,
            "No agent is declared in the repositories you selected. kesh agent init creates one.");
  EXPECT_EQ(works.source, "the declarations in the repositories you selected");
  EXPECT_FALSE(works.next.has_value());

  // Declared agents that never ran have no record, and are declared all the
  // same; a discovered charter and a built-in are no declaration here.
  struct Case {
    std::vector<std::string> names;
    std::string absence;
  };
  // One name and two names, because the sentence changes with the count: "is declared ... of it"
  // against "are declared ... of theirs".
  const std::vector<Case> cases = {
      {{"reviewer"}, "reviewer is declared, and no session of it has run yet, so there is no work to show."},
      {{"ava", "bo"}, "ava, bo are declared, and no session of theirs has run yet, so there is no work to show."},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so the rows added for one do not show up in the next. The two
    // extra rows below must leave both the names and the singular or plural wording unchanged.
    Inputs d = in;
    for (const std::string& n : c.names) d.Charts.push_back(wire::FlowchartRow{.agent = n});
    d.Charts.push_back(wire::FlowchartRow{.agent = "found", .state = "discovered"});
    d.Charts.push_back(wire::FlowchartRow{.agent = "setup", .built_in = "setup"});
    const wire::OnboardSlot w = WorksSlot(d);
    EXPECT_EQ(w.absence, c.absence);
    EXPECT_EQ(w.source, "the declarations in the repositories Kesh knows");
  }
}

// The bounds are inclusive: 0.5 of the spend, 0.75 on the top-priced model and two gates are just
// enough. Three of the failing rows lower one value below its bound and keep the others, so each
// shows that one condition matters. The last row exceeds the bounds and fails only because its
// chart was extracted, not authored.
TEST(SuggestRefactor, NeedsHalfTheSpendThreeQuartersOnTheTopModelAndTwoGates) {
  struct Case {
    const char* name;
    double share;
    double priced_share;
    const char* tier;
    int gates;
    bool want;
  } cases[] = {
      {"at the bounds with two gates", 0.5, 0.75, "authored", 2, true},
      {"one gate", 0.5, 0.75, "authored", 1, false},
      {"share 0.49", 0.49, 0.75, "authored", 2, false},
      {"the top-priced model at 0.74", 0.5, 0.74, "authored", 2, false},
      {"an extracted chart", 0.9, 0.9, "extracted", 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs in;
    // The top-priced model is listed second, so code that read the first model's 0.2 would fail
    // the positive case. The other agent gets half of quill's share, which keeps quill ranked
    // first in each row.
    in.Agents.agents = {SpendingAgent("quill", c.share,
                                      {Share("claude-haiku-4-5", 0.2, false),
                                       Share("claude-opus-4-1", c.priced_share, true)}),
                        SpendingAgent("mirel", c.share / 2, {})};
    in.Spend.totals_by_runtime = {Row("week", {}, Priced(20))};
    in.Charts = {ChartRow("quill", "agt_quill", c.tier, ChartJSON(4, c.gates))};
    const wire::OnboardSlot s = SpendSlot(in);
    if (!c.want) {
      EXPECT_TRUE(s.suggestion.empty());
      EXPECT_FALSE(s.next.has_value());
      EXPECT_EQ(Fact(s, "gates"), "<none>");
      continue;
    }
    EXPECT_EQ(s.suggestion,
              "Quill's chart has 2 human gates — the steps between gates are where a smaller model "
              "would do. Consider filing those steps as work-queue tasks; Kesh can show you the "
              "seams.");
    // ASSERT and not EXPECT, because the lines below dereference next; going on without a value
    // would be undefined behaviour instead of a plain test failure.
    ASSERT_TRUE(s.next.has_value());
    EXPECT_EQ(s.next->kind, "open_chart");
    EXPECT_EQ(s.next->agent_id, "agt_quill");
    // The label capitalises the agent's name, while agent_id above keeps the id exactly as stored.
    EXPECT_EQ(s.next->label, "Open Quill");
    EXPECT_EQ(Fact(s, "gates"), "2");
    EXPECT_EQ(Fact(s, "top_priced_share"), "0.75");
    // The money line stays as it is: the suggestion is its own member.
    EXPECT_EQ(s.lines.front(), "$20 this week at API list prices, across 2 agents.");
  }
}

// The first row matches by name only and the second by id only, so picking the first match of
// either kind would return agt_other. The charts have one step and five steps, which shows that
// the decoded chart belongs to the chosen row.
TEST(ChartFor, AnIdMatchWinsOverAnEarlierNameMatch) {
  wire::Agent a;
  a.id = "agt_quill";
  a.name = "quill";
  const std::vector<wire::FlowchartRow> rows = {
      ChartRow("quill", "agt_other", "extracted", ChartJSON(1, 0)),
      ChartRow("someone", "agt_quill", "authored", ChartJSON(5, 2)),
  };
  const ChartMatch m = ChartFor(rows, a);
  ASSERT_TRUE(m.found);
  EXPECT_EQ(m.row.id, "agt_quill");
  ASSERT_TRUE(m.chart.has_value());
  EXPECT_EQ(flowchart::Steps(*m.chart), 5);

  a.id.clear();  // no id: the first name match
  EXPECT_EQ(ChartFor(rows, a).row.id, "agt_other");

  // found and chart are separate answers: a row whose chart does not decode is still found. The id
  // was cleared above, so this row matches by name.
  const ChartMatch broken = ChartFor({ChartRow("quill", "agt_quill", "authored", "{not json")}, a);
  EXPECT_TRUE(broken.found);
  EXPECT_FALSE(broken.chart.has_value());

  // The id is still empty, so with an unknown name neither way of matching can succeed.
  a.name = "nobody";
  EXPECT_FALSE(ChartFor(rows, a).found);
}

// Covers where a chart came from, whether it is stale, and what to offer next. A stale chart
// normally leads to re-authoring, but one shipped with the system cannot be redrawn here, so it
// gets another sentence and only opens the agent. Without a chart, the line reports sessions
// instead and the source names the places searched.
TEST(WorksSlot, LinesNextActionAndSource) {
  wire::Agent quill = SpendingAgent("quill", 1, {});
  wire::Agent builtin;
  builtin.id = "agt_mirel";
  builtin.name = "mirel";
  builtin.built_in = "mirel";
  builtin.session_count = 0;

  // This instant is already 04:30 on Mar 6 in UTC, yet the source must say Mar 5, so showing the
  // date in UTC would fail this case.
  wire::FlowchartRow authored =
      ChartRow("quill", "agt_quill", "authored", ChartJSON(6, 2, "2026-03-05T23:30:00-05:00"));
  authored.source_path = ".claude/agents/quill.md";
  wire::FlowchartRow stale_shipped = ChartRow("mirel", "agt_mirel", "authored", ChartJSON(3, 1));
  stale_shipped.built_in = "mirel";
  stale_shipped.stale = true;
  // Has a charter path but no source path and no drawing date, so its source ends at the path,
  // with no "authored" part.
  wire::FlowchartRow extracted = ChartRow("quill", "agt_quill", "extracted", ChartJSON(2, 0));
  extracted.charter_path = ".claude/agents/quill.md";
  extracted.stale = true;
  wire::FlowchartRow absent;
  absent.agent = "quill";
  absent.id = "agt_quill";
  // Gives the optional a value first; the two paths below are written through it. They appear in
  // the source sentence in this order, the authored path before the charter.
  absent.absent = wire::FlowchartAbsence{};
  absent.absent->authored_path = ".kesh/agents/quill/flowchart.json";
  absent.absent->charter_path = ".claude/agents/quill.md";

  struct Case {
    const char* name;
    std::vector<wire::Agent> agents;
    std::vector<wire::FlowchartRow> rows;
    std::string title;
    std::vector<std::string> lines;
    std::string next_kind;
    std::string source;
  } cases[] = {
      {"an authored chart", {quill}, {authored}, "How quill works",
       {"6 steps, 2 human gates, drawn from quill's own charter."}, "open_agent",
       "the charter at .claude/agents/quill.md, authored Mar 5"},
      {"an extracted, stale chart", {quill}, {extracted}, "How quill works",
       {"2 steps, no human gates, read from quill's charter by Kesh — nobody has authored one.",
        "The charter changed since — re-author is one click there."},
       "author_chart", "the charter at .claude/agents/quill.md"},
      {"a stale chart that ships with the system", {builtin}, {stale_shipped}, "How mirel works",
       {"3 steps, 1 human gate, drawn from mirel's own charter.",
        "This chart ships with Kesh, so it cannot be re-authored here. A newer Kesh brings a "
        "current one."},
       "open_agent", "the chart Kesh ships for mirel"},
      {"a built-in agent without chart or skill opens the agent", {builtin}, {}, "How mirel works",
       {"mirel has run no sessions and has no flow chart yet."}, "open_agent",
       "the sessions bound to mirel; no chart is on file for it"},
      {"an agent with sessions this week and no chart", {quill}, {absent}, "How quill works",
       {"quill ran 3 sessions this week and has no flow chart yet."}, "author_chart",
       "Kesh looked in .kesh/agents/quill/flowchart.json and .claude/agents/quill.md and found no "
       "chart"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs in;
    in.Now = kSlotNow;
    in.Agents.agents = c.agents;
    in.Charts = c.rows;
    const wire::OnboardSlot s = WorksSlot(in);
    EXPECT_EQ(s.slot, "works");
    EXPECT_EQ(s.title, c.title);
    EXPECT_EQ(s.lines, c.lines);
    ASSERT_TRUE(s.next.has_value());
    EXPECT_EQ(s.next->kind, c.next_kind);
    EXPECT_EQ(s.source, c.source);
  }
}

// For a built-in agent, authoring is offered only when this place has a skill or a chart for it;
// with neither, the action just opens the agent. Each of the two is tested alone.
TEST(WorksSlot, TheBuiltInAgentsNextActionWithoutChartOrSkill) {
  wire::FlowchartRow row;
  row.id = "agt_mirel";
  row.agent = "mirel";
  row.built_in = "mirel";
  // The values are positional, so reordering the members of OnboardNext would shift them without a
  // compile error, as they are strings. The author action also carries the command to run, in the
  // fifth place.
  EXPECT_EQ(AuthorOrOpenNext("mirel", row),
            (wire::OnboardNext{"agt_mirel", "open_agent", "mirel", "", "", "", "Open Mirel"}));
  row.here_skill = ".claude/skills/mirel-here/SKILL.md";
  EXPECT_EQ(AuthorOrOpenNext("mirel", row),
            (wire::OnboardNext{"agt_mirel", "author_chart", "mirel", "", "kesh flowchart author mirel",
                               "", "Author the chart"}));
  // Cleared so that here_chart alone has to bring about the author action.
  row.here_skill.clear();
  row.here_chart = true;
  EXPECT_EQ(AuthorOrOpenNext("mirel", row).kind, "author_chart");
}

// An authored chart outweighs size: charted wins with 2 sessions over big with 9. Among agents
// with authored charts, activity in the window decides, so idle loses to charted in spite of its
// session_count of 50, because it has no spend record.
TEST(BusiestWithAuthoredChart, PrefersActivityWithAnAuthoredChart) {
  wire::Agent big = SpendingAgent("big", 0.7, {}, 9);
  big.spend->tokens = {9000, 0, 0, 0};
  wire::Agent charted = SpendingAgent("charted", 0.3, {}, 2);
  wire::Agent idle;
  idle.id = "agt_idle";
  idle.name = "idle";
  idle.session_count = 50;
  Inputs in;
  in.Agents.agents = {big, charted, idle};
  in.Charts = {ChartRow("charted", "agt_charted", "authored", ChartJSON(2, 1)),
               ChartRow("idle", "agt_idle", "authored", ChartJSON(2, 1))};
  // The agent pointer refers into in.Agents, so that list must stay unchanged while b is in use.
  // The edits below touch only in.Charts.
  Busiest b = BusiestWithAuthoredChart(in);
  ASSERT_NE(b.agent, nullptr);
  EXPECT_EQ(b.agent->name, "charted");
  EXPECT_EQ(b.sessions, 2);

  in.Charts.erase(in.Charts.begin());  // only the idle agent has an authored chart
  EXPECT_EQ(BusiestWithAuthoredChart(in).agent->name, "idle");
  // Sessions are counted from the spend record, not from session_count, so idle reports 0 and not
  // 50.
  EXPECT_EQ(BusiestWithAuthoredChart(in).sessions, 0);

  in.Charts.clear();  // no authored chart: the one doing more work
  EXPECT_EQ(BusiestWithAuthoredChart(in).agent->name, "big");
}

// The detail explains an unknown state and is what ForgeReason condenses; it may be empty, which
// has its own sentence.
wire::Output PullRequest(std::string state, std::string detail = "") {
  wire::Output o;
  o.kind = "pull_request";
  o.pr_state = std::move(state);
  o.pr_state_detail = std::move(detail);
  return o;
}

// Sets the counts of one thread only. The totals in Messages::counts are separate and must be
// filled by the test to agree with the threads.
wire::MessageThread Thread(std::string agent, int64_t unread, int64_t unanswered,
                           std::optional<Time> oldest = std::nullopt) {
  wire::MessageThread t;
  t.agent = std::move(agent);
  t.unread = unread;
  t.unanswered = unanswered;
  t.oldest_unanswered_at = oldest;
  return t;
}

// Only the three open pull requests are counted: the merged one is ignored, and the unknown one
// gets its own sentence so that silence from the forge is not read as zero. Both open pull
// requests and unread replies could lead to an action, and the pull requests win.
TEST(ForYou, OpenPullRequestsAnUnknownOneAndUnreadReplies) {
  Inputs in;
  in.Now = kSlotNow;
  in.Outputs.outputs = {PullRequest("open"), PullRequest("open"), PullRequest("merged"),
                        PullRequest("open"), PullRequest("unknown", "gh api: HTTP 502 (bad gateway)")};
  in.Messages.threads = {Thread("quill", 1, 0), Thread("mirel", 1, 0)};
  // Set by hand to match the two threads above, one unread reply each.
  in.Messages.counts.unread = 2;
  const wire::OnboardSlot s = ForYou(in);
  EXPECT_EQ(s.lines, (std::vector<std::string>{
                         "3 open pull requests · 2 replies you have not read.",
                         "1 pull request could not be asked about — the forge returned 502. This "
                         "is not the same as none being open."}));
  EXPECT_EQ(s.source, "GitHub via your gh auth · message threads on disk");
  ASSERT_TRUE(s.next.has_value());
  EXPECT_EQ(s.next->kind, "open_dashboard");
  EXPECT_EQ(s.next->section, "prs");
  EXPECT_EQ(Fact(s, "open_prs"), "3");
  EXPECT_EQ(Fact(s, "prs_unknown"), "1");
  EXPECT_EQ(Fact(s, "unread"), "2");
}

// Shows which sources and actions go with which items. When something is listed, only the sources
// of those items are named; when nothing is, all three are. In the document row the next action is
// the dashboard's review section, so the document comes ahead of the questions. In the last row
// the thread without an agent adds its 5 to the total of 9 but cannot be opened, so amy wins the 2
// to 2 tie with zed by name.
TEST(ForYou, ItemsAndAbsences) {
  const Time oldest = FromCivil(2026, 3, 5, 12, 0, 0);
  wire::Output doc;
  doc.kind = "document";
  doc.announced = true;
  // One day old, well inside the seven days in which an announced document counts as published.
  doc.created_at = kSlotNow - 24 * kHour;
  struct Case {
    const char* name;
    std::vector<wire::Output> outputs;
    std::vector<wire::MessageThread> threads;
    std::vector<std::string> lines;
    std::string absence;
    std::string source;
    std::optional<wire::OnboardNext> next;
  } cases[] = {
      {"nothing waits", {}, {}, {}, "Nothing is waiting for you right now.",
       "GitHub via your gh auth · announced in a session's tool calls · message threads on disk",
       std::nullopt},
      {"only unknown pull requests: the forge silence is the absence",
       {PullRequest("unknown", "gh timed out, so Kesh does not claim either way"),
        PullRequest("unknown", "")},
       {}, {},
       "2 pull requests could not be asked about — gh timed out · Kesh has not been able to ask "
       "the forge yet. This is not the same as none being open.",
       "GitHub via your gh auth · announced in a session's tool calls · message threads on disk",
       std::nullopt},
      {"unanswered without an oldest time: no since, no next action",
       {}, {Thread("quill", 0, 2)}, {"2 questions unanswered."}, "", "message threads on disk",
       std::nullopt},
      {"the oldest unanswered thread names its agent",
       {doc},
       {Thread("mirel", 0, 1, oldest + kHour), Thread("quill", 0, 1, oldest),
        Thread("sage", 0, 1, oldest)},
       {"1 document published this week · 3 questions unanswered since Mar 5."}, "",
       "announced in a session's tool calls · message threads on disk",
       wire::OnboardNext{"", "open_dashboard", "", "review", "", "", "Open the dashboard"}},
      {"unread replies open the agent with the most, the smaller name on a tie",
       {}, {Thread("zed", 2, 0), Thread("amy", 2, 0), Thread("", 5, 0)},
       {"9 replies you have not read."}, "", "message threads on disk",
       wire::OnboardNext{"", "open_agent", "amy", "", "", "", "Open Amy"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs in;
    in.Now = kSlotNow;
    in.Outputs.outputs = c.outputs;
    in.Messages.threads = c.threads;
    // The slot receives totals and threads as separate inputs, so the totals are summed here to
    // keep them consistent, for example 2 + 2 + 5 = 9 unread.
    for (const wire::MessageThread& t : c.threads) {
      in.Messages.counts.unread += t.unread;
      in.Messages.counts.unanswered += t.unanswered;
    }
    const wire::OnboardSlot s = ForYou(in);
    EXPECT_EQ(s.lines, c.lines);
    EXPECT_EQ(s.absence, c.absence);
    EXPECT_EQ(s.source, c.source);
    EXPECT_EQ(s.next, c.next);
    // An absence comes without facts, even when it reports two pull requests whose state is
    // unknown.
    if (c.lines.empty()) {
      EXPECT_TRUE(s.facts.empty());
    }
  }
}

// Two threads carry earlier times that must not win: "none" has nothing unanswered, and "zero" has
// a default Time, which counts as no time at all. Of the two threads at t, the one listed first is
// taken.
TEST(OldestUnanswered, TheEarliestTimeAndTheFirstThreadOnATie) {
  const Time t = FromCivil(2026, 3, 5, 12, 0, 0);
  wire::Messages m;
  m.threads = {Thread("late", 0, 1, t + kHour), Thread("none", 0, 0, t - kHour),
               Thread("zero", 0, 1, Time{}), Thread("first", 0, 1, t), Thread("second", 0, 1, t)};
  const std::optional<Oldest> o = OldestUnanswered(m);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->agent, "first");
  EXPECT_EQ(o->at, t);
  // Removes "first" and "second" from the tail, then "late" from the front. The tail must go
  // first: erasing the front moves everything down one place, and begin() + 3 would then spare
  // "first". Only "none" and "zero" remain, and neither qualifies.
  m.threads.erase(m.threads.begin() + 3, m.threads.end());
  m.threads.erase(m.threads.begin());
  EXPECT_FALSE(OldestUnanswered(m).has_value());
}

}  // namespace
}  // namespace kesh::onboard
