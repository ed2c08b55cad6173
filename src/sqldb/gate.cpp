#include "sqldb/gate.h"

#include <fmt/format.h>

#include <optional>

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

Status Gate::Enter(const Context& ctx, Duration bound) {
  using internal::NeverDone;
  using internal::Until;
  KESH_TRY(ctx.Err());
  Waiter w;
  Signal::Subscription woken;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(GateClosedError());
    if (free_ > 0 && queue_.empty()) {
      --free_;
      return Ok();
    }
  }
  // Registered outside the lock: a context already done runs it here.
  if (!NeverDone(ctx)) {
    woken = ctx.Done().OnClose([this, &w] {
      std::lock_guard lock(mu_);
      w.woken = true;
      w.cv.notify_one();
    });
  }
  const auto now = std::chrono::steady_clock::now();
  const auto until = Until(ctx, now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(bound));
  std::unique_lock lock(mu_);
  if (closed_) return Fail(GateClosedError());
  if (free_ > 0 && queue_.empty()) {
    --free_;
    return Ok();
  }
  // Slots free up about one per gap_: the callers ahead and this one
  // need that many gaps.
  if (gap_.count() > 0 && now + gap_ * static_cast<int64_t>(queue_.size() + 1) > until) {
    ++refused_;
    return Fail(BusyError(what_, bound));
  }
  queue_.push_back(&w);
  while (!w.granted && !w.woken && !closed_) {
    if (w.cv.wait_until(lock, until) == std::cv_status::timeout) break;
  }
  if (w.granted) {
    lock.unlock();
    if (Status st = ctx.Err(); !st) {
      Leave();
      return st;
    }
    return Ok();
  }
  std::erase(queue_, &w);
  if (closed_) return Fail(GateClosedError());
  if (Status st = ctx.Err(); !st && !HasCode(st.error(), Code::kDeadlineExceeded)) return st;
  ++refused_;
  return Fail(BusyError(what_, bound));
}

void Gate::Leave() {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  // A closed gate grants no one: its waiters are on their way out, and a
  // slot handed to one would be used on what was closed.
  if (queue_.empty() || closed_) {
    ++free_;
    handed_ = false;
    // Nobody waits, so slots are not what holds callers back: the pace
    // measured before says nothing about the next spell.
    gap_ = gap_.zero();
    return;
  }
  // Only gaps between handovers measure the pace: an idle spell is not one.
  if (handed_) {
    const auto gap = now - last_handover_;
    gap_ = gap_.count() == 0 ? gap : (gap_ * 7 + gap) / 8;
  }
  handed_ = true;
  last_handover_ = now;
  Waiter* next = queue_.front();
  queue_.pop_front();
  next->granted = true;
  next->cv.notify_one();
}

void Gate::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (Waiter* w : queue_) w->cv.notify_one();
}

int64_t Gate::refused() const {
  std::lock_guard lock(mu_);
  return refused_;
}

}  // namespace kesh::sqldb
