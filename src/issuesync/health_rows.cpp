/*
 * Builds the Health rows in two layers. mirrorStatusesCached reads the store while holding the
 * cache's mutex and publishes one shared record, and mirrorStatuses lays the current pickup lines
 * over a copy of it. A build makes three store reads in turn and replaces the cached record only
 * when all three succeed, so a failed read answers the earlier record again.
 */
#include "issuesync/health_rows.h"

#include "base/context.h"
#include "issuesync/host.h"
#include "mirror/sentence.h"
#include "onboard/typed_paths.h"
#include "work/mirror/issue_mirror.h"
#include "work/core/repository.h"

namespace kesh::issuesync {

namespace {

// The three reads of one build share this deadline. The cache's mutex is held while they run, so
// other callers wait with them.
constexpr Duration kHealthRowsWait = 5 * kSecond;


}  // namespace

std::shared_ptr<const mirrorInputs> NoMirrorInputs() {
  static const auto kNone = std::make_shared<const mirrorInputs>();
  return kNone;
}

std::shared_ptr<const mirrorInputs> mirrorStatuses(Host& host, work::IssueMirror* store, int64_t seq) {
  std::shared_ptr<const mirrorInputs> in = mirrorStatusesCached(host, store, seq);
  if (store == nullptr) return in;
  std::vector<std::string> lines = host.Mem().pickupMem.lines(in->pickupTargets);
  // A build leaves PickupLines empty, so this matches only when there are no lines now. Otherwise
  // the lines go into a copy, because other callers may hold the cached record.
  if (lines == in->PickupLines) return in;
  auto fresh = std::make_shared<mirrorInputs>(*in);
  fresh->PickupLines = std::move(lines);
  return fresh;
}

std::shared_ptr<const mirrorInputs> mirrorStatusesCached(Host& host, work::IssueMirror* store, int64_t seq) {
  if (store == nullptr) return NoMirrorInputs();
  mirrorStatusCache& c = host.Mem().mirrorStatus;
  std::lock_guard lock(c.mu);
  // A negative seq never matches, and clearing read forces a rebuild even at the same sequence.
  if (c.read && c.in && seq >= 0 && seq == c.seq) return c.in;
  // The fallback for a failed read. The failure paths leave c.seq and c.read alone, so a call with
  // a newer sequence tries the store again.
  const std::shared_ptr<const mirrorInputs> last = c.in ? c.in : NoMirrorInputs();

  auto [ctx, cancel] = WithTimeout(Context::Background(), kHealthRowsWait);
  auto switches = store->MirrorRepos(ctx, false);
  if (!switches) {
    cancel();
    host.Log("issues: reading the mirror switches for Health: " + switches.error().text());
    return last;
  }
  auto parked = store->ParkedOutbox(ctx);
  if (!parked) {
    cancel();
    host.Log("issues: reading the parked sends for Health: " + parked.error().text());
    return last;
  }
  auto labels = store->ParkedLabelTasks(ctx);
  cancel();
  if (!labels) {
    host.Log("issues: reading the tasks offered to nobody for Health: " + labels.error().text());
    return last;
  }

  auto built = std::make_shared<mirrorInputs>();
  mirrorInputs& in = *built;
  if (c.workspacesUnreadable) {
    health::MirrorStatus notice;
    notice.Notice = mirror::Sentence("workspaces-unreadable");
    notice.NoticePath = onboard::DisplayPath(host.StateDir() + "/workspaces.json", host.HomeDir());
    notice.ScopeAll = true;
    in.Statuses.push_back(std::move(notice));
  }
  for (const std::string& key : c.ignored) {  // a std::set: ascending byte order
    health::MirrorStatus notice;
    notice.Notice = mirror::Sentence("file-ignored");
    notice.Repository = key;
    in.Statuses.push_back(std::move(notice));
  }
  for (const work::MirrorRepo& sw : *switches) {
    // Runs before the filter below, so the target set does not depend on whether the switch gets a
    // row. Two repositories mirrored to one target add a single key.
    if (sw.On) in.pickupTargets.insert(work::RepositoryKey(sw.TargetKey));
    // A switch turned off without a reason gets no row, while a refused one keeps its row through
    // its FileReason.
    if (sw.FileReason.empty() && sw.Store != "github") continue;
    health::MirrorStatus row;
    row.Repository = sw.Key;
    row.On = sw.On;
    row.FileReason = sw.FileReason;
    row.GateReason = sw.GateReason;
    row.PollError = sw.PollError;
    row.PolledAt = sw.PolledAt;
    in.Statuses.push_back(std::move(row));
  }
  for (const work::OutboxRow& r : *parked) {
    in.Parked.push_back({r.Task, r.Op, r.Key, r.LastError, r.Tries, r.ParkedAt});
  }
  for (const work::ParkedLabelTask& t : *labels) {
    in.ParkedLabels.push_back({t.Task, t.IssueRepository, t.Labels});
  }
  c.seq = seq;
  c.read = true;
  c.in = built;
  return built;
}

}  // namespace kesh::issuesync
