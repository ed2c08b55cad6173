// Claims on mirrored issues: the first-claim-wins rule, who holds a task,
// the views that hide it, the sentences, the queued releases and label
// swaps, and the store's claim methods.

#include "work/mirror/issue_claims.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/json_record.h"
#include "base/strings.h"
#include "platform/words.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/core/additive.h"
#include "work/core/ids.h"
#include "work/mirror/issue_labels.h"
#include "work/mirror/issue_outbox.h"
#include "work/core/repository.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/mirror/mirror.h"
#include "work/core/words.h"

namespace kesh::work {

namespace {

// The JSON body of an "unassign" outbox row. It carries a full copy of the claim to undo, so the
// queued row still names that claim after the task's stored claim has changed.
struct releasePayload {
  int64_t CommentID = 0;
  std::string Login;
  std::string Machine;
  std::string Name;
  // Set by Mirror::QueueClaimRelease when the login was not assigned or the task has an open
  // attempt. Remove then stays empty, and both fields are left out of the JSON at their empty
  // values.
  bool CommentOnly = false;
  std::vector<std::string> Remove;
};
KESH_JSON_RECORD(releasePayload, KESH_F(CommentID, "comment_id"), KESH_F(Login, "login"),
                 KESH_F(Machine, "machine"), KESH_F(Name, "name"),
                 KESH_F(CommentOnly, "comment_only", json::kOmitEmpty), KESH_F(Remove, "remove", json::kOmitEmpty));

// The actor written on the events that EndLostClaim and RecordClaimUnconfirmed append, so a task's
// history shows that no session made the change.
constexpr std::string_view kClaimActor = "the daemon's forge poll";

// Compares without regard to case because GitHub logins are case-insensitive: "Ann" in a claim
// matches the assignee "ann".
bool loginAssigned(const std::vector<std::string>& assignees, std::string_view login) {
  return std::any_of(assignees.begin(), assignees.end(),
                     [&](const std::string& a) { return EqualFold(a, login); });
}

// Text that does not decode reads as no assignees, so one damaged cache row cannot fail the read
// of a whole board.
std::vector<std::string> claimLogins(std::string_view json) {
  auto v = json::Decode<std::vector<std::string>>(json);
  return v ? std::move(*v) : std::vector<std::string>{};
}

std::string machineWords() { return std::string(platform::kWords.machine); }

std::string thisMachineWords() { return std::string(platform::kWords.this_machine); }

// Whether the switch mirrors the repository to exactly the link's repository.
bool mirroredTo(std::string_view store, std::string_view fileReason, std::string_view target,
                std::string_view linkKey) {
  // All three conditions must hold: a non-empty file reason rules mirroring out even when the
  // store is "github". Both repositories pass through RepositoryKey, so two spellings with the
  // same key count as equal.
  return store == "github" && fileReason.empty() && RepositoryKey(target) == RepositoryKey(linkKey);
}

// One row of mirror_repos with the poll time of its target. polledAt stays empty when the target
// has no row or its time does not parse.
struct switchRow {
  std::string store, fileReason, target;
  std::optional<Time> polledAt;
};

// Every switch by repository key with its target's poll time.
Result<std::map<std::string, switchRow>> switchesTx(store::Db& q) {
  std::map<std::string, switchRow> out;
  // The left join keeps a switch whose target was never polled. Callers need its store and target
  // to decide on mirroring even when there is no poll time.
  KESH_ASSIGN_OR_RETURN(store::Stmt st,
                        q.Prepare("SELECT r.repository_key, r.store, r.file_reason, r.target_key, "
                                  "COALESCE(t.polled_at, '') FROM mirror_repos AS r LEFT JOIN mirror_targets AS t "
                                  "ON t.target_key = r.target_key"));
  KESH_TRY(store::EachRow(st, [&](const store::Stmt& row) {
    switchRow s{row.Text(1), row.Text(2), row.Text(3), std::nullopt};
    if (auto at = unstamp(row.TextView(4))) s.polledAt = *at;
    // emplace keeps the first row if two stored keys normalise to the same repository key.
    out.emplace(RepositoryKey(row.TextView(0)), std::move(s));
  }));
  return out;
}

// An empty time means unknown, not oldest: the other one wins unchanged, and the result is empty
// only when both are.
std::optional<Time> laterOf(std::optional<Time> a, std::optional<Time> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

// Drops the fraction of a second, rounding towards the past, so 12:00:05.9 becomes 12:00:05.
Time claimSeconds(Time t) { return std::chrono::floor<std::chrono::seconds>(t); }

// The common end of both release paths. The caller picks the idempotency key, because one path
// identifies a release by the event that ended the claim and the other by the claim comment.
Result<OutboxQueued> enqueueRelease(store::Db& tx, Time now, std::string_view task, std::string_view key,
                                    const releasePayload& p, std::string idempotency) {
  KESH_ASSIGN_OR_RETURN(std::string payload, json::Encode(p));
  OutboxRow row;
  row.Task = std::string(task);
  row.Key = std::string(key);
  row.Op = "unassign";
  row.Payload = std::move(payload);
  row.IdempotencyKey = std::move(idempotency);
  return enqueueOutboxTx(tx, row, now);
}

// The time of the task's event id; the verb that wrote it stamped it with
// the store's clock.
Result<Time> newestEventTime(store::Db& tx, std::string_view task, int64_t id) {
  const std::string what = fmt::format("work: reading {}'s newest event", task);
  // The row callback returns nothing, so a failed parse is carried out in this variable. It is
  // read only after the found check, since without a row it stays empty.
  std::optional<Result<Time>> at;
  KESH_ASSIGN_OR_RETURN(bool found,
                        store::FirstRow(
                            tx, {"SELECT at FROM events WHERE id = ?", what},
                            [&](const store::Stmt& row) { at = unstamp(row.TextView(0)); }, id));
  if (!found) return ::kesh::Fail(Code::kNotFound, fmt::format("{}: no event {}", what, id));
  if (!*at) return ::kesh::Fail(Wrap(std::move(*at).error(), what));
  return **at;
}

}  // namespace

// ---- pure functions ----

StandingResult StandingClaim(const std::vector<outputs::IssueComment>& comments,
                             const std::vector<std::string>& assignees, const ClaimContest& contest) {
  // Stays at zero for a caller without a claim of its own. The distance computed from it below
  // then has no effect, because racing also requires a non-zero Ours.
  Time oursAt{};
  if (contest.Ours != 0) {
    auto it = std::find_if(comments.begin(), comments.end(),
                           [&](const outputs::IssueComment& c) { return c.ID == contest.Ours; });
    // Without the caller's own comment there is no time to measure the window from, so no ruling
    // is given. Callers must keep this apart from the result that is found but has comment id 0,
    // which means no claim stands.
    if (it == comments.end()) return StandingResult{{}, false};
    oursAt = it->CreatedAt;
  }
  const outputs::IssueComment* best = nullptr;
  IssueClaim bestClaim;
  for (const outputs::IssueComment& c : comments) {
    std::optional<ParsedClaim> p = ParseClaimLine(c.Body);
    // A claim counts only when its comment was written by the login it names, so nobody can claim
    // in another user's name. Released claims drop out here too.
    if (!p || p->Released || !EqualFold(p->Claim.Login, c.Author)) continue;
    const bool ours = contest.Ours != 0 && c.ID == contest.Ours;
    // An older claim from the caller's own machine would have the lower id and beat the new one,
    // so it is skipped. A claim by the same login from a different machine still competes.
    if (contest.Ours != 0 && !contest.Machine.empty() && !ours && p->Claim.Machine == contest.Machine) continue;
    // The distance is taken in both directions, since a rival's comment may come before or after
    // ours. With a 30 second window and ours at 12:00:10, a claim at 12:00:40 is 30 seconds apart
    // and still races; one at 12:00:41 counts only if its login is assigned.
    const Duration apart = c.CreatedAt > oursAt ? c.CreatedAt - oursAt : oursAt - c.CreatedAt;
    // The caller's own claim races whatever the window, so it counts even before its login shows
    // up among the assignees.
    const bool racing = contest.Ours != 0 && (ours || apart <= contest.Window);
    if (!racing && !loginAssigned(assignees, p->Claim.Login)) continue;
    // The lowest id wins whatever order the comments are listed in. If ours is 105 and an eligible
    // rival is 101, the rival stands; if 101 is neither racing nor assigned, it was skipped above
    // and 105 stands.
    if (best == nullptr || c.ID < best->ID) {
      best = &c;
      bestClaim = p->Claim;
    }
  }
  if (best == nullptr) return StandingResult{{}, true};
  // The id is taken from the comment itself, which is also what tells a standing claim from the
  // empty result.
  bestClaim.CommentID = best->ID;
  return StandingResult{bestClaim, true};
}

std::optional<wire::TakenBy> takenFrom(const IssueClaim& stored, const std::vector<std::string>& assignees,
                                       std::string_view me, std::string_view myLogin) {
  // A stored claim counts only while its login is still assigned. Once the login is unassigned on
  // GitHub the claim is ignored and the assignees alone decide below.
  if (!stored.Login.empty() && loginAssigned(assignees, stored.Login)) {
    // This machine's own standing claim settles the question: the task is not taken, even if other
    // logins are assigned beside ours.
    if (stored.Machine == me) return std::nullopt;
    wire::TakenBy t;
    t.logins = {stored.Login};
    t.mac = stored.Name;
    // The machine is already known to differ here, so an equal login means the same user on
    // another machine. With no recorded login this stays false and the holder is named by login.
    t.own_other_mac = !myLogin.empty() && EqualFold(myLogin, stored.Login);
    return t;
  }
  // Without a usable claim, every assignee but ourselves is a holder and no machine is named.
  // Assignees ann and bob seen by ann give bob; ann alone gives nothing, since nothing shows that
  // another machine took the task.
  wire::TakenBy t;
  for (const std::string& a : assignees) {
    if (!myLogin.empty() && EqualFold(a, myLogin)) continue;
    t.logins.push_back(a);
  }
  if (t.logins.empty()) return std::nullopt;
  return t;
}

std::string Who(const wire::TakenBy& t) {
  if (t.own_other_mac) return "your other " + machineWords();
  return joinAnd(t.logins);
}

std::string Sentence(const wire::TakenBy& t, std::string_view task) {
  if (t.own_other_mac) {
    if (t.mac.empty()) return fmt::format("{} is held on your other {}.", task, machineWords());
    return fmt::format("{} is held on your other {}, {}.", task, machineWords(), t.mac);
  }
  const std::string who = joinAnd(t.logins);
  if (!t.mac.empty()) return fmt::format("{} is taken by {} on {}.", task, who, t.mac);
  return fmt::format("{} is taken by {}.", task, who);
}

// Partial minutes are cut off, so a copy 15 minutes and 59 seconds old is reported as 15 minutes
// old.
std::string staleSuffix(Time asOf, Time now) {
  const int64_t minutes = std::chrono::floor<std::chrono::minutes>(now - asOf).count();
  return fmt::format(" — Kesh's copy of its GitHub issue is {} minutes old; the claim checks GitHub.", minutes);
}

// Only a count of 1 takes the singular wording, because the verb changes with the noun.
std::string takenOnlyReason(std::string_view agent, size_t count) {
  const std::string n = count == 1 ? std::string("1 ready task is") : fmt::format("{} ready tasks are", count);
  return fmt::format("no work is offered to {} right now — {} taken on GitHub or not mirrored here.", agent, n);
}

std::string unmirroredSentence(std::string_view task) {
  return fmt::format(
      "{} is not offered here: it came from a GitHub issue {} no longer mirrors, so Kesh cannot see who holds it — "
      "switch mirroring back on for its workspace to offer it again.",
      task, thisMachineWords());
}

bool wellFormedMarkerKey(std::string_view key) {
  return key.size() == 64 && IsLowerHex(key);
}

// An unmirrored task is explained first, because its holder cannot be known. mirrorViewsOf fills
// in at most one of the two, so the order matters only for views built elsewhere.
std::pair<std::string, bool> mirrorView::hidden(std::string_view task) const {
  if (unmirrored) return {unmirroredSentence(task), true};
  if (taken) return {Sentence(*taken, task), true};
  return {std::string(), false};
}

std::optional<Time> mirrorView::staleAt() const {
  if (!asOf || stale) return std::nullopt;
  // Staleness is tested with a strict "older than", so the extra nanosecond gives the first moment
  // at which that test is true. A copy read at 12:00:00 is still fresh at exactly 12:15:00 and
  // stale one nanosecond later.
  return *asOf + kMirrorStaleAfter + kNanosecond;
}

// ---- reads and writes inside a transaction ----

Result<mirrorMe> mirrorMeTx(store::Db& q) {
  auto fail = [](Error e) -> Result<mirrorMe> {
    if (noSuchTable(e)) return mirrorMe{};
    return ::kesh::Fail(Wrap(std::move(e), fmt::format("work: reading {}'s GitHub identity", thisMachineWords())));
  };
  mirrorMe me;
  if (Result<bool> found =
          store::FirstRow(q, {"SELECT machine, login FROM mirror_identity WHERE id = 1"},
                          [&](const store::Stmt& row) {
                            me = mirrorMe{row.Text(0), row.Text(1)};
                          });
      !found)
    return fail(std::move(found).error());
  return me;
}

Result<mirrorViews> mirrorViewsOf(store::Db& q, Time now, std::string_view task) {
  mirrorViews out;
  // Read before anything else, so a store without the other mirror tables still returns the
  // identity along with its empty views.
  KESH_ASSIGN_OR_RETURN(out.me, mirrorMeTx(q));
  auto fail = [&](Error e) -> Result<mirrorViews> {
    if (noSuchTable(e)) return mirrorViews{{}, out.me};
    return ::kesh::Fail(Wrap(std::move(e), "work: reading the mirrored tasks"));
  };
  auto switches = switchesTx(q);
  if (!switches) return fail(std::move(switches).error());
  if (task.empty()) {
    // The query below walks every task for its state: a board none of whose
    // tasks was ever linked has no view to read.
    auto any = q.QueryInt64("SELECT EXISTS (SELECT 1 FROM task_issue)");
    if (!any) return fail(std::move(any).error());
    if (*any == 0) return out;
  }
  // The left join on issue_cache keeps linked tasks that have no cached issue, which the loop
  // needs in order to report unmirrored ones; column 7 tells the two cases apart. An empty ?1
  // selects every ready linked task, otherwise just the one given.
  auto st = q.Prepare(
      "SELECT l.task_id, l.repository_key, l.claim_comment_id, l.claim_machine, l.claim_login, l.claim_name, "
      "l.claim_at, c.number IS NOT NULL, COALESCE(c.assignees, '[]'), COALESCE(c.seen_at, ''), "
      "COALESCE(t.repository, ''), COALESCE(t.filer_machine, ''), t.created_by_session "
      "FROM task_issue AS l JOIN tasks AS t ON t.id = l.task_id "
      "LEFT JOIN issue_cache AS c ON c.repository_key = l.repository_key AND c.number = l.number "
      "WHERE t.state = 'ready' AND (?1 = '' OR l.task_id = ?1)");
  if (!st) return fail(std::move(st).error());
  st->BindAll(task);
  if (Status read = store::EachRow(
          *st,
          [&](const store::Stmt& row) {
            std::string id = row.Text(0);
            // The switch is looked up by the task's own repository, and its target must then be
            // the repository the link points to. A task linked to an earlier target therefore
            // counts as unmirrored after the switch is pointed elsewhere.
            auto sw = switches->find(RepositoryKey(row.TextView(10)));
            const bool mirrored =
                sw != switches->end() && mirroredTo(sw->second.store, sw->second.fileReason,
                                                    sw->second.target, row.TextView(1));
            if (!mirrored) {
              // A task created by a session or filed by this machine did not arrive through the
              // mirror, so losing the mirror must not hide it; it simply gets no view. Without a
              // recorded identity the filer's machine cannot match, and only the session counts.
              const bool filedHere =
                  !row.TextView(12).empty() ||
                  (!out.me.machine.empty() && row.TextView(11) == out.me.machine);
              if (!filedHere) out.byTask[id].unmirrored = true;
              return;
            }
            // Without a cached issue or a machine id there is no way to tell who holds the task.
            // It gets no view and so stays on offer.
            if (row.Int64(7) == 0 || out.me.machine.empty()) return;
            mirrorView v;
            std::optional<Time> seen;
            if (auto at = unstamp(row.TextView(9))) seen = *at;
            // Either reading can be the newer proof of freshness: a poll covers the whole target,
            // while a seen time belongs to this issue alone.
            v.asOf = laterOf(sw->second.polledAt, seen);
            v.stale = v.asOf && now - *v.asOf > kMirrorStaleAfter;
            IssueClaim stored{row.Int64(2), row.Text(3), row.Text(4), row.Text(5)};
            v.taken = takenFrom(stored, claimLogins(row.TextView(8)), out.me.machine, out.me.login);
            if (v.taken) {
              // A zero time here means that neither a poll nor a sighting of the issue is
              // recorded.
              v.taken->as_of = v.asOf.value_or(Time{});
              v.taken->stale = v.stale;
              auto claimAt = unstamp(row.TextView(6));
              // The stored time belongs to the stored claim, so it is shown only when that claim's
              // login is the sole holder named. takenFrom may have fallen back to the assignees,
              // and then the holder can be someone the claim never mentioned.
              if (claimAt && v.taken->logins.size() == 1 &&
                  EqualFold(v.taken->logins.front(), stored.Login)) {
                v.taken->claimed_at = claimSeconds(*claimAt);
              }
            }
            out.byTask[id] = std::move(v);
          });
      !read)
    return fail(std::move(read).error());
  return out;
}

Result<claimOf> claimOfTx(store::Db& q, std::string_view task) {
  auto fail = [&](Error e) -> Result<claimOf> {
    if (noSuchTable(e)) return claimOf{};
    return ::kesh::Fail(Wrap(std::move(e), fmt::format("work: reading {}'s claim", task)));
  };
  auto st = q.Prepare(
      "SELECT repository_key, number, claim_comment_id, claim_machine, claim_login, claim_name FROM task_issue "
      "WHERE task_id = ?");
  if (!st) return fail(std::move(st).error());
  st->BindAll(task);
  claimOf c;
  if (Result<bool> found = store::FirstRow(*st,
                                           [&](const store::Stmt& row) {
                                             // linked is true as soon as the row exists, even if
                                             // no claim was ever stored in it. Callers test it to
                                             // tell an unlinked task from a linked one that nobody
                                             // has claimed.
                                             c = claimOf{row.Text(0), row.Int64(1), true,
                                                         IssueClaim{row.Int64(2), row.Text(3),
                                                                    row.Text(4), row.Text(5)}};
                                           });
      !found)
    return fail(std::move(found).error());
  st->Reset();
  return c;
}

Status queueClaimRelease(store::Db& tx, Time now, std::string_view task, std::string_view fact) {
  KESH_ASSIGN_OR_RETURN(claimOf c, claimOfTx(tx, task));
  if (!c.linked) return Ok();
  KESH_ASSIGN_OR_RETURN(mirrorMe me, mirrorMeTx(tx));
  // Another machine's claim is not ours to undo. An empty machine passes, so a task with no
  // recorded claim still gets its release queued, under our own login as chosen below.
  if (!c.stored.Machine.empty() && c.stored.Machine != me.machine) return Ok();
  releasePayload p;
  p.CommentID = c.stored.CommentID;
  p.Login = c.stored.Login.empty() ? me.login : c.stored.Login;
  p.Machine = c.stored.Machine;
  p.Name = c.stored.Name;
  // Both state labels are listed because the claim may end while the task is in progress or while
  // it waits.
  p.Remove = {"kesh:in-progress", "kesh:waiting"};
  KESH_ASSIGN_OR_RETURN(OutboxQueued queued,
                        enqueueRelease(tx, now, task, c.key, p, fmt::format("unassign|{}|{}", task, fact)));
  (void)queued;
  return Ok();
}

Status queueReleaseAfterEvent(store::Db& tx, std::string_view task) {
  KESH_ASSIGN_OR_RETURN(claimOf c, claimOfTx(tx, task));
  if (!c.linked) return Ok();
  // The ending must already be written as an event in this transaction, or the key would name an
  // earlier one. If the newest event is 40, the fact is "e40"; a second call before any new event
  // builds the same key again.
  KESH_ASSIGN_OR_RETURN(int64_t newest, newestEventOf(tx, task));
  if (newest == 0) return Ok();
  // The event's own time is used, not a fresh clock reading, so the queued release carries the
  // same moment as the change that caused it.
  KESH_ASSIGN_OR_RETURN(Time at, newestEventTime(tx, task, newest));
  return queueClaimRelease(tx, at, task, fmt::format("e{}", newest));
}

// Like the release, this relies on the state change having been appended as an event first. The
// key depends on the task, issue number and event but not on the labels, so two different swaps
// after the same event would share one key.
Status queueLabelsSwap(store::Db& tx, std::string_view task, const std::vector<std::string>& add,
                       const std::vector<std::string>& remove) {
  KESH_ASSIGN_OR_RETURN(claimOf c, claimOfTx(tx, task));
  if (!c.linked) return Ok();
  KESH_ASSIGN_OR_RETURN(int64_t newest, newestEventOf(tx, task));
  if (newest == 0) return Ok();
  KESH_ASSIGN_OR_RETURN(Time at, newestEventTime(tx, task, newest));
  OutboxPayload p;
  p.Add = add;
  p.Remove = remove;
  OutboxRow row;
  row.Task = std::string(task);
  row.Key = c.key;
  row.Op = "labels";
  row.Payload = encodePayload(p);
  row.IdempotencyKey = fmt::format("labels|{}|{}|state|e{}", task, c.number, newest);
  KESH_ASSIGN_OR_RETURN(OutboxQueued queued, enqueueOutboxTx(tx, row, at));
  (void)queued;
  return Ok();
}

// ---- the store's methods ----

Status Mirror::RecordMirrorIdentity(const Context& ctx, std::string_view machine, std::string_view login, Time at) {
  // Trimmed before comparing and storing, because the machine id is later matched exactly against
  // claims and stray whitespace would make our own claims look foreign.
  const std::string m(TrimSpace(machine)), l(TrimSpace(login));
  const std::string what = fmt::format("work: recording {}'s GitHub identity", thisMachineWords());
  {
    // The block returns the connection before the write transaction begins. An unchanged identity,
    // the common case for a repeated call, ends here without a write.
    auto lease = core_.conn();
    if (!lease) return ::kesh::Fail(Wrap(std::move(lease).error(), what));
    KESH_ASSIGN_OR_RETURN(mirrorMe stored, mirrorMeTx(**lease));
    if (stored.machine == m && stored.login == l) return Ok();
  }
  Status st = core_.withTxOn(ctx, "work.mirror_identity", "", [&](store::Db& tx) -> Status {
    // The condition on the update repeats the comparison inside the transaction, since another
    // process may have written in between. It also means read_at holds the time of the last
    // change, not of the last call.
    auto up = tx.Run(
        "INSERT INTO mirror_identity (id, machine, login, read_at) VALUES (1, ?1, ?2, ?3) ON CONFLICT (id) DO UPDATE "
        "SET machine = excluded.machine, login = excluded.login, read_at = excluded.read_at WHERE machine <> "
        "excluded.machine OR login <> excluded.login",
        m, l, stamp(at));
    if (!up) return ::kesh::Fail(std::move(up).error());
    return Ok();
  });
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  return Ok();
}

Result<std::pair<std::string, std::string>> Mirror::MirrorIdentity(const Context&) {
  auto lease = core_.conn();
  if (!lease) {
    return ::kesh::Fail(
        Wrap(std::move(lease).error(), fmt::format("work: reading {}'s GitHub identity", thisMachineWords())));
  }
  KESH_ASSIGN_OR_RETURN(mirrorMe me, mirrorMeTx(**lease));
  return std::pair<std::string, std::string>(me.machine, me.login);
}

Status Mirror::SetIssueClaim(const Context& ctx, std::string_view task, const IssueClaim& c) {
  Status st = core_.withTxOn(ctx, "work.issue_link", task, [&](store::Db& tx) -> Status {
    // Clears claim_at, because the caller passes no time and the old one belonged to the previous
    // claim. The row is touched only when some part of the claim differs, so recording the same
    // claim again keeps its known time. A task without a link matches no row and is still a
    // success.
    auto up = tx.Run(
        "UPDATE task_issue SET claim_comment_id = ?1, claim_machine = ?2, claim_login = ?3, claim_name = ?4, "
        "claim_at = '' WHERE task_id = ?5 AND (claim_comment_id <> ?1 OR claim_machine <> ?2 OR claim_login <> ?3 "
        "OR claim_name <> ?4)",
        c.CommentID, c.Machine, c.Login, c.Name, task);
    if (!up) return ::kesh::Fail(std::move(up).error());
    return Ok();
  });
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), fmt::format("work: recording the claim on {}", task)));
  return Ok();
}

