// The observer's cache of checkout inputs and name matchers.

#include <utility>

#include "agentmap/folder.h"

namespace kesh::agentmap {

void Observer::SetTimings(ObserverTimings t) {
  std::lock_guard lock(mu_);
  timings_ = t;
}

ObserverTimings Observer::Timings() {
  std::lock_guard lock(mu_);
  return timings_;
}

// An entry younger than the window is returned as it stands, an older one is checked by file
// status, and anything else is walked. The lock is let go around disk work, so two callers can
// walk one checkout at once, and the later store wins.
Result<std::shared_ptr<const closureRead>> Observer::inputsFor(
    const std::string& checkout, const std::vector<RosterEntry>& roster, Time now) {
  const std::string rkey = rosterKey(roster);
  std::shared_ptr<const StatKeys> keys;
  std::shared_ptr<const closureRead> read;
  std::optional<Error> err;
  Time at{};
  {
    std::lock_guard lock(mu_);
    auto it = cache_.find(checkout);
    if (it != cache_.end() && it->second.roster == rkey) {
      const cachedInputs& e = it->second;
      // An age equal to the window is already too old: with a window of 1 second, an entry exactly
      // 1 second old goes to the status check.
      if (now - e.at < timings_.revalidate_after) {
        if (e.err) return Fail(*e.err);
        return e.read;
      }
      keys = e.keys;
      read = e.read;
      err = e.err;
      at = e.at;
    }
  }
  // keys stays null when there is no entry or its roster differs, which leads straight to the
  // walk.
  if (keys != nullptr && sameKeys(checkout, *keys)) {
    {
      std::lock_guard lock(mu_);
      auto it = cache_.find(checkout);
      // A walk or a check that finished meanwhile keeps its own moment.
      if (it != cache_.end() && it->second.at == at) it->second.at = now;
    }
    if (err) return Fail(std::move(*err));
    return read;
  }

  cachedInputs fresh;
  fresh.at = now;
  fresh.roster = rkey;
  Result<Collected> got = walk_(checkout, roster);
  if (got) {
    const Closure& closure = got->closure;
    // matchers takes mu_ itself, so it is called with no lock held.
    auto [m, mkey] = matchers(roster, closure.ownerAliases(roster));
    const Facts facts = factsWith(*m, roster, closure);
    fresh.keys = std::make_shared<const StatKeys>(std::move(got->keys));
    fresh.read = std::make_shared<const closureRead>(
        closureRead{closure.inputsOf(roster, facts), correctionsSeenIn(closure, fs_), mkey});
  } else {
    // Empty keys never pass sameKeys, so a failure is repeated only within the window and then
    // walked again.
    fresh.keys = std::make_shared<const StatKeys>();
    fresh.err = got.error();
  }
  // Built before fresh is moved into the table, which empties it.
  Result<std::shared_ptr<const closureRead>> out =
      fresh.err ? Result<std::shared_ptr<const closureRead>>(Fail(*fresh.err))
                : Result<std::shared_ptr<const closureRead>>(fresh.read);
  {
    std::lock_guard lock(mu_);
    cache_[checkout] = std::move(fresh);
  }
  return out;
}

std::pair<std::shared_ptr<const matchers>, std::string> Observer::matchers(
    const std::vector<RosterEntry>& roster, const std::vector<FactAlias>& aliases) {
  std::string key = matcherKey(roster, aliases);
  {
    std::lock_guard lock(mu_);
    auto it = names_.find(key);
    if (it != names_.end()) return {it->second, std::move(key)};
  }
  // Compiled outside the lock. Two callers may both build one key; the later replaces the table's
  // pointer while each keeps its own result alive.
  auto built = std::make_shared<const agentmap::matchers>(matchersFor(roster, aliases));
  {
    std::lock_guard lock(mu_);
    names_[key] = built;
  }
  return {std::move(built), std::move(key)};
}

bool Observer::sameKeys(const std::string& checkout, const StatKeys& keys) {
  if (keys.empty()) return false;
  for (const auto& [rel, key] : keys) {
    const std::string now = statKey(fs_, path::Join(checkout, rel));
    if (now != key) return false;
  }
  return true;
}

void Observer::prune(const std::set<std::string>& walked,
                     const std::set<std::string>& walked_folders) {
  std::lock_guard lock(mu_);
  std::erase_if(cache_, [&](const auto& kv) { return !walked.contains(kv.first); });
  std::erase_if(stored_, [&](const auto& kv) { return !walked_folders.contains(kv.first); });
  // The views point into reads held by cache_, so the lock must last until names_ is swept.
  // Checkouts go first, or dropped ones would still keep their matchers.
  std::set<std::string_view> used;
  for (const auto& [_, e] : cache_) {
    if (e.read != nullptr) used.insert(e.read->MatcherKey);
  }
  std::erase_if(names_, [&](const auto& kv) { return !used.contains(kv.first); });
}

void Observer::Forget(const std::string& checkout) {
  if (TrimSpace(checkout).empty()) return;
  std::lock_guard lock(mu_);
  cache_.erase(checkout);
}

}  // namespace kesh::agentmap
