#pragma once
// The engine's side of thread upkeep: the move of the retired per-mission
// threads to their agents (once per engine), the correlation of asks with
// the sessions' transcripts, the sweep of dead messaging credentials (at
// most once a minute) and the engine as the transcripts source the
// correlation reads. The work itself is the messaging component's.
//
// Safe for concurrent use: the run-once guard and the sweep's time are the
// engine's feature state, each under its own guard.

#include <functional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "messaging/correlate.h"
#include "messaging/migrate.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::topics::messages {

inline constexpr Duration kTokenSweepEvery = 60 * kSecond;
// What one correlation reads of a session's transcript.
inline constexpr int64_t kCorrelateEvents = 5000;
inline constexpr int64_t kCorrelateBytes = 262144;

// The engine's transcripts from the first event not before an instant.
class EngineTranscriptSource final : public messaging::Transcripts {
 public:
  explicit EngineTranscriptSource(engine::Engine& e) : e_(e) {}
  Result<messaging::TranscriptEvents> Events(std::string_view session, Time from) override;

 private:
  engine::Engine& e_;
};

// The mission threads moved, each to the agent of the session that claimed
// the mission last; nothing without a state folder.
std::vector<messaging::Migrated> MigrateThreads(engine::Engine& e);
// MigrateThreads the first time it is called on the engine; concurrent
// first callers wait for the one run.
void MigrateThreadsOnce(engine::Engine& e);

// The correlation the engine runs; messaging::Correlate unless replaced.
using CorrelateThreadsFn =
    std::function<void(const messaging::Threads&, messaging::Transcripts*, Time)>;
// Replaces it (an empty fn restores the default); the one it replaced.
CorrelateThreadsFn SetCorrelateThreads(CorrelateThreadsFn fn);
// One correlation on the caller's thread; nothing without a state folder.
void CorrelateMessages(engine::Engine& e, Time now);
// CorrelateMessages on a thread of its own, returning at once: false, and
// none started, while one still runs, once StopCorrelations ran, or when no
// thread could be started.
bool CorrelateMessagesAside(engine::Engine& e, Time now);
// Waits for a correlation still running; none starts after.
void StopCorrelations(engine::Engine& e);

// Sweeps when messaging is on and no sweep ran in the minute before now (a
// clock that went back sweeps at once); true when it swept.
bool SweepMessagingTokensDue(engine::Engine& e, Time now);
// Drops the dead entries of the messaging credentials store now.
void SweepMessagingTokens(engine::Engine& e);

}  // namespace kesh::topics::messages