Result<std::string> Mirror::UnmirroredRefusal(const Context&, std::string_view task) {
  auto lease = core_.conn();
  if (!lease) return ::kesh::Fail(Wrap(std::move(lease).error(), "work: reading the mirrored tasks"));
  KESH_ASSIGN_OR_RETURN(mirrorViews views, mirrorViewsOf(**lease, core_.now(), task));
  auto it = views.byTask.find(std::string(task));
  // An empty string means there is nothing to refuse. That includes any task that is not ready,
  // because mirrorViewsOf reads only ready ones.
  if (it == views.byTask.end() || !it->second.unmirrored) return std::string();
  return unmirroredSentence(task);
}

Status Mirror::QueueClaimRelease(const Context& ctx, std::string_view task, const IssueClaim& c, bool assigned) {
  return core_.withTxOn(ctx, "work.issue_outbox", task, [&](store::Db& tx) -> Status {
    KESH_ASSIGN_OR_RETURN(claimOf link, claimOfTx(tx, task));
    if (!link.linked) return Ok();
    // Read in the same transaction that queues the release, so an attempt cannot start between
    // this check and the choice made from it.
    KESH_ASSIGN_OR_RETURN(std::optional<Attempt> open, activeAttempt(tx, task));
    releasePayload p;
    p.CommentID = c.CommentID;
    p.Login = c.Login;
    p.Machine = c.Machine;
    p.Name = c.Name;
    // If the login was never assigned there is no assignment to undo, and if an attempt is open
    // the task is being worked on here. In both cases the release is limited to the comment and
    // the stored claim is left as it is.
    if (!assigned || open) {
      p.CommentOnly = true;
    } else {
      p.Remove = {"kesh:in-progress"};
      // The release must know the claim it undoes.
      auto up = tx.Run(
          "UPDATE task_issue SET claim_comment_id = ?, claim_machine = ?, claim_login = ?, claim_name = ?, "
          "claim_at = '' WHERE task_id = ?",
          c.CommentID, c.Machine, c.Login, c.Name, task);
      if (!up) {
        return ::kesh::Fail(Wrap(std::move(up).error(), fmt::format("work: recording the claim on {}", task)));
      }
    }
    // Keyed by the claim comment and not by an event, so repeated calls for one claim build the
    // same key: comment 77 gives "unassign|<task>|c77". The "c" keeps it apart from the "e" keys
    // of queueReleaseAfterEvent.
    KESH_ASSIGN_OR_RETURN(OutboxQueued queued,
                          enqueueRelease(tx, core_.now(), task, link.key, p, fmt::format("unassign|{}|c{}", task, c.CommentID)));
    (void)queued;
    return Ok();
  });
}

