// The hook fast path and the live topic reads.
#include "engine/engine.h"

namespace kesh::engine {

int64_t Engine::ApplyHooks(Time now) {
  (void)now;
  return 0;
}

void Engine::SetOnHooksApplied(std::function<void(int64_t, bool)> fn) { on_applied_ = std::move(fn); }

void Engine::SetAwaitFirstBuild(std::function<bool()> fn) {
  // An empty function is stored as a null pointer, so one null test covers it. The object is built
  // before the lock is taken, which keeps the allocation out of the locked part.
  auto p = fn ? std::make_shared<const std::function<bool()>>(std::move(fn)) : nullptr;
  std::lock_guard lock(published_mu_);
  await_first_build_ = std::move(p);
}

Result<wire::Snapshot> Engine::ReadTopics(Time now) { return Snapshot(now); }

std::optional<wire::Snapshot> Engine::LiveTopics(Time) { return std::nullopt; }

std::optional<wire::Snapshot> Engine::TeamPassTopics() { return std::nullopt; }

std::string Engine::RegWriteErr() const {
  std::lock_guard lock(mu_);
  return reg_write_err_;
}

std::vector<std::string> Engine::TakeHookPaths() {
  std::lock_guard lock(hook_paths_mu_);
  // Swaps in an empty list under the lock, so a path is handed out once.
  return std::exchange(hook_paths_, {});
}

std::shared_ptr<const wire::Work> Engine::WorkPublished() const {
  // The lock covers only the pointer's copy; the caller reads the const value without it.
  std::lock_guard lock(published_mu_);
  return work_published_;
}

std::shared_ptr<const LeaseRuns> Engine::WorkingPublished() const {
  std::lock_guard lock(published_mu_);
  return working_published_;
}

}  // namespace kesh::engine
