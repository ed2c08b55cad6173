// The engine as the issue mirror's host: its work store's mirror tables,
// state folder, log, main lock, repository resolver and the addressing and
// sending of its own notices to sessions.
#include <cstdlib>

#include "engine/automated_query.h"
#include "engine/engine.h"
#include "issuesync/host.h"
#include "messaging/automated.h"
#include "platform/dirs.h"
#include "registry/store.h"
#include "workbridge/repository_index.h"

namespace kesh::engine {

// Adapts the engine and its mirror part to the interface the issue sync calls. It holds only two
// references, so both objects must outlive the host.
class EngineMirrorHost final : public issuesync::Host {
 public:
  EngineMirrorHost(Engine& e, EngineMirror& m) : e_(e), m_(m) {}
  // Comes from a Locked getter, as Work does, so call it with the engine's main mutex held, for
  // example inside a function passed to Locked.
  work::IssueMirror* Mirror() override { return m_.StoreLocked(); }
  std::string StateDir() override { return e_.Config().StateDir; }
  std::string HomeDir() override { return platform::HomeDir(); }
  void Log(std::string_view line) override { m_.Log(line); }
  void Locked(const std::function<void()>& fn) override { e_.WithLock(fn); }
  uint64_t WorkspaceGenerationLocked() override {
    m_.AssertHeld();  // the host's Locked calls run under the engine's mu_
    return m_.WorkspaceGenerationLocked();
  }
  std::string RepositoryIDOf(const std::string& folder) override { return m_.RepositoryIDOf(folder); }
  issuesync::Memory& Mem() override { return m_.Memory(); }
  work::Store* Work() override { return m_.WorkLocked(); }
  std::pair<messaging::AutomatedQuery, bool> automatedQueryFor(const std::string& session) override {
    return AutomatedQueryFor(e_, session);
  }
  messaging::AutomatedResult sendAutomated(std::string_view stateDir, const messaging::AutomatedQuery& q,
                                           Time now) override {
    // The first call yields the sender, which is fetched for each notice and not kept, and the
    // second call sends.
    return messaging::SendAutomated()(stateDir, q, now);
  }
  void MarkTopics(const std::vector<std::string>& topics) override { e_.Marks().MarkTopics(topics); }

 private:
  Engine& e_;
  EngineMirror& m_;
};

// No host is set here: NewHost needs a reference to the finished object, so the host is made
// afterwards and handed over through SetHost.
EngineMirror::EngineMirror(Mutex& mu, ResolveRepositoryFn resolve,
                           std::function<void(std::string_view)> log)
    : mu_(mu),
      resolve_(std::move(resolve)), log_(std::move(log)), memory_(std::make_unique<issuesync::Memory>()) {}

// Defaulted here, where the host and memory types are complete, because the unique_ptr members
// need that to delete them.
EngineMirror::~EngineMirror() = default;

// Takes ownership; a host set earlier is destroyed by the assignment.
void EngineMirror::SetHost(std::unique_ptr<issuesync::Host> host) { host_ = std::move(host); }

std::unique_ptr<issuesync::Host> EngineMirror::NewHost(Engine& e, EngineMirror& m) {
  return std::make_unique<EngineMirrorHost>(e, m);
}

// A resolver that is set has the last word: when it finds nothing the answer is "", and the
// workbridge lookup is not tried. That lookup serves only when no resolver was given.
std::string EngineMirror::RepositoryIDOf(const std::string& folder) const {
  if (folder.empty()) return "";
  if (resolve_) {
    std::optional<RepositoryRef> ref = resolve_(folder);
    return ref ? ref->id : "";
  }
  return workbridge::RepositoryIDOf(folder);
}

}  // namespace kesh::engine