Result<ReleaseState> Mirror::ReleaseCheck(const Context&, std::string_view task) {
  const std::string what = fmt::format("work: re-checking {}'s release", task);
  auto lease = core_.conn();
  if (!lease) return ::kesh::Fail(Wrap(std::move(lease).error(), what));
  // Both reads share one read transaction, so the stored claim and the attempt count describe the
  // same moment. Read separately, an attempt started in between could be paired with an outdated
  // claim.
  auto tx = (*lease)->BeginRead();
  if (!tx) return ::kesh::Fail(Wrap(std::move(tx).error(), what));
  auto c = claimOfTx(**lease, task);
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), what));
  auto open = (*lease)->QueryInt64("SELECT COUNT(*) FROM attempts WHERE task_id = ? AND ended_at IS NULL", task);
  if (!open) return ::kesh::Fail(Wrap(std::move(open).error(), what));
  (void)tx->Commit();
  return ReleaseState{c->stored, *open > 0};
}

Result<std::string> Mirror::EndLostClaim(const Context& ctx, std::string_view task) {
  std::string holder;
  Status st = core_.withTxOn(ctx, "work.handed_off", task, [&](store::Db& tx) -> Status {
    // Reset at the start of the body, so a run that returns early reports no holder whatever an
    // earlier run left behind.
    holder.clear();
    KESH_ASSIGN_OR_RETURN(Task t, loadTask(core_, tx, task));
    // Does nothing for a task that is no longer active or has no open attempt, so a repeated call
    // leaves no second event and returns an empty holder.
    if (t.State != "active") return Ok();
    KESH_ASSIGN_OR_RETURN(std::optional<Attempt> a, activeAttempt(tx, t.ID));
    if (!a) return Ok();
    // One clock reading serves the attempt's end, the state change and the event, so all three
    // carry the same time.
    const Time at = core_.now();
    KESH_TRY(endAttempt(tx, *a, "handed_off", at, Checkpoint{},
                        assignedAwayNote()));
    // The task goes back on offer only if nothing blocks it; with open blockers it must be
    // "blocked", since "ready" tasks are the ones offered.
    KESH_TRY(setState(tx, t.ID, t.OpenBlockers.empty() ? "ready" : "blocked", at));
    EventData data;
    data["claim_lost"] = rawOf(true);
    data["ended_attempt"] = rawOf(a->N);
    data["holder"] = rawOf(a->Session);
    KESH_TRY(appendEvent(tx, at, "touched", t.ID, kClaimActor, data));
    // Set only after every write has succeeded. The caller gets the session whose attempt was
    // ended, or an empty string when nothing was.
    holder = a->Session;
    return Ok();
  });
  if (!st) return ::kesh::Fail(std::move(st).error());
  return holder;
}

