#pragma once
// The records the outputs store keeps on its shelves (shelves.h), one struct
// each. Their stored JSON form is declared once in internal/records_json.h
// and reached through the shelf interface and EncodeValue. Members marked
// "working" live in memory only and are never written nor read.
//
// Plain data; copy freely. Shelves hold records as shared_ptr<const T>: a
// writer replaces a record, it never changes one in place.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "outputs/state/steps.h"
#include "wire/topics_flowcharts.h"
#include "wire/topics_outputs.h"

namespace kesh::outputs {

// The contract's records, kept in the stored form as they stand.
using DecisionCheck = wire::DecisionCheck;
using DecisionConflict = wire::DecisionConflict;
using RepositoryRef = wire::RepositoryRef;

// Modification times of the files a summary was read from.
struct PlanRead {
  Time HTML;
  Time MD;
  friend bool operator==(const PlanRead&, const PlanRead&) = default;
};

// A deliverable an agent declared through the announce verb or tool.
struct Announced {
  std::string ID;
  std::string Kind;
  std::string Ref;
  std::string Title;
  std::string Summary;
  std::string What;
  std::string VersionKind;  // "commit" or "uncommitted"
  std::string VersionValue;
  std::string Agent;
  std::string CreditedAgent;
  std::string Session;
  std::string NativeSession;
  std::string Runtime;
  std::string SessionSource;
  std::string Cwd;
  std::string Branch;
  Time At;
  std::string Source;  // "announce" or "mcp"
  std::string Audience;
  std::string Supersedes;
  std::optional<DecisionCheck> Check;
  std::string Authors;
  std::string PlanBlock;
  Time PlanBlockAt;
  Time PlanFirstAt;
  bool ByHelper = false;
  bool PlanBlockCut = false;

  // Working members.
  std::string HandoffCart;
  std::string HandoffErr;
  std::string SubagentClaim;
  std::string AskedNote;
  std::string PlanNote;
  bool SummaryCut = false;
  bool HelperCall = false;
  std::string HelperKey;
  friend bool operator==(const Announced&, const Announced&) = default;
};

// An output seen in a session's tool calls, or found by the engine.
struct Detected {
  std::optional<DecisionCheck> Check;
  std::string ID;
  std::string Kind;  // "file", "commit", "pull_request" or "report"
  std::string Ref;
  std::string Session;
  std::string Thread;
  std::string Launch;
  std::string ToolCallID;
  int64_t InnerCall = 0;
  std::string Tool;
  int64_t Seq = 0;
  Time At;
  std::string Cwd;
  std::string Detail;
  std::string DeclaredBy;
  std::string Authors;
  std::string Audience;
  std::string DeclaredByDetail;
  std::string Title;
  std::string Summary;
  std::optional<PlanRead> SummaryRead;

