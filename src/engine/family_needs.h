#pragma once
// What a family (a topic family, a full feature, the daemon's wiring) needs
// of the engine beyond its topics: its own state slot, the memo keys, the
// interactive marks and the maintainer's door, the work board bridge's
// reads and writes, the transcript reads and the owners of transcript
// files, and what the last scan left. Each is a named operation on the
// engine's parts, so a family couples to this one interface and never to
// how the engine splits its work among its parts.
//
// A view: Engine::Needs() makes one over the engine's parts, cheap to make
// and to copy, valid as long as the engine. Methods whose names end in
// Locked expect the engine's main mutex held (MutexLock lock(e.Mu()) or
// e.WithLock); the others take what they need themselves, as the part they
// reach says.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sync/mutex.h"
#include "base/time.h"
#include "engine/assembly/build_inputs.h"
#include "engine/feature_state.h"
#include "engine/maintain/doors.h"
#include "engine/maintain/maintain.h"
#include "engine/memo.h"
#include "engine/memo_book.h"
#include "engine/scan/owners.h"
#include "engine/scan/scan_left.h"
#include "engine/scan/scans.h"
#include "engine/scan/transcript_reads.h"
#include "engine/work_bridge.h"

namespace kesh::engine {

class FamilyNeeds {
 public:
  // The engine's parts this view reaches, all borrowed from the engine.
  struct Parts {
    FeatureStates& states;
    MemoBook& memo;
    engine::Doors& doors;
    EngineWorkBridge& bridge;
    EngineTranscripts& transcripts;
    EngineScans& scans;
    Mutex& mu;  // the engine's main mutex
  };
  explicit FamilyNeeds(Parts parts) : p_(parts) {}

  // ---- The family's own state (engine/feature_state.h) ----
  // One object per type, made on first use, living as long as the engine.
  template <class T>
  T& StateOf() {
    return p_.states.Of<T>();
  }

  // ---- Memo keys (engine/memo_book.h) ----
  // Registers (an empty function removes) the key of one in-memory memo
  // input the family declared.
  void SetMemoKey(std::string_view name, std::function<uint64_t()> key);
  // The topics whose memo stamps moved since the base, which becomes them.
  std::vector<std::string> MemoMarks(const Stamps& stamps);
  // Takes the stamps read before a full build or a reconciliation as the base.
  void AdoptMemo(const Stamps& stamps);
  const std::optional<Stamps>& MemoBaseLocked() const KESH_REQUIRES(p_.mu);
  void SetMemoBaseLocked(Stamps base) KESH_REQUIRES(p_.mu);
  void SetMemoBaseEntryLocked(std::string_view name, uint64_t stamp) KESH_REQUIRES(p_.mu);

  // ---- Interactive marks and the maintainer (engine/maintain/doors.h) ----
  void MarkInteractive(const std::vector<std::string>& topics);
  void SetOnInteractive(std::function<void()> fn);
  TopicNameSet TakeInteractive();
  bool InteractiveWaiting() const;
  TopicNameSet InteractiveNow() const;
  void SetMaintainer(std::shared_ptr<MaintainerDoor> m);
  bool MaintainerRunning() const;

