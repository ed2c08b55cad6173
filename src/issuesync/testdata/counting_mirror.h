/*
 * Stands in front of an IssueMirror and gives tests a say in chosen calls: such a method first
 * raises its count, then returns a planted error if one is set, and otherwise hands the call on.
 * Its fields are public and read afresh at each call, so a test can change them between two runs.
 * A planted error comes back before the real store is reached, so the store stays as it was.
 */
#pragma once
// A work store's mirror side that counts the calls the cache and the
// switches make and fails the ones a test asks, forwarding everything to a
// real store.

#include <map>
#include <set>
#include <string>

#include "work/mirror/issue_mirror.h"
#include "work/store.h"

namespace kesh::issuesync::testdata {

using namespace kesh::work;  // the forwarded signatures name the store's types unqualified

// Holds no rows of its own: what is written through it can be read straight from the wrapped
// store, and the other way round.
class CountingMirror final : public work::IssueMirror {
 public:
  explicit CountingMirror(work::IssueMirror& store) : inner(store) {}

  // A reference, so the wrapped store must outlive this object.
  work::IssueMirror& inner;
  // Keyed by method name and filled only by the methods that raise it below. A name that was never
  // counted reads as 0, also for a method that is merely forwarded, so a zero proves something
  // only for the counted ones.
  std::map<std::string, int> calls;
  // Fails ParkedOutbox at each call until it is set back to false.
  bool failParked = false;
  // Fails MirrorRepos alone. MirrorRepo and MirrorTargets still answer while it is set.
  bool failSwitches = false;
  // The repository key whose switch write fails, compared with the Key of the row; writes for
  // other repositories go through.
  std::string failWriteOf;
  // Works for DueOutbox, OutboxSent, OutboxFailed and ParkRepositoryOutbox. Another name is
  // ignored without a word, ParkedOutbox included, which has its own flag.
  std::set<std::string> failOutbox;  // the outbox calls that fail, by name
  // Counts itself down, so a test can let a later try succeed without stepping in.
  int failLinks = 0;  // the next this many links fail

