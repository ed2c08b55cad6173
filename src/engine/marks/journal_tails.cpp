/*
 * Moves store changes from journal rows to outstanding marks and hands them over. Pass reads each
 * store through ReadStore, which turns batches into marks, and Record files them in the topic set
 * and the dirty map under one hold of mu_, so readers see both in step. Take empties these sets
 * into the paid ones, and Restore or RemarkTopics puts work back. Reading is serialized by
 * pass_mu_, which lets slow polls run without blocking those who only want the marks.
 */
#include "engine/marks/journal_tails.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "base/thread.h"
#include "base/sync/ticker.h"
#include "engine/catalog.h"
#include "engine/tables.h"

namespace kesh::engine {
namespace {

// Names may repeat: a topic can be listed for itself and again as the input of several dirty
// entries. An entry whose store or group has no row in the catalog table adds nothing.
std::vector<std::string> NamesOf(const Catalog& catalog, const TopicSet& topics,
                                 const DirtyMap& dirty) {
  std::vector<std::string> out;
  for (const auto& [topic, _] : topics.entries()) out.push_back(topic);
  for (const auto& [_, d] : dirty) {
    const auto& table = d.whole ? catalog.StoreInputs() : catalog.GroupInputs();
    auto it = table.find(d.whole ? d.store : d.group);
    if (it == table.end()) continue;
    for (std::string_view in : it->second) out.emplace_back(in);
  }
  return out;
}

std::vector<DirtyEntry> EntriesOf(const DirtyMap& m) {
  std::vector<DirtyEntry> out;
  out.reserve(m.size());
  for (const auto& [_, d] : m) {
    out.push_back(DirtyEntry{d.store, d.group, d.seq,
                             std::vector<std::string>(d.entities.begin(), d.entities.end()),
                             d.all_entities, d.whole, d.marks});
  }
  // Map order will not do, since it compares the joined key: "a-b/x" sorts before "a/x" because
  // '-' precedes '/', although store "a" comes before "a-b".
  std::sort(out.begin(), out.end(), [](const DirtyEntry& a, const DirtyEntry& b) {
    return a.Store != b.Store ? a.Store < b.Store : a.Group < b.Group;
  });
  return out;
}

}  // namespace

// A null catalog becomes the empty one, so the other methods dereference catalog_ without a test.
JournalTails::JournalTails(std::vector<Store> stores, const Clock* clock,
                           std::shared_ptr<const Catalog> catalog)
    : stores_(std::move(stores)),
      clock_(clock ? *clock : SystemClock()),
      catalog_(catalog ? std::move(catalog) : Catalog::Empty()) {}

// The cadence thread uses this object, so it must be joined before the members go.
JournalTails::~JournalTails() { Stop(); }

// Has an effect only before the first counted pass and while no tail is open; later calls change
// nothing.
void JournalTails::SkipFirstLook() {
  kesh::MutexLock pass(pass_mu_);
  if (looks_.load() == 0 && tails_.empty()) skip_next_ = true;
}

int JournalTails::Pass(const std::vector<std::string>& stores, bool moved) {
  kesh::MutexLock pass(pass_mu_);
  if (closed_) return 0;
  // The request is used up here, while skipped_ stays set for all later opens. A skipped pass is
  // not counted in looks_.
  if (std::exchange(skip_next_, false)) {
    skipped_ = true;
    return 0;
  }
  int64_t number = ++looks_;
  std::vector<Mark> marks;
  for (const Store& s : stores_) {
    if (!stores.empty() && std::find(stores.begin(), stores.end(), s.name) == stores.end())
      continue;
    auto it = tails_.find(s.name);
    const bool opening = it == tails_.end();
    if (opening) {
      auto opened = s.source->OpenJournalTail();
      if (!opened) {
        // A store without its file yet is tried again next pass; a journal
        // created later is then read from its first row.
        if (Is(opened.error(), tail::kErrNoFile)) absent_.insert(s.name);
        continue;
      }
      std::unique_ptr<tail::Tail> t = std::move(*opened);
      if (absent_.contains(s.name)) t->StartAt(0);
      if (tail_trace_) t->SetTraceForTesting(tail_trace_);
      it = tails_.emplace(s.name, std::move(t)).first;
    }
    std::vector<Mark> got = ReadStore(s.name, *it->second, moved);
    marks.insert(marks.end(), std::make_move_iterator(got.begin()),
                 std::make_move_iterator(got.end()));
    // Added after the read, so the mark carries the position that the first read reached.
    if (opening && skipped_)
      marks.push_back(Mark{s.name, std::string(kGroupResync), {}, it->second->Seq(), true, false});
  }
  Record(marks);
  // The sets already hold these marks when the observer runs.
  if (on_record_ && !marks.empty()) on_record_(number, marks);
  return static_cast<int>(marks.size());
}

// Polls until a batch reports no more rows. A failed poll ends the loop, but marks from earlier
// batches are still returned, because the tail has already moved past their rows.
std::vector<Mark> JournalTails::ReadStore(const std::string& store, tail::Tail& t, bool moved) {
  std::vector<Mark> marks;
  while (true) {
    auto batch = std::exchange(moved, false) ? t.PollMoved(kTailBatch) : t.Poll(kTailBatch);
    if (!batch) {
      // The position did not move: the next pass reads the same rows.
      Log(fmt::format("journal tail: {}: {}", store, batch.error().text()));
      break;
    }
    if (poll_observer_) poll_observer_(store, batch->rows.size(), batch->more);
    // A resync mark goes ahead of the marks for the rows of the same batch.
    if (!batch->resync.empty()) {
      int64_t seq = t.Seq();
      Log(fmt::format("journal gap store={} reason={} seq={} (the whole store is marked)", store,
                      batch->resync, seq));
      marks.push_back(Mark{store, std::string(kGroupResync), {}, seq, true, false});
    }
    for (Mark& m : MarksFor(store, batch->rows, &catalog_->JournalKinds())) {
      // The kind alone is the key, so a kind is logged once even when several stores carry it; its
      // marks are recorded every time.
      if (m.Unknown && unknown_.insert(m.Group).second) {
        Log(fmt::format(
            "journal gap store={} reason=unknown-kind kind={} seq={} (the whole store is "
            "marked; teach marks this kind)",
            store, m.Group, m.Seq));
      }
      marks.push_back(std::move(m));
    }
    if (!batch->more) break;
  }
  return marks;
}

// Marks of one store and group share a dirty entry that only widens: flags are or-ed, entities are
// united and the highest sequence is kept.
void JournalTails::Record(const std::vector<Mark>& marks) {
  if (marks.empty()) return;
  std::function<void()> kick;
  {
    MutexLock lock(mu_);
    for (const Mark& m : marks) {
      topics_.Add(m, *catalog_);
      NoteNewestLocked(m);
      std::string key = m.Store + "/" + m.Group;
      auto it = dirty_.find(key);
      if (it == dirty_.end()) {
        it = dirty_.emplace(std::move(key), DirtyMark{}).first;
        it->second.store = m.Store;
        it->second.group = m.Group;
      }
      DirtyMark& d = it->second;
      d.marks++;
      d.seq = std::max(d.seq, m.Seq);
      d.whole = d.whole || m.Whole;
      // A mark that names no entity stands for all of them.
      if (m.Entities.empty()) d.all_entities = true;
      d.entities.insert(m.Entities.begin(), m.Entities.end());
      n_++;
    }
    // Copied under the lock and called after it is released, so the callback can call Take, which
    // locks mu_ itself.
    kick = on_marks_;
  }
  if (kick) kick();
}

void JournalTails::Start(Duration every) {
  kesh::MutexLock lock(cadence_mu_);
  if (cadence_) return;
  auto fresh = std::make_unique<Cadence>();
  // The thread keeps this plain pointer. It stays valid when ownership moves to cadence_, as the
  // Cadence itself does not move.
  Cadence* c = fresh.get();
  Result<std::thread> t = StartThread("the journal tail", [this, c, every] {
    // An exception that left the thread function would end the whole process.
    try {
      Ticker ticker(every, clock_);
      while (ticker.Wait(&c->stop)) Pass();
      ticker.Stop();
    } catch (const std::exception& e) {
      Log(fmt::format("journal tail: the cadence thread stopped: {}", e.what()));
    } catch (...) {
      Log("journal tail: the cadence thread stopped on an unknown failure");
    }
  });
  if (!t) {
    // Not running: the tails are read at their next Start.
    Log("journal tail: no cadence: " + t.error().text() + "; still serving");
    return;
  }
  // The thread may already be running, but it touches only c->stop. Stop cannot join too early,
  // because cadence_mu_ is held until the handle is stored.
  c->thread = std::move(*t);
  cadence_ = std::move(fresh);
}

// Takes the cadence out under the lock and joins outside it, so a second caller finds nothing to
// stop. A pass under way finishes first. Must not be called from the cadence thread, and so not
// from OnMarks, since a thread cannot join itself.
void JournalTails::Stop() {
  std::unique_ptr<Cadence> c;
  {
    kesh::MutexLock lock(cadence_mu_);
    c = std::move(cadence_);
  }
  if (!c) return;
  c->stop.Close();
  c->thread.join();
}

bool JournalTails::Running() const {
  kesh::MutexLock lock(cadence_mu_);
  return cadence_ != nullptr;
}

void JournalTails::Close() {
  // Must come before pass_mu_ is taken: the cadence thread may be waiting for that lock inside
  // Pass, and joining it while holding the lock would hang.
  Stop();
  kesh::MutexLock pass(pass_mu_);
  closed_ = true;
  for (auto& [_, t] : tails_) (void)t->Close();
  tails_.clear();
}

int JournalTails::Pay() { return Take().n; }

TakenMarks JournalTails::Take() {
  MutexLock lock(mu_);
  // The result is a copy, as the originals move on to the paid sets and replace the previous
  // hand-over.
  TakenMarks out{dirty_, topics_, n_};
  paid_ = std::move(dirty_);
  paid_topics_ = std::move(topics_);
  // A moved-from container has no promised content, so both are reset explicitly.
  dirty_ = {};
  topics_ = {};
  n_ = 0;
  return out;
}

void JournalTails::Restore(const TakenMarks& taken, const std::vector<std::string>& topics) {
  MutexLock lock(mu_);
  for (const std::string& name : topics) {
    const TopicEntry* e = taken.topics.Find(name);
    if (e == nullptr) continue;
    // The count grows by one per topic that is not already outstanding, not by the marks taken. If
    // five marks on one topic were taken and nothing came since, giving it back leaves n_ at 1.
    if (topics_.Find(name) == nullptr) n_++;
    topics_.Merge(name, *e);
  }
  for (const auto& [key, d] : taken.dirty) {
    auto it = dirty_.find(key);
    if (it == dirty_.end()) {
      dirty_.emplace(key, d);
      continue;
    }
    it->second.marks += d.marks;
    it->second.whole = it->second.whole || d.whole;
  }
}

// The entries use a store name of their own, so they never mix with those of a journal. Each name
// raises n_, even if it was already marked.
void JournalTails::RemarkTopics(const std::vector<std::string>& topics) {
  if (topics.empty()) return;
  MutexLock lock(mu_);
  for (const std::string& name : topics) {
    topics_.Entry(name).MakeWhole();
    std::string key = "remark/" + name;
    auto it = dirty_.find(key);
    if (it == dirty_.end()) {
      it = dirty_.emplace(std::move(key), DirtyMark{}).first;
      it->second.store = "remark";
      it->second.group = name;
      it->second.all_entities = true;
    }
    it->second.marks++;
    n_++;
  }
}

// A Record that copied the former callback may still call it after this returns.
void JournalTails::SetOnMarks(std::function<void()> fn) {
  MutexLock lock(mu_);
  on_marks_ = std::move(fn);
}

// fn runs with pass_mu_ held, so it must not call Pass, Seqs or Close, which take that lock.
void JournalTails::SetOnRecord(std::function<void(int64_t, const std::vector<Mark>&)> fn) {
  kesh::MutexLock pass(pass_mu_);
  on_record_ = std::move(fn);
}

// Waits for a running pass, so the positions are never those of a half-read pass.
StoreSeqs JournalTails::Seqs() {
  kesh::MutexLock pass(pass_mu_);
  StoreSeqs out;
  for (const auto& [name, t] : tails_) out[name] = t->Seq();
  return out;
}

std::vector<DirtyEntry> JournalTails::DirtyMarks() const {
  MutexLock lock(mu_);
  return EntriesOf(dirty_);
}

std::vector<DirtyEntry> JournalTails::LastPaidMarks() const {
  MutexLock lock(mu_);
  return EntriesOf(paid_);
}

std::vector<TopicMark> JournalTails::DirtyTopics() const {
  MutexLock lock(mu_);
  return topics_.List(*catalog_);
}

std::vector<TopicMark> JournalTails::LastPaidTopics() const {
  MutexLock lock(mu_);
  return paid_topics_.List(*catalog_);
}

int JournalTails::Outstanding() const {
  MutexLock lock(mu_);
  return n_;
}

bool JournalTails::Pending() const {
  MutexLock lock(mu_);
  // Dirty entries that Restore gives back without any topic do not count as pending.
  return n_ > 0 || !topics_.empty();
}

std::vector<std::string> JournalTails::OutstandingNames() const {
  MutexLock lock(mu_);
  return NamesOf(*catalog_, topics_, dirty_);
}

std::vector<std::string> JournalTails::PaidNames() const {
  MutexLock lock(mu_);
  return NamesOf(*catalog_, paid_topics_, paid_);
}

void JournalTails::SetPollObserverForTesting(
    std::function<void(std::string_view, size_t, bool)> fn) {
  kesh::MutexLock pass(pass_mu_);
  poll_observer_ = std::move(fn);
}

void JournalTails::SetTailTraceForTesting(std::function<void(std::string_view)> fn) {
  kesh::MutexLock pass(pass_mu_);
  tail_trace_ = std::move(fn);
  // Tails that are already open get the trace too.
  for (auto& [_, t] : tails_) t->SetTraceForTesting(tail_trace_);
}

}  // namespace kesh::engine
