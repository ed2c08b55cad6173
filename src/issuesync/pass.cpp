/*
 * Runs one bounded pass of issue syncing and works out when the next is needed. PollIssues returns
 * early when neither a poll nor a write is due. Otherwise it takes the poll lock, asks the due
 * repositories in the order dueIssueRepos gives, and spends what is left of perPass on sending,
 * reconciling and picking up. issueNextDue has to agree with dueIssueRepos, because a time set too
 * late leaves a due repository unasked.
 */
#include "issuesync/pass.h"

#include <algorithm>

#include "forge/pr_discovery.h"
#include "issuesync/host.h"
#include "issuesync/memory.h"
#include "issuesync/reconcile.h"
#include "issuesync/sender.h"
#include "issuesync/pickup.h"

namespace kesh::issuesync {

namespace {

bool Polled(const work::MirrorRepo& row) { return row.Store == "github" && row.FileReason.empty(); }

std::vector<std::string> SendKeysOf(const std::vector<work::MirrorRepo>& rows) {
  std::vector<std::string> keys;
  for (const work::MirrorRepo& r : rows) {
    if (sendable(r)) keys.push_back(r.Key);
  }
  return keys;
}

bool PassDeadlinePassed(const Context& ctx) { return ctx.IsDone(); }

}  // namespace

// A full read under way (FullCursor above 0) is due at any time, as is a repository never polled.
// Otherwise, with a 5-minute interval, one polled at 9:00 is due from 9:05 on.
bool pollDue(const work::MirrorRepo& row, Time now, Duration interval) {
  return row.FullCursor > 0 || IsZero(row.PolledAt) || now - row.PolledAt >= interval;
}

std::vector<dueRepo> dueIssueRepos(const std::vector<work::MirrorRepo>& rows, Time now, Duration interval) {
  std::vector<dueRepo> out;
  for (const work::MirrorRepo& r : rows) {
    if (!Polled(r)) continue;
    // After a failed poll the repository rests for one interval, its gate check included.
    if (!r.PollError.empty() && now - r.PollErrorAt < interval) continue;
    dueRepo d;
    static_cast<work::MirrorRepo&>(d) = r;
    d.gate = IsZero(r.GatedAt) || now - r.GatedAt >= kGateEvery;
    d.poll = pollDue(r, now, interval);
    // A repository that is off gets in only for its gate check; a due poll counts only while it is
    // on.
    if (d.gate || (r.On && d.poll)) out.push_back(std::move(d));
  }
  std::stable_sort(out.begin(), out.end(), [](const dueRepo& a, const dueRepo& b) {
    // Full reads under way come first, then the longest unpolled. The order matters because
    // perPass may cut the list short.
    const bool fa = a.FullCursor > 0, fb = b.FullCursor > 0;
    if (fa != fb) return fa;
    if (a.PolledAt != b.PolledAt) return a.PolledAt < b.PolledAt;
    return a.Key < b.Key;
  });
  return out;
}

Time issueNextDue(const std::vector<work::MirrorRepo>& rows, Time now, Duration interval) {
  Time next = now + kGateEvery;
  for (const work::MirrorRepo& r : rows) {
    if (!Polled(r)) continue;
    // A zero GatedAt gives a time long past, so a repository never gated is due at once.
    Time candidate = r.GatedAt + kGateEvery;
    if (r.On) {
      const Time pollAt = r.FullCursor > 0 ? Time{} : r.PolledAt + interval;
      if (pollAt < candidate) candidate = pollAt;
    }
    // Matches the rest after a failed poll: polled at 8:50 and failed at 9:00, a 5-minute interval
    // raises 8:55 to 9:05.
    if (!r.PollError.empty() && r.PollErrorAt + interval > candidate) candidate = r.PollErrorAt + interval;
    if (candidate < next) next = candidate;
  }
  return next;
}

void releaseParked(Host& host, const Context& ctx, work::IssueMirror& store,
                   const std::vector<work::MirrorRepo>& rows) {
  {
    // The inner scope releases the mutex before the store calls below.
    mirrorStatusCache& c = host.Mem().mirrorStatus;
    std::lock_guard lock(c.mu);
    if (c.workspacesUnreadable) return;
  }
  auto parked = store.ParkedLabelTasks(ctx);
  if (!parked) {
    host.Log("issues: reading the parked tasks: " + parked.error().text());
    return;
  }
  for (const work::ParkedLabelTask& t : *parked) {
    if (PassDeadlinePassed(ctx)) return;
    if (host.Mem().steps->judgedBy(rows, t.Repository, t.IssueRepository)) continue;
    if (Status s = store.ReleaseParkedLabel(ctx, t.Task); !s) {
      host.Log("issues: " + t.Repository + ": offering " + t.Task + " again: " + s.error().text());
      continue;
    }
    host.Log("issues: " + t.Repository + ": " + t.Task +
             " offered again: no repository mirrored here would judge its agent label any more");
  }
}

bool PollIssues(Host& host, const Context& ctx, Time now, const PassSettings& s) {
  if (s.forge == "off" || s.perPass <= 0) return false;
  issuePollMemory& mem = host.Mem().issuePoll;
  // Between due times: no lock and no switch read, only the remembered
  // keys' due writes.
  const bool early = mem.notBefore(now);
  std::vector<std::string> keys;
  if (early) {
    keys = mem.sendable();
    if (keys.empty()) return false;
  }
  work::IssueMirror* store = nullptr;
  host.Locked([&] { store = host.Mirror(); });
  if (store == nullptr) return false;
  if (early && !outboxDue(ctx, *store, keys, now)) return false;

  auto [pass, cancel] = WithTimeout(ctx, kPassBound);
  // Declared after cancel, so it runs on each return from here on while cancel still exists.
  struct CancelAtEnd {
    CancelFunc& fn;
    ~CancelAtEnd() { fn(); }
  } cancelAtEnd{cancel};

  auto switches = store->MirrorRepos(pass, false);
  if (!switches) {
    host.Log("issues: reading the mirror switches: " + switches.error().text());
    return false;
  }
  mem.setSendable(SendKeysOf(*switches));
  releaseParked(host, pass, *store, *switches);

  auto targets = store->MirrorTargets(pass);
  if (!targets) {
    host.Log("issues: reading the mirror targets: " + targets.error().text());
    return false;
  }
  if (dueIssueRepos(*targets, now, s.interval).empty() && !outboxDue(pass, *store, mem.sendable(), now)) {
    mem.setNextDue(issueNextDue(*targets, now, s.interval));
    return false;
  }

  auto lock = outputs::TryPollLock(host.StateDir(), std::string(kIssuePollLock));
  if (!lock) {
    host.Log("issues: the poll lock: " + lock.error().text());
    return false;
  }
  // The next due time is left as it was, so the wait is not extended by a pass that did nothing.
  if (!lock->has_value()) return false;  // another process polls this state folder

  // Read again under the lock, because another process may have polled after the first read.
  switches = store->MirrorRepos(pass, false);
  if (!switches) {
    host.Log("issues: reading the mirror switches: " + switches.error().text());
    return false;
  }
  targets = store->MirrorTargets(pass);
  if (!targets) {
    host.Log("issues: reading the mirror targets: " + targets.error().text());
    return false;
  }
  const std::vector<dueRepo> due = dueIssueRepos(*targets, now, s.interval);

  bool changed = false;
  bool stopped = false;
  int64_t polled = 0;
  // With perPass 5, at most five due repositories are visited. If two of them report asked, 3 is
  // left for sending, and each later step gets what the one before it left.
  for (size_t i = 0; i < due.size() && static_cast<int64_t>(i) < s.perPass && !PassDeadlinePassed(pass); ++i) {
    const PollAnswer a = pollIssueRepo(host, pass, *store, now, due[i], s.interval);
    if (a.asked) ++polled;
    changed = changed || a.changed;
    if (a.stop) {
      stopped = true;
      break;
    }
  }

  // The polls may have changed the rows, so the sends go by a fresh read.
  auto rows = store->MirrorRepos(pass, false);
  if (!rows) return changed;
  mem.setSendable(SendKeysOf(*rows));

  if (!stopped) {
    auto [sent, afterSend] = sendOutbox(host, pass, *store, *rows, std::max<int64_t>(0, s.perPass - polled), now);
    auto [reconciled, afterReconcile] = reconcileIssuesLeft(host, pass, *store, *rows, afterSend, now);
    const bool picked = pickUp(host, pass, *store, *rows, afterReconcile, now);
    changed = changed || sent || reconciled || picked;
  }

  auto last = store->MirrorTargets(pass);
  // When the targets cannot be read, the zero time makes the next call due.
  mem.setNextDue(last ? issueNextDue(*last, now, s.interval) : Time{});
  return changed;
}

}  // namespace kesh::issuesync
