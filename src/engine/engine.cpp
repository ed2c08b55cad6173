#include "engine/engine.h"

#include "strips/state.h"

#include "issuesync/host.h"

#include "repos/checkout_resolver.h"
#include "engine/catalog.h"
#include "engine/family_needs.h"
#include "engine/feature.h"
#include "engine/maintain/maintainer.h"
#include "engine/rules/rules_bridge.h"
#include "engine/scan/scan.h"
#include "engine/work_bridge.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>

#include <thread>

#include "base/log.h"
#include "base/stages.h"
#include "base/path.h"
#include "base/thread.h"
#include "hooks/spool.h"
#include "outputs/store.h"
#include "registry/ids.h"
#include "registry/store.h"
#include "txindex/store.h"
#include "txread/txread.h"
#include "upkeep/upkeep.h"
#include "ownerwords/intake.h"
#include "workbridge/liveness.h"

namespace kesh::engine {

namespace {

// The start-up cleaning of pasted blocks over reg: each feature's own
// tables in turn, in feature order; the first failure ends it. Null when
// no feature keeps such words.
std::function<Result<int64_t>(std::string_view, const WordsCleaner&, const WordsCleaner&)> CleanWordsOf(
    const Catalog& catalog, registry::Registry* reg) {
  std::vector<CleanWordsFn> fns;
  for (const Feature& f : catalog.Features())
    if (f.clean_words) fns.push_back(f.clean_words);
  if (fns.empty() || reg == nullptr) return nullptr;
  return [fns = std::move(fns), reg](std::string_view mark, const WordsCleaner& statement,
                                     const WordsCleaner& headline) -> Result<int64_t> {
    int64_t changed = 0;
    for (const CleanWordsFn& fn : fns) {
      KESH_ASSIGN_OR_RETURN(int64_t n, fn(*reg, mark, statement, headline));
      changed += n;
    }
    return changed;
  };
}

// The folders the outputs store recorded for sessions, with their
// repositories; none without the store or its snapshot.
std::vector<ownerwords::RecordedFolder> RecordedFolders(OutputsHandle* out) {
  std::vector<ownerwords::RecordedFolder> recs;
  auto* h = OutputsDb(out);
  if (h == nullptr) return recs;
  std::shared_ptr<const outputs::State> snap = h->Snapshot();
  if (!snap || !snap->WorkingRepositories) return recs;
  for (const auto& [id, ref] : *snap->WorkingRepositories) {
    if (!ref) continue;
    ownerwords::RecordedFolder r{.source = ref->Source, .folder = ref->RuntimeDir, .repositories = {}};
    if (ref->Repositories)
      for (const outputs::RepositoryRef& repo : *ref->Repositories) r.repositories.push_back(repo.id);
    recs.push_back(std::move(r));
  }
  return recs;
}

// Whether the state folder holds none of the files a registry or its
// transcript index loads from: a first run's, whose index load finds
// nothing.
bool NothingToLoad(const std::string& dir, const std::string& index_file) {
  for (const std::string& f : {path::Join(dir, std::string(registry::kDBFile)),
                               path::Join(dir, std::string(registry::kLegacyFile)), index_file}) {
    struct stat st {};
    if (::lstat(f.c_str(), &st) == 0 || errno != ENOENT) return false;
  }
  return true;
}

// Runs fn as a thread's body: what it throws is logged, never let out.
void Guarded(std::string_view what, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& ex) {
    Log(fmt::format("{}: {}", what, ex.what()));
  } catch (...) {
    Log(fmt::format("{}: an unknown failure", what));
  }
}

}  // namespace

// The load the index attaches to, made with the registry on the thread.
struct Engine::RegistryBeside {
  txindex::Backend* backend = nullptr;
  Result<std::map<std::string, txindex::Persisted>> loaded =
      std::map<std::string, txindex::Persisted>{};
  Signal done;
  std::thread thread;
};

FamilyNeeds Engine::Needs() {
  return FamilyNeeds({.states = states_, .memo = memo_, .doors = doors_, .bridge = *bridge_,
                      .transcripts = transcripts_, .scans = scans_, .mu = mu_});
}

