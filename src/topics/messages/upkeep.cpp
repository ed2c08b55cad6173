/*
 * Runs the background work on message threads: the single move of mission threads, the correlation
 * of asks with transcripts on a detached thread, and the timed sweep of credentials. Its state is
 * kept per engine in two feature states, each with its own guards. A correlation goes from
 * CorrelateMessagesAside, which raises the running flag, to CorrelateMessages on the new thread,
 * then to Done, which lowers the flag. StopCorrelations has to run before the engine goes away,
 * since the detached thread holds references to the engine and to the state.
 */
#include "topics/messages/upkeep.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "base/thread.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "engine/family_needs.h"
#include "messaging/credentials.h"
#include "messaging/switch.h"
#include "messaging/threads.h"
#include "outputs/store.h"
#include "registry/store.h"
#include "txread/txread.h"

namespace kesh::topics::messages {
namespace {

struct UpkeepState {
  std::once_flag migrated;
  std::mutex sweep_mu;
  Time swept_at{};  // guarded by sweep_mu; zero: never
};

// The correlation runs detached, so no finished thread waits to be joined;
// Stop waits on cv for one still running.
struct CorrelationState {
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;  // guarded by mu
  bool stopped = false;  // guarded by mu

  // Raises stopped under the mutex a start also takes, and before waiting, so no new run can begin
  // between the end of the wait and the return.
  void Stop() {
    std::unique_lock lock(mu);
    stopped = true;
    cv.wait(lock, [this] { return !running; });
  }
  // Notifies with mu still held, so a waiting Stop cannot return before this thread has finished
  // with cv.
  void Done() {
    std::lock_guard lock(mu);
    running = false;
    cv.notify_all();
  }
};

std::mutex& CorrelateFnMu() {
  static std::mutex mu;
  return mu;
}
CorrelateThreadsFn& CorrelateFn() {
  static CorrelateThreadsFn fn;  // guarded by CorrelateFnMu; empty: the default
  return fn;
}

}  // namespace

Result<messaging::TranscriptEvents> EngineTranscriptSource::Events(std::string_view session,
                                                                   Time from) {
  const std::string id(session);
  KESH_ASSIGN_OR_RETURN(engine::Engine::LoadedTranscript lt, e_.Needs().Transcript(id));
  messaging::TranscriptEvents out;
  out.events = lt.tx->Since(lt.tx->SeqAt(from), kCorrelateEvents, kCorrelateBytes, id);
  // Taken from the transcript itself, not from the events returned, which the two limits may have
  // cut short.
  out.newest = lt.tx->NewestAt();
  return out;
}

std::vector<messaging::Migrated> MigrateThreads(engine::Engine& e) {
  const std::string state_dir = e.Config().StateDir;
  if (state_dir.empty()) return {};
  std::shared_ptr<const registry::State> reg;
  if (registry::Registry* r = e.Reg()) reg = r->Model().Snapshot();
  std::shared_ptr<const outputs::State> outs;
  if (auto* h = engine::OutputsDb(e.Outputs())) outs = h->Snapshot();
  // Goes through every claim on the mission and keeps the latest one whose session leads to a
  // named agent. With claims by bo at 0h, ada at 1h and a session without an agent at 2h, the
  // answer is ada. The name is empty when no claim qualifies or a snapshot is absent.
  const auto agent_of = [&](std::string_view mission) -> std::string {
    if (!reg || !outs || !outs->Claims) return {};
    std::string name;
    Time latest{};
    bool found = false;
    for (const auto& [key, claim] : *outs->Claims) {
      if (!claim || claim->Cart != mission) continue;
      auto ses = reg->Sessions.find(claim->Session);
      if (ses == reg->Sessions.end() || !ses->second || ses->second->AgentID.empty()) continue;
      auto agent = reg->Agents.find(ses->second->AgentID);
      if (agent == reg->Agents.end() || !agent->second || agent->second->Name.empty()) continue;
      if (!found || claim->At > latest) {
        name = agent->second->Name;
        latest = claim->At;
        found = true;
      }
    }
    return name;
  };
  return messaging::MigrateThreads(messaging::NewThreads(state_dir), agent_of);
}

void MigrateThreadsOnce(engine::Engine& e) {
  UpkeepState& s = e.Needs().StateOf<UpkeepState>();
  // The guard is spent even when nothing was moved, as with an empty state folder; only an
  // exception would leave it open for another call.
  std::call_once(s.migrated, [&] { (void)MigrateThreads(e); });
}

bool CorrelateMessagesAside(engine::Engine& e, Time now) {
  CorrelationState& s = e.Needs().StateOf<CorrelationState>();
  {
    // Testing and raising the flag under one lock keeps two ticks at the same moment from both
    // starting a thread.
    std::lock_guard lock(s.mu);
    if (s.running || s.stopped) return false;
    s.running = true;
  }
  Status started = StartDetached("the message correlation", [&e, &s, now] {
    CorrelateMessages(e, now);
    // Nothing of the engine is touched once the flag is down.
    s.Done();
  });
  if (!started) {
    // No thread exists to lower the flag, so it is lowered here; otherwise later ticks would be
    // refused and Stop would wait for ever.
    s.Done();
    return false;
  }
  return true;
}

void StopCorrelations(engine::Engine& e) { e.Needs().StateOf<CorrelationState>().Stop(); }

CorrelateThreadsFn SetCorrelateThreads(CorrelateThreadsFn fn) {
  std::lock_guard lock(CorrelateFnMu());
  return std::exchange(CorrelateFn(), std::move(fn));
}

void CorrelateMessages(engine::Engine& e, Time now) {
  const std::string state_dir = e.Config().StateDir;
  // A closing engine is not read again.
  if (state_dir.empty() || e.Life().IsDone()) return;
  CorrelateThreadsFn fn;
  {
    // Copied so the lock is not held through the run; a replacement made meanwhile affects the
    // next run, not this one.
    std::lock_guard lock(CorrelateFnMu());
    fn = CorrelateFn();
  }
  EngineTranscriptSource source(e);
  const messaging::Threads threads = messaging::NewThreads(state_dir);
  if (fn) {
    fn(threads, &source, now);
  } else {
    messaging::Correlate(threads, &source, now);
  }
}

bool SweepMessagingTokensDue(engine::Engine& e, Time now) {
  if (messaging::Off()) return false;
  UpkeepState& s = e.Needs().StateOf<UpkeepState>();
  {
    std::lock_guard lock(s.sweep_mu);
    if (!IsZero(s.swept_at) && now >= s.swept_at && now - s.swept_at < kTokenSweepEvery)
      return false;
    // Stamped before the sweep, so a second caller is refused while the first still sweeps,
    // without the lock being held over the disk work.
    s.swept_at = now;
  }
  SweepMessagingTokens(e);
  return true;
}

void SweepMessagingTokens(engine::Engine& e) {
  messaging::NewStore(e.Config().StateDir).Sweep();
}

}  // namespace kesh::topics::messages
