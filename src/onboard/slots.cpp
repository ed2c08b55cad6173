/*
 * Turns gathered figures on agents, spend, charts, outputs and messages into three slots of plain
 * sentences. Each slot function picks its subject with the shared ranking and matching helpers,
 * then fills in lines, or an absence sentence when there is nothing to tell, with a source, an
 * optional next step and the figures again as JSON facts. Prices that are missing, forge states
 * that are unknown and a week that cannot be placed are worded as unknown, not shown as zero.
 * Several helpers return pointers into the Inputs, so the Inputs must stay alive and unchanged
 * while a slot is built.
 */
#include "onboard/slots.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "base/json.h"
#include "base/strings.h"
#include "onboard/opening.h"
#include "onboard/words.h"

namespace kesh::onboard {

namespace {

// ForYou compares these source texts as strings to list each one once, so items from the same
// origin must use the same constant.
constexpr std::string_view kGitHub = "GitHub via your gh auth";
constexpr std::string_view kAnnounced = "announced in a session's tool calls";
constexpr std::string_view kThreads = "message threads on disk";

// ---- Facts: small JSON values for the app's own wording.

json::Raw FactInt(int64_t v) {
  // The writer appends to out by reference, so the value must be complete before out is moved into
  // the Raw.
  std::string out;
  json::Writer w(out);
  w.Int(v);
  return json::Raw::Trusted(std::move(out));
}

// Callers round first, with Cents or FourPlaces, so a cost of 12.3456 is written as 12.35.
json::Raw FactNumber(double v) {
  std::string out;
  json::Writer w(out);
  w.Double(v);
  return json::Raw::Trusted(std::move(out));
}

json::Raw FactText(std::string_view v) {
  std::string out;
  json::Writer w(out);
  w.String(v);
  return json::Raw::Trusted(std::move(out));
}

// Both words are already valid JSON, so no writer is needed.
json::Raw FactBool(bool v) { return json::Raw::Trusted(v ? "true" : "false"); }

json::Raw FactList(const std::vector<std::string>& v) {
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  for (const std::string& s : v) w.String(s);
  w.EndArray();
  return json::Raw::Trusted(std::move(out));
}

// To the nearest, halves away from zero.
double Cents(double v) { return std::round(v * 100) / 100; }
// Shares are fractions of 1, so four places keep two decimals of a percent: 0.87654 becomes
// 0.8765, which is 87.65%.
double FourPlaces(double v) { return std::round(v * 10'000) / 10'000; }

// Only an ASCII a to z in the first byte changes. A name that starts with a multi-byte UTF-8
// letter passes through intact, and an empty one stays empty.
std::string UpperFirst(std::string_view s) {
  std::string out(s);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// Cache reads are left out of the totals that get printed; AllTokens includes them and serves only
// to judge and rank activity. With input 100, output 20, cache write 30 and cache read 900, this
// gives 150 and AllTokens gives 1050.
int64_t BilledTokens(const wire::Tokens& t) { return t.input + t.output + t.cache_write; }
int64_t AllTokens(const wire::Tokens& t) {
  return t.input + t.output + t.cache_read + t.cache_write;
}

// A spend record filled with zeros is not activity; one session without tokens is.
bool HasActivity(const wire::Agent& a) {
  return a.spend && (AllTokens(a.spend->tokens) > 0 || a.spend->sessions > 0);
}

// More tokens, then more spend sessions, then the smaller name.
bool MoreWork(const wire::Agent& a, const wire::Agent& b) {
  // An agent without a spend record counts as zero on both figures, so two such agents are ordered
  // by name alone.
  const int64_t ta = a.spend ? AllTokens(a.spend->tokens) : 0;
  const int64_t tb = b.spend ? AllTokens(b.spend->tokens) : 0;
  if (ta != tb) return ta > tb;
  const int64_t sa = a.spend ? a.spend->sessions : 0;
  const int64_t sb = b.spend ? b.spend->sessions : 0;
  if (sa != sb) return sa > sb;
  return AgentName(a) < AgentName(b);
}

// More declared sessions, then the smaller name.
bool MoreSessions(const wire::Agent& a, const wire::Agent& b) {
  if (a.session_count != b.session_count) return a.session_count > b.session_count;
  return AgentName(a) < AgentName(b);
}

// The tier word is not enough: the chart must also have decoded, because SuggestRefactor
// dereferences m.chart once this holds.
bool Authored(const ChartMatch& m) { return m.chart && m.row.tier == "authored"; }

// Takes the first flagged entry in the order given, not the one with the largest share. The
// pointer leads into spend.models.
const wire::AgentModelShare* FirstTopPriced(const wire::AgentSpend& spend) {
  for (const wire::AgentModelShare& m : spend.models)
    if (m.top_priced) return &m;
  return nullptr;
}

// Runtime totals are searched before model rows, and the first row that names a price source
// decides. Without one the sentence drops the parentheses.
std::string SpendSource(const wire::Spend& spend) {
  for (const auto* rows : {&spend.totals_by_runtime, &spend.by_model}) {
    for (const wire::SpendRow& r : *rows) {
      if (r.cost && !r.cost->price_source.empty())
        return "transcript usage records, priced at API list (" + r.cost->price_source +
               ") — a valuation, not a bill";
    }
  }
  return "transcript usage records, priced at API list — a valuation, not a bill";
}

wire::OnboardNext Dashboard(std::string_view section) {
  wire::OnboardNext n;
  n.kind = "open_dashboard";
  n.section = std::string(section);
  n.label = "Open the dashboard";
  return n;
}

}  // namespace

// The id stands in for an empty name, so sentences, tie-breaks and chart matching by name use the
// same word for an agent.
std::string AgentName(const wire::Agent& agent) {
  return agent.name.empty() ? agent.id : agent.name;
}

// ---- Shared steps.

ChartMatch ChartFor(const std::vector<wire::FlowchartRow>& rows, const wire::Agent& agent) {
  // An id match wins wherever it stands and ends the scan; a name match is only remembered in case
  // no id matches. With rows (id 3, amy) and (id 7, bob), an agent with id 7 named amy gets the
  // second row.
  const std::string name = AgentName(agent);
  const wire::FlowchartRow* found = nullptr;
  for (const wire::FlowchartRow& r : rows) {
    if (!agent.id.empty() && r.id == agent.id) {
      found = &r;
      break;
    }
    if (found == nullptr && r.agent == name) found = &r;
  }
  ChartMatch m;
  if (found == nullptr) return m;
  // found means that a row exists, and chart means that it also decoded, so the first can hold
  // without the second. The row is a copy, which lets a caller change it without touching the
  // Inputs.
  m.found = true;
  m.row = *found;
  if (!found->chart.empty()) {
    // A chart that does not decode counts as none.
    if (Result<flowchart::Chart> c = flowchart::Parse(found->chart.bytes); c.has_value())
      m.chart = std::move(*c);
  }
  return m;
}

wire::OnboardNext OpenAgentNext(std::string_view agent_id, std::string_view name) {
  wire::OnboardNext n;
  n.agent_id = std::string(agent_id);
  n.kind = "open_agent";
  n.agent = std::string(name);
  n.label = "Open " + UpperFirst(name);
  return n;
}

wire::OnboardNext AuthorOrOpenNext(std::string_view name, const wire::FlowchartRow& row) {
  // A row that cannot be authored here gets the step of opening the agent, so the user is not
  // handed an author command that does not apply.
  if (wire::NoAuthorRemedy(row)) return OpenAgentNext(row.id, name);
  wire::OnboardNext n;
  n.agent_id = row.id;
  n.kind = "author_chart";
  n.agent = std::string(name);
  n.command = "kesh flowchart author " + std::string(name);
  n.label = "Author the chart";
  return n;
}

// The result points into agents.agents and holds only agents whose spend is set; callers
// dereference spend without testing it again. The pointers fail if that vector changes.
std::vector<const wire::Agent*> AgentsWithSpend(const wire::Agents& agents) {
  std::vector<const wire::Agent*> out;
  for (const wire::Agent& a : agents.agents)
    if (a.spend) out.push_back(&a);
  // Shares are compared exactly, without a tolerance, because "nearly equal" is not transitive and
  // would break the ordering that stable_sort requires. The front element becomes the top agent in
  // SpendSlot.
  std::stable_sort(out.begin(), out.end(), [](const wire::Agent* a, const wire::Agent* b) {
    if (a->spend->share != b->spend->share) return a->spend->share > b->spend->share;
    if (a->spend->sessions != b->spend->sessions) return a->spend->sessions > b->spend->sessions;
    return AgentName(*a) < AgentName(*b);
  });
  return out;
}

std::vector<std::string> UnpricedModels(const wire::Spend& spend, std::string_view window) {
  std::vector<std::string> out;
  for (const wire::SpendRow& r : spend.by_model)
    if (r.window == window && !r.cost && !r.model.empty()) out.push_back(r.model);
  // std::unique drops only neighbouring duplicates, so the sort has to come first. A model with
  // several unpriced rows is then named once.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

MachineFigures TopicMachine(const wire::Spend& spend, std::string_view preferred) {
  MachineFigures f;
  f.window = "week";
  // The preferred window is tried first, then the week, and the search stops at the first one that
  // has rows. Sums from two windows therefore never mix, and with no rows in either the window
  // stays "week".
  for (std::string_view w : {preferred, std::string_view("week")}) {
    if (w.empty()) continue;
    bool any = false;
    for (const wire::SpendRow& r : spend.totals_by_runtime) {
      if (r.window != w) continue;
      if (!any) {
        any = true;
        f.priced = true;
      }
      // Tokens are added for each row, priced or not. One row without a cost turns priced off for
      // the window, as a partial sum would read as the whole: a row of $3 and an unpriced row
      // leave cost at 3 but priced false.
      f.tokens += BilledTokens(r.tokens);
      if (r.cost) {
        f.cost += r.cost->amount;
      } else {
        f.priced = false;
      }
    }
    if (any) {
      f.window = std::string(w);
      break;
    }
  }
  // Today follows the same all-or-nothing rule as the window. With no rows for today, todayPriced
  // is not set, so nobody reads a missing figure as zero dollars.
  bool today_rows = false;
  bool all_priced = true;
  double today = 0;
  for (const wire::SpendRow& r : spend.totals_by_runtime) {
    if (r.window != "today") continue;
    today_rows = true;
    if (r.cost) {
      today += r.cost->amount;
    } else {
      all_priced = false;
    }
  }
  if (today_rows && all_priced) {
    f.today = today;
    f.todayPriced = true;
    // A day of $9 beside a window of $4 looks contradictory, so the explanation is kept for that
    // case only.
    if (f.priced && f.today > f.cost)
      f.todayBasis =
          "today is the calendar day and the window beside it is the plan's, which can have "
          "begun after the day did";
  }
  // When the preferred window had no total rows and the chosen one names no unpriced model, the
  // model rows of the preferred window are asked instead.
  if (!f.priced) {
    f.unpriced = UnpricedModels(spend, f.window);
    if (f.unpriced.empty() && !preferred.empty() && preferred != f.window)
      f.unpriced = UnpricedModels(spend, preferred);
  }
  return f;
}

MachineFigures MachineTotals(const wire::Spend& spend,
                             const std::vector<const wire::Agent*>& ranked) {
  // Each pointer in ranked must have spend set, as AgentsWithSpend ensures. The best-ranked agent
  // that names a window decides which one is preferred.
  std::string preferred;
  for (const wire::Agent* a : ranked) {
    if (!a->spend->window.empty()) {
      preferred = a->spend->window;
      break;
    }
  }
  MachineFigures f = TopicMachine(spend, preferred);
  for (const wire::Agent* a : ranked) {
    // The first ranked agent with a machine cost replaces the topic's window and token total, and
    // the break below keeps figures of two agents from mixing.
    if (!a->spend->machine_cost) continue;
    f.window = a->spend->window;
    f.tokens = BilledTokens(a->spend->machine_tokens);
    // Models already known to lack a price keep the total unpriced, even though the agent's record
    // has a cost; only the window and tokens are then taken over.
    if (f.unpriced.empty()) {
      f.cost = a->spend->machine_cost->amount;
      f.priced = true;
    }
    if (f.todayPriced)
      f.todayBasis =
          "today is the spend topic's calendar-day total; the agent rollup publishes no machine "
          "figure for the day";
    break;
  }
  return f;
}

std::optional<Refactor> SuggestRefactor(const wire::Agent& top,
                                        const std::vector<wire::FlowchartRow>& rows) {
  // Cheap tests run before the chart is decoded. An agent with 0.6 of the spend, 0.8 of its tokens
  // on the first top-priced model and an authored chart with 3 gates gets the suggestion; at 1
  // gate there is no stretch between gates to hand over, so it gets none.
  if (!top.spend || top.spend->share < 0.5) return std::nullopt;
  const wire::AgentModelShare* priced = FirstTopPriced(*top.spend);
  if (priced == nullptr || priced->share < 0.75) return std::nullopt;
  const ChartMatch m = ChartFor(rows, top);
  if (!Authored(m)) return std::nullopt;
  const int gates = flowchart::Gates(*m.chart);
  if (gates <= 1) return std::nullopt;
  const std::string name = AgentName(top);
  Refactor r;
  r.text = UpperFirst(name) + "'s chart has " + std::to_string(gates) +
           " human gates — the steps between gates are where a smaller model would do. Consider "
           "filing those steps as work-queue tasks; Kesh can show you the seams.";
  r.next.agent_id = m.row.id;
  r.next.kind = "open_chart";
  r.next.agent = name;
  r.next.label = "Open " + UpperFirst(name);
  r.gates = gates;
  return r;
}

std::string ChartSource(const flowchart::Chart& chart, std::string_view name,
                        const wire::FlowchartRow& row) {
  // Any tier other than "authored" is worded as extracted. The day is shown in the chart's own
  // recorded offset, not the machine's zone, and a time that does not parse simply leaves the
  // suffix empty.
  const std::string verb = row.tier == "authored" ? "authored" : "extracted";
  std::string suffix;
  if (Result<ParsedTime> t = ParseRFC3339WithOffset(chart.GeneratedAt); t.has_value())
    suffix = ", " + verb + " " + FormatLayout(t->time, "Jan 2", t->offset_seconds);
  // For a shipped chart the two known tiers are credited to Kesh; any other tier falls through to
  // the path wording below.
  if (wire::ShipsWithKesh(row)) {
    if (row.tier == "authored") return "the chart Kesh ships for " + std::string(name) + suffix;
    if (row.tier == "extracted")
      return "the charter Kesh ships for " + std::string(name) + suffix;
  }
  const std::string& path = row.source_path.empty() ? row.charter_path : row.source_path;
  if (!path.empty()) return "the charter at " + path + suffix;
  return "the chart on file" + suffix;
}

Busiest BusiestWithAuthoredChart(const Inputs& in) {
  // One pass keeps the best agent for each of four wishes, from strongest to weakest: active with
  // an authored chart, authored, active, any. An active agent with an authored chart and 5
  // sessions is thus chosen over one with 500 sessions and no chart.
  const wire::Agent* active_authored = nullptr;
  const wire::Agent* authored = nullptr;
  const wire::Agent* active = nullptr;
  const wire::Agent* any = nullptr;
  for (const wire::Agent& a : in.Agents.agents) {
    const bool is_authored = Authored(ChartFor(in.Charts, a));
    const bool is_active = HasActivity(a);
    if (is_active && is_authored && (active_authored == nullptr || MoreWork(a, *active_authored)))
      active_authored = &a;
    if (is_authored && (authored == nullptr || MoreSessions(a, *authored))) authored = &a;
    if (is_active && (active == nullptr || MoreWork(a, *active))) active = &a;
    if (any == nullptr || MoreSessions(a, *any)) any = &a;
  }
  Busiest b;
  // The first wish that found somebody wins. No agent is picked only when the list is empty, a
  // case WorksSlot handles before it calls this and dereferences the result.
  for (const wire::Agent* a : {active_authored, authored, active, any}) {
    if (a != nullptr) {
      b.agent = a;
      break;
    }
  }
  // This count comes from the spend record, so an agent chosen without one leaves sessions
  // unfilled here; WorksSlot then turns to the agent's session_count.
  if (b.agent != nullptr && b.agent->spend) b.sessions = b.agent->spend->sessions;
  return b;
}

int64_t CountPublished(const wire::Outputs& outputs, Time now) {
  int64_t n = 0;
  for (const wire::Output& o : outputs.outputs)
    if (Published(o, now)) ++n;
  return n;
}

std::optional<Oldest> OldestUnanswered(const wire::Messages& messages) {
  std::optional<Oldest> out;
  for (const wire::MessageThread& t : messages.threads) {
    // A zero time would sort before each real one and be reported as the oldest, so it is skipped
    // like a missing time. On equal times the earlier thread in the list stays.
    if (t.unanswered == 0 || !t.oldest_unanswered_at || IsZero(*t.oldest_unanswered_at)) continue;
    if (!out || *t.oldest_unanswered_at < out->at) out = Oldest{*t.oldest_unanswered_at, t.agent};
  }
  return out;
}

std::string ForgeReason(std::string_view detail) {
  const std::string_view d = TrimSpace(detail);
  if (d.empty()) return "Kesh has not been able to ask the forge yet";
  // Looks for a run of exactly three digits that starts with 1 to 5, the shape of an HTTP status.
  // "HTTP 403: denied" gives "the forge returned 403", while 12 and 4031 are passed over as whole
  // runs. Without such a number the cleaned text itself is the reason.
  const std::string scan = std::string(d) + " ";
  size_t i = 0;
  while (i < scan.size()) {
    if (scan[i] < '0' || scan[i] > '9') {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < scan.size() && scan[i] >= '0' && scan[i] <= '9') ++i;
    // The run ends at a non-digit: the appended blank guarantees one.
    if (i - start == 3 && scan[start] >= '1' && scan[start] <= '5')
      return "the forge returned " + scan.substr(start, 3);
  }
  std::string cleaned(d);
  constexpr std::string_view kHedge = ", so Kesh does not claim either way";
  // Each copy of the phrase is removed, since ForgeSilence closes with its own sentence about what
  // the silence means.
  for (size_t at = cleaned.find(kHedge); at != std::string::npos; at = cleaned.find(kHedge))
    cleaned.erase(at, kHedge.size());
  return std::string(TrimSpace(cleaned));
}

std::string ForgeSilence(const wire::Outputs& outputs, int64_t unknown) {
  std::vector<std::string> reasons;
  for (const wire::Output& o : outputs.outputs) {
    // The caller's unknown must count the pull requests that pass this same test, or the number
    // and the reasons would disagree; ForYou counts by the same two conditions.
    if (o.kind != "pull_request" || o.pr_state != "unknown") continue;
    std::string r = ForgeReason(o.pr_state_detail);
    // Twenty pull requests refused with one status give one reason. The linear search keeps the
    // reasons in the order they were first met.
    if (std::find(reasons.begin(), reasons.end(), r) == reasons.end()) reasons.push_back(std::move(r));
  }
  std::string text = Plural(unknown, "pull request could not be asked about",
                            "pull requests could not be asked about");
  if (!reasons.empty()) text += " — " + Join(reasons, " · ");
  return text + ". This is not the same as none being open.";
}

namespace {

// Whether the spend topic places a plan week for any runtime: by its bounds
// or by a row of that window.
bool WeekPlaced(const wire::Spend& spend) {
  for (const wire::WindowBounds& b : spend.window_bounds)
    if (b.window == "week") return true;
  for (const wire::SpendRow& r : spend.totals_by_runtime)
    if (r.window == "week") return true;
  return false;
}

}  // namespace

// The money line for spend that no ranked agent carries, or none when the
// spend topic shows none in the window or today.
std::optional<std::string> UnboundSpendLine(const MachineFigures& f, const std::string& phrase,
                                            std::map<std::string, json::Raw>& facts) {
  // The facts map is written only on paths that return a line, so after an empty result the caller
  // can go on to an absence sentence with no stray figures in it.
  const bool window_spend = (f.priced && f.cost > 0) || f.tokens > 0;
  const bool today_spend = f.todayPriced && f.today > 0;
  if (!window_spend && !today_spend) return std::nullopt;
  std::string line;
  if (f.priced) {
    line = Money(f.cost) + " " + phrase + " at API list prices, from sessions no agent is bound to";
    facts["window_cost"] = FactNumber(Cents(f.cost));
  } else if (f.tokens > 0) {
    line = "Sessions no agent is bound to used " + TokenWords(f.tokens) + " tokens " + phrase;
    if (!f.unpriced.empty()) line += "; Kesh has no price for " + AndList(f.unpriced);
    facts["tokens"] = FactInt(f.tokens);
  } else {
    // Reached only when the window shows no tokens and no priced total, so today must have spend.
    // It returns at once, because the code below would append today's figure to an empty line.
    facts["today_cost"] = FactNumber(Cents(f.today));
    return Money(f.today) + " today at API list prices, from sessions no agent is bound to.";
  }
  if (today_spend) {
    line += "; " + Money(f.today) + " today";
    facts["today_cost"] = FactNumber(Cents(f.today));
  }
  return line + ".";
}

// ---- The slots.

wire::OnboardSlot SpendSlot(const Inputs& in) {
  wire::OnboardSlot s;
  s.slot = "spend";
  s.title = "Your spend";
  s.source = SpendSource(in.Spend);
  // Totals are worked out before the test for an empty ranking, because the spend topic can show
  // usage even when no agent carries any.
  const std::vector<const wire::Agent*> ranked = AgentsWithSpend(in.Agents);
  const MachineFigures f = MachineTotals(in.Spend, ranked);
  const std::string phrase = WindowPhrase(f.window);
  if (ranked.empty()) {
    // Sessions no agent is bound to still spend: the slot says what the
    // spend topic says (the figure kesh usage prints), not that there is none.
    if (std::optional<std::string> line = UnboundSpendLine(f, phrase, s.facts)) {
      s.lines.push_back(std::move(*line));
      return s;
    }
    // An unplaced week is unknown, not empty: the report says so, and why.
    if (f.window == "week" && !WeekPlaced(in.Spend)) {
      // This test must come before the general absence below, which would otherwise claim that no
      // agent ran in a week Kesh cannot even place.
      s.absence =
          "Kesh cannot place your plan's week yet — its limits have not been read (`claude -p \"/usage\"` "
          "reads them at no token cost) — so this week's spend is unknown, not zero; `kesh usage` shows "
          "today's and the last 7 days'.";
      return s;
    }
    s.absence = "No agent has run " + phrase + ", so there is no spend to report.";
    return s;
  }
  const wire::Agent& top = *ranked.front();
  const std::string name = AgentName(top);
  s.facts["agents"] = FactInt(static_cast<int64_t>(ranked.size()));
  s.facts["top_agent"] = FactText(name);

  std::string money;
  if (f.priced) {
    money = Money(f.cost) + " " + phrase + " at API list prices, across " +
            Plural(static_cast<int64_t>(ranked.size()), "agent", "agents");
    if (f.todayPriced) {
      money += "; " + Money(f.today) + " today";
      // The explanation enters the sentence only when today exceeds the window, as with $9 against
      // $4. The today_basis fact is written whenever a basis exists, since MachineTotals can set
      // one without that conflict.
      if (f.today > f.cost && !f.todayBasis.empty()) money += " — " + f.todayBasis;
    }
    money += ".";
    s.facts["window_cost"] = FactNumber(Cents(f.cost));
    if (f.todayPriced) {
      s.facts["today_cost"] = FactNumber(Cents(f.today));
      if (!f.todayBasis.empty()) s.facts["today_basis"] = FactText(f.todayBasis);
    }
  } else {
    // A single missing price moves the whole line to tokens; the dollars summed so far are not
    // mentioned, because they would understate the total.
    money = "Your agents used " + TokenWords(f.tokens) + " tokens " + phrase +
            "; Kesh has no price for " + AndList(f.unpriced) +
            ", so it will not name a dollar figure.";
    s.facts["tokens"] = FactInt(f.tokens);
    s.facts["tokens_basis"] = FactText("input + output + cache_write; cache reads excluded");
    s.facts["unpriced_models"] = FactList(f.unpriced);
  }
  s.lines.push_back(std::move(money));

  if (!top.spend->models.empty()) {
    // The first entry is taken as the leading model; the order of the list is the one received,
    // with no sorting here.
    const wire::AgentModelShare& m = top.spend->models.front();
    const std::string tail = Percent(m.share) + " of " + name + "'s tokens went to " +
                             ModelWords(m.model) + ".";
    // With one agent, or a share of zero, a comparison with the others would say nothing, so the
    // model sentence stands alone and the top_share fact is left out.
    if (ranked.size() >= 2 && top.spend->share > 0) {
      s.lines.push_back(name + " is " + Percent(top.spend->share) + " of it, and " + tail);
      s.facts["top_share"] = FactNumber(FourPlaces(top.spend->share));
    } else {
      s.lines.push_back(tail);
    }
    s.facts["top_model"] = FactText(m.model);
    s.facts["top_model_share"] = FactNumber(FourPlaces(m.share));
  }

  // The text and next step are moved out of the suggestion, and gates is a plain number that can
  // still be read afterwards.
  if (std::optional<Refactor> r = SuggestRefactor(top, in.Charts)) {
    s.suggestion = std::move(r->text);
    s.next = std::move(r->next);
    s.facts["gates"] = FactInt(r->gates);
  }
  // Recorded even when no suggestion was made, so a reader of the facts can see the share that was
  // weighed.
  if (const wire::AgentModelShare* p = FirstTopPriced(*top.spend)) {
    s.facts["top_priced_model"] = FactText(p->model);
    s.facts["top_priced_share"] = FactNumber(FourPlaces(p->share));
  }
  return s;
}

wire::OnboardSlot WorksSlot(const Inputs& in) {
  wire::OnboardSlot s;
  s.slot = "works";
  if (in.Agents.agents.empty()) {
    s.title = "How it works";
    // An agent that is declared and never ran has no record yet; the charts'
    // rows are the declarations kesh health and the install count.
    std::vector<std::string> declared;
    for (const wire::FlowchartRow& r : in.Charts)
      if (r.state.empty() && r.built_in.empty()) declared.push_back(r.agent);
    if (!declared.empty()) {
      const bool one = declared.size() == 1;
      s.absence = Join(std::span<const std::string>(declared), ", ") + (one ? " is" : " are") +
                  " declared, and no session of " + (one ? "it" : "theirs") +
                  " has run yet, so there is no work to show.";
      s.source = "the declarations in the repositories Kesh knows";
      return s;
    }
    s.absence = "No agent is declared in the repositories you selected. kesh agent init creates one.";
    s.source = "the declarations in the repositories you selected";
    return s;
  }
  // The agent list is known to be non-empty here, so BusiestWithAuthoredChart has picked somebody
  // and the dereference below holds.
  const Busiest busiest = BusiestWithAuthoredChart(in);
  const wire::Agent& agent = *busiest.agent;
  const std::string name = AgentName(agent);
  s.title = "How " + name + " works";
  s.facts["agent"] = FactText(name);
  s.facts["sessions"] = FactInt(busiest.sessions);
  ChartMatch m = ChartFor(in.Charts, agent);

  if (m.chart) {
    const int steps = flowchart::Steps(*m.chart);
    const int gates = flowchart::Gates(*m.chart);
    s.facts["steps"] = FactInt(steps);
    s.facts["gates"] = FactInt(gates);
    s.facts["tier"] = FactText(m.row.tier);
    // The stale fact is present only when true; its absence means the chart is not marked stale.
    if (m.row.stale) s.facts["stale"] = FactBool(true);
    const std::string counts =
        Plural(steps, "step", "steps") + ", " + Plural(gates, "human gate", "human gates");
    if (m.row.tier == "authored") {
      s.lines.push_back(counts + ", drawn from " + name + "'s own charter.");
      s.next = OpenAgentNext(m.row.id, name);
    } else {
      s.lines.push_back(counts + ", read from " + name + "'s charter by Kesh — nobody has authored one.");
      // An extracted chart leads to the author step where the row allows it, while an authored one
      // above just opens the agent.
      s.next = AuthorOrOpenNext(name, m.row);
    }
    if (m.row.stale) {
      s.lines.push_back(wire::NoAuthorRemedy(m.row)
                            ? "This chart ships with Kesh, so it cannot be re-authored here. A "
                              "newer Kesh brings a current one."
                            : "The charter changed since — re-author is one click there.");
    }
    s.source = ChartSource(*m.chart, name, m.row);
    return s;
  }

  // With no sessions in the spend record, the line falls back to the agent's session_count and
  // overwrites the sessions fact set earlier, so fact and sentence agree. The other branch names
  // the window, because its count covers only that.
  if (busiest.sessions < 1) {
    s.lines.push_back(name + " has run " + Plural(agent.session_count, "session", "sessions") +
                      " and has no flow chart yet.");
    s.facts["sessions"] = FactInt(agent.session_count);
  } else {
    s.lines.push_back(name + " ran " + Plural(busiest.sessions, "session", "sessions") + " " +
                      WindowPhrase(agent.spend ? agent.spend->window : "") +
                      " and has no flow chart yet.");
  }
  // With no matching row m.row is blank, so it is filled from the agent; otherwise the next step
  // would carry an empty id.
  if (!m.found) {
    m.row.id = agent.id;
    m.row.agent = name;
    m.row.built_in = agent.built_in;
  }
  s.next = AuthorOrOpenNext(name, m.row);
  // The shipped case is tested first, because the sentence after it names the two paths that were
  // searched. Without an absent record there are no paths to name, and the source falls back to
  // the sessions.
  if (m.row.absent && wire::ShipsWithKesh(m.row)) {
    s.source = "the charter Kesh ships for " + name + "; Kesh found nothing to draw";
  } else if (m.row.absent) {
    s.source = "Kesh looked in " + m.row.absent->authored_path + " and " +
               m.row.absent->charter_path + " and found no chart";
  } else {
    s.source = "the sessions bound to " + name + "; no chart is on file for it";
  }
  return s;
}

wire::OnboardSlot ForYou(const Inputs& in) {
  wire::OnboardSlot s;
  s.slot = "foryou";
  s.title = "For you";
  int64_t open = 0;
  int64_t unknown = 0;
  for (const wire::Output& o : in.Outputs.outputs) {
    if (o.kind != "pull_request") continue;
    // Open and unknown are counted apart, so a pull request the forge could not answer for never
    // swells the open figure.
    if (o.pr_state == "open") ++open;
    if (o.pr_state == "unknown") ++unknown;
  }
  const int64_t published = CountPublished(in.Outputs, in.Now);
  const int64_t unanswered = in.Messages.counts.unanswered;
  const int64_t unread = in.Messages.counts.unread;
  const std::optional<Oldest> oldest = OldestUnanswered(in.Messages);

  // The order of the pushes is a ranking: the first item's next step becomes the slot's, so pull
  // requests come before documents, then questions, then replies.
  std::vector<Item> items;
  if (open > 0)
    items.push_back({Plural(open, "open pull request", "open pull requests"), Dashboard("prs"),
                     std::string(kGitHub)});
  if (published > 0)
    items.push_back({Plural(published, "document published this week",
                            "documents published this week"),
                     Dashboard("review"), std::string(kAnnounced)});
  if (unanswered > 0) {
    Item it{Plural(unanswered, "question unanswered", "questions unanswered"), std::nullopt,
            std::string(kThreads)};
    // The count comes from the message totals and the date from the threads, so a count can stand
    // without a date. The next step stays empty when the oldest thread names no agent.
    if (oldest) {
      it.text += " since " + DayWords(oldest->at, in.Now);
      if (!oldest->agent.empty()) it.next = OpenAgentNext("", oldest->agent);
    }
    items.push_back(std::move(it));
  }
  if (unread > 0) {
    Item it{Plural(unread, "reply you have not read", "replies you have not read"), std::nullopt,
            std::string(kThreads)};
    // Threads are compared one by one, not summed per agent, and ties go to the smaller name: with
    // zoe at 3, amy at 3 and bob at 1, amy's is opened.
    const wire::MessageThread* most = nullptr;
    for (const wire::MessageThread& t : in.Messages.threads) {
      if (t.unread <= 0 || t.agent.empty()) continue;
      if (most == nullptr || t.unread > most->unread ||
          (t.unread == most->unread && t.agent < most->agent))
        most = &t;
    }
    if (most != nullptr) it.next = OpenAgentNext("", most->agent);
    items.push_back(std::move(it));
  }

  if (items.empty()) {
    // "Nothing is waiting" may be said only when no pull request is unknown; otherwise the silence
    // of the forge is reported instead.
    s.absence = unknown > 0 ? ForgeSilence(in.Outputs, unknown)
                            : "Nothing is waiting for you right now.";
    s.source = Join({kGitHub, kAnnounced, kThreads}, " · ");
    return s;
  }
  std::vector<std::string> texts;
  std::vector<std::string> sources;
  for (const Item& it : items) {
    texts.push_back(it.text);
    if (std::find(sources.begin(), sources.end(), it.source) == sources.end())
      sources.push_back(it.source);
  }
  s.lines.push_back(Join(texts, " · ") + ".");
  if (unknown > 0) {
    s.lines.push_back(ForgeSilence(in.Outputs, unknown));
    // Unknown pull requests are GitHub's answer too, so it is credited even when no open one put
    // it in the list.
    if (std::find(sources.begin(), sources.end(), kGitHub) == sources.end())
      sources.emplace_back(kGitHub);
  }
  s.next = items.front().next;
  s.source = Join(sources, " · ");
  s.facts["open_prs"] = FactInt(open);
  s.facts["published_7d"] = FactInt(published);
  s.facts["unanswered"] = FactInt(unanswered);
  s.facts["unread"] = FactInt(unread);
  if (oldest) s.facts["unanswered_oldest"] = FactText(FormatRFC3339(oldest->at));
  // Left out at zero, unlike the four counts above, which are written even when they are zero.
  if (unknown > 0) s.facts["prs_unknown"] = FactInt(unknown);
  return s;
}

}  // namespace kesh::onboard
