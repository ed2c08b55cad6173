#pragma once
// The issue mirror's store inside work.db: per repository whether it is
// mirrored and to which GitHub repository (its target), per target the
// state of its polls, shared by every repository that points at it; a copy
// of each target's issues, and which issue each task is mirrored as. The
// records the mirror sync, the work tool and the readers exchange with the
// store, and IssueMirror, the one door to those tables, implemented by the
// mirror room's Mirror (mirror.h).
//
// Every write is one work-store transaction that leaves a journal row only
// when it changed a row. Readers answer "none" for a table an older file
// opened read-only does not have.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "work/core/records.h"
#include "work/core/stamp.h"
#include "forge/issue_calls.h"
#include "work/mirror/issue_claims.h"
#include "work/mirror/issue_facts.h"

namespace kesh::store {
class Db;
}  // namespace kesh::store

namespace kesh::work {


// One repository's recorded mirror setting.
struct MirrorSwitch {
  std::string Key;           // repository key
  std::string Store;         // "github", or empty when not mirrored
  std::string TargetKey;     // the target's repository key
  std::string FileReason;    // why the setting cannot be followed; empty when it can
  std::string MainCheckout;  // the folder of the main checkout as last seen
  friend bool operator==(const MirrorSwitch&, const MirrorSwitch&) = default;
};

// A switch with its target's poll state. A target without a row reads gate
// "pending", empty texts, zero cursors and times.
struct MirrorRepo : MirrorSwitch {
  Time ReadAt;
  std::string GateReason;  // empty: passed; "pending" until decided; else the refusal's word
  Time GatedAt;
  std::string ETag;
  std::string Since;
  int64_t SinceCursor = 0;
  Time PolledAt;
  Time FullReadAt;
  int64_t FullCursor = 0;
  std::string PollError;
  Time PollErrorAt;
  // Worked out on every read, never stored: mirrored to GitHub, with a
  // target, no file reason and a passed gate.
  bool On = false;
  friend bool operator==(const MirrorRepo&, const MirrorRepo&) = default;
};

// A change of a target's poll state: an absent field leaves its column; a
// present zero time is stored as NULL.
struct MirrorPoll {
  std::optional<std::string> GateReason;
  std::optional<Time> GatedAt;
  std::optional<std::string> ETag;
  std::optional<std::string> Since;
  std::optional<int64_t> SinceCursor;
  std::optional<int64_t> FullCursor;
  std::optional<Time> PolledAt;
  std::optional<Time> FullReadAt;
  std::optional<std::string> Error;  // poll_error
  std::optional<Time> ErrorAt;       // poll_error_at
};

// One issue of the copy, as the gh calls read it.
using CachedIssue = outputs::CachedIssue;

// A task's link to its GitHub issue and what the mirror keeps about it.
struct IssueLink {
  std::string Key;  // the repository key the issue is known under
  int64_t Number = 0;
  std::string NodeID;
  std::string URL;
  std::string State;
  std::string StateReason;
  std::string Assignee;
  int64_t ClaimCommentID = 0;
  std::string ClaimMachine;
  std::string ClaimLogin;
  std::string LabelState;
  std::string ClaimName;
  std::string FilerAgent;
  std::string FilerMac;
  Time RemoteUpdatedAt;
  Time LastSyncedAt;
  Time LinkedAt;
  int64_t SupersededBy = 0;  // 0 for never re-pointed
  std::vector<std::string> AgentLabels;
  bool AgentLabelsSeen = false;  // the issue's agent labels were ever read
  Time LabelsSentAt;
  Time DuplicateAskedAt;
  std::string WordsTitle;
  std::string WordsBody;
  Time WordsUpdatedAt;
  friend bool operator==(const IssueLink&, const IssueLink&) = default;
};

// One queued GitHub write (the outbox's row). Times are zero where the
// column is NULL.
// What the sync read about a linked issue.
struct IssueStateChange {
  std::string Key;
  int64_t Number = 0;  // 0 or less: whatever number the link holds
  std::string State;
  std::string StateReason;  // "completed", "not_planned", "duplicate", "", or "deleted_or_moved"
  std::string By;
  Time At;
  int64_t DuplicateOf = 0;
  Time UpdatedAt;
};

struct OutboxRow {
  int64_t ID = 0;
  std::string Task;
  std::string Key;  // repository key
  std::string Op;
  std::string Payload;  // JSON object text
  std::string IdempotencyKey;
  int64_t Tries = 0;
  Time TriedAt;
  Time NextAt;
  Time MadeAt;
  Time StartedAt;
  std::string LastError;
  Time ParkedAt;
  Time DoneAt;
  friend bool operator==(const OutboxRow&, const OutboxRow&) = default;
};

// What queueing a write gave: the row's id, and whether it is new.
struct OutboxQueued {
  int64_t ID = 0;
  bool Made = false;
};

// One linked task the issue sync must look at, with what the store knows of
// it. Link carries Key, Number, State, StateReason, LabelState,
// RemoteUpdatedAt, SupersededBy, the agent labels, LabelsSentAt and
// DuplicateAskedAt only; Copy, MissingSince and CopySeenAt only with a copy.
struct IssueChange {
  std::string Task;
  IssueLink Link;
  std::string TaskState;
  std::string Assignment;
  std::string Repository;  // the task's; empty for none
  outputs::CachedIssue Copy;
  bool HasCopy = false;
  Time MissingSince;
  std::string Holder;  // the live attempt's session
  bool OtherOpenTask = false;  // another open task links the same issue
  Time CopySeenAt;
};

// An issue's words as read from the copy or, when Live, from GitHub itself.
struct IssueWords {
  std::string Title;
  std::string Body;
  bool Structured = false;  // carried along; the body's own headings decide
  Time UpdatedAt;
  bool Live = false;
};

// A task offered to nobody because its issue's agent labels name no single
// agent.
struct ParkedLabelTask {
  std::string Task;
  std::string Repository;       // the task's repository key, else the link's
  std::string IssueRepository;  // the link's repository key
  std::vector<std::string> Labels;  // empty when never seen
  friend bool operator==(const ParkedLabelTask&, const ParkedLabelTask&) = default;
};

// The agent labels parked "labels" writes of one issue still owe a removal
// of: in row order, repeats kept, with the rows (in id order) they came from.
struct ParkedRemovals {
  std::vector<std::string> Labels;
  std::vector<int64_t> Rows;
  friend bool operator==(const ParkedRemovals&, const ParkedRemovals&) = default;
};

class IssueMirror {
 public:
  virtual ~IssueMirror() = default;

