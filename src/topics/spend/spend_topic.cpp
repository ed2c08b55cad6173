/*
 * Turns the index's samples and the tally's slots into priced token sums by runtime, model and
 * window. SpendBounds places the windows, FoldSpend sums and prices within them, and
 * SpendStampLocked adds the freshness to make the topic and its stamp. TrailingSpendLocked runs
 * the same fold over a fixed span. FoldSpend works only from its inputs; the Locked functions
 * gather those from the engine, whose main mutex the caller holds. Spend held in the tally must
 * not be counted again from samples, and two matching window checks keep that so.
 */
#include "topics/spend/spend_topic.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <tuple>

#include "engine/engine.h"
#include "engine/scan/scan_left.h"
#include "engine/family_needs.h"
#include "topics/runtimes/limits.h"
#include "limits/limits.h"
#include "sessioncost/session_tally.h"
#include "txindex/store.h"

namespace kesh::topics::spend {

using engine::EnrichStamp;
using topics::runtimes::LimitsOf;
using topics::runtimes::LimitsState;
using engine::WalkClock;

namespace spend_topic {

void Add(wire::Tokens& to, const wire::Tokens& t) { to += t; }

// One group's running total of a (runtime, window).
struct Total {
  wire::Tokens tokens;
  double amount = 0;
  bool verified = true;
  // The first reason a model could not be priced. Once set, the total row carries it in place of a
  // cost, since the amount would cover only some of the tokens.
  std::string reason;
};

}  // namespace spend_topic

std::vector<SpendBound> SpendBounds(Time now, const limits::Claude* claude,
                                    const limits::Codex* codex) {
  std::vector<SpendBound> out;
  const windows::Bounds today = windows::Today(now);
  out.push_back({"claude", "today", today});
  out.push_back({"codex", "today", today});
  if (claude != nullptr) {
    std::optional<Time> session, week;
    for (const limits::ClaudeLimit& l : claude->Limits) {
      std::optional<Time> r = l.Resets();
      // An entry without a reset time cannot place a window and is passed over. If a kind appears
      // twice, the later entry wins.
      if (!r) continue;
      if (l.Kind == "session") session = r;
      if (l.Kind == "weekly_all") week = r;
    }
    // SevenDay and FiveHour only fill a window that the list of limits left unplaced.
    if (!week && claude->SevenDay) week = limits::ParseReset(claude->SevenDay->ResetsAt);
    if (!session && claude->FiveHour) session = limits::ParseReset(claude->FiveHour->ResetsAt);
    if (week) {
      windows::Bounds b = windows::ClaudeWeekly(*week);
      if (b.Known) out.push_back({"claude", "week", std::move(b)});
    }
    if (session) {
      // The reading gives just the reset, so the start is worked back from it: a reset at 14:00
      // places the window from 09:00.
      windows::Bounds b = windows::FromReset(
          *session, 5 * kHour, "the plan's 5-hour session window — start assumed at resets_at − 5 h");
      if (b.Known) out.push_back({"claude", "session", std::move(b)});
    }
  }
  if (codex != nullptr && codex->Obs) {
    // Codex windows are looked up by length in minutes: 10080 is 7 * 24 * 60 and 300 is 5 * 60.
    for (auto [minutes, window] :
         {std::pair<int64_t, std::string_view>{10080, "week"}, {300, "session"}}) {
      const codextx::Limit* l = codex->Window(minutes);
      if (l == nullptr) continue;
      windows::Bounds b = windows::CodexWindow(l->ResetsAt, l->WindowMinutes);
      if (b.Known) out.push_back({"codex", std::string(window), std::move(b)});
    }
  }
  return out;
}

bool SlotOverlaps(Time slot, const windows::Bounds& b) {
  // Touching ends do not overlap. With From at 10:05, the slot at 09:45 ends at 10:00 and is out,
  // while the slot at 10:00 is in and its tokens count whole.
  return b.Known && slot + 15 * kMinute > b.From && slot < b.To;
}

int WindowRank(std::string_view window) {
  if (window == "today") return 0;
  if (window == "session") return 1;
  if (window == "week") return 2;
  return 3;
}

void SortRows(std::vector<wire::SpendRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const wire::SpendRow& a, const wire::SpendRow& b) {
    // By name the windows would sort as session, today, week; the rank puts today first.
    return std::forward_as_tuple(a.runtime, WindowRank(a.window), a.model) <
           std::forward_as_tuple(b.runtime, WindowRank(b.window), b.model);
  });
}