Result<bool> Mirror::QueuedCreateFor(const Context&, std::string_view markerKey) {
  // The key comes from an issue body anyone who may edit the issue wrote,
  // so it is compared as text, never as a pattern.
  if (!wellFormedMarkerKey(markerKey)) return false;
  auto fail = [](Error e) -> Result<bool> {
    if (noSuchTable(e)) return false;
    return ::kesh::Fail(Wrap(std::move(e), "work: reading the queued creates"));
  };
  auto lease = core_.conn();
  if (!lease) return fail(std::move(lease).error());
  // The length test follows from the key's shape: 7 characters of "create|", then a "|" and 64 hex
  // digits, make 72 at the least. The last 65 characters must equal the separator plus the marker,
  // so a marker cannot match in the middle of a key, nor can the two parts overlap.
  auto n = (*lease)->QueryInt64(
      "SELECT COUNT(*) FROM issue_outbox WHERE op = 'create' AND length(idempotency_key) >= 72 AND "
      "substr(idempotency_key, 1, 7) = 'create|' AND substr(idempotency_key, -65) = '|' || ?",
      markerKey);
  if (!n) return fail(std::move(n).error());
  return *n > 0;
}

Result<std::vector<ClaimRead>> Mirror::ClaimReads(const Context&, std::string_view target) {
  auto fail = [](Error e) -> Result<std::vector<ClaimRead>> {
    if (noSuchTable(e)) return std::vector<ClaimRead>{};
    return ::kesh::Fail(Wrap(std::move(e), "work: reading the claims to read"));
  };
  const std::string key = RepositoryKey(target);
  auto lease = core_.conn();
  if (!lease) return fail(std::move(lease).error());
  store::Db& q = **lease;
  // Keeps the switches and the claim rows on one snapshot, so a switch changed between the two
  // queries cannot pair old settings with new rows.
  auto tx = q.BeginRead();
  if (!tx) return fail(std::move(tx).error());
  auto switches = switchesTx(q);
  if (!switches) return fail(std::move(switches).error());
  // Picks live tasks whose cached issue changed after the point stored in claim_read_at. The inner
  // join leaves out links with no cached issue, as there is nothing to compare. The text is built
  // once, and one placeholder is added for each ended state.
  static const std::string kSQL = fmt::format(
      "SELECT l.task_id, l.number, t.state, c.assignees, c.updated_at, c.seen_at, l.claim_comment_id, "
      "l.claim_machine, l.claim_login, l.claim_name, COALESCE(t.repository, ''), "
      "COALESCE(a.session, ''), COALESCE(a.started_at, '') "
      "FROM task_issue AS l JOIN tasks AS t ON t.id = l.task_id "
      "JOIN issue_cache AS c ON c.repository_key = l.repository_key AND c.number = l.number "
      "LEFT JOIN attempts AS a ON a.task_id = l.task_id AND a.ended_at IS NULL "
      "WHERE l.repository_key = ? AND t.state NOT IN ({}) AND t.state <> 'draft' AND c.updated_at > l.claim_read_at",
      endedPlaceholders());
  auto st = q.Prepare(kSQL);
  if (!st) return fail(std::move(st).error());
  // Parameter 1 is the repository key and the ended states follow from 2, in the order of the
  // placeholders in the text. The two lists must stay the same length.
  st->Bind(1, key);
  int i = 2;
  for (const std::string& e : endedStates()) st->Bind(i++, e);
  std::vector<ClaimRead> out;
  if (Status read = store::EachRow(
          *st,
          [&](const store::Stmt& row) {
            auto sw = switches->find(RepositoryKey(row.TextView(10)));
            // A link to this target is not enough: the task's own repository must still be
            // switched to it, otherwise its claims are not read.
            if (sw == switches->end() ||
                !mirroredTo(sw->second.store, sw->second.fileReason, sw->second.target, key))
              return;
            ClaimRead r;
            r.Task = row.Text(0);
            r.Number = row.Int64(1);
            r.State = row.Text(2);
            r.Assignees = claimLogins(row.TextView(3));
            r.UpdatedAt = unstampOrZero(row.TextView(4));
            r.SeenAt = unstampOrZero(row.TextView(5));
            r.Stored = IssueClaim{row.Int64(6), row.Text(7), row.Text(8), row.Text(9)};
            r.Holder = row.Text(11);
            r.HolderSince = unstampOrZero(row.TextView(12));
            out.push_back(std::move(r));
          });
      !read)
    return fail(std::move(read).error());
  st->Reset();
  (void)tx->Commit();
  // The query sets no order, so the tasks are sorted here by the rule for task ids, which gives
  // callers the same sequence on each call.
  std::stable_sort(out.begin(), out.end(), [](const ClaimRead& a, const ClaimRead& b) { return IDLess(a.Task, b.Task); });
  return out;
}