  // Working member: the detection rule that matched.
  std::string Rule;
  friend bool operator==(const Detected&, const Detected&) = default;
};

// A cart known from older builds; loaded and kept as it is.
struct KnownCart {
  std::string ID;  // working: the shelf key carries it
  std::string Scope;
  std::string Title;
  std::string Status;
  Time LastSeen;
  friend bool operator==(const KnownCart&, const KnownCart&) = default;
};

// An owner assignment from older builds; loaded and kept as it is.
struct OwnerAssignment {
  std::string Cart;
  std::string Title;
  Time At;
  friend bool operator==(const OwnerAssignment&, const OwnerAssignment&) = default;
};

// A helper run launched by a session.
struct SpawnRecord {
  std::string Receipt;
  std::string Parent;
  std::string Type;
  std::string Step;
  std::string Brief;
  Time At;
  Time EndedAt;  // zero while running or unknown
  std::string Cwd;
  std::string Thread;
  bool Background = false;
  bool Refused = false;
  bool Codex = false;
  std::string ChildPath;
  friend bool operator==(const SpawnRecord&, const SpawnRecord&) = default;
};

// The owner's verdict on a deliverable.
struct Verdict {
  friend bool operator==(const struct Verdict&, const struct Verdict&) = default;
  std::string Verdict;  // "approved" or "changes-requested"
  std::string By;
  std::string ReportedBy;
  std::string Note;
  Time At;
};

// How far detection has read a session's transcript.
struct Scan {
  std::string Session;
  int64_t Seq = 0;
  Time At;
  friend bool operator==(const Scan&, const Scan&) = default;
};

// An act on a goal seen in a session's commands.
struct Detected2fClaim {
  std::string Cart;
  std::string Goal;
  std::string Session;
  std::string Act;  // "create", "start", "reach" or "abandon"
  std::string Receipt;
  Time At;
  friend bool operator==(const Detected2fClaim&, const Detected2fClaim&) = default;
};

// A session's latest tool activity.
struct Activity {
  std::string Tool;
  std::string Target;
  Time At;
  friend bool operator==(const Activity&, const Activity&) = default;
};

// An announce call seen in a transcript.
struct AnnounceCall {
  std::string Session;
  std::string Thread;
  std::string ToolCallID;
  std::string Tool;
  int64_t Seq = 0;
  Time At;
  friend bool operator==(const AnnounceCall&, const AnnounceCall&) = default;
};

// A plan saved to the outside work ledger by a session's command.
struct PlanSave {
  std::string Slug;
  std::string Dir;
  std::string Session;
  std::string Thread;
  std::string ToolCallID;
  std::string Tool;
  int64_t Seq = 0;
  Time At;
  friend bool operator==(const PlanSave&, const PlanSave&) = default;
};

// One section of a pull request's body under a configured heading.
struct PRSection {
  std::string Heading;
  std::vector<std::string> Items;
  friend bool operator==(const PRSection&, const PRSection&) = default;
};

// The forge's last answer about one pull request.
struct PRState {
  std::string URL;
  std::string State;  // "open", "merged", "closed" or "unknown"
  Time At;
  std::string Detail;
  std::vector<std::string> Reviewers;
  bool ReviewersKnown = false;
  std::string Mission;
  std::string MergeCommit;
  Time ChangedAt;  // zero while open
  std::string LastKnown;
  std::string Title;
  std::vector<PRSection> Sections;
  int64_t SectionsVersion = 0;
  std::string SectionsKey;
  std::string Mergeable;  // "mergeable", "conflicting" or "unknown"
  std::string HeadSHA;
  Time MergeableAt;
  std::optional<bool> Draft;  // absent when the answer did not say
  std::string Checks;         // "passing", "failing", "pending", "none" or empty
  Time ChecksAt;
  std::string ChecksEmptyHead;
  std::string Head;
  std::string HeadRepositoryID;
  Time CreatedAt;
  std::string Author;
  friend bool operator==(const PRState&, const PRState&) = default;
};

// A task whose question a pull request's change answers, and whom to tell.
struct PRAnswerTell {
  std::string Task;
  std::string Session;
  std::string Ask;
  bool Told = false;
  friend bool operator==(const PRAnswerTell&, const PRAnswerTell&) = default;
};

// One change of a pull request's state, to be told to the sessions concerned.
struct PRTransition {
  std::string From;  // empty for the first answer
  std::string To;
  Time At;
  Time Seen;
  std::string SHA;
  std::vector<std::string> Told;
  std::string Tried;
  int64_t Tries = 0;
  std::string Settled;
  Time SettledAt;
  std::vector<PRAnswerTell> Answers;
  friend bool operator==(const PRTransition&, const PRTransition&) = default;
};

// A merge conflict on one head commit of an open pull request, told once.
struct PRMergeConflictNotice {
  std::string URL;  // the pull request's key
  std::string HeadSHA;
  Time At;
  Time Seen;
  std::vector<std::string> Told;
  std::string Tried;
  int64_t Tries = 0;
  std::string Settled;
  Time SettledAt;
  friend bool operator==(const PRMergeConflictNotice&, const PRMergeConflictNotice&) = default;
};

// A disproved pull-request observation taken out of "detected", with the
// progress of its repair; the "cursor" entry carries only Cursor.
struct PRObservationRepair {
  std::optional<Detected> Original;
  std::string Reason;
  Time At;
  std::string Work;
  std::string Notices;
  std::string Cursor;
  friend bool operator==(const PRObservationRepair&, const PRObservationRepair&) = default;
};

// A pull request found on the forge by discovery.
struct PRDiscovery {
  std::string RepositoryID;
  std::string HeadRepositoryID;
  std::string Head;
  std::string Author;
  std::string Title;
  Time CreatedAt;
  Time FirstSeenAt;
  Time LastSeenAt;
  Time LastStateAskedAt;
  std::string Source;  // "repository_sweep" or "pending_branch"
  std::string PendingKey;
  bool Own = false;
  friend bool operator==(const PRDiscovery&, const PRDiscovery&) = default;
};

// The discovery scan of one repository.
struct PRDiscoveryScan {
  std::string RequestLastError;
  int64_t RequestFailureCount = 0;
  Time RequestRetryAt;
  std::string Repository;
  std::string Cwd;
  std::string Cursor;
  Time LastLiveAt;
  Time LastAttemptAt;
  Time LastSuccessAt;
  Time LastFrontAt;
  Time FullScanAt;
  bool NeedContinuation = false;
  std::string NextKind;  // "front" or "continuation"
  int64_t FailureCount = 0;
  Time RetryAt;
  std::string LastError;
  std::string CoverageReason;
  int64_t TotalCount = 0;
  int64_t Omitted = 0;
  bool CursorReset = false;
  friend bool operator==(const PRDiscoveryScan&, const PRDiscoveryScan&) = default;
};

// The state of pull-request polling.
struct PRPollSchedule {
  int64_t NextLane = 0;
  Time RetryAt;
  int64_t FailureCount = 0;
  std::string LastError;
  std::string CoverageReason;
  std::string OwnerLogin;
  friend bool operator==(const PRPollSchedule&, const PRPollSchedule&) = default;
};

// How a session relates to one repository, and when.
struct RepositoryEntry {
  RepositoryRef Repository;
  std::string Relation;  // "started_in" or "worked_in"
  Time First;
  Time Last;
  friend bool operator==(const RepositoryEntry&, const RepositoryEntry&) = default;
};

// The repositories a session started and worked in.
struct WorkingRepository {
  std::string RuntimeDir;
  Time RuntimeAt;
  std::optional<std::vector<RepositoryRef>> Repositories;  // null when absent
  std::string Source;
  Time At;
  std::string Receipt;
  std::vector<RepositoryEntry> Entries;
  friend bool operator==(const WorkingRepository&, const WorkingRepository&) = default;
};

// A `gh pr create` whose pull request's address has not been learnt yet.
struct PendingPRCreate {
  std::string RepositoryID;
  std::string ResultKind;  // "no_url" or empty
  Time ResultAt;
  Time BranchAskedAt;
  std::string Session;
  std::string Thread;
  std::string ToolCallID;
  int64_t InnerCall = 0;
  std::string Tool;
  int64_t Seq = 0;
  Time At;
  std::string Cwd;
  std::string Head;
  std::string Repo;
  std::string OutputFile;
  std::string TaskID;
  std::string ProcessID;
  bool ProcessClosed = false;
  Time EndedAt;
  std::string EndStatus;
  std::string Outcome;
  Time OutcomeAt;
  std::string OutcomeDetail;
  std::string URL;
  bool Backfilled = false;
  friend bool operator==(const PendingPRCreate&, const PendingPRCreate&) = default;
};

}  // namespace kesh::outputs