  // ---- The work board bridge (engine/work_bridge.h) ----
  void ScanWork(Time now);
  void JudgeHolds(const Status& look);
  void JudgeHolds(Time now);
  void StopJudge();
  std::map<std::string, work::Verdict> SessionVerdicts(const std::vector<std::string>& ids) const;
  std::map<std::string, work::Verdict> HelperVerdicts(
      const std::vector<work::SlotRef>& slots) const;
  bool JudgeReady() const;
  work::RepositoryFiller* RepositoryFiller() const;
  work::SummaryFiller* SummaryFiller() const;
  work::Store* WorkDetailReader() const;
  WorkCapabilities WorkStoreCapabilities() const;
  bool HasWork() const;
  work::ExploreStore* ExplorationReader() const;
  work::EventTailer* EventHistory() const;
  work::RecentReader* RecentReaderLocked() const KESH_REQUIRES(p_.mu);
  int64_t WorkChangeMark() const;
  work::PlanStore* PlanReader() const;
  Duration WorkReadBound() const;
  bool SessionLive(std::string_view session) const;
  Status MarkOurs(const std::vector<std::string>& sessions,
                  const std::function<void(registry::State&)>& also = {});
  void RememberCapped(const wire::Sessions* topic);
  void RememberCodexPaths(std::shared_ptr<const workbridge::codexPathThreads> paths);
  void RememberEnds(std::shared_ptr<const registry::State> st, const registry::Inputs& in);
  bool HasWorkLocked() const KESH_REQUIRES(p_.mu);
  const std::optional<Error>& WorkErrLocked() const KESH_REQUIRES(p_.mu);
  void ClearUnreachableLocked(uint64_t gen) KESH_REQUIRES(p_.mu);
  int64_t LiveSetDecided() const;
  std::map<std::string, std::vector<std::shared_ptr<const outputs::SpawnRecord>>> SpawnsOf(
      const std::vector<std::string>& parents) const;
  RepositoryDirs RepositoryDirsFor(const wire::Sessions* sessions) const;
  std::string BuiltInHome(const std::string& agent_id) const;
  std::string HomeOf(const std::string& agent_id, const std::string& declared_in,
                     const std::function<std::string(const std::string&)>& resolve) const;
  std::vector<std::string> AgentHomesOf(
      const registry::State* st, const std::string& agent_id,
      const std::function<std::string(const std::string&)>& resolve) const;
  wire::WorkFoldResult WorkFold(const wire::WorkFoldRequest& req);
  wire::WorkFoldDismissResult WorkFoldDismiss(const wire::WorkFoldDismissRequest& req,
                                              journal::Pending* receipt);

  // ---- Transcripts and their owners (engine/scan/transcript_reads.h) ----
  [[nodiscard]] Result<LoadedTranscript> Transcript(const std::string& session_id);
  std::shared_ptr<txread::Transcript> LoadTranscript(const std::string& session_id,
                                                     const std::string& runtime,
                                                     const std::vector<txread::FileRef>& refs);
  std::map<std::string, std::vector<std::string>> FilesByOwnerLocked(
      const std::set<std::string>* wanted) KESH_REQUIRES(p_.mu);
  std::vector<txread::FileRef> SessionRefsLocked(const registry::Session& s,
                                                 const std::vector<std::string>& paths) const
      KESH_REQUIRES(p_.mu);
  std::shared_ptr<const ownerIndex> OwnerIndexLocked() KESH_REQUIRES(p_.mu);
  std::string FileOwnerLocked(const std::string& path, const txindex::FileState& fs)
      KESH_REQUIRES(p_.mu);
  void EnsureCreditScopes();
  childCredits ChildCreditsLocked(const registry::State* st, const outputs::State* os,
                                  const RunThreadFn& run_thread) KESH_REQUIRES(p_.mu);
  [[nodiscard]] Result<wire::TranscriptPage> TranscriptPage(const wire::TranscriptRequest& req);
  [[nodiscard]] Result<wire::Tail> TranscriptTail(const std::string& session_id, int64_t from_seq);
  [[nodiscard]] Result<wire::FetchResult> TranscriptFetch(const wire::TranscriptRequest& req);

  // ---- The transcript scan (engine/scan/scans.h) ----
  const ScanLeft& ScanLeftLocked() const KESH_REQUIRES(p_.mu);
  void LeaveIndexFlush(bool leave);
  void AdoptPollAhead(std::unique_ptr<PollAhead> ahead);
  void KeepRegistryBeforeFirstScan();
  std::shared_ptr<const registry::State> TakeRegistryBeforeFirstScan();
  void KeepDiscoveryForNextScan();
  void SweepChildTranscripts(Time now);

 private:
  Parts p_;
};

}  // namespace kesh::engine
