/*
 * Groups samples into buckets by runtime and model, finds a place for tokens without a model, and
 * prices the result. Tallier fills a SessionTally, ResolveTally adds its unnamed counts to the
 * buckets, PriceBuckets sums the amounts, and Money turns the sum into a wire cost. ResolveTally
 * has to run before pricing, and once per tally: it does not clear the unnamed counts, so a second
 * run would add them again.
 */
#include "sessioncost/session_tally.h"

#include <algorithm>
#include <cmath>

#include "base/strings.h"

namespace kesh::sessioncost {
namespace session_tally {

constexpr std::string_view kNoPlanNote =
    "no plan was read, so it is not known whether these tokens are billed";

// Sorting comes first because std::unique drops equal neighbours only.
void Unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace session_tally

// The result may view the argument's own characters, so it must not outlive them.
std::string_view TallyRuntimeView(std::string_view rt) {
  return rt == "claude_code" ? std::string_view("claude") : rt;
}

std::string TallyRuntime(std::string_view rt) { return std::string(TallyRuntimeView(rt)); }

bool AllZero(const wire::Tokens& t) {
  return t.input == 0 && t.output == 0 && t.cache_read == 0 && t.cache_write == 0;
}

void AddInto(Buckets& to, const Buckets& from) {
  for (const auto& [k, t] : from) to[k] += t;
}

// Returns a reference to rt_, which the next call overwrites. The word is the raw one, so
// "claude_code" stays as it is until Add maps it.
const std::string& Tallier::RuntimeOf(std::string_view session, std::string_view own) {
  if (!own.empty()) {
    if (!rt_set_ || rt_own_ != own) {
      rt_own_.assign(own);
      rt_.assign(own);
      rt_set_ = true;
    }
    return rt_;
  }
  // A fallback answer depends on the session, so it is not remembered. Without this reset, samples
  // with runtimes "claude", "" and "claude" would give the third the session's runtime, since
  // rt_own_ still matches.
  rt_set_ = false;
  rt_.clear();
  auto it = sessions_.find(std::string(session));
  if (it != sessions_.end() && it->second) rt_ = it->second->Runtime;
  return rt_;
}

void Tallier::Add(std::string_view session, const std::string& runtime, std::string_view model,
                  const wire::Tokens& tokens, bool week, bool today) {
  // Returning before the look-up means a session whose samples all fall outside the windows gets
  // no entry.
  if (!week && !today) return;
  const std::string_view rt = TallyRuntimeView(runtime);
  // The null test covers the first call, where an empty session id would otherwise equal the empty
  // session_.
  if (tally_ == nullptr || session_ != session) {
    session_.assign(session);
    auto [it, fresh] = out_.try_emplace(session_);
    tally_ = &it->second;
    // The first counted sample sets the tally's runtime; later samples of another runtime affect
    // just their own buckets.
    if (fresh) tally_->runtime = rt;
    // These point into the previous session's maps, so keeping them would credit this session's
    // tokens there.
    week_ = today_ = nullptr;
  }
  SessionTally& t = *tally_;
  if (week) t.sawWeek = true;
  // The remembered model is left alone here, so a run of one model can continue after an unnamed
  // sample.
  if (model.empty()) {
    if (week) t.weekUnnamed += tokens;
    if (today) t.todayUnnamed += tokens;
    return;
  }
  if (model_ != model || model_rt_ != rt) {
    model_.assign(model);
    model_rt_ = rt;
    week_ = today_ = nullptr;
  }
  // The map's nodes stay where they are, so a bucket found stays found.
  if (week) {
    // Looked up on first need, so a sample counted in one window creates no empty bucket in the
    // other.
    if (week_ == nullptr) week_ = &t.week[ModelKey{rt, model_}];
    *week_ += tokens;
  }
  if (today) {
    if (today_ == nullptr) today_ = &t.today[ModelKey{rt, model_}];
    *today_ += tokens;
  }
}

std::map<std::string, SessionTally> TallySamples(const std::vector<SessionSample>& samples,
                                                 const RegistrySessions& sessions,
                                                 const WindowTest& in_window) {
  std::map<std::string, SessionTally> out;
  Tallier tallier(sessions, out);
  for (const SessionSample& s : samples) {
    const std::string& rt = tallier.RuntimeOf(s.Session, s.Runtime);
    auto [week, today] = in_window(rt, s);
    tallier.Add(s.Session, rt, s.Model, s.Tokens, week, today);
  }
  return out;
}

Buckets SplitAcrossSegments(const std::string& tally_runtime, const registry::Session* session,
                            const std::vector<const wire::Segment*>* segments,
                            const wire::Tokens& tokens, Time now) {
  using namespace session_tally;
  Buckets out;
  // Without a record the segments are ignored, even when given, and the tally's own runtime is
  // used.
  if (session == nullptr) {
    out[{TallyRuntime(tally_runtime), "unknown"}] += tokens;
    return out;
  }
  if (segments == nullptr || segments->empty()) {
    out[{TallyRuntime(session->Runtime), session->Model.empty() ? "unknown" : session->Model}] +=
        tokens;
    return out;
  }
  if (segments->size() == 1) {
    const wire::Segment& seg = *segments->front();
    out[{TallyRuntime(seg.runtime), seg.model}] += tokens;
    return out;
  }
  std::vector<int64_t> w;
  int64_t total = 0;
  for (const wire::Segment* seg : *segments) {
    // An open segment, or one ending after now, is measured up to now. One that starts after now
    // would come out negative, hence the floor at 0 below.
    const Time end = IsZero(seg->to) || seg->to > now ? now : seg->to;
    const int64_t secs = std::max<int64_t>(0, (end - seg->from) / kSecond);
    w.push_back(secs);
    total += secs;
  }
  // When no segment has a length, equal weights split the tokens evenly and avoid dividing by
  // zero.
  if (total == 0) {
    std::fill(w.begin(), w.end(), 1);
    total = static_cast<int64_t>(w.size());
  }
  // Among equal weights this picks the first, so ties send the leftover to the earliest segment
  // listed.
  const size_t largest = static_cast<size_t>(std::max_element(w.begin(), w.end()) - w.begin());
  std::vector<wire::Tokens> shares(w.size());
  for (int64_t wire::Tokens::*field : {&wire::Tokens::input, &wire::Tokens::output,
                                       &wire::Tokens::cache_read, &wire::Tokens::cache_write}) {
    const int64_t count = tokens.*field;
    int64_t given = 0;
    for (size_t i = 0; i < w.size(); ++i) {
      // The product can exceed 64 bits, so it is formed in 128. Division cuts downwards: 10 tokens
      // over three equal weights give 3, 3 and 3, and the 1 left over makes the first 4, so the
      // count is preserved.
      const int64_t share = static_cast<int64_t>(static_cast<__int128>(count) * w[i] / total);
      shares[i].*field = share;
      given += share;
    }
    shares[largest].*field += count - given;
  }
  for (size_t i = 0; i < w.size(); ++i) {
    const wire::Segment& seg = *(*segments)[i];
    // Adds rather than assigns, because several segments may share a runtime and model.
    out[{TallyRuntime(seg.runtime), seg.model}] += shares[i];
  }
  return out;
}

void ResolveTally(SessionTally& t, const registry::Session* session,
                  const std::vector<const wire::Segment*>* segments, Time now) {
  using namespace session_tally;
  // Zero counts are skipped because splitting them could create an empty "unknown" bucket, whose
  // missing price would withhold the session's cost.
  if (!AllZero(t.weekUnnamed))
    AddInto(t.week, SplitAcrossSegments(t.runtime, session, segments, t.weekUnnamed, now));
  if (!AllZero(t.todayUnnamed))
    AddInto(t.today, SplitAcrossSegments(t.runtime, session, segments, t.todayUnnamed, now));
}

Priced PriceBuckets(const Buckets& b, const prices::Table& table) {
  PriceMemo memo(table);
  return PriceBuckets(b, memo);
}

// The reason pointer leads into entries_ and may dangle once a later call adds an entry, so copy
// the text before asking again.
std::pair<const prices::Model*, const std::string*> PriceMemo::Of(const ModelKey& key) {
  if (last_ < entries_.size() && entries_[last_].key == key)
    return {entries_[last_].row, &entries_[last_].reason};
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].key != key) continue;
    last_ = i;
    return {entries_[i].row, &entries_[i].reason};
  }
  Entry e{key, table_.Lookup(key.first, key.second), {}};
  // Asked with zero tokens because just the reason text is wanted.
  if (e.row == nullptr) e.reason = table_.Cost(key.first, key.second, wire::Tokens{}).reason;
  entries_.push_back(std::move(e));
  last_ = entries_.size() - 1;
  return {entries_.back().row, &entries_.back().reason};
}