void EngineSeams::SetWorkReadWait(Duration d) { bridge_.SetReadWait(d); }
void EngineSeams::SetWorkLog(std::function<void(std::string_view line)> log) {
  bridge_.SetLog(std::move(log));
}
void EngineSeams::ClearRulesMark() { e_.Rules().ClearMark(); }
void EngineSeams::SetPassSeamsForTesting(Engine::PassSeams s) { e_.Maintain().SetPassSeams(std::move(s)); }

std::unique_ptr<Engine> Engine::New(config::Config cfg, EngineOptions opts) {
  return std::unique_ptr<Engine>(new Engine(std::move(cfg), std::move(opts)));
}

Engine::Engine(config::Config cfg, EngineOptions opts)
    : cfg_(std::move(cfg)),
      opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : SystemClock()),
      catalog_(opts_.catalog ? opts_.catalog : Catalog::Empty()),
      started_at_(clock_.Now()),
      life_(WithCancel(Context::Background())),
      blind_(mu_,
             [this] {
               scans_.AssertHeld();  // the part calls it with mu_ held
               return scans_.HooksLocked();
             }),
      mirror_(mu_, opts_.resolve_repository, [this](std::string_view line) { rules_->Log(line); }),
      tail_(!cfg_.StateDir.empty(), *catalog_),
      rulebook_(mu_, cfg_.StateDir, opts_.read_rulebook),
      reported_(mu_),
      memo_(*catalog_, mu_) {
  rules_ = std::make_unique<EngineRules>(EngineRules::Needs{
      .state_dir = cfg_.StateDir,
      .identity = opts_.identity,
      .work_caps =
          [this] {
            MutexLock lock(mu_);
            return bridge_->Capabilities();
          },
      .read_wait = [this] { return bridge_->WorkReadBound(); },
      .work_log = [this](std::string_view line) { bridge_->WorkLog(line, "kesh: "); },
      .life = life_.ctx,
  });
  maintain_.Open(EngineMaintain::Needs{
      .engine = this,
      .mu = &mu_,
      .catalog = catalog_.get(),
      .clock = &clock_,
      .fast = &fast_,
      .states = &states_,
      .journal = [this]() -> JournalTails& { return tail_.Journal(); },
      .took_inputs =
          [this](const BuildInputs& in) {
            mu_.AssertHeld();  // the part calls it with mu_ held
            reported_.AssertHeld();
            if (in.work && !in.work->err) work_addressed_ = in.work->addressed;
            if (in.work && in.work->strip_set) reported_.SetStripSetLocked(*in.work->strip_set);
            credit_scopes_ = in.credit_scopes;
          },
      .after_pass = [this] { Notes().unlockAfterBuild(); },
      .host = NewEngineMaintainerHost(*this, scan_mu_, doors_, memo_, catalog_),
  });
  mirror_.SetHost(EngineMirror::NewHost(*this, mirror_));
  const std::string& dir = cfg_.StateDir;
  if (opts_.open_registry) {
    reg_ = opts_.open_registry(cfg_);
  } else {
    registry::RegistryOptions ro;
    ro.clock = &clock_;
    ro.notice = [this](std::string_view line) { Notice(line); };
    ro.families = FamilyTablesOf(*catalog_);
    reg_ = std::make_unique<RegistryStore>(registry::Registry::New(dir, std::move(ro)));
  }
  spool_ = std::make_unique<hooks::Spool>(path::Join(dir, kSpoolFile));
  if (opts_.open_outputs) {
    out_ = opts_.open_outputs(cfg_);
  } else {
    outputs::StoreSeams os;
    os.clock = &clock_;
    os.notice = [this](std::string_view line) { Notice(line); };
    StageTimer t("  outputs store");
    auto opened = outputs::Store::Open(dir, {}, std::move(os));
    // Open fails only on a bad shelf name, and none is given.
    if (opened) out_ = std::make_unique<OutputsStore>(std::move(*opened));
  }
  reg_->SetScopeOf([this](const std::string& folder) { return ScopeOf(folder); });
  bridge_ = std::make_unique<EngineWorkBridge>(EngineWorkBridge::Needs{
      .mu = &mu_,
      .life = &life_,
      .clock = &clock_,
      .cfg = &cfg_,
      .registry = Reg(),
      .outputs = out_.get(),
      .open_work = opts_.open_work,
      .who = [this] { return Rules().Who(); },
      .scope_of = [this](const std::string& folder) { return ScopeOf(folder); },
      .built_in_home = [this](const std::string& agent_id) { return scans_.BuiltInHome(agent_id); },
      .note_write_locked =
          [this](std::string err) {
            mu_.AssertHeld();  // the part calls it with mu_ held
            reported_.AssertHeld();
            reported_.SetRegWriteErrLocked(std::move(err));
          },
  });
  // Without a state folder there is nowhere to keep the log.
  if (opts_.open_blind_log) {
    blind_.Open(opts_.open_blind_log(cfg_));
  } else if (!dir.empty()) {
    blind_.Open(std::make_unique<BlindLogFile>(dir));
  }
  // A file that does not read leaves the line to the strips job's first pass.
  if (!dir.empty()) {
    if (Result<strips::ReadAnswer> st = strips::ReadState(dir); st) reported_.SetStripsLastLocked(st->state.last_draw);
  }
  // The work store, and the outputs store's first read (which the first
  // build makes), open beside the index: none reads another's file, and each
  // costs milliseconds every process start waits for. Without a thread they
  // open after.
  // The price table is parsed there too (it reads no store); the notice of
  // a table that did not load is said here, after the join, as before.
  // A fresh registry is made beside the first walk, and the outputs
  // store's first read with it (StartRegistryBeside).
  const bool fresh = opts_.fresh_registry_beside && !opts_.open_registry && !dir.empty() &&
                     !cfg_.Index.empty() && Reg() != nullptr &&
                     reg_->IndexBackend() != nullptr && NothingToLoad(dir, cfg_.Index);
  std::optional<PriceBook::Loaded> prices;
  auto beside = [this, &prices, fresh] {
    bridge_->OpenWork();
    if (!fresh) FirstOutputsRead();
    prices = PriceBook::Read(cfg_.Prices);
  };
  Result<std::thread> opening = StartThread("opening the work store", beside);
  StageTimer index_time("  transcript index load");
  if (fresh) {
    // Attached when the registry is made (SettleRegistry).
    index_ = txindex::Store::Open(cfg_.Index, nullptr, IndexOptions()).store;
  } else {
    OpenIndex();
  }
  index_time.Stop();
  if (BlindLog* blind = blind_.Blind()) blind->SetRetention(cfg_.Retention);
  transcripts_.Open(EngineTranscripts::Needs{
      .mu = &mu_,
      .cfg = &cfg_,
      .clock = &clock_,
      .index = index_.get(),
      .registry = Reg(),
      .outputs = out_.get(),
      .blind = blind_.Blind(),
      .credit_scopes = &credit_scopes_,
      .scope_of = [this](const std::string& folder) { return ScopeOf(folder); },
      .status_inputs_locked =
          [this](Time now, const registry::State& st) {
            mu_.AssertHeld();  // the part calls it with mu_ held
            return StatusInputsLocked(now, st);
          },
  });
  if (opening) {
    opening->join();
  } else {
    beside();
  }
  const WorkCapabilities work_caps = bridge_->Capabilities();
  mirror_.SetStore(work_caps.mirror, work_caps.reader);
  fast_path_.Open(EngineFastPath::Needs{
      .engine = this,
      .catalog = catalog_.get(),
      .spool = dir.empty() ? nullptr : spool_.get(),
      .registry = Reg(),
      .keep_out = opts_.keep_out,
      .note_write =
          [this](std::string err) {
            MutexLock lock(mu_);
            reported_.AssertHeld();
            reported_.SetRegWriteErrLocked(std::move(err));
          },
      .tail_registry = [this] { tail_.Pass({std::string(kStoreRegistry)}, true); },
  });
  receipts_ = std::make_unique<EngineReceipts>(
      EngineReceipts::Stores{Reg(), out_ ? out_->Receipts() : nullptr, work_caps.receipts},
      life_.ctx, clock_);
  StageTimer rest("  prices and upkeep");
  prices_.Use(prices ? std::move(*prices) : PriceBook::Read(cfg_.Prices), cfg_.Prices,
              [this](std::string_view line) { Notice(line); });
  upkeep_ = std::make_unique<upkeep::UpkeepTally>(Reg(), !dir.empty(), cfg_.Retention);
  inputs_.Open(EngineInputs::Needs{
      .mu = &mu_,
      .cfg = &cfg_,
      .catalog = catalog_.get(),
      .states = &states_,
      .registry = Reg(),
      .outputs = out_.get(),
      .upkeep = upkeep_.get(),
      .work_locked = [this] { return bridge_->Work(); },
      .caps_locked = [this] { return bridge_->Capabilities(); },
      .err_gen_locked = [this] { return bridge_->ErrGenLocked(); },
      .addressed = &work_addressed_,
      .work_read_wait = [this] { return bridge_->WorkReadBound(); },
      .credit_scopes =
          [this](const registry::State* st) { return transcripts_.CreditScopesFrom(st); },
      .gather_features =
          [this](BuildInputs& in) {
            for (const Feature& feat : catalog_->Features())
              if (feat.gather) feat.gather(*this, in);
          },
      .status_inputs_locked =
          [this](Time now, const registry::State& st) {
            mu_.AssertHeld();  // the part calls it with mu_ held
            return StatusInputsUnownedLocked(now, st);
          },
      .rules = [this](Time now) { return Rules().PassWith(now); },
      .remember_ends =
          [this](std::shared_ptr<const registry::State> st, const registry::Inputs& in) {
            bridge_->RememberEnds(std::move(st), in);
          },
      .mirror_inputs =
          [this](work::IssueMirror* mirror, int64_t seq) {
            return issuesync::mirrorStatuses(Mirror().Host(), mirror, seq);
          },
  });
  if (!dir.empty()) {
    registry::Registry* reg = Reg();
    ownerwords::Calls calls = ownerwords::RealCalls(reg);
    calls.cleanPastedWords = CleanWordsOf(*catalog_, reg);
    scans_.SetOwnerWords(std::make_unique<ownerwords::Intake>(
        std::move(calls), reg, [this] { return RecordedFolders(out_.get()); }));
    if (fresh) {
      StartRegistryBeside();
    } else {
      upkeep_->LoadUpkeep(clock_.Now());
      // Its reads of every stored statement come before nothing the open or
      // the walk does; the first scan's writes wait for it.
      if (opts_.fresh_registry_beside)
        cleaning_ = std::make_unique<Beside<bool>>(
            "cleaning pasted text", true, [words = scans_.OwnerWords()]() -> std::optional<bool> {
              words->CleanPastedWords();
              // The first scan's keying reads the same table; on the main
              // thread that read was some 2M instructions.
              words->FindUnkeyedAhead();
              return true;
            });
      if (cleaning_ == nullptr || !cleaning_->Started()) {
        cleaning_.reset();
        scans_.OwnerWords()->CleanPastedWords();
      }
    }
  }

  std::vector<JournalTails::Store> tailed = {{"registry", reg_.get()}, {"outputs", out_.get()}};
  if (JournalSource* j = work_caps.journal) tailed.push_back({"work", j});
  tail_.Open(std::make_unique<JournalTails>(std::move(tailed), &clock_, catalog_));
  scans_.Open(ScanNeeds{
      .mu = &mu_,
      .scan_mu = &scan_mu_,
      .cfg = &cfg_,
      .clock = &clock_,
      .catalog = catalog_.get(),
      .index = index_.get(),
      .registry = Reg(),
      .upkeep = upkeep_.get(),
      .transcripts = &transcripts_,
      .blind = blind_.Blind(),
      .keep_out = opts_.keep_out,
      .resolve_repository = opts_.resolve_repository,
      .scope_of = [this](const std::string& folder) { return ScopeOf(folder); },
      .plugin_dir = [this] { return rulebook_.BuiltInPluginDir(); },
      .watching = [this] { return blind_.Watching(); },
      .walk_began = [this](Time now) { tail_.WalkBegan(now); },
      .walk_ended = [this](Time at) { tail_.WalkEnded(at); },
      .take_hook_paths = [this] { return fast_path_.TakeHookPaths(); },
      .apply_hooks = [this](Time now) { return fast_path_.ApplyHooks(now); },
      .registry_being_made = [this] { return RegistryBesideDone(); },
      .settle_registry = [this] { SettleRegistry(); },
      .probe_held_pids = [this] { return Marks().ProbeHeldPIDs(); },
      .mark_topics = [this](const std::vector<std::string>& topics) { Marks().MarkTopics(topics); },
      .journal = [this]() -> JournalTails& { return tail_.Journal(); },
      .note_write_locked =
          [this](std::string err) {
            reported_.AssertHeld();  // the part calls it with mu_ held
            reported_.SetRegWriteErrLocked(std::move(err));
          },
      .notice = [this](std::string_view line) { Notice(line); },
  });
}

