#pragma once
// The tasks room as one object over the core: filing, offers, claims and
// leases, heartbeats, finishing, the lease and hold judge, worker slots,
// folds, reroutes, related work and the board sweep's store side, refs and
// back-fills. It implements RepositoryFiller, SummaryFiller, SlotStore,
// TaskStarts, GroupReader, SweepStore, RefLedger, PRObservationInspector,
// DraftForeseer, relatedChecker, MergeCompleter, JudgeDesk and SuggestionDesk.
//
// Ownership and threads: the store that joins the rooms (work::SQLite)
// owns it, and the core and the rooms below it outlive it; several threads
// may call it at once, as they may the core. Lock order: noVerdictMu_ is
// taken before a pooled connection, never the other way round.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "work/asks/asks.h"
#include "work/core/core.h"
#include "work/tasks/backfill.h"
#include "work/tasks/pr_observation.h"
#include "work/tasks/related.h"
#include "work/tasks/slots.h"
#include "work/tasks/sweep.h"
#include "base/sync/mutex.h"

namespace kesh::work {

class GroupReader {
 public:
  virtual ~GroupReader() = default;
  // The partners of each task whose newest claim named a group (plan steps
  // resolved to the tasks they filed). Errors: "work: reading the group
  // claims: %w", "... claims' steps: %w", "work: reading which group tasks
  // ended: %w".
  [[nodiscard]] virtual Result<Groups> GroupsOf(const Context& ctx, const std::vector<std::string>& tasks) = 0;
};

// What the daemon's pull-request passes need of the store's refs.
class RefLedger {
 public:
  virtual ~RefLedger() = default;
  // Appends one "ref_state_changed" event unless the task already has the
  // same change; whether it wrote. Refusals: no task; no ref id or state.
  [[nodiscard]] virtual Result<bool> RecordRefState(const Context& ctx, std::string_view task,
                                                    RefStateChange c) = 0;
  // The one task the session held at the instant (none for none or several).
  [[nodiscard]] virtual Result<AttemptedTask> TaskAttemptedAt(const Context& ctx, std::string_view session,
                                                              Time at, const Ref& ref) = 0;
  [[nodiscard]] virtual Result<std::vector<RefTask>> TasksByRef(const Context& ctx, const Ref& ref) = 0;
};

// Whether a task's pull-request reference rests on more than early scans.
class PRObservationInspector {
 public:
  virtual ~PRObservationInspector() = default;
  // Unavailable, with the error, when a read failed.
  virtual RefProvenance PRObservationRefStatus(const Context& ctx, std::string_view task, const Ref& ref,
                                               std::string_view session, Time at) = 0;
};

// Whether a filing would become a draft, asked before filing it.
class DraftForeseer {
 public:
  virtual ~DraftForeseer() = default;
  // Reads no database.
  virtual bool WouldDraft(const Draft& d) const = 0;
};

// What a filing is checked against before it is filed: the open items
// closest to it, what its key already made, and the day's model count.
class relatedChecker {
 public:
  virtual ~relatedChecker() = default;
  [[nodiscard]] virtual Result<std::vector<Candidate>> Candidates(const Context& ctx, const Probe& p) = 0;
  [[nodiscard]] virtual Result<::kesh::work::Replayed> Replay(const Context& ctx, std::string_view key) = 0;
  [[nodiscard]] virtual Result<bool> TakeModelAttempt(const Context& ctx, std::string_view purpose,
                                                      int64_t ceiling) = 0;
};

// Completes a handed-off task whose own pull request merged.
class MergeCompleter {
 public:
  virtual ~MergeCompleter() = default;
  // The task after the completion; none when it was not completed (no
  // error). Errors: the store's, with nothing written.
  [[nodiscard]] virtual Result<std::optional<Task>> CompleteByMerge(const Context& ctx, std::string_view task,
                                                                    const RefStateChange& c) = 0;
};

// What the related-work judges' board sweep needs of the store.
class SweepStore {
 public:
  virtual ~SweepStore() = default;
  [[nodiscard]] virtual Result<BoardRanking> RankBoard(const Context& ctx, std::string_view repository,
                                                       int depth) = 0;
  [[nodiscard]] virtual Result<::kesh::work::SweepExclusions> SweepExclusions(const Context& ctx,
                                                                              std::string_view repository) = 0;
  [[nodiscard]] virtual Status ReplaceSuggestions(const Context& ctx, std::string_view repository,
                                                  std::string_view sweep, const std::vector<Suggestion>& made,
                                                  const std::vector<RelatedPair>& related,
                                                  const std::vector<Pair>& judged) = 0;
  // The same day's ceiling as the filing check's, for the sweep's purpose.
  [[nodiscard]] virtual Result<bool> TakeModelAttempt(const Context& ctx, std::string_view purpose,
                                                      int64_t ceiling) = 0;
};

// When the judge last stamped its pass.
struct PassedAt {
  Time at;
  bool known = false;
};

// The judge's pass over expired leases, and when it last stamped one.
class JudgeDesk {
 public:
  virtual ~JudgeDesk() = default;
  virtual JudgeResult JudgeHolds(const Context& ctx, Time now, Duration deadline) = 0;
  [[nodiscard]] virtual Result<PassedAt> JudgePassedAt(const Context& ctx) = 0;
};

// The standing suggestions of the related-work sweep, as the owner acts on them.
class SuggestionDesk {
 public:
  virtual ~SuggestionDesk() = default;
  [[nodiscard]] virtual Result<std::vector<Suggestion>> Suggestions(const Context& ctx,
                                                                    std::string_view repository) = 0;
  [[nodiscard]] virtual Result<Suggestion> StandingSuggestion(const Context& ctx, int64_t id) = 0;
  [[nodiscard]] virtual Status DismissSuggestion(const Context& ctx, int64_t id) = 0;
  [[nodiscard]] virtual Result<::kesh::work::Folded> FoldSuggested(const Context& ctx, int64_t id,
                                                                   std::string_view survivor,
                                                                   const std::vector<std::string>& tasks) = 0;
};

// "a late %s arrived after ..." with the note after ": ".
std::string lateArrived(std::string_view outcome, std::string_view note, std::string_view ended_by);
// "%s waits on %s, which is still open — complete %s first."
Error completeBeforeBlockers(const Task& t);

// The reply to a reroute relayed by agent; moved: to another repository.
std::string rerouteSentence(std::string_view agent, bool moved, const Rerouted& r);
// The sentence of a successful claim.
std::string claimSentence(bool vouched, const Claimed& c);
// At most the newest 24 addenda, long descriptions and acceptances cut,
// and how many older ones were left out.
std::pair<std::vector<Addendum>, size_t> BoundAddenda(const std::vector<Addendum>& addenda);
// The block of words added to task since it was filed; empty without any.
std::string AddendaText(std::string_view task, const std::vector<Addendum>& addenda);
// An unended attempt of this very session and agent (case aside).
bool heldAs(bool found, std::string_view session, std::string_view agent, const Attempt& a);

// "<session> declared draining — ..." or "... has reached its plan's usage
// limit — ..."; empty when the session has room.
std::string noRoomSentence(std::string_view agent, std::string_view session, const struct room& r);
std::string outsideFenceReason(std::string_view agent, std::string_view standing,
                               const std::vector<std::string>& homes);
std::string heldOnlyReason(std::string_view agent, size_t count);

// The one-line account of whether a filing was judged against related work.
std::string relatedCheck(const Draft& d);

class Tasks : public RepositoryFiller,
              public SummaryFiller,
              public SlotStore,
              public TaskStarts,
              public GroupReader,
              public SweepStore,
              public RefLedger,
              public PRObservationInspector,
              public DraftForeseer,
              public relatedChecker,
              public MergeCompleter,
              public JudgeDesk,
              public SuggestionDesk {
 public:
  Tasks(Core& core, Asks& asks);

  // The judge's pass (when judging and Judge are on), then Housekeep.
  // Returns the task ids the judge ended.
  [[nodiscard]] Result<std::vector<std::string>> sweep(const Context& ctx, Time now, bool judging);
  // The verdict on each session, as passed and trimmed: the callback's,
  // asked once for the trimmed ids (blanks as one empty id), or
  // "no_verdict" with "nobody gave the judge a verdict on <id>".
  std::map<std::string, Verdict> verdictsFor(const std::vector<std::string>& sessions);
  // One "work.lease_sweep" note that the attempt's session got no verdict,
  // written only when the reason differs from the last one said for it.
  [[nodiscard]] Status noVerdictOnce(const Context& ctx, std::string_view task, int64_t attempt,
                                     const std::string& reason, Time now);
  // Which memory of reasons said: the tasks' attempts' or the slots'.
  enum class noVerdictBook { kAttempts, kSlots };
  std::map<std::string, std::string>& saidIn(noVerdictBook book) KESH_REQUIRES(noVerdictMu_) {
    return book == noVerdictBook::kSlots ? slotNoVerdictSaid_ : noVerdictSaid_;
  }
  // The same over either memory: holds noVerdictMu_ across the journal
  // write and remembers the reason only once the row is committed.
  [[nodiscard]] Status noVerdictOnceIn(const Context& ctx, noVerdictBook said,
                                       const std::string& key, const std::string& reason,
                                       const journal::Change& row, Time now);
  // The journal row alone, in a transaction of its own.
  [[nodiscard]] Status noVerdictRow(const Context& ctx, Time now, const journal::Change& row);
  // Forget every attempt (task, number) not still due.
  void keepNoVerdictFor(const std::vector<std::pair<std::string, int64_t>>& due);
  void keepNoVerdictIn(noVerdictBook said, const std::set<std::string>& keep);
  void forgetNoVerdict(std::string_view task, int64_t attempt);
  void forgetNoVerdictIn(noVerdictBook said, const std::string& key);
  // The judge's last stamped pass ("judge_passed_at"). Error: "work:
  // reading the judge's last pass: %w".
  [[nodiscard]] Result<PassedAt> JudgePassedAt(const Context& ctx) override;
  [[nodiscard]] Result<PassedAt> judgePassedAt(const Context& ctx, store::Db& q);
  // "Kesh's daemon has not confirmed that session ended (...)".
  std::string notConfirmedClause(const Context& ctx, store::Db& q);
  // ---- refs (RefLedger) ----
  [[nodiscard]] Result<bool> RecordRefState(const Context& ctx, std::string_view task, RefStateChange c) override;
  [[nodiscard]] Result<AttemptedTask> TaskAttemptedAt(const Context& ctx, std::string_view session, Time at,
                                                      const Ref& ref) override;
  [[nodiscard]] Result<std::vector<RefTask>> TasksByRef(const Context& ctx, const Ref& ref) override;
  RefProvenance PRObservationRefStatus(const Context& ctx, std::string_view task, const Ref& ref,
                                       std::string_view session, Time at) override;
  [[nodiscard]] Result<std::optional<Task>> CompleteByMerge(const Context& ctx, std::string_view task,
                                                            const RefStateChange& c) override;
  // Files a task in "ready", "blocked" or "draft", adds its words to the
  // task add_to names, pauses it when its judged labels say it repeats open
  // work (the pause is returned as the error and stored for a bare retry),
  // or returns what the same idempotency key made before (writing nothing).
  // A link_to filing is checked against the issue copy and linked; a filing
  // of a mirrored repository queues its issue's create (or labels). A
  // filing from a plan's start passes checkPlanFiling and is attached to
  // its step (plans.h).
  [[nodiscard]] Result<Task> Create(const Context& ctx, Draft d);
  // Whether the filing becomes a draft for the owner to decide on.
  bool WouldDraft(const Draft& d) const override;
  // Offers the agent's ready tasks inside the session's fence, releasing on
  // the way the holds of sessions the judge says ended or were never seen.
  [[nodiscard]] Result<::kesh::work::Offers> Available(const Context& ctx,
                                                       AvailableReq req);
  // Ready tasks held for a session, of agent unless it is blank, by id.
  // Errors: "work: looking for held tasks: %w" (and "%s: %w" for a bad time).
  [[nodiscard]] Result<std::vector<HoldOn>> heldTasks(std::string_view agent);
  // The holds the verdict on holder ends; none for a blank holder.
  std::optional<PendingRelease> releaseOn(std::string_view holder,
                                          const std::vector<HoldOn>& held, Time now,
                                          const Verdict& v) const;
  // Clears each hold still held by the holder, with a hold_released event;
  // the ids cleared, in order.
  [[nodiscard]] Result<std::vector<std::string>> releaseHolds(store::Db& tx, Time now,
                                                              const PendingRelease& r);
  [[nodiscard]] Result<Offer> buildOffer(store::Db& tx, std::string_view task);
  // Takes the task for the session under a lease: one new attempt, the
  // task active, a claimed event; every reason not to is a Refusal.
  [[nodiscard]] Result<Claimed> Claim(const Context& ctx, ClaimReq req);
  // Renews exactly the attempt the session holds; a session that holds
  // nothing there gets notHoldingRefusal.
  [[nodiscard]] Result<HeartbeatReply> Heartbeat(const Context& ctx, HeartbeatReq req);
  // The three finishing verbs share finish: the holder's finish, or a late
  // result recorded after the session lost the task. The fold's late
  // refusal is returned after its record committed.
  [[nodiscard]] Result<Task> Handoff(const Context& ctx, HandoffReq req);
  [[nodiscard]] Result<Task> Complete(const Context& ctx, CompleteReq req);
  [[nodiscard]] Result<Task> Fail(const Context& ctx, FailReq req);
  [[nodiscard]] Result<Task> finish(const Context& ctx, const finishReq& r);
  // ---- the judge ----
  // The pass, when Judge is on: keeps, ends or notes each expired lease on
  // the engine's verdicts, releases ended holders' holds, and stamps a
  // clean pass. A deadline above zero bounds it. Ended comes back even when
  // the pass failed.
  JudgeResult JudgeHolds(const Context& ctx, Time now, Duration deadline) override;
  JudgeResult ExpireSweep(const Context& ctx, Time now);
  JudgeResult judgePass(const Context& ctx, Time now, Duration deadline);
  struct dueAttempt {
    std::string task;
    int64_t n = 0;
    std::string session;
    std::string lease;  // as stored, for the conditional writes
  };
  [[nodiscard]] Result<std::vector<dueAttempt>> dueAttempts(Time now);
  JudgeResult judgeDue(const Context& ctx, Time now, const std::vector<dueAttempt>& due,
                       const std::map<std::string, Verdict>& verdicts);
  // True when the attempt had moved on (ended, or its lease renewed) and
  // nothing was written.
  [[nodiscard]] Result<bool> endOnProof(const Context& ctx, const dueAttempt& d, const Verdict& v, Time now);
  [[nodiscard]] Status releaseEndedHolds(const Context& ctx, Time now, const std::vector<std::string>& holders,
                                         const std::map<std::string, std::vector<HoldOn>>& holds,
                                         const std::map<std::string, Verdict>& verdicts);
  [[nodiscard]] Result<bool> silentFor(std::string_view task, int64_t n, Duration span, Time now);
  [[nodiscard]] Status stampJudgePass(Time now, const std::map<std::string, Verdict>& verdicts);
  [[nodiscard]] Status markJudgePass(Time now);
  // ---- worker slots ----
  std::string BusyLine(const Context& ctx) override;
  [[nodiscard]] Result<std::pair<bool, Slot>> ReleaseSlot(const Context& ctx, std::string_view session,
                                                          std::string_view id, int repo_limit) override;
  [[nodiscard]] Result<Slot> ReserveSlot(const Context& ctx, ReserveSlotReq req) override;
  [[nodiscard]] Result<SlotsView> SetSlotLimit(const Context& ctx, int limit) override;
  [[nodiscard]] Result<SlotsView> SetSlotSettings(const Context& ctx, SlotSettings s) override;
  [[nodiscard]] Result<SlotsView> Slots(const Context& ctx) override;
  [[nodiscard]] Result<std::vector<Slot>> SlotsOfTask(const Context& ctx, std::string_view task) override;
  [[nodiscard]] Result<std::vector<Slot>> heldSlots(store::Db& q);
  [[nodiscard]] Result<std::optional<Slot>> slotByID(store::Db& q, std::string_view id);
  [[nodiscard]] Result<Slot> ownSlot(store::Db& q, std::string_view session, std::string_view id);
  [[nodiscard]] Result<Slot> ownHeldSlot(store::Db& q, std::string_view session, std::string_view id);
  // The slot's task after tying it to the asked one.
  [[nodiscard]] Result<std::string> tieSlotTask(store::Db& tx, std::string_view id, std::string_view task);
  [[nodiscard]] Result<int> slotLimit(store::Db& q);
  [[nodiscard]] Result<SlotsView> slotsView(store::Db& q, bool lenient);
  // The helper verdict on each held slot; "no_verdict" where none was given.
  std::map<std::string, Verdict> slotVerdictsFor(const std::vector<Slot>& held);
  [[nodiscard]] Status judgeSlots(const Context& ctx, Time now, const std::vector<Slot>& held,
                                  const std::map<std::string, Verdict>& verdicts);
  // Releases a held slot on a verdict, only while its lease is still the one
  // read when one was read.
  [[nodiscard]] Status releaseSlotOn(const Context& ctx, const Slot& s, std::string_view by,
                                     std::string_view proof, Time now, bool onLease);
  // Helper id to task id of every held slot that has both; none on failure.
  std::map<std::string, std::string> heldHelperTasks();
  // ---- back-fill ----
  [[nodiscard]] Result<std::vector<RepositorySeed>> AwaitingRepository(const Context& ctx) override;
  [[nodiscard]] Result<bool> FillRepository(const Context& ctx, std::string_view task, std::string_view repository,
                                            std::string_view rule, Time at) override;
  [[nodiscard]] Result<std::vector<SummarySeed>> AwaitingSummary(const Context& ctx, int limit) override;
  // A sentence blank after trimming is refused: stored, it would leave the
  // task with a blank summary that nothing ever fills again.
  [[nodiscard]] Result<bool> FillDerivedSummary(const Context& ctx, std::string_view task,
                                                std::string_view sentence) override;
  [[nodiscard]] Status NoteSummaryTried(const Context& ctx, const std::vector<std::string>& tasks,
                                        Time at) override;
  // ---- touched refs and paths ----
  [[nodiscard]] Status RecordTouched(const Context& ctx, std::string_view task, const std::vector<std::string>& paths,
                                     const std::vector<Ref>& refs, std::string_view source, Time at);
  [[nodiscard]] Result<std::vector<Relation>> Relations(const Context& ctx, std::string_view task);
  [[nodiscard]] Result<::kesh::work::Replayed> Replay(const Context& ctx, std::string_view key) override;
  [[nodiscard]] Result<bool> TakeModelAttempt(const Context& ctx, std::string_view purpose, int64_t ceiling) override;
  [[nodiscard]] Result<Groups> GroupsOf(const Context& ctx, const std::vector<std::string>& tasks) override;
  // ---- related work and the board sweep ----
  // At most five open tasks (and, with WithIssues, candidate issues) of the
  // probe's repository that look like the filing, best first; nothing is
  // read for a blank repository. Errors: openDocs's and planTasks's.
  [[nodiscard]] Result<std::vector<Candidate>> Candidates(const Context& ctx, const Probe& p) override;
  // Each open task's closest others, at most depth (5 when not above 0).
  [[nodiscard]] Result<BoardRanking> RankBoard(const Context& ctx, std::string_view repository,
                                               int depth) override;
  // The pairs a sweep must not propose. Error: "work: reading the
  // separations: %w"; the plan and suggestion readers' unchanged.
  [[nodiscard]] Result<::kesh::work::SweepExclusions> SweepExclusions(const Context& ctx,
                                                                      std::string_view repository) override;
  // Supersedes the standing suggestions whose pairs were all judged, records
  // the new ones and the related pairs, in one "work.suggestions"
  // transaction. Errors: "work: a sweep's suggestions need a repository",
  // "work: superseding suggestion %d: %w", "work: recording a suggestion: %w".
  [[nodiscard]] Status ReplaceSuggestions(const Context& ctx, std::string_view repository, std::string_view sweep,
                                          const std::vector<Suggestion>& made,
                                          const std::vector<RelatedPair>& related,
                                          const std::vector<Pair>& judged) override;
  // The repository's standing suggestions by id. Errors: "work: reading the
  // sweep's suggestions: %w", "work: suggestion %d's members do not read: %w".
  [[nodiscard]] Result<std::vector<Suggestion>> Suggestions(const Context& ctx, std::string_view repository) override;
  // The suggestion while it stands; otherwise a Refusal naming no task.
  [[nodiscard]] Result<Suggestion> StandingSuggestion(const Context& ctx, int64_t id) override;
  // Dismisses a standing suggestion ("work.suggestion_dismissed"); the
  // refusal of StandingSuggestion when it does not stand.
  [[nodiscard]] Status DismissSuggestion(const Context& ctx, int64_t id) override;
  // Folds a standing fold suggestion on the app's door into the chosen
  // survivor (blank: the suggestion's) and marks it done; refusals name the
  // chosen task, or none. A failed marking is told in the sentence.
  [[nodiscard]] Result<::kesh::work::Folded> FoldSuggested(const Context& ctx, int64_t id, std::string_view survivor,
                                                           const std::vector<std::string>& tasks) override;
  // ---- folding ----
  [[nodiscard]] Result<::kesh::work::Folded> Fold(const Context& ctx, FoldReq req);
  // The fold's work inside the caller's transaction; into and the members
  // are checked already. Commit and rollback are the caller's.
  [[nodiscard]] Result<::kesh::work::Folded> foldInTx(const Context& ctx, store::Db& tx, std::string_view into,
                                                      const std::vector<std::string>& tasks, const foldReq& r);
  // The refusal of a member, or nothing. Errors of the lookups as they stand.
  [[nodiscard]] Status foldMemberRefusal(const Context& ctx, store::Db& tx, const std::vector<std::string>& fence,
                                         const Task& member, const Task& into, const foldReq& r);
  // The mirror's close of a folded member's issue, through the seam when set.
  [[nodiscard]] Status issueFold(store::Db& tx, Time at, std::string_view into, const Task& member);
  // ---- rerouting ----
  [[nodiscard]] Result<::kesh::work::Rerouted> Reroute(const Context& ctx, RerouteReq req);
  // The active tasks this session holds as agent that wait on task, by
  // number. Error: "work: reading what waits on %s: %w".
  [[nodiscard]] Result<std::vector<std::string>> heldDependents(store::Db& tx, std::string_view task,
                                                                std::string_view session,
                                                                std::string_view agent);
  // The open blockers of t the session does not hold as agent.
  [[nodiscard]] Result<std::vector<std::string>> notHeldBlockers(store::Db& tx,
                                                                 std::string_view session,
                                                                 std::string_view agent,
                                                                 const Task& t);

 private:
  Core& core_;  // outlives this
  Asks& asks_;  // outlives this
  kesh::Mutex noVerdictMu_;
  // Guarded by noVerdictMu_.
  std::map<std::string, std::string> slotNoVerdictSaid_ KESH_GUARDED_BY(noVerdictMu_);
  std::map<std::string, std::string> noVerdictSaid_ KESH_GUARDED_BY(noVerdictMu_);
  Time judgeStamped_ KESH_GUARDED_BY(noVerdictMu_);
};

}  // namespace kesh::work
