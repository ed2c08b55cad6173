#include "daemon/oneshot.h"

#include <malloc.h>
#include <unistd.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <exception>
#include <set>
#include <string>

#include "base/log.h"
#include "base/path.h"
#include "base/stages.h"
#include "base/thread.h"
#include "config/config.h"
#include "daemon/engine_adapter.h"
#include "daemon/features.h"
#include "engine/engine.h"
#include "engine/scan/poll_ahead.h"
#include "engine/stores.h"
#include "engine/family_needs.h"
#include "platform/dirs.h"
#include "registry/store.h"
#include "registry/txindex_ahead.h"
#include "registry/txindex_picture.h"
#include "repos/scratch.h"
#include "work/store.h"
#include "workbridge/store_bridge.h"

#ifndef KESH_SOURCE_ROOT
#define KESH_SOURCE_ROOT ""
#endif

namespace kesh::daemon {

namespace {

LineSink StderrSink() { return MakeProgressSink(false, 2); }

// A one-shot verb touches some tens of MB of fresh heap once. The heap
// grows in 64 MB steps, blocks up to 32 MB stay in it, and none of it is
// handed back (the process ends soon after), so no page is faulted in
// twice. It is not marked for huge pages: where the machine
// hands idle memory back to a host, a huge page faulted in seconds after the
// last run cost 13-19 ms, against under 1.5 ms for its 512 small pages.
void HeapInOneStep() {
  constexpr size_t kStep = size_t{64} << 20;
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(4 * kStep));
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TOP_PAD, static_cast<int>(kStep));
}

// The work store of the state folder when its file is there; none when it is
// not, with the missing file as the reason the board gives.
engine::WorkOpened OpenWorkIfThere(const config::Config& cfg, const engine::WorkHooks& hooks) {
  if (!cfg.StateDir.empty()) {
    const std::string file = path::Join({cfg.StateDir, std::string(engine::kWorkFile)});
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT)
      return engine::WorkOpened{nullptr, MakeRefusal("there is no work database at " + file)};
  }
  Result<std::unique_ptr<work::SQLite>> opened = workbridge::OpenWorkStore(cfg, hooks);
  if (!opened) return engine::WorkOpened{nullptr, std::move(opened).error()};
  if (!*opened) return engine::WorkOpened{};
  return engine::WorkOpened{std::make_unique<engine::WorkStore>(std::move(*opened)), std::nullopt};
}

// The working folders of the state's sessions that a declaration scan
// reads, scratch folders left out; none for no state.
std::set<std::string> DeclaringFolders(const registry::State* st) {
  std::set<std::string> out;
  if (st == nullptr) return out;
  // Many sessions share a folder: each folder is judged once.
  for (const auto& [id, s] : st->Sessions)
    if (!s->Cwd.empty()) out.insert(s->Cwd);
  std::erase_if(out, [](const std::string& cwd) { return outputs::IsScratch(cwd); });
  return out;
}

// Asks what the build asks of the identities, for their process-wide
// caches: the same children with the same environment, only sooner.
// The freed heap back to the system, on a thread of its own; none when
// no thread starts (the exit takes it all then, as without this).
std::thread HandBackFreedHeap() {
  Result<std::thread> t = StartThread("handing back the freed heap", [] { (void)malloc_trim(0); });
  return t ? std::move(*t) : std::thread();
}

}  // namespace

std::string BuildCheckout() {
  std::error_code ec;
  const std::string root = KESH_SOURCE_ROOT;
  if (root.empty() || !std::filesystem::is_directory(root, ec)) return "";
  return root;
}

void HandBuiltIns(engine::Engine& e, const LineSink& errf, const CheckoutFn& checkout) {
  RulebookRead read = LocateRulebookFolder(checkout);
  const Status& st = read.status;
  if (!st) {
    LogTo(errf, fmt::format("kesh: rulebook not found: no built-in agents declared — {}",
                            st.error().text()));
    return;
  }
  e.Rulebook().SetBuiltInPluginDir(read.folder.PluginDir());
}

OneShot::OneShot(std::unique_ptr<engine::Engine> e, LineSink errf)
    : e_(std::move(e)), port_(std::make_unique<EngineAdapter>(*e_)), errf_(std::move(errf)) {}

OneShot::~OneShot() {
  Close();
  if (!leave_) return;
  // Closed: no store is open and no thread of the engine runs any more.
  (void)port_.release();
  (void)e_.release();
}

void OneShot::FlushIndexBeside() {
  if (flushing_.joinable()) flushing_.join();
  engine::Engine* e = e_.get();
  // An index with nothing to write, a warm run's, starts no writer, and
  // the close then has no writer to wait for.
  if (!e->Index().FlushOwes()) return;
  Result<std::thread> t = StartThread("the transcript index writer", [e] {
    try {
      StageTimer flush("  index write (beside)");
      (void)e->Index().Flush();
    } catch (const std::exception& ex) {
      Log(fmt::format("the transcript index writer: {}", ex.what()));
    } catch (...) {
      Log("the transcript index writer: an unknown failure");
    }
  });
  if (t) {
    flushing_ = std::move(*t);
    return;
  }
  (void)e->Index().Flush();
}

