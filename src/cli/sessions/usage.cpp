#include "cli/sessions/usage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "daemon/oneshot.h"
#include "engine/engine.h"
#include "cli/common/reports.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"
#include "repos/checkout_resolver.h"
#include "repos/keep_out.h"
#include "wire/snapshot.h"

namespace kesh::cli {
namespace {

void PutOut(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// The stores close and the index copy is written before the caller has the
// status, as with every verb. An answer that could not be flushed fails.
int Delivered(daemon::OneShot& one, int rc) {
  if (std::fflush(stdout) != 0) rc = rc == 0 ? 1 : rc;
  one.Close();
  return rc;
}

std::string Pct(double p) { return fmt::format("{:.0f}%", p); }

}  // namespace

std::string PrintLimits(const wire::Runtimes* rt, Time now) {
  std::string out = "PLAN LIMITS\n";
  TextTable t(nullptr, {"RUNTIME", "WINDOW", "USED", "RESETS", "AGE", "STATE", "SEVERITY"});
  if (rt != nullptr) {
    for (const wire::Runtime& r : rt->runtimes) {
      if (r.state == "unavailable") {
        t.Row({r.id, "—", "unavailable", "—", "—", r.state, r.unavailable_reason});
        continue;
      }
      const std::string age = IsZero(r.observed_at) ? "—" : HumanAge(now - r.observed_at);
      for (const wire::Window& w : r.windows)
        t.Row({r.id, w.label, Pct(w.percent), Stamp(w.resets_at), age, w.state, w.severity});
      for (const wire::Model& m : r.models)
        t.Row({r.id, "model " + m.name, Pct(m.percent), Stamp(m.resets_at), age, m.state,
               m.severity + (m.is_active ? " · active" : "")});
      if (r.models.empty() && !r.models_unavailable_reason.empty())
        t.Row({r.id, "per-model", "unavailable", "—", age, "—", r.models_unavailable_reason});
    }
  }
  out += t.Take();
  out +=
      "  provenance: Claude from ~/.claude.json (refreshed by `claude -p \"/usage\"`, zero token "
      "cost); Codex from its newest populated rollout block — last-known by design.\n";
  return out;
}

std::string CostCell(const wire::SpendRow& row) {
  if (!row.cost) return "unavailable (" + row.cost_unavailable_reason + ")";
  const wire::Cost& c = *row.cost;
  std::string tags = "computed";
  if (!c.price_verified) tags += " · unverified rates";
  if (c.billing_basis == "unknown") tags += " · billing basis unknown";
  else if (c.billing_basis == "list_price_valuation") tags += " · not billed";
  return fmt::format("${:.2f} ({})", c.amount, tags);
}

std::string BillingNote(const wire::Spend* sp) {
  if (sp == nullptr) return "";
  std::vector<std::string> notes;
  for (const auto* rows : {&sp->by_model, &sp->totals_by_runtime})
    for (const wire::SpendRow& r : *rows)
      if (r.cost && !r.cost->billing_note.empty() &&
          std::find(notes.begin(), notes.end(), r.cost->billing_note) == notes.end())
        notes.push_back(r.cost->billing_note);
  return Join(notes, "; ");
}

namespace {

// A window is placed for a runtime when the topic bounds it or has its rows.
bool bounded(const wire::Spend* sp, std::string_view runtime, std::string_view window) {
  if (sp == nullptr) return false;
  for (const wire::WindowBounds& b : sp->window_bounds)
    if (b.runtime == runtime && b.window == window) return true;
  for (const wire::SpendRow& r : sp->totals_by_runtime)
    if (r.runtime == runtime && r.window == window) return true;
  return false;
}

// Why a runtime's plan window has no bounds, from the runtimes topic.
std::string unboundedWhy(const wire::Runtimes* rt, std::string_view runtime) {
  if (rt != nullptr)
    for (const wire::Runtime& r : rt->runtimes)
      if (r.id == runtime && r.state == "unavailable" && !r.unavailable_reason.empty())
        return "its plan limits could not be read (" + r.unavailable_reason + ")";
  return "its plan limits give no such window";
}

bool knownWindow(std::string_view w) { return w == "today" || w == "session" || w == "week"; }

}  // namespace

std::string PrintSpend(const wire::Spend* sp, const std::string& window, const wire::Runtimes* rt) {
  std::string out =
      "SPEND · tokens are exact from the transcripts; cost is computed from the price table, never "
      "observed\n";
  if (std::string note = BillingNote(sp); !note.empty()) out += "        " + note + "\n";
  TextTable t(nullptr, {"RUNTIME", "MODEL", "WINDOW", "INPUT", "OUTPUT", "CACHE READ",
                        "CACHE WRITE", "COST"});
  // The runtimes that spent anything, in the topic's order.
  std::vector<std::string> spent;
  if (sp != nullptr)
    for (const wire::SpendRow& r : sp->totals_by_runtime)
      if (std::find(spent.begin(), spent.end(), r.runtime) == spent.end()) spent.push_back(r.runtime);
  // A plan window Kesh cannot bound has no rows: what it can place, the
  // calendar day, stands in for it, said as such below.
  const bool stand_in = knownWindow(window) && window != "today" && !spent.empty() &&
                        std::none_of(spent.begin(), spent.end(),
                                     [&](const std::string& r) { return bounded(sp, r, window); });
  const std::string shown = stand_in ? std::string("today") : window;
  int rows = 0;
  auto row = [&](const wire::SpendRow& r, const std::string& model) {
    if (!shown.empty() && r.window != shown) return;
    ++rows;
    t.Row({r.runtime, model, r.window, Comma(r.tokens.input), Comma(r.tokens.output),
           Comma(r.tokens.cache_read), Comma(r.tokens.cache_write), CostCell(r)});
  };
  if (sp != nullptr)
    for (const wire::SpendRow& r : sp->by_model) row(r, r.model);
  if (rows > 0 || !knownWindow(window)) t.Spacer();
  if (sp != nullptr)
    for (const wire::SpendRow& r : sp->totals_by_runtime) row(r, "TOTAL");
  out += t.Take();
  if (rows == 0 && knownWindow(window)) out += "  nothing was spent in the " + window + " window.\n";
  // Each plan window a runtime that spent cannot bound, and why.
  const std::vector<std::string> plan_windows =
      window.empty() ? std::vector<std::string>{"session", "week"}
                     : (knownWindow(window) && window != "today" ? std::vector<std::string>{window}
                                                                 : std::vector<std::string>{});
  for (const std::string& r : spent) {
    std::vector<std::string> missing;
    for (const std::string& w : plan_windows)
      if (!bounded(sp, r, w)) missing.push_back(w);
    if (missing.empty()) continue;
    out += "  " + r + ": no figure for the " + Join(missing, " and ") +
           (missing.size() == 1 ? " window" : " windows") + " — " + unboundedWhy(rt, r) +
           ", so Kesh cannot tell when " + (missing.size() == 1 ? "it" : "they") + " began";
    out += stand_in ? "; today's spend, which it can place, is shown instead.\n" : ".\n";
  }
  return out;
}

std::string PrintBounds(const wire::Spend* sp) {
  std::string out =
      "WINDOW BOUNDS · \"this week\" is not a calendar week · " + ZoneLegend() + "\n";
  TextTable t(nullptr, {"RUNTIME", "WINDOW", "FROM", "TO", "NOTE"});
  std::vector<wire::WindowBounds> rows;
  if (sp != nullptr) rows = sp->window_bounds;
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return std::tie(a.runtime, a.window) < std::tie(b.runtime, b.window);
  });
  for (const wire::WindowBounds& b : rows)
    t.Row({b.runtime, b.window, Stamp(b.from), Stamp(b.to), b.note});
  out += t.Take();
  return out;
}