SpendFold FoldSpend(const SpendFoldInputs& in) {
  using namespace spend_topic;
  SpendFold out;
  out.spend.windows = {"today", "week", "session"};
  // (runtime, model, window) → tokens, in byte order of the three.
  std::map<std::tuple<std::string, std::string, std::string>, wire::Tokens> groups;
  auto model_of = [](const std::string& m) { return m.empty() ? std::string("unknown") : m; };
  // Runs of samples share a session and a model: each bound keeps the group
  // its last sample went to, and the tallied answer is kept for the last
  // session, so a run costs no key built and no map look-up.
  std::vector<std::pair<std::string, wire::Tokens*>> last(in.bounds.size());
  std::string last_session;
  bool have_session = false, last_tallied = false;
  // The span of the placed bounds: a sample outside it is in none of them,
  // and most samples are older than the longest window.
  Time lo = Time::max(), hi = Time::min();
  // If no bound is known, lo stays at the maximum and hi at the minimum, and fold turns every
  // sample away.
  for (const SpendBound& b : in.bounds) {
    if (!b.bounds.Known) continue;
    lo = std::min(lo, b.bounds.From);
    hi = std::max(hi, b.bounds.To);
  }
  auto fold = [&](const txindex::Sample& s) {
    if (s.At < lo || s.At >= hi || s.Runtime.empty()) return;
    bool tallied = false;
    if (s.Runtime == "claude") {
      // have_session covers an empty session id, which would equal the initial last_session and so
      // never be looked up.
      if (!have_session || last_session != s.Session) {
        last_session = s.Session;
        have_session = true;
        last_tallied = in.tallied.contains(s.Session);
      }
      tallied = last_tallied;
    }
    // The loop does not stop at the first hit: a sample from this morning can count in today,
    // session and week at once. Sums of different windows therefore overlap and must not be added
    // together.
    for (size_t i = 0; i < in.bounds.size(); ++i) {
      const SpendBound& b = in.bounds[i];
      if (b.runtime != s.Runtime || !b.bounds.Contains(s.At)) continue;
      // The tally's slots already hold this session's today and week.
      if (tallied && (b.window == "today" || b.window == "week")) continue;
      auto& [model, to] = last[i];
      const std::string_view m = s.Model.empty() ? std::string_view("unknown") : s.Model;
      if (to == nullptr || model != m) {
        model.assign(m);
        to = &groups[{b.runtime, model, b.window}];  // a map's nodes stay put
      }
      Add(*to, wire::Tokens{s.Input, s.Output, s.CacheRead, s.CacheWrite});
      // Only samples counted here move newest. Tally slots do not, so totals made from the tally
      // alone leave it zero.
      if (s.At > out.newest) out.newest = s.At;
    }
  };
  // The groups are sums and newest a maximum: the samples' order is free.
  if (in.index != nullptr) {
    in.index->Each([&](const std::string&, const txindex::StatePtr& fs) {
      if (fs)
        for (const txindex::Sample& s : fs->Samples) fold(s);
    });
  } else if (in.samples != nullptr) {
    for (const txindex::Sample& s : *in.samples) fold(s);
  }
  if (in.tally != nullptr) {
    for (const auto& [key, t] : *in.tally) {
      for (const SpendBound& b : in.bounds) {
        // These are the same two windows that fold skips for tallied sessions. Changing one check
        // without the other would count tokens twice or lose them. The session window is filled
        // from samples alone.
        if (b.runtime != "claude" || (b.window != "today" && b.window != "week")) continue;
        if (SlotOverlaps(key.slot, b.bounds)) Add(groups[{"claude", model_of(key.model), b.window}], t);
      }
    }
  }
  std::map<std::pair<std::string, std::string>, Total> totals;
  std::vector<std::pair<std::string, std::string>> total_order;
  std::map<std::string, std::pair<std::string, std::string>> basis;
  auto basis_of = [&](const std::string& rt) -> const std::pair<std::string, std::string>& {
    // The basis is asked for once per runtime and kept, so all rows of a runtime carry the same
    // one. Without a billing function it is unknown.
    auto it = basis.find(rt);
    if (it == basis.end()) {
      it = basis.emplace(rt, in.billing ? in.billing(rt)
                                        : std::pair<std::string, std::string>{"unknown", std::string(topics::runtimes::kBillingUnknownNote)})
               .first;
    }
    return it->second;
  };
  for (const auto& [key, tokens] : groups) {
    const auto& [runtime, model, window] = key;
    wire::SpendRow row{runtime, model, window, tokens, std::nullopt, ""};
    prices::Table::Priced p = in.table->Cost(runtime, model, tokens);
    auto tk = std::make_pair(runtime, window);
    auto [tit, fresh] = totals.try_emplace(tk);
    if (fresh) total_order.push_back(tk);
    Total& total = tit->second;
    Add(total.tokens, tokens);
    if (p.cost) {
      std::tie(p.cost->billing_basis, p.cost->billing_note) = basis_of(runtime);
      total.amount += p.cost->amount;
      if (!p.cost->price_verified) total.verified = false;
      row.cost = std::move(p.cost);
    } else {
      // One unpriced model is enough to withhold the runtime's total. With one model at 2.00 and
      // another unpriced, the total row has the tokens of both but gives a reason instead of 2.00.
      total.verified = false;
      if (total.reason.empty()) total.reason = p.reason;
      row.cost_unavailable_reason = std::move(p.reason);
    }
    out.spend.by_model.push_back(std::move(row));
  }
  for (const auto& tk : total_order) {
    const Total& t = totals[tk];
    wire::SpendRow row{tk.first, "", tk.second, t.tokens, std::nullopt, ""};
    if (!t.reason.empty()) {
      row.cost_unavailable_reason = t.reason;
    } else {
      wire::Cost c;
      // Rounding waits until the whole sum is made, so this step rounds once per total and not
      // once per model.
      c.amount = sessioncost::RoundCents(t.amount);
      c.currency = "USD";
      c.basis = "computed";
      c.price_source = in.table->Source();
      c.price_verified = t.verified;
      std::tie(c.billing_basis, c.billing_note) = basis_of(tk.first);
      row.cost = std::move(c);
    }
    out.spend.totals_by_runtime.push_back(std::move(row));
  }
  SortRows(out.spend.by_model);
  SortRows(out.spend.totals_by_runtime);
  for (const SpendBound& b : in.bounds)
    if (auto w = windows::Wire(b.runtime, b.window, b.bounds)) out.spend.window_bounds.push_back(*w);
  return out;
}

