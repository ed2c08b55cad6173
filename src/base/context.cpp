#include "base/context.h"
#include "base/sync/context_value.h"

#include <cstdio>
#include <cstdlib>

namespace kesh {

// ---- Signal

Signal::~Signal() = default;

void Signal::Close() {
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_.load(std::memory_order_relaxed)) {
    // A second Close returns once the first has finished, unless it comes
    // from one of the first's own OnClose functions.
    if (closer_ != std::this_thread::get_id())
      cv_.wait(lock, [&] { return finished_.load(std::memory_order_relaxed); });
    return;
  }
  closed_.store(true, std::memory_order_release);
  closer_ = std::this_thread::get_id();
  while (!callbacks_.empty()) {
    std::map<uint64_t, std::function<void()>> callbacks;
    callbacks.swap(callbacks_);
    firing_ = true;
    lock.unlock();
    for (auto& [id, fn] : callbacks) fn();
    lock.lock();
  }
  firing_ = false;
  // Waiters return only from here on, and this notify under the lock is the
  // last touch of *this: a waiter may destroy the Signal as soon as it wakes.
  finished_.store(true, std::memory_order_release);
  cv_.notify_all();
}

bool Signal::ClosedByThisThreadLocked() const {
  return closed_.load(std::memory_order_relaxed) && closer_ == std::this_thread::get_id();
}

void Signal::Wait() const {
  if (finished_.load(std::memory_order_acquire)) return;
  std::unique_lock<std::mutex> lock(mu_);
  if (ClosedByThisThreadLocked()) return;
  cv_.wait(lock, [&] { return finished_.load(std::memory_order_relaxed); });
}

bool Signal::WaitFor(Duration d) const {
  if (finished_.load(std::memory_order_acquire)) return true;
  if (d.count() <= 0) return IsClosed();
  return WaitUntil(std::chrono::steady_clock::now() + d);
}

bool Signal::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  if (finished_.load(std::memory_order_acquire)) return true;
  std::unique_lock<std::mutex> lock(mu_);
  if (ClosedByThisThreadLocked()) return true;
  return cv_.wait_until(lock, deadline, [&] { return finished_.load(std::memory_order_relaxed); });
}

Signal::Subscription Signal::OnClose(std::function<void()> fn) const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!closed_.load(std::memory_order_relaxed)) {
      uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return Subscription(this, id);
    }
  }
  fn();
  return Subscription();
}

void Signal::Unsubscribe(uint64_t id) const {
  std::unique_lock<std::mutex> lock(mu_);
  if (callbacks_.erase(id)) return;
  // Already taken by Close: wait until it ran, unless we are that thread.
  if (firing_ && closer_ != std::this_thread::get_id()) cv_.wait(lock, [&] { return !firing_; });
}

Signal::Subscription& Signal::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    Cancel();
    sig_ = o.sig_;
    id_ = o.id_;
    o.sig_ = nullptr;
  }
  return *this;
}

void Signal::Subscription::Cancel() {
  if (!sig_) return;
  const Signal* s = sig_;
  sig_ = nullptr;
  s->Unsubscribe(id_);
}

// ---- Context

namespace internal {

struct ContextState {
  Signal done;
  std::optional<Time> deadline;
  // Kept alive while subscribed to it; declared before the subscription so
  // the subscription goes first.
  std::shared_ptr<ContextState> parent;

  std::mutex mu;
  std::optional<Error> err;          // guarded by mu
  Signal::Subscription parent_sub;  // guarded by mu

  // A value carried under a key (WithValue); set before the state is shared
  // and never changed.
  const void* value_key = nullptr;
  void* value = nullptr;
  Timer timer;                       // guarded by mu

  Status Err() {
    std::lock_guard<std::mutex> lock(mu);
    if (err) return Fail(*err);
    return Ok();
  }

  void Cancel(const Error& why) {
    Signal::Subscription sub;
    Timer t;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (err) return;
      err = why;
      sub = std::move(parent_sub);
      t = std::move(timer);
    }
    done.Close();
    // Both may be ours to drop from inside their own callbacks: neither waits
    // on the calling thread.
    sub.Cancel();
    t.Stop();
  }
};

}  // namespace internal

