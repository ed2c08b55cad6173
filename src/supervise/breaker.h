#pragma once
// Circuit breakers, one per kind and key (a runtime executable, the gh
// executable). After a threshold of failures in a row a breaker pauses the
// calls of its kind and key for an exponentially growing, jittered time,
// then lets one call through as a probe.
//
// Breakers live in a registry and are never removed; BreakerFor, IsOpen and
// Open use the process-wide one. Every type here is safe for concurrent use;
// each breaker has its own mutex, and the finish callback runs at most once
// however often it is called.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "supervise/errors.h"

namespace kesh::supervise {

// A number in [0, 1) that spreads pauses; tests replace it.
using Jitter = std::function<double()>;

// One kind's numbers.
struct BreakerConfig {
  std::string kind;
  int64_t threshold = 0;  // failures in a row that open it; <= 0 acts as 1
  Duration base{};        // the first pause
  Duration max{};         // cap of a pause; <= 0: no cap, and the pause never grows
};

// The model runtimes' breaker (key: the runtime executable's path, name:
// "claude" or "codex") and gh's (key: the gh executable, name "GitHub CLI").
BreakerConfig ModelBreakerConfig();
BreakerConfig GhBreakerConfig();
inline constexpr std::string_view kGhBreakerName = "GitHub CLI";

struct BreakerNumbers {
  int64_t threshold;
  Duration base;
  Duration max;
};
// The model breaker's numbers, for work that holds itself back the same way.
BreakerNumbers ModelBreakerNumbers();

// A call refused by an open breaker: a snapshot taken under its lock.
struct OpenError : ErrorDetail {
  std::string name;
  std::string key;
  int64_t failures = 0;
  Time until;  // the end of the pause
  std::string last_why;
};
// "<name> calls are paused after N failures in a row; the next try is after
// HH:MM:SS[ (last failure: <why>)]", in local time. Unwraps to kErrOpen and
// kErrNotStarted.
Error MakeOpenError(const OpenError& o);

// Tells a breaker how an admitted call ended. Copyable; runs once.
using Finish = std::function<void(Outcome, std::string_view reason)>;

class Breaker {
 public:
  Breaker(BreakerConfig cfg, std::string name, std::string key);
  Breaker(const Breaker&) = delete;
  Breaker& operator=(const Breaker&) = delete;

  // Admits one call, giving its finish callback, or refuses with an
  // OpenError (a paused breaker, or one whose probe is still running).
  // The callback borrows this breaker, which must outlive it.
  [[nodiscard]] Result<Finish> Allow();
  // The open test: the snapshot while the pause lasts; none once the pause
  // has passed, even while a probe runs.
  std::optional<OpenError> OpenNow() const;

  const BreakerConfig& config() const { return cfg_; }
  const std::string& name() const { return name_; }
  const std::string& key() const { return key_; }
  int64_t failures() const;

  // The clock must outlive the breaker.
  void SetClock(const Clock& clock);
  void SetJitter(Jitter jitter);

 private:
  void Done(bool probe, bool was_open, Outcome outcome, std::string_view reason);
  void TripLocked();
  OpenError SnapshotLocked() const;
  Time NowLocked() const;

  const BreakerConfig cfg_;
  const std::string name_;
  const std::string key_;

  mutable std::mutex mu_;  // guards every field below
  int64_t failures_ = 0;
  int64_t openings_ = 0;
  Time open_until_{};
  bool open_ = false;
  bool probing_ = false;
  std::string last_why_;
  const Clock* clock_;
  Jitter jitter_;
  std::mt19937_64 rng_;
};

// Breakers by kind and key, made on first use.
class BreakerRegistry {
 public:
  // The breaker of that kind and key; a later call with other numbers or
  // another name gets the one made first.
  Breaker& For(const BreakerConfig& cfg, std::string_view name, std::string_view key);
  std::optional<OpenError> IsOpen(std::string_view kind, std::string_view key) const;
  // Every open breaker of the kind, sorted by name, then key.
  std::vector<OpenError> Open(std::string_view kind) const;

  static BreakerRegistry& Process();

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Breaker>, std::less<>> breakers_;
};

Breaker& BreakerFor(const BreakerConfig& cfg, std::string_view name, std::string_view key);
std::optional<OpenError> IsOpen(std::string_view kind, std::string_view key);
std::vector<OpenError> Open(std::string_view kind);

}  // namespace kesh::supervise
