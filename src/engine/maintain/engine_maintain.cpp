// The engine's maintainer slot: starting its one maintainer over the host,
// the running one, and the fast-input reads a wake asks of the part.
#include "engine/maintain/engine_maintain.h"

#include "engine/assembly/fast_inputs.h"
#include "engine/maintain/maintainer.h"
#include "engine/marks/journal_tails.h"
#include "engine/tables.h"

namespace kesh::engine {

EngineMaintain::~EngineMaintain() = default;

std::shared_ptr<Maintainer> EngineMaintain::Start(MaintainConfig cfg) { return Install(std::move(cfg), true); }

std::shared_ptr<Maintainer> EngineMaintain::StartStepped(MaintainConfig cfg) {
  return Install(std::move(cfg), false);
}

std::shared_ptr<Maintainer> EngineMaintain::Install(MaintainConfig cfg, bool thread) {
  std::shared_ptr<Maintainer> m;
  {
    MutexLock lock(maint_start_mu_);
    if (maintainer_) return maintainer_;
    if (!cfg.clock) cfg.clock = needs_.clock;
    m = std::make_shared<Maintainer>(*needs_.host, std::move(cfg));
    maintainer_ = m;
  }
  if (thread) {
    m->Start();
  } else {
    m->Attach();
  }
  return m;
}

std::shared_ptr<Maintainer> EngineMaintain::Running() const {
  MutexLock lock(maint_start_mu_);
  return maintainer_;
}

void EngineMaintain::Stopped(const MaintainerDoor* door) {
  std::shared_ptr<Maintainer> gone;  // released outside the lock
  MutexLock lock(maint_start_mu_);
  if (maintainer_.get() == door) gone = std::move(maintainer_);
}

bool EngineMaintain::Warm() const {
  MutexLock lock(*needs_.mu);
  return *needs_.fast != nullptr;
}

void EngineMaintain::Unsend(const std::vector<std::string>& topics) {
  if (topics.empty()) return;
  {
    MutexLock lock(*needs_.mu);
    if (const std::shared_ptr<FastInputs>& fast = *needs_.fast) {
      auto unsent = std::make_shared<const std::string>(kUnsentKey);
      for (const std::string& t : topics) fast->keys[t] = unsent;
    }
  }
  needs_.journal().RemarkTopics(topics);
}

}  // namespace kesh::engine