  // Records a repository scan's switch; whether a row was written. Nothing
  // is written for a switch as stored, nor for a first one that is neither
  // mirrored nor refused. A switch that changed since it was read is left
  // as the other writer put it. Errors: "work: a mirror switch with no
  // repository"; "work: recording the mirror switch: %w".
  [[nodiscard]] virtual Result<bool> RecordMirrorSwitch(const Context& ctx, Time at, const MirrorSwitch& sw) = 0;
  // Sets the present fields of a target's poll state. A gate decision is
  // written only while the gate read just before still stands, and always
  // rewrites gated_at. Error: "work: recording the mirror poll: %w".
  [[nodiscard]] virtual Status RecordMirrorPoll(const Context& ctx, std::string_view target,
                                                const MirrorPoll& poll) = 0;
  // Every switch by repository key, only the On ones when asked. Error:
  // "work: reading the mirror switches: %w".
  [[nodiscard]] virtual Result<std::vector<work::MirrorRepo>> MirrorRepos(const Context& ctx, bool onlyOn) = 0;
  // The repository's switch; nothing without one. Error: "work: reading
  // the mirror switch: %w".
  [[nodiscard]] virtual Result<std::optional<work::MirrorRepo>> MirrorRepo(const Context& ctx,
                                                                           std::string_view repository) = 0;
  // One row per target some GitHub switch without a file reason points
  // at, by target key, carrying the main checkout of the switch that is the
  // target itself.
  [[nodiscard]] virtual Result<std::vector<work::MirrorRepo>> MirrorTargets(const Context& ctx) = 0;