Priced PriceBuckets(const Buckets& b, PriceMemo& memo) {
  Priced p;
  for (const auto& [key, t] : b) {  // runtime, then model
    // Counted before the price look-up, so tokens includes those that turn out to have no price.
    p.tokens += t;
    auto [row, reason] = memo.Of(key);
    if (row == nullptr) {
      p.unpriced.push_back(*reason);
      continue;
    }
    p.amount += prices::Table::Amount(*row, t);
    p.rows++;
    if (!row->Verified) p.verified = false;
    if (p.runtimes.empty() || p.runtimes.back() != key.first) p.runtimes.push_back(key.first);
  }
  session_tally::Unique(p.runtimes);
  return p;
}

Priced Merge(const Priced& a, const Priced& b) {
  Priced m;
  m.amount = a.amount + b.amount;
  m.tokens = a.tokens + b.tokens;
  m.rows = a.rows + b.rows;
  m.verified = a.verified && b.verified;
  m.runtimes = a.runtimes;
  m.runtimes.insert(m.runtimes.end(), b.runtimes.begin(), b.runtimes.end());
  session_tally::Unique(m.runtimes);
  m.unpriced = a.unpriced;
  m.unpriced.insert(m.unpriced.end(), b.unpriced.begin(), b.unpriced.end());
  session_tally::Unique(m.unpriced);
  return m;
}

std::pair<std::string, std::string> BillingFor(const std::vector<std::string>& runtimes,
                                               const BillingFn& billing) {
  // No function and no runtimes share one answer, which also keeps an empty std::function from
  // being called, as that would throw.
  if (!billing || runtimes.empty()) return {"unknown", std::string(session_tally::kNoPlanNote)};
  if (runtimes.size() == 1) return billing(runtimes.front());
  return {"unknown", "these tokens span " + Join(runtimes, " and ") +
                         ", whose plans answer differently, so what this figure IS cannot be said "
                         "in one word"};
}

// For 0.126, 12.6 + 0.5 is cut to 13 and gives 0.13; for 0.124, 12.9 is cut to 12 and gives 0.12.
double RoundCents(double amount) { return std::trunc(amount * 100 + 0.5) / 100; }

// Ignores p.unpriced, so a caller that wants no partial cost must check that list first.
wire::Cost Money(const Priced& p, const prices::Table& table, const BillingFn& billing) {
  wire::Cost c;
  c.amount = RoundCents(p.amount);
  c.currency = "USD";
  c.basis = "computed";
  c.price_source = table.Source();
  c.price_verified = p.verified;
  std::tie(c.billing_basis, c.billing_note) = BillingFor(p.runtimes, billing);
  return c;
}

}  // namespace kesh::sessioncost
