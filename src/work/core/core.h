#pragma once
// The work store's core: the one connection pool over work.db, the
// transaction every writing verb runs in and the journal row it leaves,
// the store's options and clock, what it knows of sessions through them,
// and the engine's reads of the journal and of who held what. Every room
// of the store holds the core by reference and does its work through it
// (work/README.md maps the rooms).
//
// Ownership and threads: the store that joins the rooms (work::SQLite)
// owns the core and outlives every room. The core has no thread of its
// own; several threads may call it at once, each taking a pooled
// connection for its transaction. After Close no method may be called.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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
#include "work/core/held.h"
#include "work/core/records.h"
#include "work/core/requests.h"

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

// The options with every zero member given its default.
Options WithDefaults(Options o);

// The body of one write: runs on the transaction's connection.
using TxBody = std::function<Status(store::Db& tx)>;

// The steps a room hands up to a room above it, inside the caller's
// transaction or pass. The store that joins the rooms fills them once, as
// it opens; a hook left empty does what its comment says.
struct Hooks {
  // Arms what follows a plan step that ended (the plans room); empty:
  // nothing is armed.
  std::function<Status(store::Db& tx, std::string_view plan, std::string_view key, Time at)> armSuccessors;
  // Settles the drafts nobody asked about (the asks room); empty: none are.
  std::function<Status(const Context& ctx, Time now)> settleDrafts;
  // Folds the draft into the task on the owner's answer, inside the
  // answer's transaction (via "app" or "cli", the owner's words; the tasks
  // room). The door always sets it.
  std::function<Status(const Context& ctx, store::Db& tx, std::string_view into, const Task& draft,
                       std::string_view via, std::string_view words)>
      foldDraft;
  // The judge's pass of a sweep; empty: the tasks room's own.
  std::function<Result<std::vector<std::string>>(const Context& ctx, Time now)> judgeHolds;
  // The issue mirror's close of a folded member's issue; empty: the
  // mirror's own.
  std::function<Status(store::Db& tx, std::string_view into, const Task& member)> queueIssueFold;
};

namespace internal {
class SQLiteAccess;
}  // namespace internal

// The drafts' housekeeping the daemon runs after every repositories pass.
class Housekeeper {
 public:
  virtual ~Housekeeper() = default;
  [[nodiscard]] virtual Status Housekeep(const Context& ctx, Time now) = 0;
};

// The attempts sessions hold, as the outputs' held-task lookup reads them.
class HeldAttemptReader {
 public:
  virtual ~HeldAttemptReader() = default;
  // Each trimmed session's attempts (blanks and repeats dropped).
  [[nodiscard]] virtual Result<std::map<std::string, std::vector<HeldAttempt>>> SessionAttempts(
      const Context& ctx, const std::vector<std::string>& sessions) = 0;
};

class Core : public Housekeeper, public HeldAttemptReader {
 public:
  // Takes the opened pool; opts have their defaults already.
  Core(std::string path, std::unique_ptr<store::Pool> pool, const Options& opts, bool read_only);
  ~Core() override;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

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

  // A pooled connection outside any transaction, for reads; it goes back
  // to the pool when the lease ends. Error: the pool's, when a new
  // connection cannot be opened. Inside a OneRead of this thread it is the
  // read's own connection, in the read's transaction, whatever asks.
  [[nodiscard]] Result<store::Pool::Lease> conn();

  // One read of many queries: while it lives, every conn() this thread
  // asks of this core (a room's reads, deep inside) gives the one pooled
  // connection it holds in one read transaction, so they all see one state
  // of the file and take its read lock once. Writes (withTxOn) take a
  // connection of their own; one tried on the read's connection fails
  // (the held read refuses it) rather than join the read and be rolled
  // back with it.
  // Ended (rolled back) when it goes; reads of one thread only.
  class OneRead {
   public:
    OneRead(OneRead&&) = delete;
    ~OneRead();

   private:
    friend class Core;
    OneRead() = default;
    const Core* core_ = nullptr;
    store::Pool::Lease lease_;
    bool owned_ = false;  // the connection is this read's, not an outer one's
    const OneRead* outer_ = nullptr;
  };
  // Begins one. Inside another of the same core it joins that one. Error:
  // "work: beginning a read: %w".
  [[nodiscard]] Result<std::unique_ptr<OneRead>> beginOneRead();
  // The connection of this thread's OneRead on this core, or nullptr.
  store::Db* oneReadConn() const;

  // One warning line ("kesh: ..."), to Logf or standard error.
  void warnf(std::string_view line) const;

  // Settles drafts nobody asked about, then ages the journal ("work.pruned");
  // the ageing's outcome is not reported.
  [[nodiscard]] Status Housekeep(const Context& ctx, Time now) override;

  // The store's clock.
  Time now() const { return opts_.Now(); }
  // The options after defaults; the callbacks the rooms ask are read here.
  const Options& options() const { return opts_; }
  Duration lease() const { return opts_.Lease; }
  int workerSlots() const { return opts_.WorkerSlots; }
  const PileUpRule& pileUp() const { return opts_.PileUp; }
  bool judge() const { return opts_.Judge; }
  // Whether the engine observes the session as capped (false without the callback).
  bool observedCapped(std::string_view session) const {
    return opts_.ObservedCapped && opts_.ObservedCapped(session);
  }
  std::pair<std::string, std::string> sponsor() const { return opts_.Sponsor(); }

  // The hooks the joining store filled; set once, before any verb runs.
  const Hooks& hooks() const { return hooks_; }
  void SetHooks(Hooks hooks) { hooks_ = std::move(hooks); }

  // ---- sessions, as the callbacks tell them ----

  // Whether the store was opened with a session-liveness source.
  bool seesSessions() const { return static_cast<bool>(opts_.SessionLive); }
  // When and why the session ended, through the SessionEnded callback.
  std::optional<SessionEnd> sessionEnd(std::string_view session) const;
  // "%s ended at %s (reason)"; empty when the session has not ended.
  std::string endedSentence(std::string_view session) const;
  // A Refusal for the task when the session has ended.
  [[nodiscard]] Status refuseIfEnded(std::string_view session, std::string_view task,
                                     std::string_view action) const;
  askerLiveness liveness(std::string_view session) const;
  // From the liveness callbacks alone: 0 live or not judged (always without
  // SessionLive), 1 ended, 2 never seen.
  int sessionVerdict(std::string_view session) const;
  // Ended, or never seen for an hour since the round's known start.
  bool roundSessionEnded(std::string_view session, Time started, Time now) const;
  // Refuses an agent name the Declared roster lacks (case aside); every
  // name passes without a roster.
  [[nodiscard]] Status checkDeclared(std::string_view agent) const;

  // ---- the engine's reads ----

  // Each trimmed session's attempts (blanks and repeats dropped), read in
  // batches of 400. Error: "work: reading which tasks sessions held: %w".
  [[nodiscard]] Result<std::map<std::string, std::vector<HeldAttempt>>> SessionAttempts(
      const Context& ctx, const std::vector<std::string>& sessions) override;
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

 private:
  friend class internal::SQLiteAccess;

  std::unique_ptr<store::Pool> db_;
  const std::string path_;
  const Options opts_;
  const bool readOnly_;
  // The declared-capacity read, prepared at open on a read-write store.
  bool declaredStmt_ = false;
  Hooks hooks_;
};

}  // namespace kesh::work
