/*
 * Finds the pull requests and background creates that older sessions left in their transcripts and
 * adds them to the outputs store, one bounded pass at a time. A pass picks its sessions under the
 * engine's lock, loads and searches their transcripts after letting it go, and writes findings and
 * progress in a single store update. The stored cut-off and the shelf of done sessions carry an
 * unfinished backfill from pass to pass. Once the finish time is set, each later call returns
 * before it looks at a session.
 */
#include "topics/outputs/pr_backfill.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/stores.h"
#include "engine/family_needs.h"
#include "outputs/detect.h"
#include "outputs/pending_creates.h"
#include "outputs/store.h"
#include "registry/model.h"
#include "registry/store.h"
#include "topics/outputs/fold.h"
#include "topics/outputs/ledger_scan.h"
#include "topics/outputs/scan.h"
#include "txread/txread.h"

namespace kesh::topics::outputs {

namespace {

namespace bfo = kesh::outputs;

// How far before the cut-off a session's last activity may lie.
constexpr Duration kBackfillReach = 30 * 24 * kHour;

// Holds its own copy of what a load needs, so the reading loop can run after the main lock is
// released without going back to the registry.
struct BackfillCand {
  std::string id;
  std::string runtime;
  std::string cwd;
  Time last;
  std::vector<txread::FileRef> refs;
};

// The sessions the backfill still has to read; the caller holds the
// engine's main lock.
std::vector<BackfillCand> BackfillChooseLocked(engine::Engine& e, const bfo::State& prev, Time cutoff) {
  std::vector<BackfillCand> cands;
  registry::Registry* reg = e.Reg();
  if (reg == nullptr) return cands;
  std::shared_ptr<const registry::State> rs = reg->Model().Snapshot();
  if (!rs) return cands;
  // Asked for only when the first session passes the tests below, and then used for the rest of
  // the pass.
  std::optional<std::map<std::string, std::vector<std::string>>> files;
  static const std::vector<std::string> kNoBackfillFiles;
  for (const auto& [id, ses] : rs->Sessions) {
    if (!ses) continue;
    const Time last = ses->LastEventAt != Time{} ? ses->LastEventAt : ses->StartedAt;
    // The comparison is strict, so a session last active exactly 30 days before the cut-off is
    // still taken.
    if (last < cutoff - kBackfillReach) continue;
    // A start equal to the cut-off is already too late. A session with no start time passes and is
    // judged by its last activity alone.
    if (ses->StartedAt != Time{} && ses->StartedAt >= cutoff) continue;
    if (prev.PRBackfillDone && prev.PRBackfillDone->contains(ses->ID)) continue;
    if (!files) files = e.Needs().FilesByOwnerLocked(nullptr);
    auto it = files->find(ses->Runtime + "|" + ses->NativeID);
    cands.push_back(BackfillCand{
        ses->ID, ses->Runtime, ses->Cwd, last,
        e.Needs().SessionRefsLocked(*ses, it != files->end() ? it->second : kNoBackfillFiles)});
  }
  // Newest first, so when the cap ends a pass it is the oldest sessions that wait. The id settles
  // ties and keeps the order the same from pass to pass.
  std::sort(cands.begin(), cands.end(), [](const BackfillCand& a, const BackfillCand& b) {
    if (a.last != b.last) return a.last > b.last;
    return a.id < b.id;
  });
  return cands;
}

bool BackfillMentions(BackfillState& st, const std::string& path) {
  std::function<bool(const std::string&)> test;
  {
    // The hook is copied under the lock and called after it, so a slow file test does not hold mu.
    std::lock_guard lock(st.mu);
    test = st.fileMentionsPRCreate;
  }
  if (test) return test(path);
  Result<bool> got = bfo::FileMentionsPRCreate(path);
  return got && *got;
}

// Why no file of a loaded transcript could be read; empty when one could.
std::string BackfillUnreadable(const txread::Transcript& tx) {
  return tx.View([](const txread::TranscriptState& s) -> std::string {
    if (s.Files.empty()) return "it has no file";
    for (const txread::TranscriptFile& f : s.Files) {
      if (f.Readable) return {};
    }
    // The spare text matters: an empty Reason returned as it is would tell the caller that the
    // transcript was readable.
    return s.Files.front().Reason.empty() ? "no file could be read" : s.Files.front().Reason;
  });
}

}  // namespace

BackfillState& BackfillStateOf(engine::Engine& e) { return e.Needs().StateOf<BackfillState>(); }

bool backfillKeeps(const bfo::Detected& d) {
  return d.Kind == "pull_request" && (d.Rule.empty() || d.Rule == "pr_correlated" || d.Rule == "pr_exec_command");
}

void backfillPRs(engine::Engine& e, Time now) {
  auto* handle = engine::OutputsDb(e.Outputs());
  if (handle == nullptr) return;
  bfo::Store& store = *handle;
  std::shared_ptr<const bfo::State> prev = store.Snapshot();
  if (!prev || prev->PRBackfilledAt != Time{}) return;
  // The first pass takes its own time as the cut-off and later ones reuse the stored value.
  // Without that, sessions started between two passes would keep joining the backfill.
  const Time cutoff = prev->PRBackfillFrom != Time{} ? prev->PRBackfillFrom : now;
  const config::Config cfg = e.Config();

  std::vector<BackfillCand> cands = e.WithLock([&] { return BackfillChooseLocked(e, *prev, cutoff); });

  // A reader of its own, so the engine's cache keeps only live sessions.
  std::vector<std::string> roots;
  for (const std::string& r : {cfg.ClaudeProjects, cfg.CodexSessions}) {
    if (!r.empty()) roots.push_back(r);
  }
  txread::Reader reader{txread::Roots(std::move(roots))};
  const int64_t max = cfg.TxMax > 0 ? cfg.TxMax : txread::Reader::kDefaultMax;
  reader.SetMax(max);

  BackfillState& bst = BackfillStateOf(e);
  std::vector<std::string> done;
  std::vector<bfo::Detected> kept;
  std::vector<bfo::PendingPRCreate> pending;
  int64_t loads = 0;
  bool leftOver = false;
  for (const BackfillCand& c : cands) {
    // Tested before a candidate is taken, so a cap of 25 with exactly 25 loads finishes, while one
    // more candidate of either kind leaves the pass unfinished. A cap of zero or less sets no
    // limit.
    if (cfg.OutputsSessions > 0 && loads >= cfg.OutputsSessions) {
      leftOver = true;
      break;
    }
    // Listed before any reading, so sessions without a mention and unreadable ones count as done
    // too and do not come back on the next pass.
    done.push_back(c.id);
    bool mentions = false;
    for (const txread::FileRef& r : c.refs) {
      if (BackfillMentions(bst, r.Path)) {
        mentions = true;
        break;
      }
    }
    if (!mentions) continue;
    // Counted before the load, so a transcript that turns out unreadable still uses up part of the
    // cap.
    ++loads;
    std::shared_ptr<txread::Transcript> tx = reader.Load(c.id, c.runtime, c.refs);
    if (std::string why = BackfillUnreadable(*tx); !why.empty()) {
      FoldSay(e, fmt::format("kesh: the pull-request backfill found session {}'s transcript unreadable "
                             "({}); it is marked done unread, so a background pull request in it is not "
                             "backfilled\n",
                             c.id, why));
      reader.Forget(c.id);
      continue;
    }
    if (!tx->Complete()) {
      FoldSay(e, fmt::format("kesh: the pull-request backfill found session {}'s transcript unreadable in "
                             "part; what it could read is used, and the session is marked done\n",
                             c.id));
    }
    const std::vector<wire::TxEvent> spine = tx->Spine(0, max, c.id);
    reader.Forget(c.id);
    bfo::Detection d = bfo::DetectWith(c.id, c.cwd, spine, {});
    for (bfo::Detected& x : d.Detected) {
      if (backfillKeeps(x)) kept.push_back(std::move(x));
    }
    for (bfo::PendingPRCreate& p : d.PRPending) {
      p.Backfilled = true;
      pending.push_back(std::move(p));
    }
  }

  (void)store.Update([&](bfo::State& s) {
    if (s.PRBackfillFrom == Time{}) s.PRBackfillFrom = cutoff;
    const bfo::State& held = s;
    for (const bfo::Detected& x : kept) {
      if (!held.Detected) s.Detected.emplace();
      // A record already stored under this id wins. The same test drops a second find with the
      // same id within one pass.
      if (held.Detected->contains(x.ID)) continue;
      (*s.Detected)[x.ID] = std::make_shared<const bfo::Detected>(x);
      s.Mark("detected", x.ID);
    }
    for (const bfo::PendingPRCreate& p : pending) {
      bfo::PutPending(s, p);
      s.Mark("pending_pr_creates", bfo::PendingKey(p));
    }
    // Nothing was left over, so the finish time alone now stops later passes and the shelf of ids
    // can be emptied.
    if (!leftOver) {
      s.PRBackfilledAt = now;
      s.PRBackfillDone.emplace();
      s.MarkShelf("pr_backfill_done");
      return;
    }
    if (!s.PRBackfillDone) s.PRBackfillDone.emplace();
    // These ids go in with the findings of the same pass. Saved without them, the sessions would
    // be skipped next time and their pull requests lost.
    for (const std::string& id : done) {
      (*s.PRBackfillDone)[id] = true;
      s.Mark("pr_backfill_done", id);
    }
  });
}

// The slots capture nothing and take the engine and time from each run. backfillPRs returns no
// value, so its slot reports success whenever it returns.
void InstallLedgerAndBackfill(engine::Engine& e) {
  ScanState& st = StateOf(e);
  std::lock_guard lock(st.mu);
  st.followUps["scanMoLocked"] = [](const FollowUpRun& r) {
    scanMoLocked(r.engine, r.now);
    return Ok();
  };
  st.followUps["backfillPRs"] = [](const FollowUpRun& r) {
    backfillPRs(r.engine, r.now);
    return Ok();
  };
}

}  // namespace kesh::topics::outputs