namespace {

const std::shared_ptr<internal::ContextState>& BackgroundState() {
  static const auto* state = new std::shared_ptr<internal::ContextState>(
      std::make_shared<internal::ContextState>());
  return *state;
}

}  // namespace

struct ContextAccess {
  static const std::shared_ptr<internal::ContextState>& State(const Context& c) { return c.state_; }
  static Context Make(std::shared_ptr<internal::ContextState> s) { return Context(std::move(s)); }
};

Context::Context() : state_(BackgroundState()) {}
Context Context::Background() { return Context(); }
const Signal& Context::Done() const { return state_->done; }
Status Context::Err() const { return state_->Err(); }
std::optional<Time> Context::Deadline() const { return state_->deadline; }

namespace {

std::shared_ptr<internal::ContextState> NewChild(const Context& parent,
                                                 std::optional<Time> deadline) {
  auto state = std::make_shared<internal::ContextState>();
  const auto& p = ContextAccess::State(parent);
  state->parent = p;
  state->deadline = deadline;
  std::weak_ptr<internal::ContextState> weak = state;
  internal::ContextState* raw_parent = p.get();
  auto sub = p->done.OnClose([weak, raw_parent] {
    if (auto child = weak.lock()) {
      Status why = raw_parent->Err();
      child->Cancel(why ? Error(kErrCanceled) : why.error());
    }
  });
  {
    std::lock_guard<std::mutex> lock(state->mu);
    if (!state->err) state->parent_sub = std::move(sub);
  }
  return state;
}

CancelFunc MakeCancel(const std::shared_ptr<internal::ContextState>& state) {
  return [state] { state->Cancel(Error(kErrCanceled)); };
}

}  // namespace

ContextAndCancel WithCancel(const Context& parent) {
  auto state = NewChild(parent, parent.Deadline());
  return {ContextAccess::Make(state), MakeCancel(state)};
}

ContextAndCancel WithDeadline(const Context& parent, Time deadline, const Clock& clock) {
  if (auto pd = parent.Deadline(); pd && *pd <= deadline) return WithCancel(parent);
  auto state = NewChild(parent, deadline);
  if (clock.Now() >= deadline) {
    state->Cancel(Error(kErrDeadlineExceeded));
  } else {
    std::weak_ptr<internal::ContextState> weak = state;
    Timer t = clock.AfterFunc(deadline, [weak] {
      if (auto s = weak.lock()) s->Cancel(Error(kErrDeadlineExceeded));
    });
    std::lock_guard<std::mutex> lock(state->mu);
    if (!state->err) state->timer = std::move(t);
  }
  return {ContextAccess::Make(state), MakeCancel(state)};
}

ContextAndCancel WithTimeout(const Context& parent, Duration timeout, const Clock& clock) {
  return WithDeadline(parent, clock.Now() + timeout, clock);
}

Context WithoutCancel(const Context& parent) {
  // Linked for its values only: no subscription to the parent's done, no
  // deadline.
  auto state = std::make_shared<internal::ContextState>();
  state->parent = ContextAccess::State(parent);
  return ContextAccess::Make(std::move(state));
}

namespace internal {

Context WithValueSlot(const Context& parent, const void* key, void* value) {
  auto state = NewChild(parent, parent.Deadline());
  state->value_key = key;
  state->value = value;
  return ContextAccess::Make(std::move(state));
}

void* ValueSlot(const Context& ctx, const void* key) {
  for (const ContextState* s = ContextAccess::State(ctx).get(); s; s = s->parent.get())
    if (s->value_key == key) return s->value;
  return nullptr;
}

}  // namespace internal

// ---- WaitGroup

void WaitGroup::Add(int delta) {
  std::lock_guard<std::mutex> lock(mu_);
  count_ += delta;
  if (count_ < 0) {
    std::fputs("sync: negative WaitGroup counter\n", stderr);
    std::abort();
  }
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0; });
}

bool WaitGroup::WaitFor(Duration d) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, d, [&] { return count_ == 0; });
}

}  // namespace kesh
