/*
 * Admits or refuses calls by how earlier ones ended. Allow hands out a callback that leads to
 * Done, which counts failures in a row, opens the breaker for a jittered pause and closes it again
 * on success. Once the pause is over a single probe gets through, and its outcome decides between
 * resuming and a longer pause. The registry keeps one breaker per kind and key, and the free
 * functions at the end use the process-wide one. State changes under the breaker's lock; the log
 * line is built there but written after it is released.
 */
#include "supervise/breaker.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"

namespace kesh::supervise {

using namespace std::chrono_literals;

BreakerConfig ModelBreakerConfig() { return {"model", 3, 30s, 10min}; }
BreakerConfig GhBreakerConfig() { return {"gh", 3, 30s, 5min}; }

BreakerNumbers ModelBreakerNumbers() {
  const BreakerConfig c = ModelBreakerConfig();
  return {c.threshold, c.base, c.max};
}

namespace {

std::string LocalClockTime(Time t) { return FormatLayout(t, "15:04:05", LocalOffset(t)); }

}  // namespace

Error MakeOpenError(const OpenError& o) {
  std::string text =
      fmt::format("{} calls are paused after {} failures in a row; the next try is after {}",
                  o.name, o.failures, LocalClockTime(o.until));
  if (!o.last_why.empty()) text += fmt::format(" (last failure: {})", o.last_why);
  Error e(Code::kUnavailable, std::move(text));
  e.WithSentinel(kErrOpen);
  e.WithCause(Error(kErrNotStarted));
  e.WithDetail(std::make_shared<OpenError>(o));
  return e;
}

Breaker::Breaker(BreakerConfig cfg, std::string name, std::string key)
    : cfg_(std::move(cfg)), name_(std::move(name)), key_(std::move(key)), clock_(&SystemClock()), rng_(std::random_device{}()) {}

void Breaker::SetClock(const Clock& clock) {
  std::lock_guard lock(mu_);
  clock_ = &clock;
}

void Breaker::SetJitter(Jitter jitter) {
  std::lock_guard lock(mu_);
  jitter_ = std::move(jitter);
}

int64_t Breaker::failures() const {
  std::lock_guard lock(mu_);
  return failures_;
}

Time Breaker::NowLocked() const { return clock_->Now(); }

OpenError Breaker::SnapshotLocked() const {
  OpenError o;
  o.name = name_;
  o.key = key_;
  o.failures = failures_;
  o.until = open_until_;
  o.last_why = last_why_;
  return o;
}

std::optional<OpenError> Breaker::OpenNow() const {
  std::lock_guard lock(mu_);
  if (open_ && NowLocked() < open_until_) return SnapshotLocked();
  return std::nullopt;
}

Result<Finish> Breaker::Allow() {
  bool probe = false;
  bool was_open = false;
  {
    std::lock_guard lock(mu_);
    if (open_) {
      // While a probe runs, the refusal still carries the old end of the pause, which has already
      // passed.
      if (NowLocked() < open_until_ || probing_) return Fail(MakeOpenError(SnapshotLocked()));
      // Stays set until the probe's callback runs, so a caller must finish its call whatever
      // happens, with kNeutral if there is nothing to report; until then others are refused.
      probing_ = true;
      probe = true;
      was_open = true;
    }
  }
  // Shared by all copies of the callback, so the first call through any of them is the one that
  // counts.
  auto once = std::make_shared<std::once_flag>();
  return Finish([this, once, probe, was_open](Outcome outcome, std::string_view reason) {
    std::call_once(*once, [&] { Done(probe, was_open, outcome, reason); });
  });
}

void Breaker::Done(bool probe, bool was_open, Outcome outcome, std::string_view reason) {
  std::string log_line;
  {
    std::lock_guard lock(mu_);
    // Cleared for every outcome. After a neutral probe the breaker is still open with its pause
    // over, so the next call becomes the probe.
    if (probe) probing_ = false;
    // A call admitted before the breaker opened says nothing about now.
    if (open_ && !probe && !was_open) return;
    switch (outcome) {
      case Outcome::kSuccess:
        if (probe) log_line = fmt::format("supervise: {} answered its probe; calls resume", name_);
        failures_ = 0;
        // Without this the next opening would go on from the last long pause instead of starting
        // at the base.
        openings_ = 0;
        open_ = false;
        last_why_.clear();
        break;
      case Outcome::kFailure: {
        ++failures_;
        last_why_ = std::string(reason);
        const int64_t threshold = std::max<int64_t>(cfg_.threshold, 1);
        if (probe || failures_ >= threshold) {
          const Duration pause = [&] {
            ++openings_;
            Duration wait = cfg_.base;
            // With a base of 30s and a cap of 10min, the first five openings wait 30s, 1min, 2min,
            // 4min and 8min; the sixth doubles to 16min and is cut to 10min below. Checking the
            // cap in the loop also ends the doubling however many openings there were.
            for (int64_t i = 1; i < openings_ && wait < cfg_.max; ++i) wait *= 2;
            if (cfg_.max > Duration::zero() && wait > cfg_.max) wait = cfg_.max;
            const double j = jitter_ ? jitter_() : std::uniform_real_distribution<double>(0, 1)(rng_);
            // A draw of 0 gives 0.8 of the wait, 0.5 gives all of it, and one just under 1 nearly
            // 1.2. The jitter comes after the cap, so a 10min wait can last almost 12min.
            return Duration(static_cast<int64_t>(static_cast<double>(wait.count()) * (0.8 + 0.4 * j)));
          }();
          open_ = true;
          open_until_ = NowLocked() + pause;
          log_line = fmt::format(
              "supervise: {} failed {} times in a row (last: {}); calls are paused for {}", name_,
              failures_, last_why_, DisplayDuration(pause));
        }
        break;
      }
      case Outcome::kNeutral:
        break;
    }
  }
  if (!log_line.empty()) Log(log_line);
}

namespace {

std::string RegistryKey(std::string_view kind, std::string_view key) {
  std::string k(kind);
  // The separator keeps pairs apart that would join to the same text, such as "ab" with "c" and
  // "a" with "bc".
  k.push_back('\0');
  k.append(key);
  return k;
}

}  // namespace

Breaker& BreakerRegistry::For(const BreakerConfig& cfg, std::string_view name, std::string_view key) {
  const std::string k = RegistryKey(cfg.kind, key);
  std::lock_guard lock(mu_);
  auto it = breakers_.find(k);
  if (it == breakers_.end())
    it = breakers_.emplace(k, std::make_unique<Breaker>(cfg, std::string(name), std::string(key))).first;
  return *it->second;
}

std::optional<OpenError> BreakerRegistry::IsOpen(std::string_view kind, std::string_view key) const {
  const Breaker* b = nullptr;
  {
    std::lock_guard lock(mu_);
    auto it = breakers_.find(RegistryKey(kind, key));
    if (it == breakers_.end()) return std::nullopt;
    // Usable after the lock is released, because breakers are never removed and the map holds them
    // by pointer. The registry's lock is thus not held while the breaker's own is taken.
    b = it->second.get();
  }
  return b->OpenNow();
}

std::vector<OpenError> BreakerRegistry::Open(std::string_view kind) const {
  std::vector<const Breaker*> of_kind;
  {
    std::lock_guard lock(mu_);
    for (const auto& [k, b] : breakers_)
      if (b->config().kind == kind) of_kind.push_back(b.get());
  }
  std::vector<OpenError> out;
  for (const Breaker* b : of_kind)
    if (auto o = b->OpenNow()) out.push_back(std::move(*o));
  std::sort(out.begin(), out.end(), [](const OpenError& a, const OpenError& b) {
    return a.name != b.name ? a.name < b.name : a.key < b.key;
  });
  return out;
}

BreakerRegistry& BreakerRegistry::Process() {
  static BreakerRegistry* registry = new BreakerRegistry();  // never destroyed: finish callbacks may run late
  return *registry;
}

Breaker& BreakerFor(const BreakerConfig& cfg, std::string_view name, std::string_view key) {
  return BreakerRegistry::Process().For(cfg, name, key);
}
std::optional<OpenError> IsOpen(std::string_view kind, std::string_view key) {
  return BreakerRegistry::Process().IsOpen(kind, key);
}
std::vector<OpenError> Open(std::string_view kind) { return BreakerRegistry::Process().Open(kind); }

}  // namespace kesh::supervise
