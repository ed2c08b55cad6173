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
#include "topics/spend/spend_topic.h"
#include "wire/snapshot.h"

namespace kesh::cli {
namespace {

void PutOut(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// The answer's figures are final: its reader has its end now, while the
// index writes and the stores' closes finish. Those end before the process
// does, so the caller has the status once they are written, as with every
// verb. An answer that could not be flushed fails.
int Delivered(daemon::OneShot& one, int rc) {
  if (!EndStandardOutput()) rc = rc == 0 ? 1 : rc;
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

std::string PrintSpend(const wire::Spend* sp, const std::string& window, const wire::Runtimes* rt,
                       const wire::Spend* trailing) {
  std::string out =
      "SPEND · tokens are exact from the transcripts; cost is computed from the price table, never "
      "observed\n";
  if (std::string note = BillingNote(sp); !note.empty()) out += "        " + note + "\n";
  TextTable t(nullptr, {"RUNTIME", "MODEL", "WINDOW", "INPUT", "OUTPUT", "CACHE READ",
                        "CACHE WRITE", "COST"});
  // The runtimes that spent anything, today, in a placed window or in the
  // last seven days, in the topics' order.
  std::vector<std::string> spent;
  for (const wire::Spend* from : {sp, trailing})
    if (from != nullptr)
      for (const wire::SpendRow& r : from->totals_by_runtime)
        if (std::find(spent.begin(), spent.end(), r.runtime) == spent.end()) spent.push_back(r.runtime);
  const bool plan_window = knownWindow(window) && window != "today";
  // A plan window Kesh cannot bound has no rows: what it can place, the
  // calendar day and the seven days ending now, stands in for it under
  // their own names.
  const bool unplaced = plan_window && std::none_of(spent.begin(), spent.end(), [&](const std::string& r) {
                          return bounded(sp, r, window);
                        });
  const bool stand_in = unplaced && !spent.empty();
  auto shows = [&](const std::string& w) {
    if (window.empty()) return true;
    if (stand_in) return w == "today" || w == "7d";
    return w == window;
  };
  int rows = 0;
  auto row = [&](const wire::SpendRow& r, const std::string& model) {
    if (!shows(r.window)) return;
    ++rows;
    t.Row({r.runtime, model, r.window == "7d" ? std::string("last 7 days") : r.window, Comma(r.tokens.input),
           Comma(r.tokens.output), Comma(r.tokens.cache_read), Comma(r.tokens.cache_write), CostCell(r)});
  };
  for (const wire::Spend* from : {sp, trailing})
    if (from != nullptr)
      for (const wire::SpendRow& r : from->by_model) row(r, r.model);
  if (rows > 0 || !knownWindow(window)) t.Spacer();
  for (const wire::Spend* from : {sp, trailing})
    if (from != nullptr)
      for (const wire::SpendRow& r : from->totals_by_runtime) row(r, "TOTAL");
  out += t.Take();
  if (rows == 0 && knownWindow(window)) {
    if (!unplaced) {
      out += "  nothing was spent in the " + window + " window.\n";
    } else if (trailing != nullptr) {
      // A plan's window began less than seven days ago: none spent in those
      // days is none spent in it, placed or not.
      out += "  nothing was spent in the last 7 days (by the records' own times), so nothing in the " + window +
             " window either.\n";
    } else {
      out += "  the " + window + " window cannot be placed here, so what was spent in it is unknown.\n";
    }
  }
  // Each plan window a runtime that spent cannot bound, why, and what
  // would place it.
  const std::vector<std::string> plan_windows =
      window.empty() ? std::vector<std::string>{"session", "week"}
                     : (plan_window ? std::vector<std::string>{window} : std::vector<std::string>{});
  for (const std::string& r : spent) {
    std::vector<std::string> missing;
    for (const std::string& w : plan_windows)
      if (!bounded(sp, r, w)) missing.push_back(w);
    if (missing.empty()) continue;
    const bool one = missing.size() == 1;
    out += "  " + r + ": the " + Join(missing, " and ") + (one ? " window is" : " windows are") +
           " unknown — " + unboundedWhy(rt, r) + ", so Kesh cannot tell when " + (one ? "it" : "they") +
           " began; " +
           (r == "claude" ? std::string("`claude -p \"/usage\"` reads them (zero token cost)")
                          : std::string("Codex writes them with its next turn")) +
           ".";
    if (stand_in) {
      out += trailing != nullptr ? " Today's spend and the last 7 days', which Kesh can place, are shown instead.\n"
                                 : " Today's spend, which Kesh can place, is shown instead.\n";
    } else {
      out += "\n";
    }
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

UsageFlags DefineUsageFlags(FlagSet& flags) {
  UsageFlags f;
  f.as_json = flags.Bool("json", false, "emit the runtimes (plan limits) and spend topics as JSON");
  f.no_refresh = flags.Bool("no-refresh", false,
                            "do not refresh the Claude usage cache first (it is zero token cost)");
  f.window = flags.String("window", "", "show only one window: today | session | week");
  f.utc = flags.Bool("utc", false,
                     "print times in UTC instead of the local zone (for comparing against "
                     "claude -p \"/usage\" and Codex's /status)");
  return f;
}

int RunUsage(const std::vector<std::string>& args) {
  FlagSet flags("usage", stderr);
  const UsageFlags f = DefineUsageFlags(flags);
  if (Status st = flags.Parse(args); !st) return Is(st.error(), kErrHelp) ? 0 : 2;
  // Spend is kept for these three windows only: any other word would print
  // an empty table as though nothing was spent.
  if (!f.window->empty() && *f.window != "today" && *f.window != "session" && *f.window != "week") {
    Put(stderr,
        UsageRefusal("kesh usage", "there is no " + Quote(*f.window) +
                                       " window — spend is kept for today, session and week."));
    return 2;
  }
  if (StopAfterParse()) return 0;
  SetUTCDisplay(*f.utc);
  outputs::SetStayOut(true);
  // The scans and the build ask for the same folders' checkouts over and
  // over; one report is one look at them.
  outputs::CheckoutRootMemo roots;
  // A report makes no board: on a machine without one, the work topic of
  // the JSON says so. Its two topics ask no identity, so none is looked up
  // beside the open (each look-up is a git child).
  std::unique_ptr<daemon::OneShot> one = daemon::Prepare(
      !*f.no_refresh, daemon::OneShotSeams{.leave_missing_work = true, .flush_index_beside = true});
  const Time now = Now();
  // The report reads two topics, the limits and the spend, and its JSON
  // is those two: the sessions and the board are not built.
  const wire::Snapshot snap = one->engine().Topics().SnapshotOnly(now, {"runtimes", "spend"});
  if (*f.as_json) return Delivered(*one, EmitSnapshot(snap, now));
  const wire::Spend* sp = snap.Get<wire::Spend>();
  std::string text = ZoneLegend() + "\n\n";
  text += PrintLimits(snap.Get<wire::Runtimes>(), Now());
  text += "\n";
  // The seven days ending now, which every record can be placed in: shown
  // where a plan's window cannot be.
  wire::Spend trailing;
  {
    MutexLock lock(one->engine().Mu());
    trailing = topics::spend::TrailingSpendLocked(one->engine(), now);
  }
  text += PrintSpend(sp, *f.window, snap.Get<wire::Runtimes>(), &trailing);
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
