#pragma once
// Memory of git answers, kept per path only while the repository's git
// files hold still: each answer is stored with a state key (git_keys.h)
// and reused while a key built now equals it and the answer is younger
// than the memo's lifetime. Ages are wall-clock differences; a negative
// age (the clock went back) misses. Safe for concurrent use: the mutex is
// held only inside Lookup and Store, never while a key is built or git runs.

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"

namespace kesh::outputs {

template <class T>
class GitMemo {
 public:
  static constexpr Duration kTTL = std::chrono::minutes(15);

  // clock is borrowed and outlives the memo; nullptr is the system clock.
  explicit GitMemo(const Clock* clock = nullptr, Duration ttl = kTTL)
      : clock_(clock ? clock : &SystemClock()), ttl_(ttl) {}

  // The stored value when the path's entry has a key equal to one of keys
  // and is younger than the lifetime. Every lookup of an entry marks it
  // seen, hit or not; at most once a lifetime, entries unseen for twice the
  // lifetime are dropped first.
  std::pair<T, bool> Lookup(const std::string& path, const std::vector<std::string>& keys) {
    std::lock_guard lock(mu_);
    const Time now = clock_->Now();
    SweepLocked(now);
    auto it = entries_.find(path);
    if (it == entries_.end()) return {T{}, false};
    Entry& e = it->second;
    e.seen = now;
    const Duration age = now - e.at;
    if (e.key.empty() || age < Duration::zero() || age >= ttl_) return {T{}, false};
    for (const std::string& k : keys)
      if (k == e.key) return {e.val, true};
    return {T{}, false};
  }

  // An empty key forgets the path's entry instead of storing.
  void Store(const std::string& path, const std::string& key, T val) {
    std::lock_guard lock(mu_);
    if (key.empty()) {
      entries_.erase(path);
      return;
    }
    const Time now = clock_->Now();
    entries_[path] = Entry{std::move(val), key, now, now};
  }

  // The remembered answer, or ask's; an answer is stored only when the key
  // is the same before and after asking (else the entry is forgotten). A
  // failed ask stores nothing and leaves an earlier entry.
  Result<T> Get(const std::string& path, const std::function<std::string()>& key,
                const std::function<Result<T>()>& ask) {
    const std::string before = key();
    if (auto [val, hit] = Lookup(path, {before}); hit) return val;
    Result<T> got = ask();
    if (!got) return got;
    const std::string after = key();
    Store(path, after == before ? before : std::string(), *got);
    return got;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    T val;
    std::string key;
    Time at;
    Time seen;
  };

  void SweepLocked(Time now) {
    const Duration since = now - swept_at_;
    if (since >= Duration::zero() && since < ttl_) return;
    swept_at_ = now;
    std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.seen > 2 * ttl_; });
  }

  const Clock* clock_;
  const Duration ttl_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
  Time swept_at_{};                                 // guarded by mu_
};

// Any answer, errors included, for 60 s per path: for questions whose
// repository gives no state key. The table is dropped whole when it holds
// more than 2048 entries at a store. Safe for concurrent use.
class KeylessMemo {
 public:
  static constexpr Duration kTTL = std::chrono::seconds(60);
  static constexpr size_t kMaxEntries = 2048;

  explicit KeylessMemo(const Clock* clock = nullptr) : clock_(clock ? clock : &SystemClock()) {}

  Result<std::string> Get(const std::string& path,
                          const std::function<Result<std::string>()>& ask) {
    Time now;
    {
      std::lock_guard lock(mu_);
      now = clock_->Now();
      auto it = entries_.find(path);
      if (it != entries_.end()) {
        const Duration age = now - it->second.at;
        if (age >= Duration::zero() && age < kTTL) return it->second.answer;
      }
    }
    Result<std::string> got = ask();
    std::lock_guard lock(mu_);
    if (entries_.size() > kMaxEntries) entries_.clear();
    entries_[path] = Entry{got, now};
    return got;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    Result<std::string> answer;
    Time at;
  };
  const Clock* clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
};

}  // namespace kesh::outputs
