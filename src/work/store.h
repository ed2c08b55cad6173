#pragma once
// The work store: one object over the machine's work database work.db,
// opened read-write (brought up to date: journal backup, migrations,
// additive tables, one housekeeping sweep and one plan sweep) or read-only.
// Every writing verb runs through withTxOn: one immediate transaction that
// leaves one journal row when it changed something and, when the request
// carries one, the command receipt.
//
// Ownership and threads: callers hold the store by pointer. It has no
// thread of its own; several threads may call it at once, each verb taking a
// pooled connection for its transaction, and several processes may open the
// same file. Lock order: noVerdictMu_ is taken before a pooled connection,
// never the other way round. After Close no method may be called.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/line_sink.h"
#include "base/time.h"
#include "journal/journal.h"
#include "journal/receipts.h"
#include "store/pool.h"
#include "work/backfill.h"
#include "work/explore.h"
#include "work/held.h"
#include "work/issue_mirror.h"
#include "work/plan_task_facts.h"
#include "work/plans.h"
#include "work/questions.h"
#include "work/recent.h"
#include "work/related.h"
#include "work/rules.h"
#include "work/slots.h"
#include "work/strips.h"
#include "work/sweep.h"
#include "work/verbs.h"

namespace kesh::tail {
class Tail;
}  // namespace kesh::tail

