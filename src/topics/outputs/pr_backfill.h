#pragma once
// The one-time pull-request backfill of the outputs pass: the transcripts
// of sessions that started before the backfill first ran, and were active
// in the 30 days before that, are read once for the pull requests and
// background creates they left, a capped number of loads a pass, until
// every such session is done. Its progress lives in outputs.db, so the
// daemon and the one-shot verbs continue the same backfill.
//
// Runs on the outputs pass's thread; the engine's main lock is held only
// while choosing the sessions.

#include <functional>
#include <mutex>
#include <string>

#include "base/time.h"
#include "outputs/state/records.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::topics::outputs {

// The backfill's seams in the engine, guarded by mu.
struct BackfillState {
  std::mutex mu;
  // Whether a transcript file mentions a pull-request create; unset: the
  // outputs code's own file test (a file that cannot be opened does not).
  std::function<bool(const std::string& path)> fileMentionsPRCreate;
};
BackfillState& BackfillStateOf(engine::Engine& e);

// The detections a backfill keeps: pull requests a create returned (a
// shell's own answer, or a read of a background create's output), never
// ones only a runtime's note or another rule claims.
bool backfillKeeps(const kesh::outputs::Detected& d);

// One backfill pass at now: nothing once the backfill has finished.
void backfillPRs(engine::Engine& e, Time now);

// Fills the ledger's and the backfill's follow-up slots.
void InstallLedgerAndBackfill(engine::Engine& e);

}  // namespace kesh::topics::outputs
