#pragma once
// The engine's scan part: the transcript scan (scan.cpp, discover.cpp,
// sweep.cpp; its steps in engine/scan/scan_steps.h) with the state it keeps
// for the next scan, hands its caller or leaves for the topics that report
// on it. It owns that state (engine/scan/scan.h) and is handed the index,
// the stores, the features, the transcript part, the engine's two scan
// locks and the few engine operations a scan calls.
//
// Locks: a scan holds the engine's scan mutex (handed in) throughout and
// takes its main mutex (handed in) for the registry write; methods whose
// names end in Locked expect the main mutex held. The state's own groups
// are guarded as engine/scan/scan.h says.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/sync/mutex.h"
#include "base/time.h"
#include "integrate/hook_entries.h"
#include "wire/topics_flowcharts.h"

namespace kesh {
class Signal;
}
namespace kesh::config {
struct Config;
}
namespace kesh::hooks {
class StandingPass;
}
namespace kesh::ownerwords {
class Intake;
}
namespace kesh::registry {
class Registry;
struct Inputs;
struct State;
}  // namespace kesh::registry
namespace kesh::txindex {
class Store;
}
namespace kesh::upkeep {
class UpkeepTally;
}

namespace kesh::engine {

class BlindLog;
class Catalog;
class EngineTranscripts;
class JournalTails;
class PollAhead;
struct DeclarationHooks;
struct DeclarationScan;
struct ScanLeft;
struct ScanSeams;
struct ScanState;

// What a scan works on, each borrowed from the engine and living as long as
// it; set once at New, before any other thread.
struct ScanNeeds {
  Mutex* mu = nullptr;            // the engine's main mutex
  kesh::Mutex* scan_mu = nullptr;  // one scan at a time
  const config::Config* cfg = nullptr;
  const Clock* clock = nullptr;
  const Catalog* catalog = nullptr;
  txindex::Store* index = nullptr;
  registry::Registry* registry = nullptr;  // null: nothing is written
  upkeep::UpkeepTally* upkeep = nullptr;
  EngineTranscripts* transcripts = nullptr;
  BlindLog* blind = nullptr;  // null without a state folder
  // Whether a working folder is one this process keeps out of; empty: none.
  std::function<bool(const std::string& folder)> keep_out;
  // The engine's repository resolver; empty: the working repository's own.
  std::function<std::optional<wire::RepositoryRef>(const std::string& folder)> resolve_repository;
  // The agent scope of a folder's working repository; "" outside one.
  std::function<std::string(const std::string& folder)> scope_of;
  // The rulebook's built-in plugin folder; "" when there is none.
  std::function<std::string()> plugin_dir;
  // Whether this process started watching (the blind-period log's beat).
  std::function<bool()> watching;
  // The transcript walk began or ended (the walk clocks).
  std::function<void(Time now)> walk_began;
  std::function<void(Time at)> walk_ended;
  // The hook fast path: the paths hook events named since the last call,
  // and its drain into the registry (the number of events applied).
  std::function<std::vector<std::string>()> take_hook_paths;
  std::function<int64_t(Time now)> apply_hooks;
  // The fresh registry made beside the first walk: its done signal while
  // it is being made (null when none is), and the wait that attaches the
  // transcript index to it.
  std::function<Signal*()> registry_being_made;
  std::function<void()> settle_registry;
  // Probes the processes the last build's sessions hold; the sessions
  // marked.
  std::function<int()> probe_held_pids;
  // Re-marks topics whole for the maintainer.
  std::function<void(const std::vector<std::string>& topics)> mark_topics;
  // The journal tails' marks.
  std::function<JournalTails&()> journal;
  // Notes the registry write's outcome ("" after a good one); mu held.
  std::function<void(std::string err)> note_write_locked;
  // Where the scan's notices for a person go (a Codex name index that does
  // not read).
  std::function<void(std::string_view line)> notice;
};

class EngineScans {
 public:
  EngineScans();
  ~EngineScans();
  EngineScans(const EngineScans&) = delete;
  EngineScans& operator=(const EngineScans&) = delete;
  // Tells the analysis the engine, which holds its mu_, holds this part's.
  void AssertHeld() const KESH_ASSERT_CAPABILITY(n_.mu) { n_.mu->AssertHeld(); }

  // Once, at New, before any other thread.
  void Open(ScanNeeds needs);
  // The owner's words the Claude Code read captures: taken over at New,
  // before any other thread (only with a state folder); null without one.
  void SetOwnerWords(std::unique_ptr<ownerwords::Intake> words);
  ownerwords::Intake* OwnerWords() const;
  // The hook installations the last scan read; mu held.
  std::vector<integrate::HookStatus> HooksLocked() const KESH_REQUIRES(n_.mu);

  // Walks both transcript trees into the index, probes the processes that
  // hold transcripts open, applies pending hook events and writes what was
  // found into the registry in one update. Takes the scan mutex; never
  // fails. The number of usage records the readers added.
  int64_t ScanAt(Time now);
  // Whether the last scan moved anything a build reads.
  bool Moved() const;

  // With true, a scan leaves its index changes in memory for the caller's
  // own Index().Flush() (a one-shot writes them beside its answer); the
  // daemon's scans flush at their end.
  void LeaveIndexFlush(bool leave);
  // Hands the first walk a poll begun before the engine opened.
  void AdoptPollAhead(std::unique_ptr<PollAhead> ahead);
  // Asked before the first scan, that scan keeps the registry as its own
  // reader loaded it beside the walk, before the scan wrote anything.
  void KeepRegistryBeforeFirstScan();
  // What was kept, handed over once; null when it was not read that way
  // (not asked, no registry, no thread, no scan yet).
  std::shared_ptr<const registry::State> TakeRegistryBeforeFirstScan();
  // Asked by a caller whose scans follow one another at one time (a
  // one-shot): a scan's discovery keeps what it found, and the next takes
  // it instead of walking the index again when nothing it read has moved.
  void KeepDiscoveryForNextScan();
  // Removes the transcripts of the daemon's own child runs (hourly).
  void SweepChildTranscripts(Time now);
  // What the last scan left (caller holds mu for the Locked ones).
  const ScanLeft& ScanLeftLocked() const KESH_REQUIRES(n_.mu);
  // The registry's end and status inputs: the sources, the recovered
  // process ids and the thresholds, without the ids' owners; mu held.
  registry::Inputs StatusInputsLocked(Time now, const registry::State& st) const
      KESH_REQUIRES(n_.mu);
  // The repository the last scan placed a built-in agent's home in; "" for
  // none. Takes only the homes' own lock.
  std::string BuiltInHome(const std::string& agent_id) const;
  // Which agents are declared, over a fresh standing pass. Only the scan
  // calls it (and tests): one thread at a time, outside mu.
  DeclarationScan ScanDeclarations(hooks::StandingPass& pass);

  // ---- Seams for tests and benchmarks, set before the first scan ----
  void SetSeams(ScanSeams s);
  void SetWorkers(int n);
  void SetDeclarationHooks(DeclarationHooks h);
  // How often the index was asked for the files gone (takes the scan
  // mutex), and the kept and ahead discoveries taken (take mu).
  int ForgetLooks() const;
  int DiscoveriesTaken() const;
  int AheadDiscoveriesTaken() const;

 private:
  ScanNeeds n_;
  const std::unique_ptr<ScanState> scan_;
};

}  // namespace kesh::engine
