/*
 * Keeps a locked count of admitted units and a shared signal that the last one out closes, so
 * Drain can wait without polling.
 */
#include "supervise/admission.h"

#include "supervise/wait_any.h"

namespace kesh::supervise {

std::optional<Admission::Release> Admission::Enter() {
  std::lock_guard lock(mu_);
  if (closed_) return std::nullopt;
  ++n_;
  auto once = std::make_shared<std::once_flag>();
  return Release([this, once] { std::call_once(*once, [this] { Leave(); }); });
}

void Admission::Leave() {
  std::shared_ptr<Signal> fire;
  {
    std::lock_guard lock(mu_);
    --n_;
    // Moving the signal out leaves zero_ empty, so a later wait makes a fresh one and does not
    // find it already closed.
    if (n_ == 0 && zero_) fire = std::move(zero_);
  }
  if (fire) fire->Close();
}

void Admission::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

int64_t Admission::Drain(const Context& ctx) {
  for (;;) {
    std::shared_ptr<Signal> zero;
    {
      std::lock_guard lock(mu_);
      if (n_ == 0) {
        closed_ = true;
        return 0;
      }
      if (!zero_) zero_ = std::make_shared<Signal>();
      zero = zero_;
    }
    // If the last unit leaves just as ctx ends, the loop counts again under the lock.
    if (internal::WaitAny({zero.get(), &ctx.Done()}) == 1 && !zero->IsClosed()) {
      std::lock_guard lock(mu_);
      closed_ = true;
      return n_;
    }
  }
}

int64_t Admission::InFlight() const {
  std::lock_guard lock(mu_);
  return n_;
}

bool Admission::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace kesh::supervise
