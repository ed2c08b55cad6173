#include "sqldb/gate.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/time.h"

namespace kesh::sqldb {
namespace internal {

bool NeverDone(const Context& ctx) {
  static const Context kBackground;
  return &ctx.Done() == &kBackground.Done() && !ctx.Deadline();
}

std::chrono::steady_clock::time_point Until(const Context& ctx, std::chrono::steady_clock::time_point cap) {
  if (std::optional<Time> d = ctx.Deadline()) {
    const auto left = *d - Now();
    const auto at = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(left);
    if (at < cap) return at;
  }
  return cap;
}

}  // namespace internal

namespace {

Error GateClosedError() { return Error(Code::kFailedPrecondition, "sql: the database is closed"); }

}  // namespace

Error BusyError(std::string_view what, Duration bound) {
  return Error(Code::kUnavailable, fmt::format("{}: no {} within {}", kErrBusy.text, what, FormatDuration(bound)))
      .WithSentinel(kErrBusy);
}

Status Gate::Hopeful(const Context& ctx, Duration bound) {
  const Time now = clock_->Now();
  Time until = now + bound;
  if (std::optional<Time> d = ctx.Deadline(); d && *d < until) until = *d;
  std::lock_guard lock(mu_);
  if (closed_ || (free_ > 0 && queue_.empty())) return Ok();
  if (gap_ > Duration::zero() && now + gap_ * static_cast<int64_t>(queue_.size() + 1) > until) {
    ++refused_;
    return Fail(BusyError(what_, bound));
  }
  return Ok();
}

Status Gate::Enter(const Context& ctx, Duration bound) {
  KESH_TRY(ctx.Err());
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(GateClosedError());
    if (free_ > 0 && queue_.empty()) {
      --free_;
      return Ok();
    }
  }
  auto w = std::make_shared<Waiter>();
  Signal::Subscription woken;
  // Registered outside the lock: a context already done runs it here.
  if (!internal::NeverDone(ctx)) {
    woken = ctx.Done().OnClose([this, w] {
      {
        std::lock_guard lock(mu_);
        w->woken = true;
      }
      w->wake.Close();
    });
  }
  const Time now = clock_->Now();
  Time until = now + bound;
  if (std::optional<Time> d = ctx.Deadline(); d && *d < until) until = *d;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(GateClosedError());
    if (free_ > 0 && queue_.empty()) {
      --free_;
      return Ok();
    }
    // Slots free up about one per gap_: the callers ahead and this one
    // need that many gaps.
    if (gap_ > Duration::zero() && now + gap_ * static_cast<int64_t>(queue_.size() + 1) > until) {
      ++refused_;
      return Fail(BusyError(what_, bound));
    }
    queue_.push_back(w);
  }
  // Until the bound, or until a handover, the context or the close wakes it.
  (void)clock_->WaitUntil(until, &w->wake);
  std::unique_lock lock(mu_);
  if (w->granted) {
    lock.unlock();
    if (Status st = ctx.Err(); !st) {
      Leave();
      return st;
    }
    return Ok();
  }
  std::erase(queue_, w);
  if (closed_) return Fail(GateClosedError());
  if (Status st = ctx.Err(); !st && !HasCode(st.error(), Code::kDeadlineExceeded)) return st;
  ++refused_;
  return Fail(BusyError(what_, bound));
}

void Gate::Leave() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mu_);
    // A closed gate grants no one: its waiters are on their way out, and a
    // slot handed to one would be used on what was closed.
    if (queue_.empty() || closed_) {
      ++free_;
      handed_ = false;
      // Nobody waits, so slots are not what holds callers back: the pace
      // measured before says nothing about the next spell.
      gap_ = Duration::zero();
      return;
    }
    const Time now = clock_->Now();
    // Only gaps between handovers measure the pace: an idle spell is not
    // one. A clock set back measures no negative gap.
    if (handed_) {
      const Duration gap = std::max(now - last_handover_, Duration::zero());
      gap_ = gap_ == Duration::zero() ? gap : (gap_ * 7 + gap) / 8;
    }
    handed_ = true;
    last_handover_ = now;
    next = std::move(queue_.front());
    queue_.pop_front();
    next->granted = true;
  }
  next->wake.Close();
}

void Gate::Close() {
  std::vector<std::shared_ptr<Waiter>> waiting;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    waiting.assign(queue_.begin(), queue_.end());
  }
  for (const std::shared_ptr<Waiter>& w : waiting) w->wake.Close();
}

int64_t Gate::refused() const {
  std::lock_guard lock(mu_);
  return refused_;
}

}  // namespace kesh::sqldb
