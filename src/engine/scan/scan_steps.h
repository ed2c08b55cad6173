#pragma once
// The transcript scan's steps (scan.cpp, discover.cpp, declarations.cpp):
// the walk, the process probe, the registry write and the declarations
// scan that EngineScans::ScanAt runs in order, over the scan part's state
// and what it was handed. One scan at a time, under the scan mutex; each
// step says which engine lock it expects (mu_: the engine's main mutex).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread.h"
#include "engine/declarations.h"
#include "engine/scan/scan.h"
#include "engine/scan/scans.h"

namespace kesh::engine {

class EngineScan {
 public:
  // n: what the scan part was handed; s: its state (both outlive this).
  EngineScan(const ScanNeeds& n, ScanState& s) : n_(n), s_(s) {}
  // Tells the analysis the caller, which holds the scan part's mu, holds
  // this step's (the same mutex).
  void AssertHeld() const KESH_ASSERT_CAPABILITY(n_.mu) { n_.mu->AssertHeld(); }
  // The walk, probe, reads and registry write of one scan; the number of
  // usage records the readers added.
  int64_t ScanBody(Time now);
  // Which agents are declared, over a fresh standing pass. Only the scan
  // calls it: one thread at a time, outside mu_.
  DeclarationScan ScanDeclarations(hooks::StandingPass& pass);
  // The recovered process ids of the registry's sessions from the open
  // transcript files; caller holds mu_.
  std::map<std::string, int64_t> RecoveredFromLocked(
      const registry::State& st, const std::map<std::string, int64_t>& open) const
      KESH_REQUIRES(n_.mu);

 private:
  Walked WalkTail(Time now);
  ScanReads ReadForScan();
  void ScanRegistryWithLocked(Time now, const std::map<std::string, int64_t>& pids, bool probed,
                              ScanReads& in) KESH_REQUIRES(n_.mu);
  std::vector<registry::Discovered> DiscoverLocked(Time now) KESH_REQUIRES(n_.mu);
  // The last discovery's sessions when asked to keep them and nothing it
  // read has moved since; null otherwise. Caller holds mu_.
  const std::vector<registry::Discovered>* KeptDiscoveryLocked(Time now) KESH_REQUIRES(n_.mu);
  // Whether nothing a discovery read, as k records it, has moved since it
  // ran, at the time now. Caller holds mu_.
  bool SameReadsLocked(const ScanState::KeptDiscovery& k, Time now) const KESH_REQUIRES(n_.mu);
  // At a first scan whose registry reader is still running: the discovery,
  // which reads only the index, run before the wait instead of after it.
  // Skipped while a registry made beside has yet to attach the index.
  void DiscoverAhead(Time now);
  // The ahead discovery's sessions when nothing it read has moved; null
  // otherwise. Caller holds mu_.
  const std::vector<registry::Discovered>* AheadDiscoveryLocked(Time now) KESH_REQUIRES(n_.mu);
  std::pair<std::map<std::string, int64_t>, bool> ProbePIDs(Time now, bool new_file, bool moved);
  // Before a new process watcher's first look: its process table is read on
  // a thread of its own while the walk runs, for that look to take.
  void ListProcessesEarly();
  // At a process's first scan: the registry's state is loaded on a thread
  // of its own while the walk, which never reads it, runs. The caller takes
  // it (which loads it there when the thread has not begun); later scans
  // and a refused start return null.
  std::unique_ptr<Beside<bool>> LoadRegistryBeside();
  // The process watcher's interval and the non-blank transcript roots.
  std::pair<Duration, std::vector<std::string>> WatchedRoots() const;
  void NotePIDMovesLocked(const std::map<std::string, int64_t>& old_map,
                          const std::map<std::string, int64_t>& new_map) KESH_REQUIRES(n_.mu);
  void FlushPIDMoves();
  void NoteSourceLocked(std::string_view id, const std::string& root, std::string_view label,
                        const std::optional<Error>& err, Time now) KESH_REQUIRES(n_.mu);
  // by_reads: every state in the index was made by this walk's reads, each
  // of which dropped its samples up to the prune's horizon.
  void PruneSamplesIfDue(Time now, bool aged, bool by_reads = false);
  // Whether the samples prune runs after this scan's walk.
  bool PruneDue(Time now) const;
  // The placement of a checkout root: outputs::PlaceCheckout without a
  // resolve_repository option; with one, a repository it finds is settled
  // and anything else is not.
  PlaceAnswer PlaceBuiltInRoot(const std::string& root) const;

  const ScanNeeds& n_;
  ScanState& s_;
};

}  // namespace kesh::engine