Engine::~Engine() {
  SettleRegistry();
  // The maintainer works on this engine: it ends first.
  if (auto m = Maintain().Running()) m->Stop();
  states_.StopAll();
  tail_.Stop();
  if (life_.cancel) life_.cancel();
}

void Engine::Notice(std::string_view line) const {
  if (opts_.notice) {
    opts_.notice(line);
    return;
  }
  std::string text(line);
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

txindex::StoreOptions Engine::IndexOptions() {
  txindex::StoreOptions o;
  o.clock = &clock_;
  o.notice = [this](std::string_view line) { Notice(line); };
  return o;
}

void Engine::StartRegistryBeside() {
  beside_ = std::make_unique<RegistryBeside>();
  RegistryBeside* b = beside_.get();
  b->backend = reg_->IndexBackend();
  // What the open did before the first walk, in the same order: the
  // registry's first use is the index load.
  auto registry = [this, b] {
    b->loaded = txindex::Store::LoadFrom(*b->backend, cfg_.Index);
    upkeep_->LoadUpkeep(clock_.Now());
    scans_.OwnerWords()->CleanPastedWords();
    // An empty list found here lets the first flush give the keying its
    // folders without reading back the rows it wrote.
    scans_.OwnerWords()->FindUnkeyedAhead();
  };
  Result<std::thread> t = StartThread("making the registry", [this, b, registry] {
    Guarded("making the registry", registry);
    b->done.Close();
    Guarded("the outputs store's first read", [this] { FirstOutputsRead(); });
    // After the registry is made, so that nothing waiting for it waits
    // longer: the first flush's writes, compiled beside the walk.
    Guarded("compiling the owner words' writes", [this] { scans_.OwnerWords()->PrepareAhead(); });
  });
  if (t) {
    b->thread = std::move(*t);
    return;
  }
  registry();
  b->done.Close();
  FirstOutputsRead();
  SettleRegistry();
}

void Engine::FirstOutputsRead() {
  if (auto* h = OutputsDb(out_.get())) (void)h->Snapshot();
}

Signal* Engine::RegistryBesideDone() { return beside_ ? &beside_->done : nullptr; }

void Engine::SettleRegistry() {
  if (cleaning_) {
    (void)cleaning_->Take();
    cleaning_.reset();
  }
  if (!beside_) return;
  std::unique_ptr<RegistryBeside> b = std::move(beside_);
  if (b->thread.joinable()) b->thread.join();
  if (std::optional<Error> err = index_->AttachLoaded(b->backend, std::move(b->loaded)))
    Notice(txindex::OpenNotice(*err));
}

void Engine::OpenIndex() {
  txindex::StoreOptions o = IndexOptions();
  if (cfg_.StateDir.empty() || cfg_.Index.empty()) {
    index_ = txindex::Store::Open(cfg_.Index, nullptr, o).store;
    return;
  }
  txindex::Backend* backend = reg_->IndexBackend();
  if (backend == nullptr) {
    // No durable tables to attach to: keep what the legacy file holds.
    index_ = txindex::Store::Load(cfg_.Index, o);
    return;
  }
  txindex::Store::Opened opened = txindex::Store::Open(cfg_.Index, backend, o);
  if (opened.error) Notice(txindex::OpenNotice(*opened.error));
  index_ = std::move(opened.store);
}

PriceBook::Loaded PriceBook::Read(const std::string& path) {
  Loaded out{prices::Load(path), std::nullopt};
  // A missing file is the usual case and falls back to the built-in table.
  if (!out.loaded) out.built_in = prices::BuiltIn();
  return out;
}

void PriceBook::Use(Loaded got, const std::string& path,
                    const std::function<void(std::string_view)>& notice) {
  if (got.loaded) {
    table_ = std::make_shared<const prices::Table>(std::move(*got.loaded));
    return;
  }
  // A missing file falls back quietly; a file that is there but does not
  // load would hide the owner's prices, so say so.
  if (!HasCode(got.loaded.error(), Code::kNotFound)) {
    notice(fmt::format("kesh: the price table {} could not be read ({}); the built-in prices "
                       "are used instead\n",
                       path, got.loaded.error().text()));
  }
  if (got.built_in && *got.built_in) {
    table_ = std::make_shared<const prices::Table>(std::move(**got.built_in));
    return;
  }
  err_ = std::move(got.loaded).error();
  table_ = std::make_shared<const prices::Table>();
}

void Engine::CloseAllButTheRegistry() {
  if (std::exchange(closed_all_but_registry_, true)) return;
  StageTimer stopping("  threads stop");
  if (auto m = Maintain().Running()) m->Stop();
  Tail().Stop();
  life_.cancel();
  tail_.Journal().Close();
  // No hold-judge pass may reach the work store once it closes.
  bridge_->stopJudge();
  stopping.Stop();
  StageTimer work_time("  work store close");
  if (StoreCloser* c = bridge_->Capabilities().closer) RecordCloseErr("work store", c->Close());
  work_time.Stop();
  StageTimer out_time("  outputs store close");
  if (out_) RecordCloseErr("outputs store", out_->Close());
}

void Engine::RecordCloseErr(std::string_view name, Status st) {
  if (st) return;
  if (!close_err_) {
    close_err_ = Wrap(std::move(st).error(), name);
    return;
  }
  Log(fmt::format("engine close: {}: {}", name, st.error().text()));
}

Status Engine::Close() {
  SettleRegistry();
  CloseAllButTheRegistry();
  // The next process's load then reads the copy instead of the tables.
  StageTimer copy_time("  index copy");
  if (index_) index_->KeepCopy();
  copy_time.Stop();
  StageTimer reg_time("  registry close");
  if (reg_) RecordCloseErr("registry", reg_->Close());
  reg_time.Stop();
  if (std::optional<Error> err = std::exchange(close_err_, std::nullopt)) return Fail(std::move(*err));
  return Ok();
}

void Engine::SetSessionWindow(int64_t n) {
  MutexLock lock(mu_);
  cfg_.SessionWindow = n;
}

WorkHandle* Engine::Work() const { return bridge_->Work(); }

std::optional<Error> Engine::WorkErr() const { return bridge_->WorkErr(); }

std::string Engine::ScopeOf(const std::string& folder) const {
  std::optional<RepositoryRef> repo = RepositoryAt(folder);
  return repo ? registry::AgentScope(&*repo) : "";
}

std::optional<RepositoryRef> Engine::RepositoryAt(const std::string& folder) const {
  return opts_.resolve_repository ? opts_.resolve_repository(folder)
                                  : outputs::ResolveWorkingRepository(folder);
}

void Engine::SetHeartbeatProbe(std::function<bool()> probe) {
  auto p = probe ? std::make_shared<const std::function<bool()>>(std::move(probe)) : nullptr;
  MutexLock lock(published_mu_);
  heartbeat_probe_ = std::move(p);
}

bool Engine::HeartbeatsWanted() const {
  std::shared_ptr<const std::function<bool()>> probe;
  {
    MutexLock lock(published_mu_);
    probe = heartbeat_probe_;
  }
  return probe && (*probe)();
}

}  // namespace kesh::engine
