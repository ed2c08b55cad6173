#pragma once
// The tells that a pull request cannot be merged: once per head commit, to
// the live session that opened it and the live holders of work naming it;
// a conflict gone settles "superseded", and an opener with no live session
// gets a held notice. Runs on the outputs tick's thread while messaging is
// on; sends run outside every engine lock.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "forge/notices.h"
#include "forge/pr_records.h"
#include "work/core/refstate.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::topics::outputs {

// One opener or holder resolved to a registry session.
struct conflictReach {
  std::string session;  // the registry session; empty when none is known
  std::string native;
  std::string runtime;
  int64_t pid = 0;
  bool live = false;
};

// Who has a stake in a pull request, as the transition tells find them.
class ConflictStakeholders {
 public:
  virtual ~ConflictStakeholders() = default;
  // The tasks naming url; an error when they could not be read.
  virtual Result<std::vector<kesh::work::RefTask>> TasksNamingURL(std::string_view url) = 0;
  // The sessions holding those tasks.
  virtual std::vector<kesh::outputs::PROpener> HoldersOf(const std::vector<kesh::work::RefTask>& tasks) = 0;
  // Each person resolved at now, in the order given.
  virtual std::vector<conflictReach> ResolveOpeners(const std::vector<kesh::outputs::PROpener>& people, Time now) = 0;
  // The notices to hold for the openers' agents, from base.
  virtual std::vector<kesh::outputs::HeldNotice> NoticesFor(const kesh::outputs::HeldNotice& base,
                                                            const std::vector<kesh::outputs::PROpener>& openers,
                                                            Time now) = 0;
};

inline constexpr int64_t kConflictTries = 3;

// relation 0: the session opened it; 1: it holds work naming it.
std::string prMergeConflictAsk(std::string_view url, std::string_view headSHA, const std::vector<kesh::work::RefTask>& tasks,
                               int relation);

// The number of messages sent; nothing without stakeholders.
int TellPRMergeConflicts(engine::Engine& e, ConflictStakeholders* people, Time now);

// Fills the tick's merge-conflict telling slot with the engine's own
// stakeholders.
void InstallPRMergeConflictTells(engine::Engine& e);

}  // namespace kesh::topics::outputs