int RunUsage(const std::vector<std::string>& args) {
  FlagSet flags("usage", stderr);
  bool* as_json = flags.Bool("json", false, "emit the runtimes (plan limits) and spend topics as JSON");
  bool* no_refresh = flags.Bool(
      "no-refresh", false, "do not refresh the Claude usage cache first (it is zero token cost)");
  std::string* window = flags.String("window", "", "show only one window: today | session | week");
  bool* utc = flags.Bool("utc", false,
                         "print times in UTC instead of the local zone (for comparing against "
                         "claude -p \"/usage\" and Codex's /status)");
  if (Status st = flags.Parse(args); !st) return Is(st.error(), kErrHelp) ? 0 : 2;
  // Spend is kept for these three windows only: any other word would print
  // an empty table as though nothing was spent.
  if (!window->empty() && *window != "today" && *window != "session" && *window != "week") {
    Put(stderr, UsageRefusal("kesh usage", "there is no " + Quote(*window) +
                                               " window — spend is kept for today, session and week."));
    return 2;
  }
  if (StopAfterParse()) return 0;
  SetUTCDisplay(*utc);
  outputs::SetStayOut(true);
  // The scans and the build ask for the same folders' checkouts over and
  // over; one report is one look at them.
  outputs::CheckoutRootMemo roots;
  // A report makes no board: on a machine without one, the work topic of
  // the JSON says so.
  std::unique_ptr<daemon::OneShot> one =
      daemon::Prepare(!*no_refresh, daemon::OneShotSeams{.leave_missing_work = true,
                                                    .flush_index_beside = true,
                                                    .identity_beside = true});
  const Time now = Now();
  // The report reads two topics, the limits and the spend, and its JSON
  // is those two: the sessions and the board are not built.
  const wire::Snapshot snap = one->engine().Topics().SnapshotOnly(now, {"runtimes", "spend"});
  if (*as_json) return Delivered(*one, EmitSnapshot(snap, now));
  const wire::Spend* sp = snap.Get<wire::Spend>();
  std::string text = ZoneLegend() + "\n\n";
  text += PrintLimits(snap.Get<wire::Runtimes>(), Now());
  text += "\n";
  text += PrintSpend(sp, *window, snap.Get<wire::Runtimes>());
  text += "\n";
  text += PrintBounds(sp);
  const std::vector<std::string> unverified = one->engine().Prices().Unverified();
  if (!unverified.empty())
    text += fmt::format(
        "\nnote: unverified rates for {} — costs for those models are estimates, check {}\n",
        Join(unverified, ", "), one->engine().Config().Prices);
  PutOut(FitLines(text, OutputColumns()));
  return Delivered(*one, 0);
}

}  // namespace kesh::cli