  // Counted before the planted failure is looked at, so the count covers attempts, not rows
  // written.
  Result<bool> RecordMirrorSwitch(const Context& ctx, Time at, const MirrorSwitch& sw) override {
    ++calls["RecordMirrorSwitch"]; if (failWriteOf == sw.Key) return Fail(Error("work: recording the mirror switch: planted")); return inner.RecordMirrorSwitch(ctx, at, sw);
  }
  Status RecordMirrorPoll(const Context& ctx, std::string_view target, const MirrorPoll& poll) override {
    return inner.RecordMirrorPoll(ctx, target, poll);
  }
  Result<std::vector<work::MirrorRepo>> MirrorRepos(const Context& ctx, bool onlyOn) override {
    // The error differs from an empty list on purpose: a caller that took it for one would see no
    // switches stored at all.
    ++calls["MirrorRepos"]; if (failSwitches) return Fail(Error("work: reading the mirror switches: planted")); return inner.MirrorRepos(ctx, onlyOn);
  }
  // The type keeps its work:: prefix because inside this class the plain name MirrorRepo means
  // this method, which hides the type.
  Result<std::optional<work::MirrorRepo>> MirrorRepo(const Context& ctx, std::string_view repository) override {
    return inner.MirrorRepo(ctx, repository);
  }
  Result<std::vector<work::MirrorRepo>> MirrorTargets(const Context& ctx) override {
    return inner.MirrorTargets(ctx);
  }
  Result<int64_t> ApplyIssuePage(const Context& ctx, std::string_view repository, const std::vector<outputs::CachedIssue>& issues, Time readAt) override {
    return inner.ApplyIssuePage(ctx, repository, issues, readAt);
  }
  Result<std::vector<int64_t>> MarkMissing(const Context& ctx, std::string_view repository, const std::vector<int64_t>& seen, Time at) override {
    return inner.MarkMissing(ctx, repository, seen, at);
  }
  Result<std::vector<outputs::CachedIssue>> CachedIssues(const Context& ctx, std::string_view repository, bool openOnly) override {
    return inner.CachedIssues(ctx, repository, openOnly);
  }
  Result<std::optional<outputs::CachedIssue>> CachedIssue(const Context& ctx, std::string_view repository, int64_t number) override {
    return inner.CachedIssue(ctx, repository, number);
  }
  Result<std::optional<outputs::CachedIssue>> FindCachedIssueByMarker( const Context& ctx, std::string_view repository, std::string_view marker) override {
    return inner.FindCachedIssueByMarker(ctx, repository, marker);
  }
  // With failLinks at 2, the first two calls fail, the third reaches the store, and calls shows 3.
  Status LinkIssue(const Context& ctx, std::string_view task, const IssueLink& link) override {
    ++calls["LinkIssue"];
    if (failLinks > 0) {
      --failLinks;
      return Fail(Error("work: linking the issue: planted"));
    }
    return inner.LinkIssue(ctx, task, link);
  }
  Result<std::optional<IssueLink>> IssueOf(const Context& ctx, std::string_view task) override {
    return inner.IssueOf(ctx, task);
  }
  Result<std::string> TaskOfIssue(const Context& ctx, std::string_view repository, int64_t number) override {
    return inner.TaskOfIssue(ctx, repository, number);
  }
  // The caller's tx is handed on as it is, so the row belongs to the caller's transaction and not
  // to one opened here.
  Result<OutboxQueued> EnqueueOutbox(const Context& ctx, store::Db* tx, const OutboxRow& row) override {
    return inner.EnqueueOutbox(ctx, tx, row);
  }
  Result<std::vector<OutboxRow>> DueOutbox(const Context& ctx, std::string_view repository, Time now, int limit) override {
    // A planted failure is a read error, not an empty list, so a test can tell a failed read from
    // nothing being due.
    ++calls["DueOutbox"]; if (failOutbox.contains("DueOutbox")) return Fail(Error("work: reading the due outbox: planted")); return inner.DueOutbox(ctx, repository, now, limit);
  }
  // Has no planted failure, so with OutboxSent failing a row can be left started in the real store
  // without being marked sent.
  Status OutboxStarted(const Context& ctx, int64_t id, Time at) override {
    return inner.OutboxStarted(ctx, id, at);
  }
  Status OutboxSent(const Context& ctx, int64_t id, Time at) override {
    // The planted error leaves the real row unsettled although the caller has already done its
    // sending, the state a test needs to see what happens on the next pass.
    ++calls["OutboxSent"]; if (failOutbox.contains("OutboxSent")) return Fail(Error("work: marking an outbox row sent: planted")); return inner.OutboxSent(ctx, id, at);
  }
  // The real store does not learn of the failed send when this is planted, so its count of tries
  // stays put. The last parameter is named final, which is allowed because the word is special
  // only in certain places.
  Result<bool> OutboxFailed(const Context& ctx, int64_t id, std::string_view words, Time at, bool final) override {
    ++calls["OutboxFailed"]; if (failOutbox.contains("OutboxFailed")) return Fail(Error("work: counting a failed send: planted")); return inner.OutboxFailed(ctx, id, words, at, final);
  }
  Result<int64_t> ParkRepositoryOutbox(const Context& ctx, std::string_view repository, std::string_view reason, Time at) override {
    // When planted, not one row is parked, and the caller gets an error instead of a count of 0.
    ++calls["ParkRepositoryOutbox"]; if (failOutbox.contains("ParkRepositoryOutbox")) return Fail(Error("work: parking a repository's outbox: planted")); return inner.ParkRepositoryOutbox(ctx, repository, reason, at);
  }
  Result<bool> OutboxUnsettled(const Context& ctx, std::string_view key) override {
    return inner.OutboxUnsettled(ctx, key);
  }
  Result<std::vector<OutboxRow>> ParkedOutbox(const Context& ctx) override {
    // Governed by failParked and not by failOutbox, unlike the other outbox calls that can fail.
    ++calls["ParkedOutbox"]; if (failParked) return Fail(Error("work: reading the parked outbox: planted")); return inner.ParkedOutbox(ctx);
  }
  // This and the methods after it, up to ReassignFromIssue, are plain forwards, neither counted
  // nor able to fail by plan.
  Status EndByIssue(const Context& ctx, std::string_view task, const IssueStateChange& c) override {
    return inner.EndByIssue(ctx, task, c);
  }
  Status RecordMirrorIdentity(const Context& ctx, std::string_view machine, std::string_view login, Time at) override {
    return inner.RecordMirrorIdentity(ctx, machine, login, at);
  }
  Result<std::pair<std::string, std::string>> MirrorIdentity(const Context& ctx) override {
    return inner.MirrorIdentity(ctx);
  }
  Status SetIssueClaim(const Context& ctx, std::string_view task, const IssueClaim& c) override {
    return inner.SetIssueClaim(ctx, task, c);
  }
  Result<std::string> UnmirroredRefusal(const Context& ctx, std::string_view task) override {
    return inner.UnmirroredRefusal(ctx, task);
  }
  Status QueueClaimRelease(const Context& ctx, std::string_view task, const IssueClaim& c, bool assigned) override {
    return inner.QueueClaimRelease(ctx, task, c, assigned);
  }
  Result<ReleaseState> ReleaseCheck(const Context& ctx, std::string_view task) override {
    return inner.ReleaseCheck(ctx, task);
  }
  Result<std::string> EndLostClaim(const Context& ctx, std::string_view task) override {
    return inner.EndLostClaim(ctx, task);
  }
  Result<bool> QueuedCreateFor(const Context& ctx, std::string_view markerKey) override {
    return inner.QueuedCreateFor(ctx, markerKey);
  }
  Result<std::vector<ClaimRead>> ClaimReads(const Context& ctx, std::string_view target) override {
    return inner.ClaimReads(ctx, target);
  }
  // Takes two times and two claims, so arguments swapped in the forward would still compile. Keep
  // them in the order of the signature: c is the new claim, was the one before.
  Status RecordClaimRead(const Context& ctx, std::string_view task, const IssueClaim& c, Time claimedAt, Time from, const IssueClaim& was) override {
    return inner.RecordClaimRead(ctx, task, c, claimedAt, from, was);
  }
  Status RecordClaimUnconfirmed(const Context& ctx, std::string_view task, std::string_view why) override {
    return inner.RecordClaimUnconfirmed(ctx, task, why);
  }
  Result<std::map<std::string, TeamMirrorFact>> TeamMirrorFacts(const Context& ctx) override {
    return inner.TeamMirrorFacts(ctx);
  }
  Status MarkLabelState(const Context& ctx, std::string_view task, std::string_view state) override {
    return inner.MarkLabelState(ctx, task, state);
  }
  Status ReleaseParkedLabel(const Context& ctx, std::string_view task) override {
    return inner.ReleaseParkedLabel(ctx, task);
  }
  Result<std::string> ReassignFromIssue(const Context& ctx, std::string_view task, std::string_view agent, Time at) override {
    return inner.ReassignFromIssue(ctx, task, agent, at);
  }
  // Counted but without a planted failure, so a test can see how often the parked labels are read.
  Result<std::vector<ParkedLabelTask>> ParkedLabelTasks(const Context& ctx) override {
    ++calls["ParkedLabelTasks"]; return inner.ParkedLabelTasks(ctx);
  }
  // From here to the end the calls are forwarded untouched. A method that needs a planted failure
  // should follow the pattern above: raise the count, return the error, and only then call inner,
  // so that a failure leaves no trace in the store.
  Status QueueLabelRemoval(const Context& ctx, std::string_view task, std::string_view repository, const std::vector<std::string>& labels, Time at) override {
    return inner.QueueLabelRemoval(ctx, task, repository, labels, at);
  }
  Result<ParkedRemovals> ParkedLabelRemovals(const Context& ctx, std::string_view task, std::string_view repository, int64_t number) override {
    return inner.ParkedLabelRemovals(ctx, task, repository, number);
  }
  Status SettleParkedLabels(const Context& ctx, std::string_view task, const std::vector<int64_t>& rows, Time at) override {
    return inner.SettleParkedLabels(ctx, task, rows, at);
  }
  Result<std::vector<IssueChange>> IssueChanges(const Context& ctx, std::string_view repository) override {
    return inner.IssueChanges(ctx, repository);
  }
  Result<bool> HasUnsettledOutbox(const Context& ctx, std::string_view task, std::string_view op) override {
    return inner.HasUnsettledOutbox(ctx, task, op);
  }
  Result<bool> HasUnsentOutbox(const Context& ctx, std::string_view task, std::string_view op) override {
    return inner.HasUnsentOutbox(ctx, task, op);
  }
  Result<bool> RefreshIssueLink(const Context& ctx, std::string_view task, const outputs::CachedIssue& copy) override {
    return inner.RefreshIssueLink(ctx, task, copy);
  }
  // Both label lists have the same type, so the compiler would not notice added and removed
  // changing places.
  Status RecordSentLabels(const Context& ctx, std::string_view task, int64_t number, const std::vector<std::string>& added, const std::vector<std::string>& removed, Time at, bool sent) override {
    return inner.RecordSentLabels(ctx, task, number, added, removed, at, sent);
  }
  Status RecordSentWords(const Context& ctx, std::string_view task, int64_t number, std::string_view title, std::string_view body, Time updatedAt) override {
    return inner.RecordSentWords(ctx, task, number, title, body, updatedAt);
  }
  Result<std::pair<std::string, bool>> FiledMarker(const Context& ctx, std::string_view task) override {
    return inner.FiledMarker(ctx, task);
  }
  Status MarkDuplicateAsked(const Context& ctx, std::string_view task, Time at) override {
    return inner.MarkDuplicateAsked(ctx, task, at);
  }
  // Returns the task as the real store made it, and the idempotency key goes through unchanged, so
  // a repeated call is judged by the store and not here.
  Result<Task> CreateFromIssue(const Context& ctx, std::string_view repository, const outputs::CachedIssue& issue, std::string_view agent, std::string_view idempotency_key) override {
    return inner.CreateFromIssue(ctx, repository, issue, agent, idempotency_key);
  }
  Status RepointIssue(const Context& ctx, std::string_view task, int64_t number, Time at) override {
    return inner.RepointIssue(ctx, task, number, at);
  }
  Status UpdateWordsFromIssue(const Context& ctx, std::string_view task, const IssueWords& words) override {
    return inner.UpdateWordsFromIssue(ctx, task, words);
  }
};

}  // namespace kesh::issuesync::testdata