  // Writes a page of the repository's issues into the copy: a row changes
  // only for a later update time, or when it was marked missing. How many
  // rows changed. Error: "work: writing the issue copy: %w".
  [[nodiscard]] virtual Result<int64_t> ApplyIssuePage(const Context& ctx, std::string_view repository,
                                                       const std::vector<outputs::CachedIssue>& issues,
                                                       Time readAt) = 0;
  // After a complete read: marks every open issue it did not see and that
  // was not missing already; their numbers, ascending. Error: "work:
  // marking missing issues: %w".
  [[nodiscard]] virtual Result<std::vector<int64_t>> MarkMissing(const Context& ctx, std::string_view repository,
                                                                 const std::vector<int64_t>& seen, Time at) = 0;
  // The repository's copy by number (only the open issues when asked), one
  // issue of it, and the lowest-numbered issue whose body holds the marker
  // (a trailing "-->" dropped first). Error: "work: reading the issue copy: %w".
  [[nodiscard]] virtual Result<std::vector<outputs::CachedIssue>> CachedIssues(const Context& ctx,
                                                                               std::string_view repository,
                                                                               bool openOnly) = 0;
  [[nodiscard]] virtual Result<std::optional<outputs::CachedIssue>> CachedIssue(const Context& ctx,
                                                                                std::string_view repository,
                                                                                int64_t number) = 0;
  [[nodiscard]] virtual Result<std::optional<outputs::CachedIssue>> FindCachedIssueByMarker(
      const Context& ctx, std::string_view repository, std::string_view marker) = 0;
  // Links the task to the issue (linking it again to the same one does
  // nothing); refusals as linkIssueTx's. Error: "work: a link needs a task,
  // a repository and an issue number".
  [[nodiscard]] virtual Status LinkIssue(const Context& ctx, std::string_view task, const IssueLink& link) = 0;
  // The task's link; nothing for none. Error: "work: reading the issue of %s: %w".
  [[nodiscard]] virtual Result<std::optional<IssueLink>> IssueOf(const Context& ctx, std::string_view task) = 0;
  // The task linked to the issue, an open task's link first, then the newest;
  // empty for none. Error: "work: reading the task of an issue: %w".
  [[nodiscard]] virtual Result<std::string> TaskOfIssue(const Context& ctx, std::string_view repository,
                                                        int64_t number) = 0;