SpendState& SpendOf(Engine& e) { return e.Needs().StateOf<SpendState>(); }

namespace {

// The fold over the engine's index, tally and prices within the bounds given.
SpendFold foldWithin(Engine& e, decltype(SpendFoldInputs::bounds) bounds) {
  SpendFoldInputs in;
  in.bounds = std::move(bounds);
  // in.tally only borrows the view, so this pointer must live until FoldSpend returns.
  std::shared_ptr<const UpkeepView> view = e.Upkeep().View();
  in.index = e.Index().Store();
  in.tallied = e.Upkeep().TalliedSet();
  in.tally = view.get();
  in.table = &e.Prices();
  in.billing = [&e](const std::string& rt) { return topics::runtimes::BillingBasisLocked(e, rt); };
  return FoldSpend(in);
}

}  // namespace

SpendFold SpendFoldLocked(Engine& e, Time now) {
  decltype(SpendFoldInputs::bounds) bounds;
  {
    const LimitsState& s = LimitsOf(e);
    // The limits' own lock is held just while the windows are placed; the fold runs on the
    // returned bounds after it is released.
    std::lock_guard lock(s.mu);
    bounds = SpendBounds(now, s.claude ? &*s.claude : nullptr, s.codex ? &*s.codex : nullptr);
  }
  return foldWithin(e, std::move(bounds));
}

// The start is cut to the minute but the end is not. At 12:00:30 the span begins at 12:00:00 seven
// days earlier, 30 seconds more than seven days, and a sample at exactly now is left out.
wire::Spend TrailingSpendLocked(Engine& e, Time now) {
  // Folded as a week, so the tally's slots and the tallied sessions count
  // as they do for the plan's week, then named for what it is.
  const windows::Bounds seven{Truncate(now, kMinute) - 7 * 24 * kHour, now,
                              "the seven days ending now, by the records' own times", true};
  wire::Spend out = foldWithin(e, {{"claude", "week", seven}, {"codex", "week", seven}}).spend;
  // The fold fills in its own three window names, so this list has to be replaced along with the
  // names in the rows and bounds.
  out.windows = {"7d"};
  for (auto* rows : {&out.by_model, &out.totals_by_runtime})
    for (wire::SpendRow& r : *rows) r.window = "7d";
  for (wire::WindowBounds& b : out.window_bounds) b.window = "7d";
  return out;
}

std::pair<std::shared_ptr<const wire::Spend>, EnrichStamp> SpendStampLocked(Engine& e, Time now) {
  SpendFold fold = SpendFoldLocked(e, now);
  const WalkClock::Ends walk = e.Tail().WalkAt();
  SpendFreshness fr = SpendFreshnessOf(now, fold.newest, walk.started, walk.ended,
                                       e.Needs().ScanLeftLocked().claude_root_err, e.Needs().ScanLeftLocked().codex_root_err, engine::LocalZoneFn());
  // The topic's computed_at is the minute of the newest counted sample, zero if there was none,
  // while the stamp's computedAt is the time of this call. Both take stale and its reason from the
  // same answer, so they cannot disagree.
  fold.spend.computed_at = fr.statedAt;
  fold.spend.stale = fr.stale;
  fold.spend.stale_because = fr.because;
  EnrichStamp st;
  st.computedAt = now;
  st.algorithm = std::string(kSpendAlgorithm);
  st.walkStarted = walk.started;
  st.walkEnded = walk.ended;
  st.stale = fr.stale;
  st.staleBecause = fr.because;
  st.next = fr.next;
  return {std::make_shared<const wire::Spend>(std::move(fold.spend)), std::move(st)};
}

}  // namespace kesh::topics::spend