namespace kesh::work {

// The engine's verdict on one session (held in memory only).
struct Verdict {
  // "alive", "ended", "unseen" (the engine never saw the session) or
  // "no_verdict" (the store's own word when the engine gave none).
  std::string State;
  std::string Proof;  // one sentence of evidence, shown to agents and stored
  std::string Rule;   // the rule that decided an end ("orphan" for a session never seen)
  Time At;            // when the deciding evidence happened
  Duration After{};   // for "unseen": how long its work may sit untouched
};

// When an agent's ready queue counts as piling up.
struct PileUpRule {
  int MinReady = 0;      // how many ready tasks
  Duration ReadyFor{};   // how long the oldest has been ready
  Duration QuietFor{};   // how long since the agent last claimed there
  friend bool operator==(const PileUpRule&, const PileUpRule&) = default;
};
inline constexpr PileUpRule DefaultPileUp{3, 24 * kHour, 24 * kHour};

// A worker slot as the helper verdicts are asked about it.
struct SlotRef {
  std::string ID;
  std::string Session;
  std::string Helper;
  Time ReservedAt;
};

// The session or helper of a lane seen starting in a repository.
struct LaunchSeen {
  std::string Session;
  std::string Helper;
  Time At;
};

// When and on what proof a session ended.
struct SessionEnd {
  Time At;
  std::string Proof;
};

// The owner questions' standing rules, passed through untouched here.
struct RuleFacts;
struct Rule;
// Fills *rule and answers true when a standing rule answers the facts.
using RuleLookup = std::function<bool(const RuleFacts& facts, Rule* rule)>;
using SessionStartedSince =
    std::function<std::optional<LaunchSeen>(std::string_view lane, std::string_view repository_key,
                                            Time since)>;

// What a caller hands Open; every member may be left zero.
struct Options {
  std::function<Time()> Now;             // zero: the system clock
  int WorkerSlots = 0;                   // 0 or less: 3
  Duration Lease{};                      // 0 or less: 10 minutes
  // (who, how it was found); zero: machineAccount.
  std::function<std::pair<std::string, std::string>()> Sponsor;
  std::function<std::vector<std::string>()> Declared;          // zero: no roster check
  std::function<bool(std::string_view session)> ObservedCapped;  // zero: never capped
  // Receives each warning line, line feed included; zero: standard error.
  LineSink Logf;
  std::function<std::optional<SessionEnd>(std::string_view session)> SessionEnded;
  std::function<bool(std::string_view session)> SessionLive;
  // How long the session has been quiet, when known.
  std::function<std::optional<Duration>(std::string_view session)> SessionQuiet;
  std::function<bool(std::string_view session)> SessionSeen;
  RuleLookup RuleFor;
  PileUpRule PileUp;  // all three zero: DefaultPileUp
  bool Judge = false;
  std::function<std::map<std::string, Verdict>(const std::vector<std::string>& sessions)>
      SessionVerdicts;
  std::function<std::map<std::string, Verdict>(const std::vector<SlotRef>& slots)> HelperVerdicts;
  ::kesh::work::SessionStartedSince SessionStartedSince;
};

inline constexpr Duration kDefaultLease = 10 * kMinute;
inline constexpr int kDefaultWorkerSlots = 3;
// The connections a store keeps open at most.
inline constexpr int kPoolSize = 4;

// The operating system account's user name and how it was found; ("unknown",
// "the machine's account could not be read") when it cannot be read.
std::pair<std::string, std::string> machineAccount();

// When the judge last stamped its pass.
struct PassedAt {
  Time at;
  bool known = false;
};

// The body of one write: runs on the transaction's connection.
using TxBody = std::function<Status(store::Db& tx)>;

namespace internal {
struct Seams;
class SQLiteAccess;
}  // namespace internal

// The drafts' housekeeping the daemon runs after every repositories pass.
class Housekeeper {
 public:
  virtual ~Housekeeper() = default;
  [[nodiscard]] virtual Status Housekeep(const Context& ctx, Time now) = 0;
};

class SQLite final : public Store,
                     public Housekeeper,
                     public RepositoryFiller,
                     public SummaryFiller,
                     public SlotStore,
                     public TaskStarts,
                     public GroupReader,
                     public SweepStore,
                     public IssueMirror,
                     public RuleStreaker,
                     public PlanExistence,
                     public PlanStore,
                     public LeftRemovalSettler,
                     public ExploreStore,
                     public RefLedger,
                     public PRObservationInspector,
                     public EventAnswerer,
                     public DraftForeseer,
                     public DraftDecider,
                     public relatedChecker,
                     public MirelCarrier,
                     public RuleFirer,
                     public DeclaredPRLister,
                     public MergeCompleter,
                     public RecentReader,
                     public ScratchpadReader,
                     public PlanTaskFacter,
                     public StripStore {
 public:
  // Opens path read-write (a missing file becomes a new database) and brings
  // it up to date. Errors: "work: opening %s: %w"; "work: %w" around the
  // journal backup's error; the migrations' and the additive tables' own
  // errors; "work: preparing the declared-capacity read: %w"; the
  // housekeeping sweep's error. A newer file is refused with a Refusal.
  // Nothing stays open on failure.
  [[nodiscard]] static Result<std::unique_ptr<SQLite>> Open(const std::string& path,
                                                            Options opts = {});
  // Opens an existing file read-only with default options: never migrates,
  // creates, prepares or sweeps. Refusals: "there is no work database at
  // <path>", the newer-version sentence; errors: "work: opening %s
  // read-only: %w", "work: reading %s's schema version: %w".
  [[nodiscard]] static Result<std::unique_ptr<SQLite>> OpenReadOnly(const std::string& path);

  ~SQLite() override;
  SQLite(const SQLite&) = delete;
  SQLite& operator=(const SQLite&) = delete;

  // Closes the database; its close error.
  Status Close();
  const std::string& Path() const { return path_; }
  bool ReadOnly() const { return readOnly_; }

  // Runs body in one transaction (immediate on a read-write store) and
  // appends the write's journal row (kind, and entity unless the body's
  // events name tasks) when it changed rows; then the context's pending
  // receipt in the same transaction, marked committed in "work" after the
  // commit. Any error rolls everything back; the body's errors come out
  // unchanged. Errors: "work: beginning a transaction: %w", "work: reading
  // the newest event: %w", "work: committing: %w", journalChange's.
  [[nodiscard]] Status withTxOn(const Context& ctx, std::string_view kind, std::string_view entity,
                                const TxBody& body);

  // The journal row of a body that just ran on tx, given the highest event
  // id before it ran. Errors: "work: reading this write's events: %w",
  // "work: reading %s's newest event: %w".
  [[nodiscard]] Result<journal::Change> journalChange(const Context& ctx, store::Db& tx,
                                                      std::string_view kind, std::string_view entity,
                                                      int64_t lastEvent);

  // One warning line ("kesh: ..."), to Logf or standard error.
  void warnf(std::string_view line) const;

  // The judge's pass (when judging and Judge are on), then Housekeep.
  // Returns the task ids the judge ended.
  [[nodiscard]] Result<std::vector<std::string>> sweep(const Context& ctx, Time now, bool judging);
  // Settles drafts nobody asked about, then ages the journal ("work.pruned");
  // the ageing's outcome is not reported.
  [[nodiscard]] Status Housekeep(const Context& ctx, Time now) override;

  // The store's clock.
  Time now() const { return now_(); }
  // Options after defaults.
  Duration lease() const { return lease_; }
  int workerSlots() const { return workerSlots_; }
  const PileUpRule& pileUp() const { return pileUp_; }
  bool judge() const { return judge_; }
  // Whether the engine observes the session as capped (false without the callback).
  bool observedCapped(std::string_view session) const { return capped_ && capped_(session); }
  std::pair<std::string, std::string> sponsor() const { return sponsor_(); }

  // ---- verdicts ----

  // The verdict on each session, as passed and trimmed: the callback's,
  // asked once for the trimmed ids (blanks as one empty id), or
  // "no_verdict" with "nobody gave the judge a verdict on <id>".
  std::map<std::string, Verdict> verdictsFor(const std::vector<std::string>& sessions);
  // One "work.lease_sweep" note that the attempt's session got no verdict,
  // written only when the reason differs from the last one said for it.
  [[nodiscard]] Status noVerdictOnce(const Context& ctx, std::string_view task, int64_t attempt,
                                     const std::string& reason, Time now);
  // The same over any memory: holds noVerdictMu_ across the journal write
  // and remembers the reason only once the row is committed.
  [[nodiscard]] Status noVerdictOnceIn(const Context& ctx, std::map<std::string, std::string>& said,
                                       const std::string& key, const std::string& reason,
                                       const journal::Change& row, Time now);
  // The journal row alone, in a transaction of its own.
  [[nodiscard]] Status noVerdictRow(const Context& ctx, Time now, const journal::Change& row);
  // Forget every attempt (task, number) not still due.
  void keepNoVerdictFor(const std::vector<std::pair<std::string, int64_t>>& due);
  void keepNoVerdictIn(std::map<std::string, std::string>& said, const std::set<std::string>& keep);
  void forgetNoVerdict(std::string_view task, int64_t attempt);
  void forgetNoVerdictIn(std::map<std::string, std::string>& said, const std::string& key);
  // The judge's last stamped pass ("judge_passed_at"). Error: "work:
  // reading the judge's last pass: %w".
  [[nodiscard]] Result<PassedAt> JudgePassedAt(const Context& ctx);
  [[nodiscard]] Result<PassedAt> judgePassedAt(const Context& ctx, store::Db& q);
  // "Kesh's daemon has not confirmed that session ended (...)".
  std::string notConfirmedClause(const Context& ctx, store::Db& q);

  // ---- the engine's reads ----

  // Each trimmed session's attempts (blanks and repeats dropped), read in
  // batches of 400. Error: "work: reading which tasks sessions held: %w".
  [[nodiscard]] Result<std::map<std::string, std::vector<HeldAttempt>>> SessionAttempts(
      const Context& ctx, const std::vector<std::string>& sessions);
  // Each session's newest claim or heartbeat capacity; sessions without one
  // are left out. On error the map read so far comes with it.
  struct Capacities {
    std::map<std::string, Declaration> byId;
    std::optional<Error> err;
  };
  Capacities DeclaredCapacities(const Context& ctx, const std::vector<std::string>& sessions);
  // Events after id, at most limit. Error: "work: reading events for export: %w".
  [[nodiscard]] Result<std::vector<ExportEvent>> EventsAfter(const Context& ctx, int64_t after,
                                                             int limit);
  // Error: "work: reading the newest event id: %w".
  [[nodiscard]] Result<int64_t> MaxEventID(const Context& ctx);
  // The journal and receipts, as the journal gives them.
  [[nodiscard]] Result<std::vector<journal::Row>> Journal(const Context& ctx, int64_t after,
                                                          int limit);
  [[nodiscard]] Result<int64_t> LastJournalSeq(const Context& ctx);
  [[nodiscard]] Result<std::vector<journal::Receipt>> Receipts(
      const Context& ctx, const std::vector<std::string>& command_ids);
  [[nodiscard]] Result<std::optional<journal::Receipt>> Receipt(const Context& ctx,
                                                                std::string_view command_id);
  [[nodiscard]] Result<journal::PruneCounts> PruneReceipts(const Context& ctx, Time now);
  // A tail over this store's journal.
  [[nodiscard]] Result<std::unique_ptr<tail::Tail>> OpenJournalTail() const;

  // ---- refs (RefLedger) ----
  [[nodiscard]] Result<bool> RecordRefState(const Context& ctx, std::string_view task, RefStateChange c) override;
  [[nodiscard]] Result<AttemptedTask> TaskAttemptedAt(const Context& ctx, std::string_view session, Time at,
                                                      const Ref& ref) override;
  [[nodiscard]] Result<std::vector<RefTask>> TasksByRef(const Context& ctx, const Ref& ref) override;
  RefProvenance PRObservationRefStatus(const Context& ctx, std::string_view task, const Ref& ref,
                                       std::string_view session, Time at) override;

  // ---- merges (EventAnswerer, DeclaredPRLister, MergeCompleter) ----
  [[nodiscard]] Result<std::optional<Answered>> AnswerByEvent(const Context& ctx, std::string_view subject,
                                                              const RefStateChange& c) override;
  [[nodiscard]] Result<std::vector<std::string>> OpenDeclaredPRs(const Context& ctx) override;
  [[nodiscard]] Result<std::vector<DeclaredQuestion>> OpenDeclaredQuestions(const Context& ctx) override;
  [[nodiscard]] Result<std::optional<Task>> CompleteByMerge(const Context& ctx, std::string_view task,
                                                            const RefStateChange& c) override;
  // The canonical links of the pull requests handed-off tasks wait on.
  [[nodiscard]] Result<std::vector<std::string>> handedOffPRs(const Context& ctx);
  // A step's or a round's answer by a merge, through the table of question
  // subjects by kind ("step", "round").
  [[nodiscard]] Result<std::optional<Answered>> answerSubjectByEvent(const Context& ctx, std::string_view kind,
                                                                     std::string_view subject,
                                                                     const RefStateChange& c);

  // ---- the verbs (Store) ----

  // Files a task in "ready", "blocked" or "draft", adds its words to the
  // task add_to names, pauses it when its judged labels say it repeats open
  // work (the pause is returned as the error and stored for a bare retry),
  // or returns what the same idempotency key made before (writing nothing).
  // A link_to filing is checked against the issue copy and linked; a filing
  // of a mirrored repository queues its issue's create (or labels). A
  // filing from a plan's start passes checkPlanFiling and is attached to
  // its step (plans.h).
  [[nodiscard]] Result<Task> Create(const Context& ctx, Draft d) override;
  // Refuses an agent name the Declared roster lacks (case aside); every
  // name passes without a roster.
  [[nodiscard]] Status checkDeclared(std::string_view agent) const;
  // Whether the filing becomes a draft for the owner to decide on.
  bool WouldDraft(const Draft& d) const override;
  // Offers the agent's ready tasks inside the session's fence, releasing on
  // the way the holds of sessions the judge says ended or were never seen.
  [[nodiscard]] Result<::kesh::work::Offers> Available(const Context& ctx,
                                                       AvailableReq req) override;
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
  [[nodiscard]] Result<Claimed> Claim(const Context& ctx, ClaimReq req) override;
  // Renews exactly the attempt the session holds; a session that holds
  // nothing there gets notHoldingRefusal.
  [[nodiscard]] Result<HeartbeatReply> Heartbeat(const Context& ctx, HeartbeatReq req) override;
  // Why the session does not hold the task, as a Refusal for it (or a store
  // error). Error: "work: reading the question on %s: %w".
  [[nodiscard]] Error notHoldingRefusal(const Context& ctx, store::Db& tx, std::string_view task,
                                        std::string_view session, bool found, const Attempt& live);
  // The three finishing verbs share finish: the holder's finish, or a late
  // result recorded after the session lost the task. The fold's late
  // refusal is returned after its record committed.
  [[nodiscard]] Result<Task> Handoff(const Context& ctx, HandoffReq req) override;
  [[nodiscard]] Result<Task> Complete(const Context& ctx, CompleteReq req) override;
  [[nodiscard]] Result<Task> Fail(const Context& ctx, FailReq req) override;
  [[nodiscard]] Result<Task> finish(const Context& ctx, const finishReq& r);
  // ---- the judge ----
  // The pass, when Judge is on: keeps, ends or notes each expired lease on
  // the engine's verdicts, releases ended holders' holds, and stamps a
  // clean pass. A deadline above zero bounds it. Ended comes back even when
  // the pass failed.
  JudgeResult JudgeHolds(const Context& ctx, Time now, Duration deadline);
  JudgeResult ExpireSweep(const Context& ctx, Time now) override;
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
  // ---- asking the owner ----
  [[nodiscard]] Result<HumanRequest> AskHuman(const Context& ctx, AskReq req) override;
  [[nodiscard]] Result<::kesh::work::Reading> PrepareReading(const Context& ctx, PrepareReq req) override;
  // Whether the store was opened with a session-liveness source.
  bool seesSessions() const { return static_cast<bool>(live_); }
  [[nodiscard]] Result<::kesh::work::Answered> Answer(const Context& ctx, AnswerReq req) override;
  [[nodiscard]] Status RecordAnswerTold(const Context& ctx, int64_t question, AnswerTold told) override;
  // ---- touched refs and paths ----
  [[nodiscard]] Status RecordTouched(const Context& ctx, std::string_view task, const std::vector<std::string>& paths,
                                     const std::vector<Ref>& refs, std::string_view source, Time at) override;
  [[nodiscard]] Result<std::vector<HandedOffBranch>> HandedOffBranches(const Context& ctx) override;
  [[nodiscard]] Result<std::vector<Relation>> Relations(const Context& ctx, std::string_view task) override;
  [[nodiscard]] Result<::kesh::work::Replayed> Replay(const Context& ctx, std::string_view key) override;
  [[nodiscard]] Result<bool> TakeModelAttempt(const Context& ctx, std::string_view purpose, int64_t ceiling) override;
  [[nodiscard]] Result<std::vector<MirelItem>> MirelQueue(const Context& ctx) override;
  [[nodiscard]] Result<DraftDecided> FileDraft(const Context& ctx, DraftDecision d) override;
  [[nodiscard]] Result<DraftDecided> WithdrawDraft(const Context& ctx, DraftDecision d) override;
  // The same read ordered by order_by, one of the fixed clauses of drafts.h
  // (never outside text).
  [[nodiscard]] Result<std::vector<MirelItem>> mirelQueue(const Context& ctx, std::string_view order_by);
  // The task the filer of a mirel item was working on (its step's task);
  // empty for any other task and on any failure.
  std::string MirelCarryOn(const Context& ctx, const Task& t) override;

  // Whether the repository has a plan that is not a draft (plan_model.h).
  [[nodiscard]] Result<bool> HasPlanSetInMotion(const Context& ctx, std::string_view repository) override;
  // The plan reads (plans.h), each in one read-only transaction. Error:
  // "work: beginning a read: %w", then the reads' own.
  [[nodiscard]] Result<PlanView> GetPlan(const Context& ctx, std::string_view id) override;
  [[nodiscard]] Result<::kesh::work::Plan> PlanRow(const Context& ctx, std::string_view id) override;
  [[nodiscard]] Result<std::vector<PlanView>> ListPlans(const Context& ctx, std::string_view repository) override;
  // Making a plan (plans.h), in one "work.plan_create" transaction.
  [[nodiscard]] Result<::kesh::work::Plan> CreatePlan(const Context& ctx, CreatePlanReq req) override;
  // Drafting a plan's steps (plans.h), each in one transaction of its own
  // journal kind.
  [[nodiscard]] Result<PlanStep> RouteStep(const Context& ctx, RouteStepReq req) override;
  [[nodiscard]] Result<PlanStep> PutEdge(const Context& ctx, PutEdgeReq req) override;
  [[nodiscard]] Result<PlanStep> PutStep(const Context& ctx, PutStepReq req) override;
  // Starting a plan and supplying its handoffs (plans.h).
  [[nodiscard]] Status AskToStart(const Context& ctx, AskToStartReq req, HumanRequest& out) override;
  [[nodiscard]] Status StartPlan(const Context& ctx, StartPlanReq req, Started& out) override;
  [[nodiscard]] Result<PlanView> SupplyStep(const Context& ctx, SupplyStepReq req) override;
  [[nodiscard]] Result<PlanView> StopPlan(const Context& ctx, StopPlanReq req) override;
  [[nodiscard]] Result<PlanView> AmendPlan(const Context& ctx, AmendPlanReq req) override;
  // Asking on a launch step and keeping the plan branch (plans.h).
  [[nodiscard]] Result<HumanRequest> AskOnStep(const Context& ctx, AskStepReq req) override;
  [[nodiscard]] Result<PlanView> RecordBranch(const Context& ctx, BranchReq req) override;
  [[nodiscard]] Status PlanClaimSessions(const Context& ctx, const std::vector<std::string>& plans,
                                         std::map<std::string, std::vector<std::string>>& out) override;
  // What a plan's documents say of its tasks (plan_task_facts.h).
  [[nodiscard]] Result<::kesh::work::PlanTaskFacts> PlanTaskFacts(const Context& ctx,
                                                                  const std::vector<std::string>& ids) override;
  // The comic-strip drawer's milestones, queue and settings (strips.h).
  [[nodiscard]] Result<std::vector<CatchUp>> AddCatchUps(const Context& ctx,
                                                        const std::vector<CatchUp>& entries) override;
  [[nodiscard]] Result<std::vector<CatchUp>> CatchUps(const Context& ctx) override;
  [[nodiscard]] Result<ReachedLists> LatestReached(const Context& ctx) override;
  [[nodiscard]] Result<bool> MilestoneAfterFailedStep(const Context& ctx, std::string_view key,
                                                      const PlanView& view) override;
  [[nodiscard]] Result<int64_t> NewestPlanEventID(const Context& ctx) override;
  [[nodiscard]] Status PutBackCatchUp(const Context& ctx, const CatchUp& entry) override;
  [[nodiscard]] Result<ReachedLists> ReachedMilestones(const Context& ctx, std::string_view plan) override;
  [[nodiscard]] Result<std::vector<ReachedEvent>> ReachedSince(const Context& ctx, int64_t after,
                                                              int limit) override;
  [[nodiscard]] Result<::kesh::work::StripSettings> SetStripSettings(const Context& ctx,
                                                                    const StripSettingsSet& set) override;
  [[nodiscard]] Result<::kesh::work::StripSettings> StripSettings(const Context& ctx) override;
  [[nodiscard]] Status TakeCatchUp(const Context& ctx, const CatchUp& entry) override;
  // The work board (snapshot.h).
  [[nodiscard]] Status Snapshot(const Context& ctx, WorkTopic& out) override;
  [[nodiscard]] Status Get(const Context& ctx, std::string_view id, TaskDetail& out) override;
  [[nodiscard]] Result<Detail> ReadDetail(const Context& ctx, std::string_view id) override;
  // The exploration reads (explore.h), each in one read-only transaction.
  [[nodiscard]] Result<ExplorationView> GetExploration(const Context& ctx, std::string_view id) override;
  [[nodiscard]] Result<std::vector<ExplorationView>> ListExplorations(const Context& ctx,
                                                                     std::string_view repository) override;
  // The explorer's working verbs (explore.h).
  [[nodiscard]] Result<Exploration> OpenExploration(const Context& ctx, OpenExplorationReq req) override;
  [[nodiscard]] Result<ExplorationRound> StartRound(const Context& ctx, StartRoundReq req) override;
  [[nodiscard]] Result<ExplorationView> RefreshRound(const Context& ctx, RefreshRoundReq req) override;
  [[nodiscard]] Result<ExplorationResearch> AddResearch(const Context& ctx, AddResearchReq req) override;
  [[nodiscard]] Result<HumanRequest> AskRound(const Context& ctx, AskRoundReq req) override;
  [[nodiscard]] Result<ExplorationView> HandExploration(const Context& ctx, MoveExplorationReq req) override;
  [[nodiscard]] Result<ExplorationView> ShelveExploration(const Context& ctx, MoveExplorationReq req) override;
  [[nodiscard]] Result<ExplorationView> ReopenExploration(const Context& ctx, MoveExplorationReq req) override;
  // From the liveness callbacks alone: 0 live or not judged (always without
  // SessionLive), 1 ended, 2 never seen.
  int sessionVerdict(std::string_view session) const;
  // Ended, or never seen for an hour since the round's known start.
  bool roundSessionEnded(std::string_view session, Time started, Time now) const;
  // ---- the store moving plans and rounds on by itself ----
  [[nodiscard]] SweptLaunches PlanSweep(const Context& ctx, Time now) override;
  // The ready launch steps of plans in motion, plans by id then steps in
  // view order, in one read-only transaction. Errors: "work: beginning a
  // read: %w", "work: reading the plans with an open launch step: %w",
  // deriveView's.
  [[nodiscard]] Result<std::vector<launchAsk>> readyLaunches(const Context& ctx);
  [[nodiscard]] Result<std::vector<std::string>> EndRounds(const Context& ctx, Time now) override;
  [[nodiscard]] Result<std::vector<SilentRound>> SilentRounds(const Context& ctx) override;
  [[nodiscard]] Status SettleRounds(const Context& ctx, Time now) override;
  // SettleRounds' asking half over rounds already read.
  [[nodiscard]] Status askSilent(const Context& ctx, const std::vector<SilentRound>& silent);
  [[nodiscard]] Status SettleLeftRemovals(const Context& ctx, Time now) override;
  [[nodiscard]] Result<std::vector<leftRemoval>> leftRemovals(const Context& ctx);
  // Task id → the first live plan step each task was filed for.
  [[nodiscard]] Result<std::map<std::string, DetailPlanStep>> PlanStepsOf(const Context& ctx,
                                                                          const std::vector<std::string>& tasks);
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
  [[nodiscard]] Result<std::vector<Suggestion>> Suggestions(const Context& ctx, std::string_view repository);
  // The suggestion while it stands; otherwise a Refusal naming no task.
  [[nodiscard]] Result<Suggestion> StandingSuggestion(const Context& ctx, int64_t id);
  // Dismisses a standing suggestion ("work.suggestion_dismissed"); the
  // refusal of StandingSuggestion when it does not stand.
  [[nodiscard]] Status DismissSuggestion(const Context& ctx, int64_t id);
  // Folds a standing fold suggestion on the app's door into the chosen
  // survivor (blank: the suggestion's) and marks it done; refusals name the
  // chosen task, or none. A failed marking is told in the sentence.
  [[nodiscard]] Result<::kesh::work::Folded> FoldSuggested(const Context& ctx, int64_t id, std::string_view survivor,
                                                           const std::vector<std::string>& tasks);
  // ---- the issue mirror ----
  [[nodiscard]] Result<bool> RecordMirrorSwitch(const Context& ctx, Time at, const MirrorSwitch& sw) override;
  // The write of RecordMirrorSwitch given the switch it read (nothing for
  // none): the update holds only while the read values still stand.
  [[nodiscard]] Result<bool> writeMirrorSwitch(const Context& ctx, Time at, const MirrorSwitch& sw,
                                               const std::optional<work::MirrorRepo>& read);
  [[nodiscard]] Status RecordMirrorPoll(const Context& ctx, std::string_view target,
                                        const MirrorPoll& poll) override;
  // The write of RecordMirrorPoll given the gate it read; a gate decision
  // holds only while that gate still stands.
  [[nodiscard]] Status writeMirrorPoll(const Context& ctx, std::string_view target, const MirrorPoll& poll,
                                       const std::optional<std::string>& gateRead);
  [[nodiscard]] Result<std::vector<work::MirrorRepo>> MirrorRepos(const Context& ctx, bool onlyOn) override;
  [[nodiscard]] Result<std::optional<work::MirrorRepo>> MirrorRepo(const Context& ctx,
                                                                   std::string_view repository) override;
  [[nodiscard]] Result<std::vector<work::MirrorRepo>> MirrorTargets(const Context& ctx) override;
  [[nodiscard]] Result<int64_t> ApplyIssuePage(const Context& ctx, std::string_view repository,
                                               const std::vector<outputs::CachedIssue>& issues,
                                               Time readAt) override;
  [[nodiscard]] Result<std::vector<int64_t>> MarkMissing(const Context& ctx, std::string_view repository,
                                                         const std::vector<int64_t>& seen, Time at) override;
  [[nodiscard]] Result<std::vector<outputs::CachedIssue>> CachedIssues(const Context& ctx,
                                                                       std::string_view repository,
                                                                       bool openOnly) override;
  [[nodiscard]] Result<std::optional<outputs::CachedIssue>> CachedIssue(const Context& ctx,
                                                                        std::string_view repository,
                                                                        int64_t number) override;
  [[nodiscard]] Result<std::optional<outputs::CachedIssue>> FindCachedIssueByMarker(
      const Context& ctx, std::string_view repository, std::string_view marker) override;
  [[nodiscard]] Status LinkIssue(const Context& ctx, std::string_view task, const IssueLink& link) override;
  [[nodiscard]] Result<std::optional<IssueLink>> IssueOf(const Context& ctx, std::string_view task) override;
  [[nodiscard]] Result<std::string> TaskOfIssue(const Context& ctx, std::string_view repository,
                                                int64_t number) override;
  [[nodiscard]] Result<OutboxQueued> EnqueueOutbox(const Context& ctx, store::Db* tx, const OutboxRow& row) override;
  [[nodiscard]] Result<std::vector<OutboxRow>> DueOutbox(const Context& ctx, std::string_view repository, Time now,
                                                         int limit) override;
  [[nodiscard]] Status OutboxStarted(const Context& ctx, int64_t id, Time at) override;
  [[nodiscard]] Status OutboxSent(const Context& ctx, int64_t id, Time at) override;
  [[nodiscard]] Result<bool> OutboxFailed(const Context& ctx, int64_t id, std::string_view words, Time at,
                                          bool final) override;
  [[nodiscard]] Result<int64_t> ParkRepositoryOutbox(const Context& ctx, std::string_view repository,
                                                     std::string_view reason, Time at) override;
  [[nodiscard]] Result<bool> OutboxUnsettled(const Context& ctx, std::string_view key) override;
  [[nodiscard]] Result<std::vector<OutboxRow>> ParkedOutbox(const Context& ctx) override;
  [[nodiscard]] Status EndByIssue(const Context& ctx, std::string_view task, const IssueStateChange& c) override;
  [[nodiscard]] Status RecordMirrorIdentity(const Context& ctx, std::string_view machine, std::string_view login,
                                            Time at) override;
  [[nodiscard]] Result<std::pair<std::string, std::string>> MirrorIdentity(const Context& ctx) override;
  [[nodiscard]] Status SetIssueClaim(const Context& ctx, std::string_view task, const IssueClaim& c) override;
  [[nodiscard]] Result<std::string> UnmirroredRefusal(const Context& ctx, std::string_view task) override;
  [[nodiscard]] Status QueueClaimRelease(const Context& ctx, std::string_view task, const IssueClaim& c,
                                         bool assigned) override;
  [[nodiscard]] Result<ReleaseState> ReleaseCheck(const Context& ctx, std::string_view task) override;
  [[nodiscard]] Result<std::string> EndLostClaim(const Context& ctx, std::string_view task) override;
  [[nodiscard]] Result<bool> QueuedCreateFor(const Context& ctx, std::string_view markerKey) override;
  [[nodiscard]] Result<std::vector<ClaimRead>> ClaimReads(const Context& ctx, std::string_view target) override;
  [[nodiscard]] Status RecordClaimRead(const Context& ctx, std::string_view task, const IssueClaim& c, Time claimedAt,
                                       Time from, const IssueClaim& was) override;
  [[nodiscard]] Status RecordClaimUnconfirmed(const Context& ctx, std::string_view task,
                                              std::string_view why) override;
  [[nodiscard]] Result<std::map<std::string, TeamMirrorFact>> TeamMirrorFacts(const Context& ctx) override;
  [[nodiscard]] Status MarkLabelState(const Context& ctx, std::string_view task, std::string_view state) override;
  [[nodiscard]] Status ReleaseParkedLabel(const Context& ctx, std::string_view task) override;
  [[nodiscard]] Result<std::string> ReassignFromIssue(const Context& ctx, std::string_view task,
                                                      std::string_view agent, Time at) override;
  [[nodiscard]] Result<std::vector<ParkedLabelTask>> ParkedLabelTasks(const Context& ctx) override;
  [[nodiscard]] Status QueueLabelRemoval(const Context& ctx, std::string_view task, std::string_view repository,
                                         const std::vector<std::string>& labels, Time at) override;
  [[nodiscard]] Result<ParkedRemovals> ParkedLabelRemovals(const Context& ctx, std::string_view task,
                                                           std::string_view repository, int64_t number) override;
  [[nodiscard]] Status SettleParkedLabels(const Context& ctx, std::string_view task, const std::vector<int64_t>& rows,
                                          Time at) override;
  [[nodiscard]] Result<std::vector<IssueChange>> IssueChanges(const Context& ctx,
                                                              std::string_view repository) override;
  [[nodiscard]] Result<bool> HasUnsettledOutbox(const Context& ctx, std::string_view task,
                                                std::string_view op) override;
  [[nodiscard]] Result<bool> HasUnsentOutbox(const Context& ctx, std::string_view task, std::string_view op) override;
  [[nodiscard]] Result<bool> RefreshIssueLink(const Context& ctx, std::string_view task,
                                              const outputs::CachedIssue& copy) override;
  [[nodiscard]] Status RecordSentLabels(const Context& ctx, std::string_view task, int64_t number,
                                        const std::vector<std::string>& added, const std::vector<std::string>& removed,
                                        Time at, bool sent) override;
  [[nodiscard]] Status RecordSentWords(const Context& ctx, std::string_view task, int64_t number,
                                       std::string_view title, std::string_view body, Time updatedAt) override;
  [[nodiscard]] Result<std::pair<std::string, bool>> FiledMarker(const Context& ctx, std::string_view task) override;
  [[nodiscard]] Status MarkDuplicateAsked(const Context& ctx, std::string_view task, Time at) override;
  [[nodiscard]] Result<::kesh::work::Task> CreateFromIssue(const Context& ctx, std::string_view repository,
                                                           const outputs::CachedIssue& issue, std::string_view agent,
                                                           std::string_view idempotency_key) override;
  [[nodiscard]] Status RepointIssue(const Context& ctx, std::string_view task, int64_t number, Time at) override;
  [[nodiscard]] Status UpdateWordsFromIssue(const Context& ctx, std::string_view task,
                                            const IssueWords& words) override;

  // ---- folding ----
  [[nodiscard]] Result<::kesh::work::Folded> Fold(const Context& ctx, FoldReq req) override;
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
  [[nodiscard]] Result<::kesh::work::Rerouted> Reroute(const Context& ctx, RerouteReq req) override;
  // Whether the store answers questions by standing rule.
  bool FiresRules() const override { return static_cast<bool>(ruleFor_); }
  // ---- answer streaks and rule uses (RuleStreaker) ----
  [[nodiscard]] Result<std::vector<KeyedAnswer>> KeyedAnswerGroups(const Context& ctx) override;
  [[nodiscard]] Result<std::string> LatestKeyedAnswer(const Context& ctx) override;
  [[nodiscard]] Result<Streak> RuleStreak(const Context& ctx, const StreakReq& req) override;
  [[nodiscard]] Result<std::map<std::string, RuleUse>> RuleUses(const Context& ctx) override;
  // The ended-worker standing: the task's state word and the last attempt;
  // an empty word means none.
  [[nodiscard]] Result<std::pair<std::string, Attempt>> endedWorkerAttempt(store::Db& tx, std::string_view task,
                                                                           std::string_view session);
  [[nodiscard]] Result<bool> endedByItsOwnSession(store::Db& tx, std::string_view task, const Attempt& a);
  // The coordinator's standing on a step task of an in-motion plan.
  [[nodiscard]] Result<std::pair<std::string, Attempt>> coordinatorStep(store::Db& tx, const AskReq& req);
  // The asker's liveness when a standing rule would answer; none otherwise.
  std::optional<askerLiveness> ruleLiveness(std::string_view key, std::string_view kind,
                                            const AskReq& req, const std::vector<QuestionOption>& options);
  // Stores the rule's answer and releases the task.
  [[nodiscard]] Result<HumanRequest> answerByRule(store::Db& tx, Time at,
                                                  const std::optional<askerLiveness>& lv,
                                                  const HumanRequest& q, const Rule& r);
  // The release of a task whose question was answered: the reply and the
  // session it is held for.
  [[nodiscard]] Result<std::pair<::kesh::work::Answered, std::string>> settleAnswered(
      store::Db& tx, std::string_view prior, Time at, const HumanRequest& q, std::string_view actor,
      const std::optional<askerLiveness>& lv, const std::map<std::string, json::Raw>& extra);
  struct holding {
    std::string session, because;
    bool moved = false;
  };
  [[nodiscard]] Result<holding> holdFor(store::Db& q, std::string_view task,
                                        const std::optional<askerLiveness>& lv, const HumanRequest& hq);
  askerLiveness liveness(std::string_view session) const;
  [[nodiscard]] Result<std::string> reroutedSince(store::Db& q, std::string_view task, Time since);
  [[nodiscard]] Result<bool> listedOnFailed(store::Db& q, std::string_view task, const HumanRequest& hq);
  // Whether the task is a draft, read outside any transaction.
  [[nodiscard]] Result<bool> isDraft(std::string_view task);
  // ---- questions on drafts ----
  // The owner's question on a draft, with the fixed choices; every reason
  // not to ask is a Refusal naming the draft, and nothing is written then.
  [[nodiscard]] Result<HumanRequest> askOnDraft(const Context& ctx, const AskReq& req);
  // Writes the question (kind "one_of", no rule key) and its "asked_human"
  // event with the extra keys, and reads it back. Refusals: the question
  // normaliser's; error: "work: filing the question on %s: %w".
  [[nodiscard]] Result<HumanRequest> insertDraftQuestion(const Context& ctx, store::Db& tx, std::string_view words,
                                                         std::string_view close,
                                                         const std::map<std::string, json::Raw>& extra,
                                                         const Task& draft, const std::vector<std::string>& recommended,
                                                         std::string_view addressee, std::string_view session,
                                                         std::string_view ask_agent, Time at);
  // The first related or separated task that can take the draft; none on a
  // file without relations. Error: "work: reading the tasks close to %s: %w".
  [[nodiscard]] Result<std::optional<Task>> draftCloseTask(const Context& ctx, store::Db& tx, const Task& draft);
  // Carries out the chosen answer inside the answer's transaction, after the
  // question row got its answer: files, folds, declines or asks again.
  // Error: "work: %q is not a choice a draft's question offers"; the fold's
  // refusal comes back unchanged.
  [[nodiscard]] Result<::kesh::work::Answered> answerDraft(const Context& ctx, store::Db& tx, std::string_view chosen,
                                                           std::string_view words, const Task& draft,
                                                           const HumanRequest& q, std::string_view by,
                                                           std::string_view via, Time at);
  // Asks the owner about the drafts whose filing session went quiet, is
  // unknown to the registry or ended without asking; one transaction per
  // session, and the first failing session's error (the later ones wait for
  // the next pass). Nothing without a live test. Error: "work: reading the
  // sessions holding drafts nobody asked about: %w".
  [[nodiscard]] Status settleDrafts(const Context& ctx, Time now);
  // One session's share, inside its transaction; a cut-off that is not the
  // zero time keeps only drafts made at or before it. Error: "work: reading
  // %s's drafts nobody asked about: %w".
  [[nodiscard]] Status askAboutDrafts(const Context& ctx, store::Db& tx, std::string_view session,
                                      std::string_view reason, Time cutoff, Time now);
  // The trimmed why_separate of the task's first "task_created" event; empty
  // without one. Error: "work: reading %s's why_separate: %w".
  [[nodiscard]] Result<std::string> whySeparateOf(const Context& ctx, store::Db& tx, std::string_view task);
  // Releases what waited on an ended task or step: each blocked task with no
  // other open blocker moves to ready with an "unblocked" event.
  [[nodiscard]] Status afterEnded(store::Db& tx, std::string_view kind, std::string_view id,
                                  std::string_view title, std::string_view outcome,
                                  std::string_view note, Time now);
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
  // When and why the session ended, through the SessionEnded callback.
  std::optional<SessionEnd> sessionEnd(std::string_view session) const;
  // "%s ended at %s (reason)"; empty when the session has not ended.
  std::string endedSentence(std::string_view session) const;
  // A Refusal for the task when the session has ended.
  [[nodiscard]] Status refuseIfEnded(std::string_view session, std::string_view task,
                                     std::string_view action) const;

  // ---- what ended lately, and the Scratchpad's tasks (recent.h) ----
  [[nodiscard]] Result<Counted<AnsweredRow>> AnsweredWithoutYou(const Context& ctx, Time since,
                                                                const std::vector<std::string>& selves,
                                                                int limit) override;
  [[nodiscard]] Result<std::vector<CompletedTask>> Completed(const Context& ctx, Time since, int limit) override;
  [[nodiscard]] Result<Counted<EndedRow>> Ended(const Context& ctx, Time since, int limit) override;
  [[nodiscard]] Result<std::map<std::string, EndedTask>> LastEnded(const Context& ctx) override;
  [[nodiscard]] Result<std::vector<ScratchpadTask>> ScratchpadTasks(const Context& ctx, std::string_view repository,
                                                                    Time since) override;
  // ScratchpadTasks deriving plans through the carried memo (none: one of
  // the call's own).
  [[nodiscard]] Result<std::vector<ScratchpadTask>> scratchpadTasks(const Context& ctx, std::string_view repository,
                                                                    Time since, deriveMemo* carried);

  // A pooled connection outside any transaction, for reads; it goes back
  // to the pool when the lease ends. Error: the pool's, when a new
  // connection cannot be opened.
  [[nodiscard]] Result<store::Pool::Lease> conn();

 private:
  friend class internal::SQLiteAccess;
  SQLite(std::string path, std::unique_ptr<store::Pool> pool, const Options& opts, bool read_only,
         const internal::Seams& seams);

  std::unique_ptr<store::Pool> db_;
  const std::string path_;
  std::function<Time()> now_;
  Duration lease_{};
  std::function<std::pair<std::string, std::string>()> sponsor_;
  std::function<std::vector<std::string>()> declared_;
  std::function<bool(std::string_view)> capped_;
  LineSink logf_;
  std::function<std::optional<SessionEnd>(std::string_view)> ended_;
  std::function<bool(std::string_view)> live_;
  std::function<std::optional<Duration>(std::string_view)> quiet_;
  std::function<bool(std::string_view)> seen_;
  RuleLookup ruleFor_;
  PileUpRule pileUp_;
  SessionStartedSince startedSince_;
  bool judge_ = false;
  std::function<std::map<std::string, Verdict>(const std::vector<std::string>&)> verdicts_;
  std::function<std::map<std::string, Verdict>(const std::vector<SlotRef>&)> helperVerdicts_;
  int workerSlots_ = 0;
  bool readOnly_ = false;
  std::atomic<int32_t> leftRemovalPasses_{0};
  std::mutex noVerdictMu_;
  // Guarded by noVerdictMu_.
  std::map<std::string, std::string> slotNoVerdictSaid_;
  std::map<std::string, std::string> noVerdictSaid_;
  Time judgeStamped_;
  // The declared-capacity read, prepared at open on a read-write store.
  bool declaredStmt_ = false;
  std::unique_ptr<internal::Seams> seams_;
};

}  // namespace kesh::work