  // Queues a write inside tx, or in a transaction of its own ("work.issue_outbox")
  // when tx is null; enqueueOutboxTx's answers and errors.
  [[nodiscard]] virtual Result<OutboxQueued> EnqueueOutbox(const Context& ctx, store::Db* tx,
                                                           const OutboxRow& row) = 0;
  // Up to limit due rows of the repository: creates first, then by next
  // time, then id. A task's comment, close, labels and reword rows wait
  // while its create waits for a later try. Error: "work: reading the due
  // outbox: %w".
  [[nodiscard]] virtual Result<std::vector<OutboxRow>> DueOutbox(const Context& ctx, std::string_view repository,
                                                                 Time now, int limit) = 0;
  // The three reports of a send write even once ctx is cancelled. Started
  // keeps the first start; Sent marks the row done. Errors: "work: marking
  // an outbox row started: %w", "work: marking an outbox row sent: %w".
  [[nodiscard]] virtual Status OutboxStarted(const Context& ctx, int64_t id, Time at) = 0;
  [[nodiscard]] virtual Status OutboxSent(const Context& ctx, int64_t id, Time at) = 0;
  // Counts a failure (the next try after 1, 2, 4, 8, 16, 30, 30 minutes; the
  // 8th parks) or parks at once for a final one; a parked create parks its
  // task's other unsettled rows. A done or parked row is left as it is.
  // Whether the row is parked. Error: "work: counting a failed send: %w".
  [[nodiscard]] virtual Result<bool> OutboxFailed(const Context& ctx, int64_t id, std::string_view words, Time at,
                                                  bool final) = 0;
  // Parks every unsettled row of the repository; how many. Error: "work:
  // parking a repository's outbox: %w".
  [[nodiscard]] virtual Result<int64_t> ParkRepositoryOutbox(const Context& ctx, std::string_view repository,
                                                             std::string_view reason, Time at) = 0;
  // Whether an unsettled row has the key. Error: "work: reading the outbox: %w".
  [[nodiscard]] virtual Result<bool> OutboxUnsettled(const Context& ctx, std::string_view key) = 0;
  // Every parked row, oldest parking first. Error: "work: reading the
  // parked outbox: %w".
  [[nodiscard]] virtual Result<std::vector<OutboxRow>> ParkedOutbox(const Context& ctx) = 0;

  // Ends the task its issue's close, deletion or move ended, and follows the
  // link; a draft is left alone.
  [[nodiscard]] virtual Status EndByIssue(const Context& ctx, std::string_view task, const IssueStateChange& c) = 0;

