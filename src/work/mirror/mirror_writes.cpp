// The GitHub writes queued by the work verbs, and the link_to check.

#include "work/mirror/mirror_writes.h"

#include <fmt/format.h>

#include "base/hash.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/core/additive.h"
#include "work/core/guidance.h"
#include "work/mirror/issue_outbox.h"
#include "work/core/repository.h"
#include "work/core/stamp.h"

namespace kesh::work {
namespace {

// Shared last step of the queue functions below. The row goes in through the caller's tx, so it
// stands or falls with the verb's other changes. The OutboxQueued result is dropped, which means
// callers learn of errors and nothing else.
Status enqueue(store::Db& tx, Time now, std::string_view task, std::string_view key, std::string_view op,
               const OutboxPayload& p, std::string idempotency) {
  OutboxRow row;
  row.Task = std::string(task);
  row.Key = std::string(key);
  row.Op = std::string(op);
  row.Payload = encodePayload(p);
  row.IdempotencyKey = std::move(idempotency);
  KESH_ASSIGN_OR_RETURN(OutboxQueued q, enqueueOutboxTx(tx, row, now));
  (void)q;
  return Ok();
}

// The note is trimmed before it is tested, so a note of spaces counts as none: "completed" with "
// " gives the fixed sentence, and with " fixed " gives "Completed in Kesh: fixed". An outcome
// other than completed or failed passes the trimmed note through unchanged.
std::string endingText(std::string_view outcome, std::string_view note) {
  note = TrimSpace(note);
  if (outcome == "completed") {
    if (note.empty()) return "Completed in Kesh.";
    return fmt::format("Completed in Kesh: {}", note);
  }
  if (outcome == "failed") return fmt::format("Ended in Kesh without being done: {}", note);
  return std::string(note);
}

// queueIssueLabels writes this prefix and linkAtFiling parses it back, so a change here alters
// both what is put on issues and what is recognised on them.
constexpr std::string_view kAgentLabel = "agent:";

}  // namespace

// The repository is hashed in its RepositoryKey form, so spellings that share a key share a marker
// for the same filing key.
std::string MarkerKey(std::string_view repository, std::string_view filing_key) {
  return Sha256Hex(RepositoryKey(repository) + "|" + std::string(filing_key));
}

// The idempotency key carries no event number, so task T1 and issue 512 give "labels|T1|512"
// however often this is called. queueIssueCreate also ends here for a linked task.
Status queueIssueLabels(store::Db& tx, Time now, const Task& t, const IssueLink& link) {
  OutboxPayload p;
  p.Add = {"kesh", std::string(kAgentLabel) + t.Assignment};
  return enqueue(tx, now, t.ID, link.Key, "labels", p, fmt::format("labels|{}|{}", t.ID, link.Number));
}

Status queueIssueCreate(store::Db& tx, Time now, const Task& t, const std::optional<IssueLink>& link, bool linked,
                        std::string_view filing_key) {
  if (linked) {
    // A missing link is an error rather than a reason to go on to the create below, which would
    // queue a second issue for a task that already has one.
    if (!link) return ::kesh::Fail(Code::kInternal, fmt::format("work: {} is linked without a link", t.ID));
    return queueIssueLabels(tx, now, t, *link);
  }
  KESH_ASSIGN_OR_RETURN(std::string target, mirrorTargetTx(tx, t.Repository));
  // An empty target means the repository is not mirrored. That is a normal filing, so it succeeds
  // with nothing queued.
  if (target.empty()) return Ok();
  const std::string marker = MarkerKey(t.Repository, filing_key);
  OutboxPayload p;
  p.MarkerKey = marker;
  // The marker sits in both the payload and the idempotency key, so repeating a filing key for the
  // same task and repository builds the same key again.
  return enqueue(tx, now, t.ID, RepositoryKey(t.Repository), "create", p, fmt::format("create|{}|{}", t.ID, marker));
}

// The checks run from the request outwards: repository, number, mirror switch, cached row, then
// labels. The first that fails decides which refusal the filer reads. A draft without LinkTo gets
// n = 0 and stops at the number check.
Result<CachedIssue> linkAtFiling(store::Db& tx, const Draft& d) {
  const int64_t n = d.LinkTo ? d.LinkTo->Number : 0;
  const std::string named = d.LinkTo ? std::string(TrimSpace(d.LinkTo->RepositoryKey)) : std::string();
  const std::string own = IssueRepositoryName(d.Repository);
  // A blank repository in link_to means the task's own, so only a named one is compared.
  if (!named.empty() && !SameRepository(named, d.Repository)) {
    std::string a = IssueRepositoryName(named), b = own;
    // Names that read alike would hide the difference: show them as given.
    if (EqualFold(a, b)) {
      a = named;
      b = std::string(TrimSpace(d.Repository));
    }
    return ::kesh::Fail(MakeRefusal(fmt::format(
        "link_to names issue #{} of {}, and this task is for {} — a task can only be filed as an issue of its own "
        "repository.",
        n, a, b)));
  }
  if (n <= 0) return ::kesh::Fail(MakeRefusal("link_to needs an issue number, like \"#512\"."));
  KESH_ASSIGN_OR_RETURN(std::string target, mirrorTargetTx(tx, d.Repository));
  if (target.empty()) {
    return ::kesh::Fail(MakeRefusal(fmt::format(
        "link_to names issue #{}, and issue mirroring is not switched on for {} — file the task without link_to.", n,
        own)));
  }
  const std::string what = fmt::format("work: reading issue #{} from the copy", n);
  // Shared answer for two cases that look the same to the filer: the copy has no table at all, or
  // it has no matching open row.
  auto none = [&]() -> Result<CachedIssue> {
    return ::kesh::Fail(MakeRefusal(fmt::format(
        "link_to names issue #{}, and Kesh's copy of {}'s issues holds no open issue #{} — check the number. The "
        "copy is refreshed every few minutes, so a brand-new issue may not be in it yet.",
        n, own, n)));
  };
  CachedIssue c;
  bool missing = false;
  std::string missing_since;
  // The query asks for open issues only, so a closed issue ends in the same refusal as an unknown
  // number. The callback fills c and the two missing variables, which hold meaning only when a row
  // was found.
  auto found = store::FirstRow(
      tx,
      {"SELECT number, node_id, url, state, labels, missing_since FROM issue_cache WHERE "
       "repository_key = ? AND "
       "number = ? AND state = 'open'"},
      [&](const store::Stmt& row) {
        c.Number = row.Int64(0);
        c.NodeID = row.Text(1);
        c.URL = row.Text(2);
        c.State = row.Text(3);
        if (auto labels = json::Decode<std::vector<std::string>>(row.TextView(4)))
          c.Labels = std::move(*labels);
        // Whether the column is null decides if the issue is gone; its text serves only for the
        // day shown in the refusal.
        missing = !row.IsNull(5);
        missing_since = row.Text(5);
      },
      RepositoryKey(d.Repository), n);
  if (!found) {
    if (noSuchTable(found.error())) return none();
    return ::kesh::Fail(Wrap(std::move(found).error(), what));
  }
  if (!*found) return none();
  if (missing) {
    // Stamps are UTC, so their first ten characters are the UTC day.
    const std::string day = stamp(unstampOrZero(missing_since)).substr(0, 10);
    return ::kesh::Fail(MakeRefusal(fmt::format(
        "link_to names issue #{}, and Kesh's copy of {}'s issues says it is no longer on GitHub (found missing on "
        "{}: deleted, or moved to another repository) — file the task without link_to.",
        n, own, day)));
  }
  const std::string assignment(TrimSpace(d.Assignment));
  // The first label naming another agent refuses the filing, even if a later one names this
  // assignment. With assignment "bob", "Agent: Bob" passes because prefix and name are compared
  // without case; with "alice" it refuses and names "bob". A bare "agent:" names nobody and is
  // skipped by the size test.
  for (const std::string& raw : c.Labels) {
    std::string_view label = TrimSpace(raw);
    if (label.size() <= kAgentLabel.size() || !EqualFold(label.substr(0, kAgentLabel.size()), kAgentLabel)) continue;
    std::string_view agent = TrimSpace(label.substr(kAgentLabel.size()));
    if (EqualFold(agent, assignment)) continue;
    return ::kesh::Fail(MakeRefusal(OtherAgentIssueRefusal(n, ToLower(agent), assignment)));
  }
  // This runs after the agent check, so an issue that carries both another agent's label and the
  // in-progress label is refused for the agent.
  for (const std::string& raw : c.Labels) {
    if (EqualFold(TrimSpace(raw), "kesh:in-progress")) return ::kesh::Fail(MakeRefusal(InProgressIssueRefusal(n)));
  }
  return c;
}

Status queueIssueEnding(store::Db& tx, Time now, std::string_view task, std::string_view repository,
                        std::string_view outcome, std::string_view note, const std::vector<std::string>& outputs) {
  KESH_ASSIGN_OR_RETURN(IssueTarget to, issueTargetTx(tx, task));
  if (!to.Somewhere) return Ok();
  // The event number ties both keys to this ending: task T1 at event 41 gives "comment|T1|e41" and
  // "close|T1|e41". A later ending with a newer event gets new keys. The verb has to write its own
  // event before calling, or the keys carry the previous one.
  KESH_ASSIGN_OR_RETURN(int64_t ev, newestEventOf(tx, task));
  OutboxPayload comment;
  comment.Text = endingText(outcome, note);
  comment.Repository = std::string(repository);
  if (outcome == "completed") {
    // Outputs is set even when no output survives trimming, so a completed task with an empty list
    // stays distinct from another outcome, where Outputs is left unset.
    comment.Outputs.emplace();
    for (const std::string& o : outputs) {
      std::string_view kept = TrimSpace(o);
      if (!kept.empty()) comment.Outputs->emplace_back(kept);
    }
  }
  // The comment is queued before the close, so its row is the earlier of the two. If it fails, the
  // close is not queued.
  KESH_TRY(enqueue(tx, now, task, to.Link.Key, "comment", comment, fmt::format("comment|{}|e{}", task, ev)));
  OutboxPayload close;
  // Every outcome other than "completed" closes the issue as not planned.
  close.StateReason = outcome == "completed" ? "completed" : "not_planned";
  return enqueue(tx, now, task, to.Link.Key, "close", close, fmt::format("close|{}|e{}", task, ev));
}

Status queueIssueFold(store::Db& tx, Time now, const Task& member, std::string_view survivor) {
  KESH_ASSIGN_OR_RETURN(IssueTarget to, issueTargetTx(tx, member.ID));
  if (!to.Somewhere) return Ok();
  // This needs the state from before the fold. A draft whose create is merely queued is not
  // Linked, so it goes on to the ordinary path below.
  if (member.State == "draft" && to.Linked) {
    // The issue stays as it is on GitHub, free for another task.
    auto r = tx.Run("DELETE FROM task_issue WHERE task_id = ?", member.ID);
    if (!r) return ::kesh::Fail(Wrap(std::move(r).error(), fmt::format("work: dropping {}'s issue link", member.ID)));
    return Ok();
  }
  KESH_ASSIGN_OR_RETURN(int64_t ev, newestEventOf(tx, member.ID));
  const std::string title_what = fmt::format("work: reading {}'s title", survivor);
  std::string words;
  // The title is read before anything is queued, so an unknown survivor fails the fold with no
  // outbox row written by this call.
  KESH_ASSIGN_OR_RETURN(bool found, store::FirstRow(
                                        tx, {"SELECT title FROM tasks WHERE id = ?", title_what},
                                        [&](const store::Stmt& row) {
                                          words = fmt::format("Folded in Kesh into {} — {}",
                                                              survivor, row.TextView(0));
                                        },
                                        survivor));
  if (!found) return ::kesh::Fail(Wrap(Error(Code::kNotFound, "no such task"), title_what));

  KESH_ASSIGN_OR_RETURN(std::optional<IssueLink> into, issueOfTx(tx, survivor));
  // Both keys pass through RepositoryKey so that the comparison is between like forms.
  const std::string key = RepositoryKey(to.Link.Key);
  const bool same_repository = into && RepositoryKey(into->Key) == key;
  std::string ref;
  if (into) {
    // A URL works from any repository, so it is preferred. "#7" points to the right issue only
    // within the same repository; otherwise ref stays empty and the text goes without a reference.
    if (!into->URL.empty()) {
      ref = into->URL;
    } else if (same_repository) {
      ref = fmt::format("#{}", into->Number);
    }
  }
  KESH_ASSIGN_OR_RETURN(bool opened, keshOpenedTx(tx, member.ID));
  OutboxPayload p;
  if (opened) {
    // same_repository is true only when into holds a link, which is what allows the dereference.
    // The number test keeps an issue from being named as its own duplicate when member and
    // survivor share one.
    if (same_repository && into->Number != to.Link.Number) {
      p.StateReason = "duplicate";
      p.DuplicateOf = into->Number;
    } else {
      p.StateReason = "not_planned";
      // With words "Folded in Kesh into T2 — Fix login" and ref "#7", the text reads "Folded in
      // Kesh into T2 — Fix login: #7."
      p.Text = ref.empty() ? words + ", which has no issue." : fmt::format("{}: {}.", words, ref);
    }
    return enqueue(tx, now, member.ID, to.Link.Key, "close", p, fmt::format("close|{}|e{}", member.ID, ev));
  }
  // Not opened here: the issue stays open for the people who own it.
  p.Text = ref.empty() ? words + "." : fmt::format("{}: {}.", words, ref);
  return enqueue(tx, now, member.ID, to.Link.Key, "comment", p, fmt::format("comment|{}|e{}", member.ID, ev));
}

// Settled and parked creates count too, unlike in issueTargetTx, because the question is who
// opened the issue and not what is still waiting. A database without the outbox table has queued
// nothing, so the answer is false.
Result<bool> keshOpenedTx(store::Db& tx, std::string_view task) {
  auto n = tx.QueryInt64("SELECT COUNT(*) FROM issue_outbox WHERE task_id = ? AND op = 'create'", task);
  if (!n) {
    if (noSuchTable(n.error())) return false;
    return ::kesh::Fail(Wrap(std::move(n).error(), fmt::format("work: reading {}'s queued create", task)));
  }
  return *n > 0;
}

Status queueAddendumComment(store::Db& tx, Time now, std::string_view target, const Addendum& added) {
  KESH_ASSIGN_OR_RETURN(IssueTarget to, issueTargetTx(tx, target));
  if (!to.Somewhere) return Ok();
  OutboxPayload p;
  p.Text = addendumText(added.Title, added.Summary, added.Description, added.Acceptance);
  // The "a" before the addendum's id keeps these keys apart from the "e" keys of endings and
  // folds: addendum 9 and event 9 of T1 give "comment|T1|a9" and "comment|T1|e9".
  return enqueue(tx, now, target, to.Link.Key, "comment", p, fmt::format("comment|{}|a{}", target, added.ID));
}

}  // namespace kesh::work
