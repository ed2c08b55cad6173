// The engine as the issue mirror's host: its work store's mirror tables,
// state folder, log, main lock, repository resolver and the addressing and
// sending of its own notices to sessions.
#include <cstdlib>

#include "engine/automated_query.h"
#include "engine/engine.h"
#include "engine/rules/rules_bridge.h"
#include "issuesync/host.h"
#include "messaging/automated.h"
#include "platform/dirs.h"
#include "registry/store.h"
#include "workbridge/repository_index.h"

namespace kesh::engine {

class EngineMirrorHost final : public issuesync::Host {
 public:
  explicit EngineMirrorHost(Engine& e) : e_(e) {}
  work::IssueMirror* Mirror() override { return EngineMirror(e_).StoreLocked(); }
  std::string StateDir() override { return e_.Config().StateDir; }
  std::string HomeDir() override { return platform::HomeDir(); }
  void Log(std::string_view line) override { EngineMirror(e_).Log(line); }
  void Locked(const std::function<void()>& fn) override { e_.WithLock(fn); }
  uint64_t WorkspaceGenerationLocked() override { return EngineMirror(e_).WorkspaceGenerationLocked(); }
  std::string RepositoryIDOf(const std::string& folder) override { return EngineMirror(e_).RepositoryIDOf(folder); }
  issuesync::Memory& Mem() override { return EngineMirror(e_).Memory(); }
  work::Store* Work() override { return EngineMirror(e_).WorkLocked(); }
  std::pair<messaging::AutomatedQuery, bool> automatedQueryFor(const std::string& session) override {
    return AutomatedQueryFor(e_, session);
  }
  messaging::AutomatedResult sendAutomated(std::string_view stateDir, const messaging::AutomatedQuery& q,
                                           Time now) override {
    return messaging::SendAutomated()(stateDir, q, now);
  }
  void MarkTopics(const std::vector<std::string>& topics) override { e_.Marks().MarkTopics(topics); }

 private:
  Engine& e_;
};

std::unique_ptr<issuesync::Host> EngineMirror::NewHost(Engine& e) { return std::make_unique<EngineMirrorHost>(e); }

work::IssueMirror* EngineMirror::StoreLocked() const { return e_.work_ ? e_.work_caps_.mirror : nullptr; }

work::Store* EngineMirror::WorkLocked() const { return e_.work_ ? e_.work_caps_.reader : nullptr; }

void EngineMirror::Log(std::string_view line) const { EngineRules(e_).Log(line); }

std::string EngineMirror::RepositoryIDOf(const std::string& folder) const {
  if (folder.empty()) return "";
  if (e_.opts_.resolve_repository) {
    std::optional<RepositoryRef> ref = e_.opts_.resolve_repository(folder);
    return ref ? ref->id : "";
  }
  return workbridge::RepositoryIDOf(folder);
}

}  // namespace kesh::engine
