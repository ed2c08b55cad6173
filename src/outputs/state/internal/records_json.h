/*
 * Ties the members of each record struct to their JSON keys, so that one table drives both writing
 * and reading. A member without kOmitEmpty or kOmitZero is written even when empty or zero, and an
 * omitted one reads back as its default. A struct member with no entry is lost on a round trip,
 * which is how working members stay in memory. Records nested in others, such as PlanRead in
 * Detected, come ahead of the table that holds them. Adding, moving or re-flagging an entry
 * changes the stored bytes, and records_test.cpp has to change with it.
 */
#pragma once
// The stored JSON form of every outputs record: one table each, giving both
// the encoding and the decoding. Times are RFC 3339 with the fraction trimmed
// (the zero time as 0001-01-01T00:00:00Z); "if set" members are kOmitEmpty,
// "if not zero" times kOmitZero. Internal to the outputs component: the
// store's bytes are compared to skip unchanged writes, so member order here
// is part of the stored format.

#include "base/json_record.h"
#include "base/json_time.h"
#include "outputs/state/records.h"

namespace kesh::outputs {

using json::kOmitEmpty;
using json::kOmitZero;
using json::kTimeNano;

// Neither time is omitted at zero. With HTML alone set, "md" is still written as
// 0001-01-01T00:00:00Z; the whole object goes away when Detected.SummaryRead holds no value.
KESH_JSON_RECORD(PlanRead,
    KESH_F(HTML, "html", kTimeNano),
    KESH_F(MD, "md", kTimeNano));

// HandoffCart through HelperKey have no entry here, so they come back empty or false after a
// reload. An empty record still writes five keys: id, kind, ref, at and source. At is written when
// zero, while plan_block_at and plan_first_at vanish, so a missing key there means the time was
// not set.
KESH_JSON_RECORD(Announced,
    KESH_F(ID, "id"),
    KESH_F(Kind, "kind"),
    KESH_F(Ref, "ref"),
    KESH_F(Title, "title", kOmitEmpty),
    KESH_F(Summary, "summary", kOmitEmpty),
    KESH_F(What, "what", kOmitEmpty),
    KESH_F(VersionKind, "version_kind", kOmitEmpty),
    KESH_F(VersionValue, "version_value", kOmitEmpty),
    KESH_F(Agent, "agent", kOmitEmpty),
    KESH_F(CreditedAgent, "credited_agent", kOmitEmpty),
    KESH_F(Session, "session", kOmitEmpty),
    KESH_F(NativeSession, "native_session", kOmitEmpty),
    KESH_F(Runtime, "runtime", kOmitEmpty),
    KESH_F(SessionSource, "session_source", kOmitEmpty),
    KESH_F(Cwd, "cwd", kOmitEmpty),
    KESH_F(Branch, "branch", kOmitEmpty),
    KESH_F(At, "at", kTimeNano),
    KESH_F(Source, "source"),
    KESH_F(Audience, "audience", kOmitEmpty),
    KESH_F(Supersedes, "supersedes", kOmitEmpty),
    KESH_F(Check, "check", kOmitEmpty),
    KESH_F(Authors, "authors", kOmitEmpty),
    KESH_F(PlanBlock, "plan_block", kOmitEmpty),
    KESH_F(PlanBlockAt, "plan_block_at", kTimeNano, kOmitZero),
    KESH_F(PlanFirstAt, "plan_first_at", kTimeNano, kOmitZero),
    KESH_F(ByHelper, "by_helper", kOmitEmpty),
    KESH_F(PlanBlockCut, "plan_block_cut", kOmitEmpty));

// Check leads, so a record with a decision check starts with "check" and not "id". Seq 0 is
// written but InnerCall 0 is left out, so a missing inner_call reads back as 0. Rule has no entry
// and is lost on reload.
KESH_JSON_RECORD(Detected,
    KESH_F(Check, "check", kOmitEmpty),
    KESH_F(ID, "id"),
    KESH_F(Kind, "kind"),
    KESH_F(Ref, "ref"),
    KESH_F(Session, "session"),
    KESH_F(Thread, "thread", kOmitEmpty),
    KESH_F(Launch, "launch", kOmitEmpty),
    KESH_F(ToolCallID, "tool_call_id", kOmitEmpty),
    KESH_F(InnerCall, "inner_call", kOmitEmpty),
    KESH_F(Tool, "tool", kOmitEmpty),
    KESH_F(Seq, "seq"),
    KESH_F(At, "at", kTimeNano),
    KESH_F(Cwd, "cwd", kOmitEmpty),
    KESH_F(Detail, "detail", kOmitEmpty),
    KESH_F(DeclaredBy, "declared_by", kOmitEmpty),
    KESH_F(Authors, "authors", kOmitEmpty),
    KESH_F(Audience, "audience", kOmitEmpty),
    KESH_F(DeclaredByDetail, "declared_by_detail", kOmitEmpty),
    KESH_F(Title, "title", kOmitEmpty),
    KESH_F(Summary, "summary", kOmitEmpty),
    KESH_F(SummaryRead, "summary_read", kOmitEmpty));

// ID has no entry, so a decoded cart has an empty ID and whoever needs it must take it from the
// shelf key.
KESH_JSON_RECORD(KnownCart,
    KESH_F(Scope, "scope"),
    KESH_F(Title, "title"),
    KESH_F(Status, "status"),
    KESH_F(LastSeen, "last_seen", kTimeNano));

KESH_JSON_RECORD(OwnerAssignment,
    KESH_F(Cart, "cart"),
    KESH_F(Title, "title"),
    KESH_F(At, "at", kTimeNano));

// Stored inside a step's "done" list. An entry with a commit and no note gives
// {"key":"a","commit":"abc","at":...,"by":"stated"}.
KESH_JSON_RECORD(DoneRecord,
    KESH_F(Key, "key"),
    KESH_F(Note, "note", kOmitEmpty),
    KESH_F(Commit, "commit", kOmitEmpty),
    KESH_F(At, "at", kTimeNano),
    KESH_F(By, "by"));

// ChangedAt is written even when zero, so a plan with no change time carries 0001-01-01T00:00:00Z
// there.
KESH_JSON_RECORD(PlanRecord,
    KESH_F(Text, "text"),
    KESH_F(At, "at", kTimeNano),
    KESH_F(ChangedAt, "changed_at", kTimeNano),
    KESH_F(By, "by"));

// At and First are kept at zero on purpose of the format: a withdrawn estimate has a zero "at"
// beside a real "stated_at". That differs from a step with no estimate, where the whole "eta" key
// is missing.
KESH_JSON_RECORD(ETARecord,
    KESH_F(At, "at", kTimeNano),
    KESH_F(StatedAt, "stated_at", kTimeNano),
    KESH_F(First, "first", kTimeNano),
    KESH_F(By, "by"),
    KESH_F(For, "for", kOmitEmpty));

// Since is omitted when zero but At is not. Plan and ETA are left out when they hold no value; an
// ETA that is present is written in full even if its times are zero, so a withdrawn one survives a
// reload.
KESH_JSON_RECORD(StepRecord,
    KESH_F(Text, "text"),
    KESH_F(At, "at", kTimeNano),
    KESH_F(Part, "part", kOmitEmpty),
    KESH_F(Done, "done", kOmitEmpty),
    KESH_F(Plan, "plan", kOmitEmpty),
    KESH_F(Since, "since", kTimeNano, kOmitZero),
    KESH_F(By, "by", kOmitEmpty),
    KESH_F(ETA, "eta", kOmitEmpty),
    KESH_F(State, "state", kOmitEmpty),
    KESH_F(Milestone, "milestone", kOmitEmpty),
    KESH_F(Serving, "serving", kOmitEmpty));

// EndedAt is written even at zero, so a running helper carries "ended_at":"0001-01-01T00:00:00Z"
// instead of lacking the key. The flags are written when true and left out when false.
KESH_JSON_RECORD(SpawnRecord,
    KESH_F(Receipt, "receipt"),
    KESH_F(Parent, "parent"),
    KESH_F(Type, "type"),
    KESH_F(Step, "step"),
    KESH_F(Brief, "brief", kOmitEmpty),
    KESH_F(At, "at", kTimeNano),
    KESH_F(EndedAt, "ended_at", kTimeNano),
    KESH_F(Cwd, "cwd", kOmitEmpty),
    KESH_F(Thread, "thread", kOmitEmpty),
    KESH_F(Background, "background", kOmitEmpty),
    KESH_F(Refused, "refused", kOmitEmpty),
    KESH_F(Codex, "codex", kOmitEmpty),
    KESH_F(ChildPath, "child_path", kOmitEmpty));

// The first entry is the string member Verdict, which shares its name with the struct that holds
// it.
KESH_JSON_RECORD(Verdict,
    KESH_F(Verdict, "verdict"),
    KESH_F(By, "by"),
    KESH_F(ReportedBy, "reported_by", kOmitEmpty),
    KESH_F(Note, "note", kOmitEmpty),
    KESH_F(At, "at", kTimeNano));

// All three keys are written each time, so a scan that stands at the start stores "seq":0.
KESH_JSON_RECORD(Scan,
    KESH_F(Session, "session"),
    KESH_F(Seq, "seq"),
    KESH_F(At, "at", kTimeNano));

// Cart and Goal differ when empty: a claim with neither stores "cart":"" and has no "goal" key.
KESH_JSON_RECORD(Detected2fClaim,
    KESH_F(Cart, "cart"),
    KESH_F(Goal, "goal", kOmitEmpty),
    KESH_F(Session, "session"),
    KESH_F(Act, "act"),
    KESH_F(Receipt, "receipt"),
    KESH_F(At, "at", kTimeNano));

KESH_JSON_RECORD(Activity,
    KESH_F(Tool, "tool"),
    KESH_F(Target, "target", kOmitEmpty),
    KESH_F(At, "at", kTimeNano));

// Seq is written even when 0, while an empty thread, call id or tool leaves no key.
KESH_JSON_RECORD(AnnounceCall,
    KESH_F(Session, "session"),
    KESH_F(Thread, "thread", kOmitEmpty),
    KESH_F(ToolCallID, "tool_call_id", kOmitEmpty),
    KESH_F(Tool, "tool", kOmitEmpty),
    KESH_F(Seq, "seq"),
    KESH_F(At, "at", kTimeNano));

KESH_JSON_RECORD(PlanSave,
    KESH_F(Slug, "slug"),
    KESH_F(Dir, "dir", kOmitEmpty),
    KESH_F(Session, "session"),
    KESH_F(Thread, "thread", kOmitEmpty),
    KESH_F(ToolCallID, "tool_call_id", kOmitEmpty),
    KESH_F(Tool, "tool", kOmitEmpty),
    KESH_F(Seq, "seq"),
    KESH_F(At, "at", kTimeNano));

// A heading with no items is stored as {"heading":"Risks"}, and the missing key reads back as an
// empty list.
KESH_JSON_RECORD(PRSection,
    KESH_F(Heading, "heading"),
    KESH_F(Items, "items", kOmitEmpty));

// Draft has three states. No value leaves the key out, and a held false is still written as
// "draft":false, because kOmitEmpty on an optional looks at whether it holds a value. None of the
// times has kOmitZero, so a fresh open record carries zero changed_at, mergeable_at, checks_at and
// created_at.
KESH_JSON_RECORD(PRState,
    KESH_F(URL, "url"),
    KESH_F(State, "state"),
    KESH_F(At, "at", kTimeNano),
    KESH_F(Detail, "detail", kOmitEmpty),
    KESH_F(Reviewers, "reviewers", kOmitEmpty),
    KESH_F(ReviewersKnown, "reviewers_known", kOmitEmpty),
    KESH_F(Mission, "mission", kOmitEmpty),
    KESH_F(MergeCommit, "merge_commit", kOmitEmpty),
    KESH_F(ChangedAt, "changed_at", kTimeNano),
    KESH_F(LastKnown, "last_known", kOmitEmpty),
    KESH_F(Title, "title", kOmitEmpty),
    KESH_F(Sections, "sections", kOmitEmpty),
    KESH_F(SectionsVersion, "sections_version", kOmitEmpty),
    KESH_F(SectionsKey, "sections_key", kOmitEmpty),
    KESH_F(Mergeable, "mergeable", kOmitEmpty),
    KESH_F(HeadSHA, "head_sha", kOmitEmpty),
    KESH_F(MergeableAt, "mergeable_at", kTimeNano),
    KESH_F(Draft, "draft", kOmitEmpty),
    KESH_F(Checks, "checks", kOmitEmpty),
    KESH_F(ChecksAt, "checks_at", kTimeNano),
    KESH_F(ChecksEmptyHead, "checks_empty_head", kOmitEmpty),
    KESH_F(Head, "head", kOmitEmpty),
    KESH_F(HeadRepositoryID, "head_repository_id", kOmitEmpty),
    KESH_F(CreatedAt, "created_at", kTimeNano),
    KESH_F(Author, "author", kOmitEmpty));

// Told is left out while false, so a missing "told" means the session has yet to be told.
KESH_JSON_RECORD(PRAnswerTell,
    KESH_F(Task, "task"),
    KESH_F(Session, "session", kOmitEmpty),
    KESH_F(Ask, "ask", kOmitEmpty),
    KESH_F(Told, "told", kOmitEmpty));

// From is written even when empty: the first answer about a pull request is stored as
// "from":"","to":"open". An unsettled transition has no "settled" key but does carry a zero
// "settled_at", so test Settled and not the presence of the time.
KESH_JSON_RECORD(PRTransition,
    KESH_F(From, "from"),
    KESH_F(To, "to"),
    KESH_F(At, "at", kTimeNano),
    KESH_F(Seen, "seen", kTimeNano),
    KESH_F(SHA, "sha", kOmitEmpty),
    KESH_F(Told, "told", kOmitEmpty),
    KESH_F(Tried, "tried", kOmitEmpty),
    KESH_F(Tries, "tries", kOmitEmpty),
    KESH_F(Settled, "settled", kOmitEmpty),
    KESH_F(SettledAt, "settled_at", kTimeNano),
    KESH_F(Answers, "answers", kOmitEmpty));

// Told through SettledAt follow the same order and flags as in PRTransition. An unsettled notice
// therefore has no "settled" key and a zero "settled_at".
KESH_JSON_RECORD(PRMergeConflictNotice,
    KESH_F(URL, "url"),
    KESH_F(HeadSHA, "head_sha", kOmitEmpty),
    KESH_F(At, "at", kTimeNano),
    KESH_F(Seen, "seen", kTimeNano),
    KESH_F(Told, "told", kOmitEmpty),
    KESH_F(Tried, "tried", kOmitEmpty),
    KESH_F(Tries, "tries", kOmitEmpty),
    KESH_F(Settled, "settled", kOmitEmpty),
    KESH_F(SettledAt, "settled_at", kTimeNano));

// Original holds a whole Detected record, so a change to that table changes these bytes too. The
// cursor entry shares this shape and comes out as {"at":"0001-01-01T00:00:00Z","cursor":"k"}.
KESH_JSON_RECORD(PRObservationRepair,
    KESH_F(Original, "original", kOmitEmpty),
    KESH_F(Reason, "reason", kOmitEmpty),
    KESH_F(At, "at", kTimeNano),
    KESH_F(Work, "work", kOmitEmpty),
    KESH_F(Notices, "notices", kOmitEmpty),
    KESH_F(Cursor, "cursor", kOmitEmpty));

// The four times after Title are written even at zero, so a pull request whose state has not been
// asked for has a zero "last_state_asked_at". Own appears when true.
KESH_JSON_RECORD(PRDiscovery,
    KESH_F(RepositoryID, "repository_id"),
    KESH_F(HeadRepositoryID, "head_repository_id", kOmitEmpty),
    KESH_F(Head, "head"),
    KESH_F(Author, "author", kOmitEmpty),
    KESH_F(Title, "title", kOmitEmpty),
    KESH_F(CreatedAt, "created_at", kTimeNano),
    KESH_F(FirstSeenAt, "first_seen_at", kTimeNano),
    KESH_F(LastSeenAt, "last_seen_at", kTimeNano),
    KESH_F(LastStateAskedAt, "last_state_asked_at", kTimeNano),
    KESH_F(Source, "source"),
    KESH_F(PendingKey, "pending_key", kOmitEmpty),
    KESH_F(Own, "own", kOmitEmpty));

// Two sets of failure members live side by side: the request_ ones and the plain failure_count,
// retry_at and last_error. They have separate keys and must not be merged. Zero counts and false
// flags are omitted, whereas all the times are written, so even an empty scan stores seven zero
// times.
KESH_JSON_RECORD(PRDiscoveryScan,
    KESH_F(RequestLastError, "request_last_error", kOmitEmpty),
    KESH_F(RequestFailureCount, "request_failure_count", kOmitEmpty),
    KESH_F(RequestRetryAt, "request_retry_at", kTimeNano),
    KESH_F(Repository, "repository"),
    KESH_F(Cwd, "cwd", kOmitEmpty),
    KESH_F(Cursor, "cursor", kOmitEmpty),
    KESH_F(LastLiveAt, "last_live_at", kTimeNano),
    KESH_F(LastAttemptAt, "last_attempt_at", kTimeNano),
    KESH_F(LastSuccessAt, "last_success_at", kTimeNano),
    KESH_F(LastFrontAt, "last_front_at", kTimeNano),
    KESH_F(FullScanAt, "full_scan_at", kTimeNano),
    KESH_F(NeedContinuation, "need_continuation", kOmitEmpty),
    KESH_F(NextKind, "next_kind", kOmitEmpty),
    KESH_F(FailureCount, "failure_count", kOmitEmpty),
    KESH_F(RetryAt, "retry_at", kTimeNano),
    KESH_F(LastError, "last_error", kOmitEmpty),
    KESH_F(CoverageReason, "coverage_reason", kOmitEmpty),
    KESH_F(TotalCount, "total_count", kOmitEmpty),
    KESH_F(Omitted, "omitted", kOmitEmpty),
    KESH_F(CursorReset, "cursor_reset", kOmitEmpty));

// NextLane 0 is a real value and is written; a zero FailureCount leaves no key.
KESH_JSON_RECORD(PRPollSchedule,
    KESH_F(NextLane, "next_lane"),
    KESH_F(RetryAt, "retry_at", kTimeNano),
    KESH_F(FailureCount, "failure_count", kOmitEmpty),
    KESH_F(LastError, "last_error", kOmitEmpty),
    KESH_F(CoverageReason, "coverage_reason", kOmitEmpty),
    KESH_F(OwnerLogin, "owner_login", kOmitEmpty));

KESH_JSON_RECORD(RepositoryEntry,
    KESH_F(Repository, "repository"),
    KESH_F(Relation, "relation"),
    KESH_F(First, "first", kTimeNano),
    KESH_F(Last, "last", kTimeNano));

// Repositories lacks kOmitEmpty so that two cases stay apart: no value is stored as null and an
// empty list as []. Entries does not make that distinction, and an empty list leaves no key.
KESH_JSON_RECORD(WorkingRepository,
    KESH_F(RuntimeDir, "runtime_dir", kOmitEmpty),
    KESH_F(RuntimeAt, "runtime_at", kTimeNano),
    KESH_F(Repositories, "repositories"),
    KESH_F(Source, "source"),
    KESH_F(At, "at", kTimeNano),
    KESH_F(Receipt, "receipt", kOmitEmpty),
    KESH_F(Entries, "entries", kOmitEmpty));

// ToolCallID is written even when empty, unlike in Detected. Of the five times, all are written at
// zero, so an unfinished create still carries "ended_at", "outcome_at" and the rest. ProcessClosed
// and Backfilled appear when true.
KESH_JSON_RECORD(PendingPRCreate,
    KESH_F(RepositoryID, "repository_id", kOmitEmpty),
    KESH_F(ResultKind, "result_kind", kOmitEmpty),
    KESH_F(ResultAt, "result_at", kTimeNano),
    KESH_F(BranchAskedAt, "branch_asked_at", kTimeNano),
    KESH_F(Session, "session"),
    KESH_F(Thread, "thread", kOmitEmpty),
    KESH_F(ToolCallID, "tool_call_id"),
    KESH_F(InnerCall, "inner_call", kOmitEmpty),
    KESH_F(Tool, "tool", kOmitEmpty),
    KESH_F(Seq, "seq"),
    KESH_F(At, "at", kTimeNano),
    KESH_F(Cwd, "cwd", kOmitEmpty),
    KESH_F(Head, "head", kOmitEmpty),
    KESH_F(Repo, "repo", kOmitEmpty),
    KESH_F(OutputFile, "output_file", kOmitEmpty),
    KESH_F(TaskID, "task_id", kOmitEmpty),
    KESH_F(ProcessID, "process_id", kOmitEmpty),
    KESH_F(ProcessClosed, "process_closed", kOmitEmpty),
    KESH_F(EndedAt, "ended_at", kTimeNano),
    KESH_F(EndStatus, "end_status", kOmitEmpty),
    KESH_F(Outcome, "outcome", kOmitEmpty),
    KESH_F(OutcomeAt, "outcome_at", kTimeNano),
    KESH_F(OutcomeDetail, "outcome_detail", kOmitEmpty),
    KESH_F(URL, "url", kOmitEmpty),
    KESH_F(Backfilled, "backfilled", kOmitEmpty));

}  // namespace kesh::outputs