  // ---- claims across machines ----
  // Records this machine's identity (both trimmed); no write when unchanged.
  // Error: "work: recording this machine's GitHub identity: %w".
  [[nodiscard]] virtual Status RecordMirrorIdentity(const Context& ctx, std::string_view machine,
                                                    std::string_view login, Time at) = 0;
  // The stored machine id and login; both empty for none.
  [[nodiscard]] virtual Result<std::pair<std::string, std::string>> MirrorIdentity(const Context& ctx) = 0;
  // Records the claim this machine just made, when it differs. Error:
  // "work: recording the claim on %s: %w".
  [[nodiscard]] virtual Status SetIssueClaim(const Context& ctx, std::string_view task, const IssueClaim& c) = 0;
  // The sentence refusing a ready task from an issue this machine no longer
  // mirrors; empty otherwise.
  [[nodiscard]] virtual Result<std::string> UnmirroredRefusal(const Context& ctx, std::string_view task) = 0;
  // Queues the release of the claim comment, "unassign|<task>|c<id>";
  // comment-only unless the caller assigned the login and nothing holds
  // the task. Nothing without a link.
  [[nodiscard]] virtual Status QueueClaimRelease(const Context& ctx, std::string_view task, const IssueClaim& c,
                                                 bool assigned) = 0;
  // The stored claim and whether the task has an open attempt. Error:
  // "work: re-checking %s's release: %w".
  [[nodiscard]] virtual Result<ReleaseState> ReleaseCheck(const Context& ctx, std::string_view task) = 0;
  // Ends the active task's attempt because its issue was assigned away; the
  // session whose attempt ended, empty when nothing did.
  [[nodiscard]] virtual Result<std::string> EndLostClaim(const Context& ctx, std::string_view task) = 0;
  // Whether a create carrying the marker key was ever queued; false for a
  // key MarkerKey cannot make. Error: "work: reading the queued creates: %w".
  [[nodiscard]] virtual Result<bool> QueuedCreateFor(const Context& ctx, std::string_view markerKey) = 0;
  // The target's linked tasks whose issue changed since their claims were
  // last read, by task number. Error: "work: reading the claims to read: %w".
  [[nodiscard]] virtual Result<std::vector<ClaimRead>> ClaimReads(const Context& ctx, std::string_view target) = 0;
  // Stores the standing claim c read at the copy's update time from, only
  // while the stored claim is still was. Error: "work: recording the claim
  // read on %s: %w".
  [[nodiscard]] virtual Status RecordClaimRead(const Context& ctx, std::string_view task, const IssueClaim& c,
                                               Time claimedAt, Time from, const IssueClaim& was) = 0;
  // Notes on the task that a claim was left unconfirmed; the task must exist.
  [[nodiscard]] virtual Status RecordClaimUnconfirmed(const Context& ctx, std::string_view task,
                                                      std::string_view why) = 0;
  // Per open task with a link, what team sync weighs. Error: "work: reading
  // the mirrored tasks: %w".
  [[nodiscard]] virtual Result<std::map<std::string, TeamMirrorFact>> TeamMirrorFacts(const Context& ctx) = 0;
  // Sets the link's label state, "" or "parked", written only while the
  // link still holds the state read; nothing without a link, for the same
  // state or on an ended task. Parking an active task ends its live attempt
  // "handed_off" and makes it ready, or blocked with open blockers. Error
  // before any transaction: "work: %q is not a label state".
  [[nodiscard]] virtual Status MarkLabelState(const Context& ctx, std::string_view task, std::string_view state) = 0;
  // Clears a parked link's state and remote update time, so the next pass
  // looks at the issue again; nothing for a link not parked or an ended task.
  [[nodiscard]] virtual Status ReleaseParkedLabel(const Context& ctx, std::string_view task) = 0;
  // Moves the task to the agent its label names, at the store's clock (at is
  // not used): the session whose attempt ended, or empty. Nothing for an
  // ended task, a draft or its own agent. Error before any transaction:
  // "work: a move by the label needs an agent".
  [[nodiscard]] virtual Result<std::string> ReassignFromIssue(const Context& ctx, std::string_view task,
                                                              std::string_view agent, Time at) = 0;
  // Every parked link of an open task, by task id as text. Error: "work:
  // reading the parked tasks: %w".
  [[nodiscard]] virtual Result<std::vector<ParkedLabelTask>> ParkedLabelTasks(const Context& ctx) = 0;
  // Queues the removal of labels from a linked task's issue, one per stamp
  // (the copy's update time); nothing for no labels or no link.
  [[nodiscard]] virtual Status QueueLabelRemoval(const Context& ctx, std::string_view task,
                                                 std::string_view repository, const std::vector<std::string>& labels,
                                                 Time at) = 0;
  // The agent labels the task's parked "labels" writes for this issue still
  // owe a removal of. Error: "work: reading %s's parked label sends: %w".
  [[nodiscard]] virtual Result<ParkedRemovals> ParkedLabelRemovals(const Context& ctx, std::string_view task,
                                                                   std::string_view repository, int64_t number) = 0;
  // Marks those rows done once a later send removed their labels, even once
  // ctx is cancelled. Error: "work: settling %s's parked label sends: %w".
  [[nodiscard]] virtual Status SettleParkedLabels(const Context& ctx, std::string_view task,
                                                  const std::vector<int64_t>& rows, Time at) = 0;

