#pragma once
// What the issue mirror needs of the engine that runs it, so this component
// never reaches the engine itself.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "issuesync/health_rows.h"
#include "issuesync/memory.h"
#include "issuesync/pickup.h"
#include "issuesync/steps.h"
#include "messaging/automated.h"

namespace kesh::work {
class IssueMirror;
class Store;
}

namespace kesh::issuesync {

// The engine's in-memory mirror state, one per engine.
struct Memory {
  issuePollMemory issuePoll;
  mirrorStatusCache mirrorStatus;
  pickupMemory pickupMem;
  NoMirrorSteps noSteps;
  MirrorSteps* steps = &noSteps;
};

class Host {
 public:
  virtual ~Host() = default;
  // The work store's mirror side; null when the store offers none.
  virtual work::IssueMirror* Mirror() = 0;
  virtual std::string StateDir() = 0;
  // The owner's home folder, for paths written for display.
  virtual std::string HomeDir() = 0;
  // One line for the daemon's log.
  virtual void Log(std::string_view line) = 0;
  // Runs fn under the engine's main lock; fn takes no engine lock.
  virtual void Locked(const std::function<void()>& fn) = 0;
  // Raised each time the workspace verbs save; read under the main lock.
  virtual uint64_t WorkspaceGenerationLocked() = 0;
  // The repository id of a folder, or empty.
  virtual std::string RepositoryIDOf(const std::string& folder) = 0;
  virtual Memory& Mem() = 0;
  // The work store's verbs (a task's detail, folds); null when none is
  // open. Called under Locked, like Mirror.
  virtual work::Store* Work() = 0;
  // The session's address with Ask empty, and whether the registry knows
  // it; takes the engine's main lock briefly, so never call it under Locked.
  virtual std::pair<messaging::AutomatedQuery, bool> automatedQueryFor(const std::string& session) = 0;
  // Sends one automated notice; by default messaging::SendAutomated().
  virtual messaging::AutomatedResult sendAutomated(std::string_view stateDir, const messaging::AutomatedQuery& q,
                                                   Time now) = 0;
  // Marks the topics for republishing whole; takes no lock the caller holds.
  virtual void MarkTopics(const std::vector<std::string>& topics) = 0;
};

}  // namespace kesh::issuesync
