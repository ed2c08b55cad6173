/*
 * Ties the strips job to the engine along two paths that share one stripsState. On the read path a
 * plan detail gets settings read afresh from the strip store, together with a parsed strips file
 * that is cached by its stamp. On the draw path the pass builds the job once, writes the tick's
 * time into the state and lets the job call back through the functions it was given. The default
 * runner reads that time and leaves the Codex choice it resolved in the state, where the picture
 * folder lookup finds it.
 */
#include "topics/work/strips.h"

#include <utility>

#include "base/hash.h"
#include "base/path.h"
#include "engine/engine.h"
#include "engine/rules/rulebook.h"
#include "engine/work_bridge.h"
#include "engine/family_needs.h"
#include "registry/store.h"
#include "supervise/errors.h"
#include "supervise/live_guard.h"
#include "topics/runtimes/limits.h"
#include "work/plans/plans.h"
#include "work/store.h"
#include "work/plans/strips.h"

namespace kesh::topics::work {

namespace {

// All or nothing: a store that offers strips but no plans gives an empty pair, so a caller needs
// to test just one of the two pointers.
strips::Store stripsStoreOf(engine::Engine& e) {
  kesh::work::Store* store = e.Needs().WorkDetailReader();
  if (store == nullptr) return {};
  const kesh::work::StoreCapabilities offered = store->Capabilities();
  strips::Store out{offered.strips, offered.plans};
  if (out.Strips == nullptr || out.Plans == nullptr) return {};
  return out;
}

}  // namespace

stripsState& StripsOf(engine::Engine& e) { return e.Needs().StateOf<stripsState>(); }

planview::stripsFile readStripsFile(const std::string& state_dir) {
  planview::stripsFile out;
  if (state_dir.empty()) return out;
  Result<strips::ReadAnswer> read = strips::ReadState(state_dir);
  if (!read || !read->exists) return out;
  const strips::State& st = read->state;
  for (const strips::Row& r : st.rows) out.rows[r.plan].push_back(r);
  for (const strips::Miss& m : st.missed) out.missed[m.plan].push_back(m);
  for (const auto& [plan, rows] : out.rows) out.kept[plan] = strips::Kept(state_dir, plan, st);
  // Plans with misses but no rows need a kept count too. The check skips those counted above, so a
  // plan with two rows and one miss is counted once.
  for (const auto& [plan, misses] : out.missed)
    if (!out.kept.contains(plan)) out.kept[plan] = strips::Kept(state_dir, plan, st);
  // Set last, so each early return leaves it false; a file that reads but holds no rows is still
  // ok, with empty maps.
  out.ok = true;
  return out;
}

std::shared_ptr<const planview::stripsFile> stripsFileNow(engine::Engine& e) {
  const std::string dir = e.Config().StateDir;
  if (dir.empty()) return std::make_shared<const planview::stripsFile>();
  // The stamp is taken before the read. If the file changes in between, newer content sits under
  // the older stamp and the next call reads again; the other order could hold old content under a
  // new stamp.
  const uint64_t stamp = engine::FileStamp(strips::StatePath(dir));
  stripsFileCache& c = StripsOf(e).cache;
  std::lock_guard lock(c.mu);
  // The read flag covers the first call: a stamp equal to the initial 0 would otherwise match and
  // return the null pointer.
  if (!c.read || c.stamp != stamp) {
    // A re-read makes a new object instead of changing the old one, so callers still holding the
    // earlier pointer keep a steady file.
    c.file = std::make_shared<const planview::stripsFile>(readStripsFile(dir));
    c.stamp = stamp;
    c.read = true;
  }
  return c.file;
}

std::optional<planview::stripsFacts> planStripsFacts(engine::Engine& e, const Context& ctx) {
  kesh::work::Store* store = e.Needs().WorkDetailReader();
  kesh::work::StripStore* strip_store = store ? store->Capabilities().strips : nullptr;
  if (strip_store == nullptr) return std::nullopt;
  Result<kesh::work::StripSettings> set = strip_store->StripSettings(ctx);
  if (!set) return std::nullopt;
  return planview::stripsFacts{.stateDir = e.Config().StateDir,
                               .file = stripsFileNow(e),
                               .set = *set,
                               .noCodex = topics::runtimes::LimitsOf(e).codex_not_found.load()};
}

kesh::runtimes::CodexCall stripsCodexRun(engine::Engine& e, const Context& ctx, const kesh::runtimes::CodexRun& req) {
  stripsState& s = StripsOf(e);
  // Resolved before the live-call check, so even a refused call leaves its choice in the state for
  // stripsGeneratedImages.
  s.choice = topics::runtimes::ResolveRuntime(e, "codex", s.at);
  if (!supervise::LiveCallAllowed(supervise::kLiveRuntimesEnv)) {
    return {{},
            Fail(WrapAll(Code::kUnavailable, std::string(kStripsNotStartedInTests),
                         {Error(supervise::kErrNotStarted)}))};
  }
  kesh::runtimes::CodexRun run = req;
  run.Children = topics::runtimes::ModelChildren(e);
  kesh::runtimes::CodexCall call = kesh::runtimes::RunCodex(ctx, s.choice, run);
  // The session is the daemon's, never the owner's work. The mark's own
  // failure changes nothing of the draw's answer.
  if (!call.Result.SessionID.empty()) {
    if (registry::Registry* reg = e.Reg()) {
      (void)reg->Model().Update([&](registry::State& st) { st.MarkOurs(call.Result.SessionID); });
    }
  }
  return call;
}

// Until a run has resolved a choice, this works from the default-constructed one.
std::string stripsGeneratedImages(engine::Engine& e) {
  return path::Join(kesh::runtimes::CodexHome(StripsOf(e).choice), "generated_images");
}

// The lambdas keep a plain pointer to the engine, which must outlive the job. The replaceable
// functions are copied here, so setting them after the job is built has no effect on it.
std::unique_ptr<strips::Job> newStripsJob(engine::Engine& e, const strips::Store& store) {
  stripsState& s = StripsOf(e);
  auto job = std::make_unique<strips::Job>();
  job->Store = store;
  engine::Engine* eng = &e;
  if (s.stripsRun) {
    job->Run = s.stripsRun;
  } else {
    job->Run = [eng](const Context& ctx, const kesh::runtimes::CodexRun& req) { return stripsCodexRun(*eng, ctx, req); };
  }
  job->CheckCodex = [eng](const Context& ctx) {
    topics::runtimes::CheckCodex(*eng, ctx);
    topics::runtimes::LimitsState& ls = topics::runtimes::LimitsOf(*eng);
    // The check above runs before either lock is taken; the record is then copied out with the
    // main lock first and the limits mutex inside it.
    return eng->WithLock([&ls] {
      std::lock_guard lock(ls.mu);
      return ls.codex_rec;
    });
  };
  job->Record = s.stripsRecord;
  job->StateDir = e.Config().StateDir;
  job->GeneratedImages = [eng] { return stripsGeneratedImages(*eng); };
  job->Walk = s.walk;
  return job;
}

bool DrawStrips(engine::Engine& e, const Context& ctx, Time now) {
  if (e.Config().StateDir.empty()) return false;
  stripsState& s = StripsOf(e);
  // Without a strip store no job is kept, so the next tick looks for the store again.
  if (!s.job) {
    const strips::Store store = stripsStoreOf(e);
    if (store.Strips == nullptr) return false;
    s.job = newStripsJob(e, store);
  }
  // Must come before Pass, because the runner resolves the runtime at this time.
  s.at = now;
  auto [line, changed] = s.job->Pass(ctx);
  // The main lock is taken after the pass has finished, so drawing does not hold up its other
  // users.
  e.WithLock([&e, &line] { e.Reported().SetStripsLastLocked(std::move(line)); });
  return changed;
}

passes::PassList StripsPasses(engine::Engine& e) {
  passes::Pass p;
  p.name = "strips";
  p.period = kStripsEvery;
  p.flight = passes::Flight::kSingle;
  p.body = [&e](const passes::Run& run) { return passes::Outcome{.changed = DrawStrips(e, run.ctx, run.now)}; };
  return {std::move(p)};
}

void InstallStripsMemoKey(engine::Engine& e) {
  // Read with the engine's main lock held, as every memo key.
  e.Needs().SetMemoKey("strips:last", [&e] { return Fnv1a64(e.Reported().StripsLastLocked()); });
}

}  // namespace kesh::topics::work
