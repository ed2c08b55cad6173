/*
 * Carries calls from topic families to five parts of the engine: the memo book, the doors, the
 * work board bridge, the transcripts and the scans. The bodies keep nothing between calls: the
 * arguments go to the part reached through p_, and its result or error comes back as it is. State
 * set through one copy of the view is therefore seen through another copy over the same engine. A
 * caller that needs several Locked reads to agree must make them under one hold of the mutex,
 * because nothing here joins separate calls.
 */
#include "engine/family_needs.h"

#include "engine/scan/scan.h"
#include "txread/txread.h"

// Each operation hands the call to the part that does it. A Locked one
// needs the engine's mutex held, as its declaration says, so its callers
// are checked; its body is left out of the analysis, which cannot see that
// the part borrows that same mutex. It makes no check of the holder's
// thread: a family's work run beside its caller, under the caller's hold
// (the session tallies priced ahead), calls these from another thread.

namespace kesh::engine {

void FamilyNeeds::SetMemoKey(std::string_view name, std::function<uint64_t()> key) {
  p_.memo.SetKey(name, std::move(key));
}
// Not a plain read: the stamps passed in become the new base, so a caller that drops the returned
// topics loses those moves for the next comparison.
std::vector<std::string> FamilyNeeds::MemoMarks(const Stamps& stamps) {
  return p_.memo.Marks(stamps);
}
void FamilyNeeds::AdoptMemo(const Stamps& stamps) { p_.memo.Adopt(stamps); }
// Gives a reference, not a copy, to state the main mutex guards. Copy what is needed before
// letting the mutex go.
const std::optional<Stamps>& FamilyNeeds::MemoBaseLocked() const KESH_NO_THREAD_SAFETY_ANALYSIS {
  return p_.memo.BaseLocked();
}
void FamilyNeeds::SetMemoBaseLocked(Stamps base) KESH_NO_THREAD_SAFETY_ANALYSIS {
  p_.memo.SetBaseLocked(std::move(base));
}
// Changes the stamp of one name, where SetMemoBaseLocked replaces the whole base.
void FamilyNeeds::SetMemoBaseEntryLocked(std::string_view name, uint64_t stamp) KESH_NO_THREAD_SAFETY_ANALYSIS {
  p_.memo.SetBaseEntryLocked(name, stamp);
}

void FamilyNeeds::MarkInteractive(const std::vector<std::string>& topics) {
  p_.doors.MarkInteractive(topics);
}
void FamilyNeeds::SetOnInteractive(std::function<void()> fn) {
  p_.doors.SetOnInteractive(std::move(fn));
}
TopicNameSet FamilyNeeds::TakeInteractive() { return p_.doors.TakeInteractive(); }
// The const here covers only the view. Its parts are held as references, so a const method can
// still reach operations that change a part.
bool FamilyNeeds::InteractiveWaiting() const { return p_.doors.InteractiveWaiting(); }
TopicNameSet FamilyNeeds::InteractiveNow() const { return p_.doors.InteractiveNow(); }
// The door is shared, not borrowed: the moved pointer passes the caller's share of the ownership
// on to the doors.
void FamilyNeeds::SetMaintainer(std::shared_ptr<MaintainerDoor> m) {
  p_.doors.SetMaintainer(std::move(m));
}
bool FamilyNeeds::MaintainerRunning() const { return p_.doors.MaintainerRunning(); }

void FamilyNeeds::ScanWork(Time now) { p_.bridge.ScanWork(now); }
void FamilyNeeds::JudgeHolds(const Status& look) { p_.bridge.JudgeHolds(look); }
// The overload is picked by the argument's type: a Status goes to the one above, a Time to this
// one. Both lead to the bridge's method of the same name.
void FamilyNeeds::JudgeHolds(Time now) { p_.bridge.JudgeHolds(now); }
void FamilyNeeds::StopJudge() { p_.bridge.stopJudge(); }
std::map<std::string, work::Verdict> FamilyNeeds::SessionVerdicts(
    const std::vector<std::string>& ids) const {
  return p_.bridge.sessionVerdicts(ids);
}
std::map<std::string, work::Verdict> FamilyNeeds::HelperVerdicts(
    const std::vector<work::SlotRef>& slots) const {
  return p_.bridge.helperVerdicts(slots);
}
bool FamilyNeeds::JudgeReady() const { return p_.bridge.judgeReady(); }
// The plain pointer passes no ownership to the caller, as with the other readers and stores given
// out below.
work::RepositoryFiller* FamilyNeeds::RepositoryFiller() const {
  return p_.bridge.RepositoryFiller();
}
work::SummaryFiller* FamilyNeeds::SummaryFiller() const { return p_.bridge.SummaryFiller(); }
work::Store* FamilyNeeds::WorkDetailReader() const { return p_.bridge.DetailReader(); }
WorkCapabilities FamilyNeeds::WorkStoreCapabilities() const { return p_.bridge.Capabilities(); }
bool FamilyNeeds::HasWork() const { return p_.bridge.HasWork(); }
work::ExploreStore* FamilyNeeds::ExplorationReader() const { return p_.bridge.ExplorationReader(); }
work::EventTailer* FamilyNeeds::EventHistory() const { return p_.bridge.EventHistory(); }
work::RecentReader* FamilyNeeds::RecentReaderLocked() const KESH_NO_THREAD_SAFETY_ANALYSIS {
  return p_.bridge.RecentReaderLocked();
}
int64_t FamilyNeeds::WorkChangeMark() const { return p_.bridge.WorkChangeMark(); }
work::PlanStore* FamilyNeeds::PlanReader() const { return p_.bridge.PlanReader(); }
Duration FamilyNeeds::WorkReadBound() const { return p_.bridge.WorkReadBound(); }
bool FamilyNeeds::SessionLive(std::string_view session) const {
  return p_.bridge.SessionLive(session);
}
// The header defaults also to an empty function, so a call with sessions alone hands the bridge
// one that must be tested before it is called.
Status FamilyNeeds::MarkOurs(const std::vector<std::string>& sessions,
                             const std::function<void(registry::State&)>& also) {
  return p_.bridge.MarkOurs(sessions, also);
}
void FamilyNeeds::RememberCapped(const wire::Sessions* topic) { p_.bridge.RememberCapped(topic); }
void FamilyNeeds::RememberCodexPaths(std::shared_ptr<const workbridge::codexPathThreads> paths) {
  p_.bridge.RememberCodexPaths(std::move(paths));
}
// The state is passed on as a shared pointer to a const value, so it can be kept without a copy;
// in is passed by reference only.
void FamilyNeeds::RememberEnds(std::shared_ptr<const registry::State> st,
                               const registry::Inputs& in) {
  p_.bridge.RememberEnds(std::move(st), in);
}
// For callers already under the main mutex; HasWork is the one to call without it, since it takes
// what it needs itself.
bool FamilyNeeds::HasWorkLocked() const KESH_NO_THREAD_SAFETY_ANALYSIS {
  return p_.bridge.HasWorkLocked();
}
// The reference leads into guarded state, so an error to be reported after the mutex is released
// has to be copied first.
const std::optional<Error>& FamilyNeeds::WorkErrLocked() const KESH_NO_THREAD_SAFETY_ANALYSIS {
  return p_.bridge.WorkErrLocked();
}
void FamilyNeeds::ClearUnreachableLocked(uint64_t gen) KESH_NO_THREAD_SAFETY_ANALYSIS {
  p_.bridge.ClearUnreachableLocked(gen);
}
int64_t FamilyNeeds::LiveSetDecided() const { return p_.bridge.LiveSetDecided(); }
// The records are shared and const: a caller may hold on to one after this map is gone, but not
// change it through the pointer.
std::map<std::string, std::vector<std::shared_ptr<const outputs::SpawnRecord>>>
FamilyNeeds::SpawnsOf(const std::vector<std::string>& parents) const {
  return p_.bridge.SpawnsOf(parents);
}
RepositoryDirs FamilyNeeds::RepositoryDirsFor(const wire::Sessions* sessions) const {
  return p_.bridge.RepositoryDirsFor(sessions);
}
std::string FamilyNeeds::BuiltInHome(const std::string& agent_id) const {
  return p_.bridge.BuiltInHome(agent_id);
}
std::string FamilyNeeds::HomeOf(
    const std::string& agent_id, const std::string& declared_in,
    const std::function<std::string(const std::string&)>& resolve) const {
  return p_.bridge.HomeOf(agent_id, declared_in, resolve);
}
std::vector<std::string> FamilyNeeds::AgentHomesOf(
    const registry::State* st, const std::string& agent_id,
    const std::function<std::string(const std::string&)>& resolve) const {
  return p_.bridge.AgentHomesOf(st, agent_id, resolve);
}
wire::WorkFoldResult FamilyNeeds::WorkFold(const wire::WorkFoldRequest& req) {
  return p_.bridge.WorkFold(req);
}
wire::WorkFoldDismissResult FamilyNeeds::WorkFoldDismiss(const wire::WorkFoldDismissRequest& req,
                                                         journal::Pending* receipt) {
  return p_.bridge.WorkFoldDismiss(req, receipt);
}

Result<LoadedTranscript> FamilyNeeds::Transcript(const std::string& session_id) {
  return p_.transcripts.Transcript(session_id);
}
// Takes the runtime and the file references from the caller, where Transcript starts from the
// session id alone. It returns a bare pointer, so no Error can come back with it.
std::shared_ptr<txread::Transcript> FamilyNeeds::LoadTranscript(
    const std::string& session_id, const std::string& runtime,
    const std::vector<txread::FileRef>& refs) {
  return p_.transcripts.Load(session_id, runtime, refs);
}
std::map<std::string, std::vector<std::string>> FamilyNeeds::FilesByOwnerLocked(
    const std::set<std::string>* wanted) KESH_NO_THREAD_SAFETY_ANALYSIS {
  return p_.transcripts.FilesByOwnerLocked(wanted);
}
std::vector<txread::FileRef> FamilyNeeds::SessionRefsLocked(
    const registry::Session& s, const std::vector<std::string>& paths) const KESH_NO_THREAD_SAFETY_ANALYSIS {
  return p_.transcripts.SessionRefsLocked(s, paths);
}
// The shared pointer keeps the index alive after the mutex is released, unlike the Locked methods
// that return references.
std::shared_ptr<const ownerIndex> FamilyNeeds::OwnerIndexLocked() KESH_NO_THREAD_SAFETY_ANALYSIS {
  return p_.transcripts.OwnerIndexLocked();
}
// The part's method carries no Locked in its name, but the declaration here still asks for the
// main mutex, so callers must hold it.
std::string FamilyNeeds::FileOwnerLocked(const std::string& path, const txindex::FileState& fs) KESH_NO_THREAD_SAFETY_ANALYSIS {
  return p_.transcripts.FileOwner(path, fs);
}
void FamilyNeeds::EnsureCreditScopes() { p_.transcripts.EnsureCreditScopes(); }
childCredits FamilyNeeds::ChildCreditsLocked(const registry::State* st, const outputs::State* os,
                                             const RunThreadFn& run_thread) KESH_NO_THREAD_SAFETY_ANALYSIS {
  return p_.transcripts.ChildCreditsLocked(st, os, run_thread);
}
Result<wire::TranscriptPage> FamilyNeeds::TranscriptPage(const wire::TranscriptRequest& req) {
  return p_.transcripts.TranscriptPage(req);
}
Result<wire::Tail> FamilyNeeds::TranscriptTail(const std::string& session_id, int64_t from_seq) {
  return p_.transcripts.TranscriptTail(session_id, from_seq);
}
Result<wire::FetchResult> FamilyNeeds::TranscriptFetch(const wire::TranscriptRequest& req) {
  return p_.transcripts.Fetch(req);
}

// What this reference shows may change once the mutex is released; read or copy it under the same
// hold.
const ScanLeft& FamilyNeeds::ScanLeftLocked() const KESH_NO_THREAD_SAFETY_ANALYSIS {
  return p_.scans.ScanLeftLocked();
}
void FamilyNeeds::LeaveIndexFlush(bool leave) { p_.scans.LeaveIndexFlush(leave); }
// Ownership moves to the scans, and the caller's pointer is null afterwards.
void FamilyNeeds::AdoptPollAhead(std::unique_ptr<PollAhead> ahead) {
  p_.scans.AdoptPollAhead(std::move(ahead));
}
void FamilyNeeds::KeepRegistryBeforeFirstScan() { p_.scans.KeepRegistryBeforeFirstScan(); }
std::shared_ptr<const registry::State> FamilyNeeds::TakeRegistryBeforeFirstScan() {
  return p_.scans.TakeRegistryBeforeFirstScan();
}
void FamilyNeeds::KeepDiscoveryForNextScan() { p_.scans.KeepDiscoveryForNextScan(); }
// The time comes from the caller, not from a clock read here, so one pass can use the same moment
// for all its steps.
void FamilyNeeds::SweepChildTranscripts(Time now) { p_.scans.SweepChildTranscripts(now); }

}  // namespace kesh::engine