void OneShot::Close() {
  if (closed_) return;
  closed_ = true;
  std::thread trimming;
  if (flushing_.joinable()) {
    // The heap the scans and the answer freed is handed back while the
    // index is written: the process's exit then has that many fewer pages
    // to take apart after the last write.
    if (leave_) trimming = HandBackFreedHeap();
    // What the registry's writer does not need closes while it ends.
    e_->CloseAllButTheRegistry();
    StageTimer joining("index write join");
    flushing_.join();
  }
  StageTimer t("engine close");
  if (Status st = e_->Close(); !st)
    LogTo(errf_, fmt::format("kesh: engine close: {}", st.error().text()));
  t.Stop();
  if (trimming.joinable()) trimming.join();
}

std::unique_ptr<OneShot> PrepareWith(const config::Config& cfg, bool refresh, Time at,
                                     const OneShotSeams& seams) {
  LineSink errf = seams.errf ? seams.errf : StderrSink();
  std::unique_ptr<engine::PollAhead> ahead = engine::PollAhead::Start(cfg, at);
  // The index copy is read and decoded from here, beside the rest of the
  // start, instead of once the registry opens: the open then waits for it
  // the less.
  std::optional<registry::txpicture::ReadAhead> copy_ahead;
  if (!cfg.StateDir.empty())
    copy_ahead.emplace(path::Join({cfg.StateDir, std::string(registry::txpicture::kFileName)}));
  StageTimer opening("engine open");
  engine::EngineOptions opts;
  if (seams.leave_missing_work) opts.open_work = OpenWorkIfThere;
  opts.fresh_registry_beside = true;
  auto shot =
      std::make_unique<OneShot>(engine::Engine::New(cfg, WithFeatures(std::move(opts))), errf);
  opening.Stop();
  shot->engine().Needs().AdoptPollAhead(std::move(ahead));
  StageTimer built_ins("built-in agents");
  HandBuiltIns(shot->engine(), errf, seams.checkout ? seams.checkout : CheckoutFn(BuildCheckout));
  built_ins.Stop();
  // The one-time backfill continues here as in the daemon.
  shot->engine().Features().InstallFeatures(shot->engine(), false);
  if (const std::optional<Error>& err = shot->engine().PricesErr())
    LogTo(errf, fmt::format("kesh: no price table ({}) — tokens are still exact, costs will read "
                            "unavailable",
                            err->text()));
  // Its tails would only be opened, positioned and closed again.
  shot->engine().Tail().SkipFirstLook();
  shot->engine().Needs().LeaveIndexFlush(seams.flush_index_beside);
  shot->engine().Needs().KeepRegistryBeforeFirstScan();
  // Its second scan, at the same time, finds what the first found when the
  // first one's writes moved nothing the finding reads.
  shot->engine().Needs().KeepDiscoveryForNextScan();
  // The scans read on every core the process may use, not a daemon's at
  // most 8: the verb waits on its first read with nothing beside it.
  shot->engine().Seams().SetScanWorkers(static_cast<int>(UsableCores()));
  {
    StageTimer t("scan (whole)");
    // A scan reads the declarations of the folders its sessions worked in
    // as the registry held them before it. A daemon's next scan declares
    // the agents of folders this one found; a one-shot has no next scan,
    // so it scans again when sessions in new folders arrived.
    // The state before it is the one the scan's own reader loaded beside
    // its walk (reading it here first would wait for the load); a scan
    // that kept none is taken to have found every folder new.
    shot->ScanAt(at);
    registry::Registry* reg = shot->engine().Reg();
    const std::set<std::string> before =
        DeclaringFolders(shot->engine().Needs().TakeRegistryBeforeFirstScan().get());
    const std::set<std::string> after =
        DeclaringFolders(reg != nullptr ? reg->Model().Snapshot().get() : nullptr);
    if (!std::includes(before.begin(), before.end(), after.begin(), after.end())) shot->ScanAt(at);
  }
  {
    StageTimer t("limits");
    shot->Refresh(Context::Background(), refresh);
  }
  {
    StageTimer t("thread migration");
    shot->BeforePass(at);
  }
  if (seams.flush_index_beside) {
    shot->engine().Needs().LeaveIndexFlush(false);
    // The answer's reads of the registry then never wait on the writer.
    if (registry::Registry* reg = shot->engine().Reg()) {
      reg->Model().HoldSnapshot();
      // The scan's rows are copied into the file while the answer is built,
      // and the index's once its commit is in, while the close begins: the
      // index commit alone stays short of the log's mark whenever the log
      // starts over after the first copy, and the close then copied it.
      (void)reg->CheckpointSoon();
      (void)reg->CheckpointEachCommit();
    }
    shot->FlushIndexBeside();
  }
  return shot;
}

std::unique_ptr<OneShot> Prepare(bool refresh, const OneShotSeams& seams) {
  HeapInOneStep();
  const config::Config cfg = config::Load();
  // Its fresh heap is faulted in as it is written: populated ahead, it held
  // the process's memory map while the index copy's read and the first
  // poll's threads started and grew their own heaps, and they waited.
  std::unique_ptr<OneShot> one = PrepareWith(cfg, refresh, Now(), seams);
  one->LeaveAtExit();
  return one;
}

}  // namespace kesh::daemon