Status Mirror::RecordClaimRead(const Context& ctx, std::string_view task, const IssueClaim& c, Time claimedAt,
                               Time from, const IssueClaim& was) {
  Status st = core_.withTxOn(ctx, "work.issue_link", task, [&](store::Db& tx) -> Status {
    // A time is stored only for a claim that exists and has one; otherwise the column is cleared,
    // so the time of an earlier claim cannot remain.
    const std::string at = c.CommentID == 0 || IsZero(claimedAt) ? std::string() : stamp(claimedAt);
    // Only while the stored claim is still the one read: a claim another
    // process recorded meanwhile stands.
    auto up = tx.Run(
        "UPDATE task_issue SET claim_comment_id = ?, claim_machine = ?, claim_login = ?, claim_name = ?, claim_at = ?, "
        "claim_read_at = ? WHERE task_id = ? AND claim_comment_id = ? AND claim_machine = ? AND claim_login = ? AND "
        "claim_name = ?",
        c.CommentID, c.Machine, c.Login, c.Name, at, stamp(from), task, was.CommentID, was.Machine, was.Login,
        was.Name);
    if (!up) return ::kesh::Fail(std::move(up).error());
    return Ok();
  });
  if (!st) {
    return ::kesh::Fail(Wrap(std::move(st).error(), fmt::format("work: recording the claim read on {}", task)));
  }
  return Ok();
}

// Leaves the task's state, attempt and stored claim untouched. The reason is only recorded in a
// "touched" event, so work continues while the history shows the doubt.
Status Mirror::RecordClaimUnconfirmed(const Context& ctx, std::string_view task, std::string_view why) {
  return core_.withTxOn(ctx, "work.touched", task, [&](store::Db& tx) -> Status {
    KESH_ASSIGN_OR_RETURN(Task t, loadTask(core_, tx, task));
    EventData data;
    data["claim_unconfirmed"] = rawOf(std::string(why));
    return appendEvent(tx, core_.now(), "touched", t.ID, kClaimActor, data);
  });
}

}  // namespace kesh::work
