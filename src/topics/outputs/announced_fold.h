#pragma once
// Pull requests a session announced while it worked on one task, recorded
// on that task as references the session produced. Runs once per outputs
// tick, messaging on or off; its memory of settled announcements is in
// memory only, guarded by its own mutex (taken before the engine's main
// lock, never the other way).

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "work/core/records.h"
#include "work/verbs.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::topics::outputs {

struct announcedFold {
  std::mutex mu;
  std::map<std::string, Time> decided;  // announcement id -> its time
};
announcedFold& annFoldOf(engine::Engine& e);

inline constexpr Duration kAnnouncedFoldHorizon = 168 * kHour;

struct attemptedTask {
  std::string task;
  bool fromSession = false;  // the task already holds the reference from a session
};
// The task the session (else the registry session of the native id) had an
// attempt running on at the instant.
Result<attemptedTask> attemptedAt(const Context& ctx, kesh::work::RefLedger& ledger, std::string_view session,
                                  std::string_view nativeSession, Time at, const kesh::work::Ref& ref);

// The number of references recorded; 0 without a ledger.
int foldAnnouncedPRs(engine::Engine& e, Time now);

// Fills the tick's fold slot.
void InstallAnnouncedFold(engine::Engine& e);

}  // namespace kesh::topics::outputs
