/*
 * Declares the object through which the mirror sync moves changes both ways between tasks and a
 * local copy of GitHub's issues. Inward, IssueChanges compares that copy with each task's link,
 * and the caller then acts through calls such as RefreshIssueLink, UpdateWordsFromIssue or
 * RepointIssue. Outward, writes wait as outbox rows until a sender takes them. After a send,
 * RecordSentLabels and RecordSentWords put the result on the link, so that the sync does not
 * mistake its own write for somebody's edit. What the calls share lives in the database, not in
 * the object.
 */
#pragma once
// The issue mirror room as one object over the core: the mirror's switches
// and poll state, the issue copy, the task–issue links, claims and labels,
// the outbox of GitHub writes, and the tasks GitHub ends or files. It
// implements IssueMirror.
//
// Ownership and threads: the store that joins the rooms (work::SQLite)
// owns it, and the core and the rooms below it outlive it; several threads
// may call it at once, as they may the core.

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
#include "work/core/core.h"
#include "work/mirror/issue_mirror.h"

namespace kesh::work {

// Holds no data beyond the core reference, so there is no cache here to keep in step with the
// tables. Two calls in a row are separate transactions, and another thread may write between them;
// a decision that spans calls has to tolerate that.
class Mirror : public IssueMirror {
 public:
  // Being explicit, it keeps a Core from turning silently into a Mirror where an IssueMirror is
  // expected.
  explicit Mirror(Core& core);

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
  // There are two layers to check: a failed Result is an error, while a good one may still hold an
  // empty optional when there is no such entry.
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
  // The caller passes the clock in, so a whole pass can judge what is due against one moment.
  [[nodiscard]] Result<std::vector<OutboxRow>> DueOutbox(const Context& ctx, std::string_view repository, Time now,
                                                         int limit) override;
  // A sender reports a row as started before it tries the write, then as sent or as failed with
  // the reason in words.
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
  // An open task whose issue is missing from the copy is returned on every call, so the caller
  // must cope with seeing the same entry again. A store without the tables gives an empty list,
  // not an error.
  [[nodiscard]] Result<std::vector<IssueChange>> IssueChanges(const Context& ctx,
                                                              std::string_view repository) override;
  // Also true for a parked row, which has stopped being tried but is not done. Use it to ask
  // whether a write of this kind is still open in any way.
  [[nodiscard]] Result<bool> HasUnsettledOutbox(const Context& ctx, std::string_view task,
                                                std::string_view op) override;
  // Leaves parked rows out, so it is true only while a row can still go out by itself. The answer
  // may be outdated as soon as it returns, since a sender can settle the row.
  [[nodiscard]] Result<bool> HasUnsentOutbox(const Context& ctx, std::string_view task, std::string_view op) override;
  // True means that the link changed. It never creates a link: a task without one, or one linked
  // to another number than the copy's, gives false.
  [[nodiscard]] Result<bool> RefreshIssueLink(const Context& ctx, std::string_view task,
                                              const outputs::CachedIssue& copy) override;
  // Pass sent as true when the labels really went out, which renews the sent time even if the list
  // is the same. With false, only a difference is stored, along with the given time.
  [[nodiscard]] Status RecordSentLabels(const Context& ctx, std::string_view task, int64_t number,
                                        const std::vector<std::string>& added, const std::vector<std::string>& removed,
                                        Time at, bool sent) override;
  // updatedAt is the issue's time for these words. A zero time is stored as empty and turns off
  // the stale-copy test for the next words read.
  [[nodiscard]] Status RecordSentWords(const Context& ctx, std::string_view task, int64_t number,
                                       std::string_view title, std::string_view body, Time updatedAt) override;
  // The flag tells whether a usable marker was found. Having none is a normal answer and not an
  // error, so test the flag before using the string.
  [[nodiscard]] Result<std::pair<std::string, bool>> FiledMarker(const Context& ctx, std::string_view task) override;
  // Applies to whichever issue the task is linked to now, as no number is given; a second call
  // replaces the earlier time.
  [[nodiscard]] Status MarkDuplicateAsked(const Context& ctx, std::string_view task, Time at) override;
  // Needs a repository, an agent, a positive issue number and a key, none of them blank, and fails
  // with kInvalidArgument otherwise. The key alone decides a replay, so two different issues must
  // not share one.
  [[nodiscard]] Result<::kesh::work::Task> CreateFromIssue(const Context& ctx, std::string_view repository,
                                                           const outputs::CachedIssue& issue, std::string_view agent,
                                                           std::string_view idempotency_key) override;
  // Refuses a task that has no link, and fails for a number of zero or less. Pointing at the issue
  // already linked is Ok and records no event.
  [[nodiscard]] Status RepointIssue(const Context& ctx, std::string_view task, int64_t number, Time at) override;
  // For a link without recorded words the first call only stores them, and edits reach the task
  // from the second call on. If the first sees the title "Fix login" and the next sees "Fix login
  // page", the task is renamed by the second.
  [[nodiscard]] Status UpdateWordsFromIssue(const Context& ctx, std::string_view task,
                                            const IssueWords& words) override;

 private:
  // As a reference member it is set once in the constructor, and it leaves the class without copy
  // assignment.
  Core& core_;  // outlives this
};

}  // namespace kesh::work
