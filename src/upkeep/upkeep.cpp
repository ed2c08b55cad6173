/*
 * Spend reaches the tally by two routes, reports (NoteSpent) and swept transcripts (FoldSwept),
 * and both end in AddUpkeep. That writes the registry first and then publishes a new view with the
 * same rows folded in, while ReadUpkeepLocked rebuilds the view whole from the registry. The
 * sessions noted by reports are what FoldSwept checks, so that tokens already reported are not
 * counted again from the transcript. NoteSpent lets go of seen_mu_ before AddUpkeep takes mu_, and
 * view_mu_ is taken inside mu_.
 */
#include "upkeep/upkeep.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "base/strconv.h"
#include "txindex/store.h"

namespace kesh::upkeep {
namespace {

bool NoTokens(const wire::Tokens& t) {
  return t.input == 0 && t.output == 0 && t.cache_read == 0 && t.cache_write == 0;
}

void LogUnread(const Error& err) {
  Log(fmt::format("upkeep: the tally could not be read ({}); Kesh's own spend is missing from "
                  "the totals until it can be",
                  err.text()));
}

}  // namespace

UpkeepTally::UpkeepTally(registry::Registry* reg, bool has_state_dir, Duration retention)
    : reg_(reg), enabled_(reg != nullptr && has_state_dir), retention_(retention) {}

// The longer span wins: a retention of 3 days still gives now less 8 days, one of 30 days gives
// now less 30 days.
Time UpkeepTally::KeepSince(Time now) const { return now - std::max(retention_, kUpkeepKept); }

std::shared_ptr<const UpkeepView> UpkeepTally::View() const {
  std::lock_guard lock(view_mu_);
  return view_;
}

void UpkeepTally::Publish(std::shared_ptr<const UpkeepView> v) {
  std::lock_guard lock(view_mu_);
  view_ = std::move(v);
}

void UpkeepTally::NoteSpent(const std::string& session, const runtimes::Spend& spent, Time at) {
  if (spent.empty()) return;
  // The whole report is checked before anything is recorded, so a bad count for one model leaves
  // neither its session tallied nor its other models added.
  for (const auto& [model, u] : spent) {
    if (u.InputTokens < 0 || u.OutputTokens < 0 || u.CacheReadInputTokens < 0 ||
        u.CacheCreationInputTokens < 0) {
      Log(fmt::format("upkeep: a spend report of session {} holds a negative count for {}; it is "
                      "dropped",
                      Quote(session), Quote(model)));
      return;
    }
  }
  NoteTallied(session, at);
  std::vector<registry::UpkeepRow> rows;
  rows.reserve(spent.size());
  for (const auto& [model, u] : spent) {
    rows.push_back({at, model,
                    wire::Tokens{u.InputTokens, u.OutputTokens, u.CacheReadInputTokens,
                                 u.CacheCreationInputTokens}});
  }
  AddUpkeep(rows, at);
}

void UpkeepTally::AddUpkeep(const std::vector<registry::UpkeepRow>& rows, Time now) {
  if (rows.empty() || !enabled_) return;
  std::lock_guard lock(mu_);
  // Loaded before the rows are written. A first read made after the write would already hold them,
  // and the loop below would count them twice: 100 stored plus 20 added would show as 140.
  std::shared_ptr<const UpkeepView> cur = LoadUpkeepLocked(now);
  const Time keep_since = KeepSince(now);
  if (Status st = reg_->Upkeep().AddUpkeepRows(rows, keep_since); !st) {
    Log(fmt::format("upkeep: Kesh's own spend could not be tallied ({})", st.error().text()));
    return;
  }
  // Without a view the rows are still in the table, so the next successful read brings them in.
  if (!cur) return;
  // The registry's own writes do not move the data version its connection
  // reads, so version_ stays: only another process's write makes RefreshUpkeep
  // read again.
  const Time cutoff = registry::UpkeepSlot(keep_since);
  // Readers may still hold the published map, so the change goes into a copy, which also sheds the
  // slots that have left the window.
  auto next = std::make_shared<UpkeepView>();
  for (const auto& [k, t] : *cur)
    if (k.slot >= cutoff) next->emplace(k, t);
  for (const registry::UpkeepRow& r : rows) {
    // Rows from NoteSpent carry the raw time of the report, so the slot is worked out here.
    const Time slot = registry::UpkeepSlot(r.Slot);
    if (slot < cutoff || NoTokens(r.Tokens)) continue;
    (*next)[UpkeepKey{slot, r.Model}] += r.Tokens;
  }
  Publish(std::move(next));
}

std::shared_ptr<const UpkeepView> UpkeepTally::LoadUpkeepLocked(Time now) {
  if (auto v = View()) return v;
  return ReadUpkeepLocked(now);
}

std::shared_ptr<const UpkeepView> UpkeepTally::ReadUpkeepLocked(Time now) {
  if (!enabled_) return nullptr;
  // The version is taken before the rows. A write by another process between the two calls then
  // leaves version_ behind the data, which costs one extra read; the other order could hide that
  // write from RefreshUpkeep.
  Result<int64_t> version = reg_->ExternalVersion();
  if (!version) {
    LogUnread(version.error());
    return nullptr;
  }
  auto rows = reg_->Upkeep().Upkeep(KeepSince(now));
  if (!rows) {
    LogUnread(rows.error());
    return nullptr;
  }
  auto next = std::make_shared<UpkeepView>();
  for (const registry::UpkeepRow& r : *rows) (*next)[UpkeepKey{r.Slot, r.Model}] += r.Tokens;
  std::shared_ptr<const UpkeepView> out = next;
  Publish(out);
  version_ = *version;
  return out;
}

void UpkeepTally::LoadUpkeep(Time now) {
  std::lock_guard lock(mu_);
  (void)LoadUpkeepLocked(now);
}

void UpkeepTally::RefreshUpkeep(Time now) {
  if (!enabled_) return;
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  // With no view yet there is nothing to compare, so it reads at once; this also retries a first
  // load that failed.
  if (View()) {
    Result<int64_t> version = reg_->ExternalVersion();
    if (!version || *version == version_) return;
  }
  (void)ReadUpkeepLocked(now);
}

void UpkeepTally::NoteTallied(const std::string& session, Time at) {
  if (session.empty()) return;
  std::lock_guard lock(seen_mu_);
  const Time horizon = at - kTalliedKept;
  // Entries age against the time of the incoming report: one at day 10 drops sessions last
  // reported before day 2.
  std::erase_if(tallied_, [&](const auto& e) { return e.second < horizon; });
  auto [it, fresh] = tallied_.emplace(session, at);
  // Reports can arrive out of order; an older one must not shorten the time a session stays
  // tallied.
  if (!fresh && at > it->second) it->second = at;
}

std::set<std::string> UpkeepTally::TalliedSet() const {
  std::lock_guard lock(seen_mu_);
  std::set<std::string> out;
  for (const auto& [id, at] : tallied_) out.insert(id);
  return out;
}

std::function<void()> UpkeepTally::FoldSwept(txindex::Store* index, const std::string& path,
                                             Time now) {
  if (index == nullptr) return nullptr;
  txindex::StatePtr st = index->Get(path);
  if (!st) return nullptr;
  const Time keep_since = KeepSince(now);
  const std::set<std::string> tallied = TalliedSet();
  std::map<UpkeepKey, wire::Tokens> sums;
  for (const txindex::Sample& s : st->Samples) {
    if (s.Runtime != "claude" || s.At < keep_since || tallied.count(s.Session)) continue;
    sums[UpkeepKey{registry::UpkeepSlot(s.At), s.Model}] +=
        wire::Tokens{s.Input, s.Output, s.CacheRead, s.CacheWrite};
  }
  std::vector<registry::UpkeepRow> rows;
  rows.reserve(sums.size());
  for (const auto& [k, t] : sums) rows.push_back({k.slot, k.model, t});
  // The sums are fixed when FoldSwept is called, but nothing changes until the action runs. It
  // holds a bare this, so the tally must outlive it too. With no rows it still deletes the entry,
  // and AddUpkeep returns at once.
  return [this, index, path, rows = std::move(rows), now] {
    index->Delete(path);
    AddUpkeep(rows, now);
  };
}

}  // namespace kesh::upkeep
