#include "txindex/store.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "base/log.h"
#include "base/stages.h"
#include "base/strconv.h"

namespace kesh::txindex {

struct Store::Entry {
  explicit Entry(std::string p) : path(std::move(p)) {}

  // Serialises the changes of this state (Update, Put, Prune, a conflict's
  // answer), so that one can run a read of the file without blocking
  // readers. Taken before mu.
  std::mutex update_mu;
  // Over the members below; held only to read or swap them.
  mutable std::shared_mutex mu;
  const std::string path;
  StatePtr cur;        // never null once the entry is published
  StatePtr persisted;  // what the backend holds, or null
  int64_t id = 0;
  int64_t rev = 0;
  // The backend holds this row's seen ids and neither state has them; set
  // only at the open, cleared under the flush and change mutexes.
  bool seen_later = false;
  // Set when the entry left the map; an Update that raced with its removal
  // starts over on a fresh entry.
  bool gone = false;
  // A mark in the dirty set names this entry. Set and cleared with the mark
  // under the writer's lock; a flush clears it only after its swap took the
  // marks, when no attach can look.
  std::atomic<bool> in_marks{false};
};

struct Store::Walk {
  uint64_t gen = 0;
  // Keeps the entries, and so the paths below, alive.
  std::shared_ptr<const std::vector<std::shared_ptr<Entry>>> list;
  std::vector<std::pair<const std::string*, StatePtr>> files;
};

namespace {

StatePtr EmptyState(const std::string& path) {
  auto s = std::make_shared<FileState>();
  s->Path = path;
  return s;
}

// The ownership rule: a change may move the file to another session or
// thread when either side has a thread and they differ in session, thread or
// path (or one side is missing).
bool MovesOwner(const FileState* a, const FileState* b) {
  const bool threaded = (a && !a->ThreadID.empty()) || (b && !b->ThreadID.empty());
  if (!threaded) return false;
  if (!a || !b) return true;
  return a->SessionID != b->SessionID || a->ThreadID != b->ThreadID || a->Path != b->Path;
}

bool UnderRoot(const std::string& path, const std::string& root) {
  if (path == root) return true;
  if (!root.empty() && root.back() == '/') return path.starts_with(root);
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

// Rows one write adds to the backend: its samples and seen ids, less those
// already stored when the stored samples are a prefix of the new ones.
int64_t EstimatedRows(const FileWrite& w) {
  int64_t rows = static_cast<int64_t>(w.New->Samples.size() + w.New->SeenIDs.size());
  if (w.Old && SamplesPrefix(w.Old->Samples, w.New->Samples)) {
    rows -= static_cast<int64_t>(w.Old->Samples.size() + w.Old->SeenIDs.size());
  }
  return std::max<int64_t>(rows, 1);
}

}  // namespace

std::string OpenNotice(const Error& err) {
  return "kesh: the transcript index could not be opened (" + err.text() +
         "); it starts from index.gob if there is one, and is opened again later\n";
}

Store::Store(std::string legacy_path, StoreOptions options)
    : legacy_path_(std::move(legacy_path)), options_(std::move(options)) {}

Store::~Store() = default;

Time Store::Now() const { return (options_.clock ? *options_.clock : SystemClock()).Now(); }

void Store::Notice(std::string_view line) const {
  if (options_.notice) {
    options_.notice(line);
    return;
  }
  kesh::Log(line);
}

Store::Opened Store::Open(std::string legacy_path, Backend* backend, StoreOptions options) {
  Opened out;
  out.store.reset(new Store(std::move(legacy_path), std::move(options)));
  Store& s = *out.store;
  if (backend == nullptr) return out;

  Result<std::map<std::string, Persisted>> loaded =
      backend->LoadIndexSeenLater(s.legacy_path_, kParserVersion);
  if (!loaded) {
    std::unique_ptr<Store> legacy = Load(s.legacy_path_, s.options_);
    if (legacy->Len() > 0) {
      std::unique_lock lock(legacy->mu_);
      s.entries_ = std::move(legacy->entries_);
    }
    std::lock_guard fl(s.flush_mu_);
    s.waiting_ = backend;
    s.next_attempt_ = s.Now() + s.options_.reattach_every;
    out.error = std::move(loaded).error();
    return out;
  }
  StageTimer entries("    index entries");
  s.entries_.reserve(loaded->size());
  // Each row's path moves into its entry, and the map's key is the one copy.
  while (!loaded->empty()) {
    auto node = loaded->extract(loaded->begin());
    Persisted& p = node.mapped();
    if (!p.State) continue;
    StatePtr state = std::move(p.State);
    if (state->Path.empty()) {
      auto fixed = std::make_shared<FileState>(*state);
      fixed->Path = node.key();
      state = std::move(fixed);
    }
    std::string key = node.key();
    auto e = std::make_shared<Entry>(std::move(node.key()));
    e->cur = state;
    e->persisted = std::move(state);
    e->id = p.ID;
    e->rev = p.Rev;
    e->seen_later = p.SeenLater;
    s.entries_.emplace(std::move(key), std::move(e));
  }
  entries.Stop();
  std::lock_guard fl(s.flush_mu_);
  s.backend_ = backend;
  s.attached_.store(true, std::memory_order_release);
  return out;
}

void Store::Seed(std::map<std::string, FileState> files) {
  std::lock_guard lock(mu_);
  for (auto& [path, state] : files) {
    auto e = std::make_shared<Entry>(path);
    if (state.Path.empty()) state.Path = path;
    e->cur = std::make_shared<const FileState>(std::move(state));
    auto [it, added] = entries_.insert_or_assign(path, std::move(e));
    if (added) continue;
    // The entry replaced never leaves as gone: a flush looks the path up.
    std::lock_guard marks(writer_mu_);
    if (auto d = dirty_.find(path); d != dirty_.end()) {
      if (d->second) d->second->in_marks.store(false, std::memory_order_relaxed);
      d->second = nullptr;
    }
  }
  list_.reset();
  // A path seeded again keeps the count while its state moves.
  StatesMoved();
}

bool Store::SeenOwed(Entry& e) {
  std::shared_lock lock(e.mu);
  return e.seen_later;
}

bool Store::Gone(Entry& e) {
  std::shared_lock lock(e.mu);
  return e.gone;
}

bool Store::FillSeenLocked(Entry& e) {
  int64_t id = 0;
  {
    std::shared_lock lock(e.mu);
    if (!e.seen_later || e.gone) return true;
    id = e.id;
  }
  Result<std::vector<uint64_t>> ids =
      backend_ ? backend_->SeenIDs(id)
               : Result<std::vector<uint64_t>>(Fail(Error(Code::kInternal, "no backend")));
  if (!ids) {
    ReportFailureLocked("could not read the seen message ids of " + e.path, ids.error(), nullptr);
    return false;
  }
  std::unique_lock lock(e.mu);
  auto with = [&](const StatePtr& st) -> StatePtr {
    if (!st) return st;
    auto full = std::make_shared<FileState>(*st);
    full->SeenIDs = *ids;
    return full;
  };
  // Neither state took seen ids meanwhile (every change fills them first),
  // so both are the stored ones.
  StatePtr cur = with(e.cur);
  e.persisted = e.persisted == e.cur ? cur : with(e.persisted);
  e.cur = std::move(cur);
  StatesMoved();
  e.seen_later = false;
  return true;
}

bool Store::Attached() const { return attached_.load(std::memory_order_acquire); }

// --- Reading -----------------------------------------------------------------

std::shared_ptr<Store::Entry> Store::Find(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(path);
  return it == entries_.end() ? nullptr : it->second;
}

std::shared_ptr<Store::Entry> Store::FindOrCreate(const std::string& path) {
  if (auto e = Find(path)) return e;
  // A new entry, and its map node, are made before the lock: the first
  // walk's readers all add paths at once, and an allocation that grows the
  // heap under the lock would hold every one of them up.
  auto made = std::make_shared<Entry>(path);
  made->cur = EmptyState(path);
  decltype(entries_) one;
  one.try_emplace(path, std::move(made));
  auto node = one.extract(one.begin());
  std::shared_ptr<const std::vector<std::shared_ptr<Entry>>> old_list;  // freed after the lock
  std::lock_guard lock(mu_);
  // Another thread may have made the path's entry meanwhile: its entry wins.
  auto [it, added, left] = entries_.insert(std::move(node));
  if (added) old_list = std::move(list_);
  return it->second;
}

std::shared_ptr<const std::vector<std::shared_ptr<Store::Entry>>> Store::List() const {
  std::lock_guard lock(mu_);
  return ListLocked();
}

const std::shared_ptr<const std::vector<std::shared_ptr<Store::Entry>>>& Store::ListLocked()
    const {
  if (!list_) {
    auto list = std::make_shared<std::vector<std::shared_ptr<Entry>>>();
    list->reserve(entries_.size());
    for (const auto& [path, e] : entries_) list->push_back(e);
    list_ = std::move(list);
  }
  return list_;
}

StatePtr Store::Get(const std::string& path) const {
  auto e = Find(path);
  if (!e) return nullptr;
  std::shared_lock lock(e->mu);
  return e->gone ? nullptr : e->cur;
}

void Store::Each(
    const std::function<void(const std::string& path, const StatePtr& state)>& fn) const {
  // Taken before the entries are read: a state moved while they are read
  // leaves the walk for this call only.
  const uint64_t gen = states_gen_.load(std::memory_order_acquire);
  std::shared_ptr<const Walk> walk;
  std::shared_ptr<const std::vector<std::shared_ptr<Entry>>> list;
  {
    std::lock_guard lock(mu_);
    list = ListLocked();
    if (walk_ && walk_->gen == gen && walk_->list == list) walk = walk_;
  }
  if (!walk) {
    auto made = std::make_shared<Walk>();
    made->gen = gen;
    made->files.reserve(list->size());
    for (const auto& e : *list) {
      std::shared_lock lock(e->mu);
      if (e->gone) continue;
      made->files.emplace_back(&e->path, e->cur);
    }
    made->list = std::move(list);
    walk = made;
    std::lock_guard lock(mu_);
    if (states_gen_.load(std::memory_order_acquire) == gen && list_ == walk->list) walk_ = walk;
  }
  for (const auto& [path, state] : walk->files) fn(*path, state);
}

std::vector<Sample> Store::Samples() const {
  std::vector<Sample> out;
  Each([&](const std::string&, const StatePtr& s) {
    out.insert(out.end(), s->Samples.begin(), s->Samples.end());
  });
  std::stable_sort(out.begin(), out.end(),
                   [](const Sample& a, const Sample& b) { return a.At < b.At; });
  return out;
}

txindex::Stats Store::Stats() const {
  txindex::Stats st;
  Each([&](const std::string&, const StatePtr& s) {
    st.Files++;
    st.Samples += static_cast<int64_t>(s->Samples.size());
    st.Unparsed += s->Unparsed;
    st.LastAt = std::max(st.LastAt, s->ModTime);
  });
  return st;
}

size_t Store::Len() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::vector<std::string> Store::Paths() const {
  std::vector<std::string> out;
  {
    std::lock_guard lock(mu_);
    out.reserve(entries_.size());
    for (const auto& [path, e] : entries_) out.push_back(path);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// --- Changing ----------------------------------------------------------------

void Store::ReplaceLocked(Entry& e, StatePtr next) {
  if (MovesOwner(e.cur.get(), next.get())) owner_gen_.fetch_add(1, std::memory_order_acq_rel);
  e.cur = std::move(next);
  StatesMoved();
  gen_.fetch_add(1, std::memory_order_acq_rel);
}

void Store::MarkDirty(const std::string& path, std::shared_ptr<Entry> e) {
  // The node is made before the lock, as in FindOrCreate.
  decltype(dirty_) one;
  one.try_emplace(path, e);
  auto node = one.extract(one.begin());
  std::lock_guard lock(writer_mu_);
  auto [it, added, left] = dirty_.insert(std::move(node));
  if (!added && e) {
    if (it->second && it->second != e) it->second->in_marks.store(false, std::memory_order_relaxed);
    it->second = std::move(e);
  }
  if (it->second) it->second->in_marks.store(true, std::memory_order_relaxed);
  if (!dropped_.empty()) dropped_.erase(path);
}

void Store::EraseMarkLocked(const std::string& path) {
  auto d = dirty_.find(path);
  if (d == dirty_.end()) return;
  if (d->second) d->second->in_marks.store(false, std::memory_order_relaxed);
  dirty_.erase(d);
}

void Store::MarkDirtyIfLive(const std::string& path) {
  if (auto e = Find(path)) MarkDirty(path, std::move(e));
}

void Store::MarkDropped(const std::vector<std::string>& paths) {
  std::lock_guard lock(writer_mu_);
  for (const std::string& p : paths) {
    dropped_.insert(p);
    EraseMarkLocked(p);
  }
}

StatePtr Store::Update(const std::string& path, const std::function<void(FileState&)>& fn) {
  for (;;) {
    auto e = FindOrCreate(path);
    // The backend is asked under the flush mutex, which comes first.
    std::unique_lock<std::mutex> fl;
    if (SeenOwed(*e)) fl = std::unique_lock(flush_mu_);
    std::lock_guard changing(e->update_mu);
    if (fl.owns_lock()) {
      // Unread, the change would count again what was counted before: the
      // file stays as it is until the ids can be had.
      if (!FillSeenLocked(*e)) return Get(path);
      fl.unlock();
    }
    StatePtr base;
    {
      std::shared_lock lock(e->mu);
      if (e->gone) continue;  // removed before we got here: start over
      base = e->cur;
    }
    FileState next = *base;
    fn(next);
    auto published = std::make_shared<const FileState>(std::move(next));
    {
      std::unique_lock lock(e->mu);
      // Forgotten while fn ran: the removal wins. A conflict's answer that
      // replaced the base wins too; the next scan rereads from it.
      if (e->gone || e->cur != base) return published;
      ReplaceLocked(*e, published);
    }
    MarkDirty(path, std::move(e));
    return published;
  }
}

void Store::Put(const std::string& path, FileState state) {
  auto published = std::make_shared<const FileState>(std::move(state));
  for (;;) {
    auto e = FindOrCreate(path);
    std::unique_lock<std::mutex> fl;
    if (SeenOwed(*e)) fl = std::unique_lock(flush_mu_);
    std::lock_guard changing(e->update_mu);
    // The persisted state needs its ids for the write to tell what changed.
    if (fl.owns_lock() && !FillSeenLocked(*e)) return;
    if (fl.owns_lock()) fl.unlock();
    std::unique_lock lock(e->mu);
    if (e->gone) continue;
    ReplaceLocked(*e, published);
    lock.unlock();
    MarkDirty(path, std::move(e));
    return;
  }
}

void Store::Delete(const std::string& path) {
  std::lock_guard fl(flush_mu_);
  auto e = Find(path);
  if (!e) return;
  {
    std::lock_guard lock(writer_mu_);
    EraseMarkLocked(path);
    dropped_.erase(path);
  }
  if (backend_ != nullptr) {
    if (Status s = backend_->DropFiles({path}); !s) {
      ReportFailureLocked("could not forget " + path, s.error(), nullptr);
      MarkDropped({path});
    }
  } else if (waiting_ != nullptr) {
    MarkDropped({path});
  }
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(path);
    if (it == entries_.end() || it->second != e) return;
    entries_.erase(it);
    list_.reset();
  }
  bool threaded = false;
  {
    std::unique_lock lock(e->mu);
    e->gone = true;
    StatesMoved();
    threaded = e->cur && !e->cur->ThreadID.empty();
  }
  gen_.fetch_add(1, std::memory_order_acq_rel);
  if (threaded) owner_gen_.fetch_add(1, std::memory_order_acq_rel);
}

void Store::Forget(const std::unordered_set<std::string>& present,
                   const std::vector<std::string>& readable_roots) {
  ForgetAbsent([&](const std::string& p) { return present.contains(p); }, readable_roots);
}

void Store::ForgetAbsent(const std::function<bool(const std::string&)>& present,
                         const std::vector<std::string>& readable_roots) {
  if (readable_roots.empty()) return;
  std::vector<std::shared_ptr<Entry>> gone;
  {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      const std::string& p = it->first;
      const bool under = std::any_of(readable_roots.begin(), readable_roots.end(),
                                     [&](const std::string& r) { return UnderRoot(p, r); });
      if (under && !present(p)) {
        gone.push_back(std::move(it->second));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    if (!gone.empty()) list_.reset();
  }
  if (gone.empty()) return;
  std::vector<std::string> paths;
  paths.reserve(gone.size());
  bool threaded = false;
  for (const auto& e : gone) {
    std::unique_lock lock(e->mu);
    e->gone = true;
    StatesMoved();
    threaded = threaded || (e->cur && !e->cur->ThreadID.empty());
    paths.push_back(e->path);
  }
  MarkDropped(paths);
  gen_.fetch_add(1, std::memory_order_acq_rel);
  if (threaded) owner_gen_.fetch_add(1, std::memory_order_acq_rel);
}

void Store::Prune(Time t, bool aged) {
  bool changed = aged;
  const auto old = [&](const StatePtr& st) {
    return std::any_of(st->Samples.begin(), st->Samples.end(),
                       [&](const Sample& s) { return s.At <= t; });
  };
  // The files are looked at through the kept walk, with no lock: a file
  // whose state held nothing to drop when seen is pruned before any change
  // made beside this call, a valid order. Only the others are locked, and
  // looked at again as they are then.
  std::vector<std::string> due;
  Each([&](const std::string& path, const StatePtr& st) {
    if (old(st)) due.push_back(path);
  });
  for (const std::string& path : due) {
    auto e = Find(path);
    if (!e) continue;
    std::lock_guard changing(e->update_mu);
    std::unique_lock lock(e->mu);
    if (e->gone || !old(e->cur)) continue;
    FileState next = *e->cur;
    std::erase_if(next.Samples, [&](const Sample& s) { return s.At <= t; });
    ReplaceLocked(*e, std::make_shared<const FileState>(std::move(next)));
    // Usually the backend's own aging makes the persisted state match again;
    // a file it did not age (a row of another revision) is compared and
    // written like any change.
    MarkDirty(e->path, e);
    changed = true;
  }
  if (!changed) return;
  std::lock_guard lock(writer_mu_);
  horizon_ = horizon_ ? std::max(*horizon_, t) : t;
}

void Store::PrunedByReads(Time t) {
  std::lock_guard lock(writer_mu_);
  horizon_ = horizon_ ? std::max(*horizon_, t) : t;
}

// --- Writing -----------------------------------------------------------------

void Store::ReportFailureLocked(const std::string& what, const Error& err,
                                std::optional<Error>* first) {
  if (first != nullptr && !first->has_value()) *first = Wrap(err, "txindex: " + what);
  if (failing_.exchange(true)) return;
  Notice("kesh: the transcript index " + what + " (" + err.text() +
         "); it is tried again on the next pass\n");
}

void Store::EndStreakLocked() {
  if (failing_.exchange(false)) Notice("kesh: the transcript index is recording again\n");
}

bool Store::TryAttachLocked(std::optional<Error>* first) {
  if (waiting_ == nullptr) return false;
  const Time now = Now();
  if (now < next_attempt_) return false;
  next_attempt_ = now + options_.reattach_every;
  Result<std::map<std::string, Persisted>> loaded =
      waiting_->LoadIndex(legacy_path_, kParserVersion);
  if (!loaded) {
    if (!first->has_value()) *first = Wrap(loaded.error(), "txindex: opening the index");
    return false;
  }
  AdoptLocked(std::exchange(waiting_, nullptr), std::move(*loaded));
  failing_.store(false);
  Notice("kesh: the transcript index is recording again\n");
  return true;
}

Result<std::map<std::string, Persisted>> Store::LoadFrom(Backend& backend,
                                                         const std::string& legacy_path) {
  return backend.LoadIndexSeenLater(legacy_path, kParserVersion);
}

std::optional<Error> Store::AttachLoaded(Backend* backend,
                                         Result<std::map<std::string, Persisted>> loaded) {
  std::lock_guard fl(flush_mu_);
  if (backend == nullptr || backend_ != nullptr || waiting_ != nullptr) return std::nullopt;
  // Rows another writer stored meanwhile may lack their seen ids, which a
  // state this store holds cannot do without: those are read whole.
  if (loaded && !loaded->empty()) loaded = backend->LoadIndex(legacy_path_, kParserVersion);
  if (!loaded) {
    waiting_ = backend;
    next_attempt_ = Now() + options_.reattach_every;
    return std::move(loaded).error();
  }
  AdoptLocked(backend, std::move(*loaded));
  return std::nullopt;
}

void Store::AdoptLocked(Backend* backend, std::map<std::string, Persisted> loaded) {
  std::set<std::string> dropped;
  {
    std::lock_guard lock(writer_mu_);
    dropped = dropped_;
  }
  for (auto& [path, p] : loaded) {
    if (dropped.contains(path)) continue;
    StatePtr state = p.State;
    if (state && state->Path.empty()) {
      auto fixed = std::make_shared<FileState>(*state);
      fixed->Path = path;
      state = std::move(fixed);
    }
    auto e = Find(path);
    if (!e && state) {
      e = FindOrCreate(path);
      std::lock_guard changing(e->update_mu);
      std::unique_lock lock(e->mu);
      if (!e->gone) ReplaceLocked(*e, state);
    }
    if (!e) continue;
    std::unique_lock lock(e->mu);
    e->persisted = state;
    e->id = p.ID;
    e->rev = p.Rev;
  }
  // What was learned while detached is compared with the backend's rows and
  // written by the rest of this flush. A first walk has marked nearly every
  // path already, each with its entry: those entries say so themselves, and
  // only the paths left are looked up by name. The entry stands for its path
  // in the flush as a walk's mark does.
  {
    std::shared_ptr<const std::vector<std::shared_ptr<Entry>>> all = List();
    std::lock_guard lock(writer_mu_);
    for (const std::shared_ptr<Entry>& e : *all) {
      if (e->in_marks.load(std::memory_order_relaxed)) continue;
      if (!dropped_.empty() && dropped_.contains(e->path)) continue;
      auto [it, added] = dirty_.try_emplace(e->path, e);
      if (it->second) it->second->in_marks.store(true, std::memory_order_relaxed);
    }
  }
  backend_ = backend;
  attached_.store(true, std::memory_order_release);
}

void Store::KeepCopy() {
  std::lock_guard fl(flush_mu_);
  if (backend_ == nullptr) return;
  {
    std::lock_guard lock(writer_mu_);
    if (!dropped_.empty()) return;
  }
  backend_->KeepCopy([this] {
    std::map<std::string, Persisted> out;
    for (const auto& e : *List()) {
      std::shared_lock lock(e->mu);
      if (e->gone || e->id == 0 || !e->persisted) continue;
      out.emplace(e->path, Persisted{e->persisted, e->id, e->rev, e->seen_later});
    }
    return out;
  });
}

bool Store::FlushOwes() {
  std::lock_guard fl(flush_mu_);
  if (backend_ == nullptr) return waiting_ != nullptr;
  std::lock_guard lock(writer_mu_);
  return horizon_.has_value() || !dropped_.empty() || !dirty_.empty();
}

Status Store::Flush() {
  std::lock_guard fl(flush_mu_);
  std::optional<Error> first;
  if (backend_ == nullptr && !TryAttachLocked(&first)) {
    if (first) return Fail(std::move(*first));
    return Ok();
  }
  bool called = false;

  std::optional<Time> horizon;
  std::set<std::string> dropped;
  std::map<std::string, std::shared_ptr<Entry>> dirty;
  {
    std::lock_guard lock(writer_mu_);
    horizon = std::exchange(horizon_, std::nullopt);
    dropped.swap(dropped_);
    dirty.swap(dirty_);
  }

  if (horizon) {
    called = true;
    Result<std::map<std::string, RevMove>> moved = backend_->PruneSamples(*horizon);
    if (!moved) {
      ReportFailureLocked("could not age its usage samples", moved.error(), &first);
      std::lock_guard lock(writer_mu_);
      horizon_ = horizon_ ? std::max(*horizon_, *horizon) : *horizon;
    } else {
      for (const auto& [path, mv] : *moved) {
        auto e = Find(path);
        if (!e) continue;
        std::unique_lock lock(e->mu);
        if (!e->persisted || e->id != mv.ID || e->rev != mv.Old) continue;
        FileState aged = *e->persisted;
        std::erase_if(aged.Samples, [&](const Sample& s) { return s.At <= *horizon; });
        e->persisted = std::make_shared<const FileState>(std::move(aged));
        e->rev = mv.New;
      }
    }
  }

  if (!dropped.empty()) {
    called = true;
    std::vector<std::string> paths(dropped.begin(), dropped.end());
    if (Status s = backend_->DropFiles(paths); !s) {
      ReportFailureLocked("could not forget " + Itoa(static_cast<int64_t>(paths.size())) +
                              " deleted files",
                          s.error(), &first);
      // A path made again since it was forgotten is a live file now; its
      // write settles the stale row.
      std::erase_if(paths, [&](const std::string& p) { return Find(p) != nullptr; });
      MarkDropped(paths);
    }
  }

  std::vector<FileWrite> writes;
  // The entry each write was taken from, to settle it after the commit
  // without a second look-up per path.
  std::vector<std::shared_ptr<Entry>> held;
  writes.reserve(dirty.size());
  held.reserve(dirty.size());
  // The walk waits on memory more than it works: each entry was last
  // written by the reader that filled it, on another core. The entry a
  // few marks on is asked for while this one is looked at.
  constexpr int kAhead = 6;
  auto ahead = dirty.begin();
  for (int k = 0; k < kAhead && ahead != dirty.end(); ++k) ++ahead;
  for (auto& [path, marked] : dirty) {
    if (ahead != dirty.end()) {
      if (const Entry* next = ahead->second.get()) {
        __builtin_prefetch(&next->mu, 1);
        __builtin_prefetch(&next->cur);
      }
      ++ahead;
    }
    // The entry that marked the path stands for it while it is not gone:
    // an entry leaves the map only through Delete (which waits for the
    // flush) or a forgetting, both marking it gone, or as Seed replaces it,
    // clearing its mark. A look-up per path, each cold in a map of
    // thousands, was most of this walk. The marks go with the flush.
    std::shared_ptr<Entry> e = std::move(marked);
    // Let go of a gone entry only after its lock: the mark may have been
    // its last owner, and the lock lives inside it.
    if (e) {
      e->in_marks.store(false, std::memory_order_relaxed);
      if (Gone(*e)) e = nullptr;
    }
    if (!e) e = Find(path);
    if (!e) continue;
    // A write carries whole states: the backend never sees one without
    // its seen ids.
    if (SeenOwed(*e)) {
      std::lock_guard changing(e->update_mu);
      if (!FillSeenLocked(*e)) {
        MarkDirtyIfLive(path);
        continue;
      }
    }
    std::shared_lock lock(e->mu);
    if (e->gone || Same(e->persisted, e->cur)) continue;
    writes.push_back(FileWrite{path, e->id, e->rev, e->persisted, e->cur});
    held.push_back(std::move(e));
  }

  size_t start = 0;
  while (start < writes.size()) {
    size_t end = start + 1;
    int64_t rows = EstimatedRows(writes[start]);
    while (end < writes.size() && end - start < kChunkFiles && rows < kChunkRows) {
      rows += EstimatedRows(writes[end]);
      ++end;
    }
    std::vector<FileWrite> chunk(std::make_move_iterator(writes.begin() + start),
                                 std::make_move_iterator(writes.begin() + end));
    const size_t first_held = start;
    start = end;
    called = true;

    Result<std::vector<FileResult>> answer = backend_->WriteFiles(chunk);
    if (answer && answer->size() != chunk.size()) {
      answer = Fail(Error(Code::kInternal, "the backend answered the wrong number of files"));
    }
    if (!answer) {
      ReportFailureLocked("could not record " + Itoa(static_cast<int64_t>(chunk.size())) +
                              " files",
                          answer.error(), &first);
      for (const FileWrite& w : chunk) MarkDirtyIfLive(w.Path);
      continue;
    }
    EndStreakLocked();
    for (size_t i = 0; i < chunk.size(); ++i) {
      const FileWrite& w = chunk[i];
      const FileResult& r = (*answer)[i];
      // The entry written stands for the path unless it is gone since (the
      // marks' walk above says why).
      std::shared_ptr<Entry> e = std::move(held[first_held + i]);
      if (Gone(*e)) e = nullptr;
      if (!e) e = Find(w.Path);
      if (!e) continue;
      if (!r.Conflict) {
        std::unique_lock lock(e->mu);
        if (e->gone) continue;
        e->id = r.ID;
        e->rev = r.Rev;
        e->persisted = w.New;
        if (e->cur != w.New) MarkDirty(w.Path, e);
        continue;
      }
      std::lock_guard changing(e->update_mu);
      std::unique_lock lock(e->mu);
      if (e->gone) continue;
      e->id = r.ID;
      e->rev = r.Rev;
      // The backend's state wins; the engine rereads what it needs from it.
      StatePtr theirs = r.Current ? r.Current : EmptyState(w.Path);
      const bool changed = !Same(e->cur, theirs);
      if (MovesOwner(e->cur.get(), theirs.get())) {
        owner_gen_.fetch_add(1, std::memory_order_acq_rel);
      }
      e->cur = theirs;
      StatesMoved();
      e->persisted = theirs;
      e->seen_later = false;
      if (changed) gen_.fetch_add(1, std::memory_order_acq_rel);
    }
  }

  // A flush whose every backend call succeeded also ends a streak that
  // began with a failure no chunk followed (aging or forgetting).
  if (called && !first) EndStreakLocked();
  if (first) return Fail(std::move(*first));
  return Ok();
}

}  // namespace kesh::txindex
