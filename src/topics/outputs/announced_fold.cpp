/*
 * Turns recent pull request announcements into references on the task their session was working
 * on. A pass reads the outputs snapshot, picks the unsettled announcements within the horizon,
 * asks the ledger which task each belonged to, and then writes the references task by task. An
 * announcement is marked as settled once the ledger has answered, and the mark is taken back if
 * the write fails, so errors are tried again on a later pass.
 */
#include "topics/outputs/announced_fold.h"

#include <memory>
#include <optional>
#include <vector>

#include "base/strings.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "engine/family_needs.h"
#include "outputs/state/references.h"
#include "outputs/store.h"
#include "registry/store.h"
#include "topics/outputs/fold.h"
#include "topics/outputs/scan.h"
#include "work/core/refs.h"

namespace kesh::topics::outputs {

namespace out = kesh::outputs;

namespace {

// A pull request announcement waiting for its task. Either session or native may be empty, but not
// both.
struct annCandidate {
  std::string id;
  std::string session;
  std::string native;
  kesh::work::Ref ref;
  Time at;
};

// Repository names compare without regard to case, so Org/App and org/app with the same kind and
// id are one reference.
bool AnnSameRef(const kesh::work::Ref& a, const kesh::work::Ref& b) {
  return a.Kind == b.Kind && EqualFold(a.Repo, b.Repo) && a.ID == b.ID;
}

}  // namespace

announcedFold& annFoldOf(engine::Engine& e) { return e.Needs().StateOf<announcedFold>(); }

// The second session is asked only when the first lookup succeeds without a task, and only if it
// is a different, non-empty id. An error from either lookup is returned, so the caller can tell it
// from "no task".
Result<attemptedTask> attemptedAt(const Context& ctx, kesh::work::RefLedger& ledger, std::string_view session,
                                  std::string_view nativeSession, Time at, const kesh::work::Ref& ref) {
  Result<kesh::work::AttemptedTask> first = ledger.TaskAttemptedAt(ctx, session, at, ref);
  if (!first) return Fail(first.error());
  if (first->Task.empty() && !nativeSession.empty() && nativeSession != session) {
    Result<kesh::work::AttemptedTask> again = ledger.TaskAttemptedAt(ctx, nativeSession, at, ref);
    if (!again) return Fail(again.error());
    return attemptedTask{again->Task, again->FromSession};
  }
  return attemptedTask{first->Task, first->FromSession};
}

int foldAnnouncedPRs(engine::Engine& e, Time now) {
  std::shared_ptr<FoldStore> store = FoldStoreOf(e);
  kesh::work::RefLedger* ledger = store ? store->Ledger() : nullptr;
  if (ledger == nullptr) return 0;
  auto* handle = engine::OutputsDb(e.Outputs());
  if (handle == nullptr) return 0;
  (void)handle->ReloadIfChangedOnDisk();
  std::shared_ptr<const out::State> s = handle->Snapshot();
  if (!s) return 0;

  announcedFold& af = annFoldOf(e);
  // Held for the whole pass, ledger writes included, so two passes cannot settle and record the
  // same announcement at once.
  std::lock_guard lock(af.mu);
  const Time horizon = now - kAnnouncedFoldHorizon;
  // Entries carry the announcement's own time, so the horizon that drops them here also skips the
  // announcement below; forgetting one cannot bring it back.
  std::erase_if(af.decided, [&](const auto& kv) { return kv.second < horizon; });

  std::vector<annCandidate> cands;
  if (s->Announced) {
    for (const auto& [id, a] : *s->Announced) {
      if (!a || a->Kind != "pull_request" || a->At < horizon || af.decided.contains(id)) continue;
      // With no session there is no task to look for, so it is settled without asking the ledger.
      if (a->Session.empty() && a->NativeSession.empty()) {
        af.decided[id] = a->At;
        continue;
      }
      std::string link = out::Normalise(a->Ref);
      if (s->PRAlias)
        if (auto it = s->PRAlias->find(link); it != s->PRAlias->end()) link = it->second;
      // Not a pull request (an issue link, say): looked at again next pass.
      std::optional<kesh::work::Ref> ref = kesh::work::RefFromURL(link);
      if (!ref || ref->Kind != "pull_request") continue;
      cands.push_back({id, a->Session, a->NativeSession, *ref, a->At});
    }
  }
  if (cands.empty()) return 0;

  std::map<std::string, std::string> byNative;
  // The engine's main lock is taken inside af.mu, and only to copy the ids out; the ledger is
  // asked after it is released. If two sessions share a native id, emplace keeps the first.
  e.WithLock([&] {
    registry::Registry* reg = e.Reg();
    std::shared_ptr<const registry::State> rs = reg != nullptr ? reg->Model().Snapshot() : nullptr;
    if (!rs) return;
    for (const auto& [sid, ses] : rs->Sessions)
      if (ses && !ses->NativeID.empty()) byNative.emplace(ses->NativeID, sid);
  });

  std::vector<std::string> order;
  std::map<std::string, std::vector<kesh::work::Ref>> refs;
  std::map<std::string, std::vector<std::string>> noted;
  const Context ctx = Context::Background();
  for (const annCandidate& c : cands) {
    std::string regSession;
    if (auto it = byNative.find(c.native); !c.native.empty() && it != byNative.end()) regSession = it->second;
    Result<attemptedTask> got = attemptedAt(ctx, *ledger, c.session, regSession, c.at, c.ref);
    // A failed lookup leaves the announcement unsettled for the next pass. Any answer settles it,
    // even one with no task or with a reference already there from a session.
    if (!got) continue;
    af.decided[c.id] = c.at;
    if (got->task.empty() || got->fromSession) continue;
    if (!refs.contains(got->task)) order.push_back(got->task);
    std::vector<kesh::work::Ref>& list = refs[got->task];
    bool have = false;
    // Two announcements of one pull request on the same task give one reference, but both ids are
    // noted, so a failed write can release both.
    for (const kesh::work::Ref& r : list) have = have || AnnSameRef(r, c.ref);
    if (!have) list.push_back(c.ref);
    noted[got->task].push_back(c.id);
  }

  int count = 0;
  for (const std::string& task : order) {
    const std::vector<kesh::work::Ref>& list = refs[task];
    if (Status st = store->RecordTouched(ctx, task, {}, list, "session", now); !st) {
      // Only this task's announcements are released for another try; the remaining tasks are still
      // written.
      for (const std::string& id : noted[task]) af.decided.erase(id);
      continue;
    }
    count += static_cast<int>(list.size());
  }
  return count;
}

void InstallAnnouncedFold(engine::Engine& e) {
  ScanState& st = StateOf(e);
  // The slot is set under the scan state's own mutex. The count is dropped, as the slot returns
  // nothing.
  std::lock_guard lock(st.mu);
  st.foldAnnounced = [](engine::Engine& eng, Time now) { (void)foldAnnouncedPRs(eng, now); };
}

}  // namespace kesh::topics::outputs
