/*
 * Runs one sign-in at a time on a thread of its own: Start turns callers away while the shared
 * running flag is up, and otherwise puts in a new thread with a fresh cancellable context. The
 * destructor cancels that context and then waits for the thread, so an fn that ignores
 * cancellation holds up destruction.
 */
#include "topics/team/login_worker.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "base/log.h"

namespace kesh::topics::team {

struct loginWorker::impl {
  std::mutex mu;  // guards the members below
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> running;
  CancelFunc cancel;
};

loginWorker::loginWorker() : impl_(std::make_unique<impl>()) {}

loginWorker::~loginWorker() {
  std::thread t;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->cancel) impl_->cancel();
    t = std::move(impl_->thread);
  }
  if (t.joinable()) t.join();
}

void loginWorker::Start(std::function<void(const Context&)> fn) {
  std::thread old;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->running && impl_->running->load()) return;
    old = std::move(impl_->thread);
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto running = std::make_shared<std::atomic<bool>>(true);
    impl_->running = running;
    impl_->cancel = cancel;
    impl_->thread = std::thread([fn = std::move(fn), ctx = std::move(ctx), running] {
      try {
        fn(ctx);
      } catch (const std::exception& e) {
        Log(std::string("kesh: team sign-in: ") + e.what());
      } catch (...) {
        Log("kesh: team sign-in: unknown exception");
      }
      // Reached after either catch too, so an fn that throws still lets the next Start through.
      running->store(false);
    });
  }
  if (old.joinable()) old.join();  // finished: its flag was down
}

}  // namespace kesh::topics::team