  // The repository's linked tasks whose copy moved past the link, that never
  // synced, whose copy is missing or absent (open tasks only), or that are
  // parked on an open task; by task id as text, in one read. Error: "work:
  // reading the changed issues: %w".
  [[nodiscard]] virtual Result<std::vector<IssueChange>> IssueChanges(const Context& ctx,
                                                                      std::string_view repository) = 0;
  // Whether the task has a row of op not done; unsent: nor parked. Error:
  // "work: reading %s's queued sends: %w".
  [[nodiscard]] virtual Result<bool> HasUnsettledOutbox(const Context& ctx, std::string_view task,
                                                        std::string_view op) = 0;
  [[nodiscard]] virtual Result<bool> HasUnsentOutbox(const Context& ctx, std::string_view task,
                                                     std::string_view op) = 0;
  // Catches the link of the copy's number up with its state, reason, update
  // time and agent labels; whether it changed (an equal link keeps its
  // last_synced_at).
  [[nodiscard]] virtual Result<bool> RefreshIssueLink(const Context& ctx, std::string_view task,
                                                      const outputs::CachedIssue& copy) = 0;
  // The labels a send added and removed, on a link whose labels were seen,
  // while its column still holds what was read; with sent, labels_sent_at
  // moves even for the same set.
  [[nodiscard]] virtual Status RecordSentLabels(const Context& ctx, std::string_view task, int64_t number,
                                                const std::vector<std::string>& added,
                                                const std::vector<std::string>& removed, Time at, bool sent) = 0;
  // The words the system wrote or saw on the issue, on a difference.
  [[nodiscard]] virtual Status RecordSentWords(const Context& ctx, std::string_view task, int64_t number,
                                               std::string_view title, std::string_view body, Time updatedAt) = 0;
  // The marker key of the task's first create, when it is 64 lower-case hex
  // digits. Error: "work: reading %s's filed marker: %w".
  [[nodiscard]] virtual Result<std::pair<std::string, bool>> FiledMarker(const Context& ctx,
                                                                         std::string_view task) = 0;
  [[nodiscard]] virtual Status MarkDuplicateAsked(const Context& ctx, std::string_view task, Time at) = 0;

  // Files a ready task from an issue for agent, or returns the task the key
  // filed before, unchanged; the caller links it. Errors before any
  // transaction: "work: a task from an issue needs a repository, an agent
  // and an issue number", "work: a task from an issue needs an idempotency
  // key".
  [[nodiscard]] virtual Result<Task> CreateFromIssue(const Context& ctx, std::string_view repository,
                                                     const outputs::CachedIssue& issue, std::string_view agent,
                                                     std::string_view idempotency_key) = 0;
  // Points the task's link at another issue of its repository, remembering
  // the old one. Refusals: "%s has no issue to re-point.", issueTakenTx's.
  // Error before any transaction: "work: re-pointing %s needs an issue number".
  [[nodiscard]] virtual Status RepointIssue(const Context& ctx, std::string_view task, int64_t number, Time at) = 0;
  // Takes the parts of an issue's words that changed on GitHub since the
  // words recorded on the link, keeping the task's own edits of the rest.
  [[nodiscard]] virtual Status UpdateWordsFromIssue(const Context& ctx, std::string_view task,
                                                    const IssueWords& words) = 0;
};

// Inside a transaction: inserts the task's link, or refuses "that task is
// already issue #%d; moving it to another issue is re-pointing, not
// linking" (another issue) or issueTakenTx's refusal. The same link again
// writes nothing.
[[nodiscard]] Status linkIssueTx(store::Db& tx, std::string_view task, const IssueLink& link);
// The refusal "that issue is already another open task here" when a task
// other than this one, not ended, is linked to the issue.
[[nodiscard]] Status issueTakenTx(store::Db& tx, std::string_view repository, int64_t number, std::string_view task);
// That other open task's id, or empty.
[[nodiscard]] Result<std::string> openTaskOfIssueTx(store::Db& tx, std::string_view repository, int64_t number,
                                                    std::string_view task);
// The task's link with its Key, Number, URL and State only; nothing for no
// row or no table. Error: "work: reading the issue of %s: %w".
[[nodiscard]] Result<std::optional<IssueLink>> issueOfTx(store::Db& q, std::string_view task);

// The target key of the repository's switch when it is "github" and may
// file, whatever its target's gate says; empty for a blank repository, no
// switch or no table. Error: "work: reading the mirror switch: %w".
[[nodiscard]] Result<std::string> mirrorTargetTx(store::Db& q, std::string_view repository);
// MirrorRepos on a connection the caller holds, so that a read already
// holding one does not open a second. Its errors.
[[nodiscard]] Result<std::vector<work::MirrorRepo>> mirrorReposOn(store::Db& q, bool onlyOn);

}  // namespace kesh::work
