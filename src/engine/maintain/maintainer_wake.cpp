// One wake of the maintainer: the interactive pass, the lanes, publishing,
// the full build and the reconciliation.
#include <malloc.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "base/log.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "base/thread.h"
#include "engine/catalog.h"
#include "engine/change_keys.h"
#include "engine/maintain/maintainer.h"
#include "engine/tables.h"

namespace kesh::engine {

namespace {

// A pass over thousands of rows replaces topics, keys and their read fields
// of tens of megabytes, most of it small blocks freed on this thread, whose
// arena keeps them until handed back: handed back after a publication, at
// most once a second, so that what the daemon holds after a flood is what
// it keeps, not what it freed on the way.
void HandBackFreed() {
  static std::atomic<int64_t> last_ms{0};
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
  // Whole seconds are not counted, just the distance from the last trim: after one at 5000 ms a
  // call at 5900 returns, one at 6000 trims. If two threads get here together, the exchange lets
  // one of them through.
  int64_t was = last_ms.load(std::memory_order_relaxed);
  if (now_ms - was < 1000 || !last_ms.compare_exchange_strong(was, now_ms)) return;
  (void)::malloc_trim(0);
}

// A caught failure on its way to the wake's recovery. It never leaves the
// maintainer.
struct WakeFailure {
  WakePanic wp;
};
// A pass that ended at a unit's edge because the maintainer stops.
struct WakeStopped {};

// The failure sites by name. The same text goes to TryingSite before an attempt and into the
// WakePanic after a failure, so back-off is found again only while both use the same constant.
constexpr std::string_view kSiteWakeText = "wake";
const std::string kSiteFullText = "the full build";
const std::string kSiteRecon = "the reconciliation";
const std::string kSitePublishText = "the publish";
const std::string kSiteOffer = "the offer arm";
const std::string kSiteInputs = "the inputs stage";

std::vector<std::string> Sorted(const TopicNameSet& s) { return {s.begin(), s.end()}; }

std::vector<std::string> TopicsIn(const wire::Snapshot& snap) {
  std::vector<std::string> out;
  for (const wire::TopicField& f : wire::TopicTable()) {
    if ((snap.*f.member).present()) out.emplace_back(f.key);
  }
  for (const auto& [key, _] : snap.extra) out.push_back(key);
  return out;
}

// Only ever sets the flags, so a second call in the same wake adds to the first. A whole registry
// entry sets both; group "reg.agent" sets week, and index too just when the catalog's index groups
// contain it.
void NoteRefresh(const Catalog& catalog, const DirtyMap& dirty, bool& index, bool& week) {
  for (const auto& [_, d] : dirty) {
    if (d.store != kStoreRegistry) continue;
    if (d.whole || catalog.IndexGroups().contains(d.group) || d.group == kGroupResync) index = true;
    if (d.whole || d.group == "reg.agent" || d.group == "registry.ours") week = true;
  }
}

std::string JoinTopics(const std::vector<std::string>& v) { return fmt::format("{}", fmt::join(v, ",")); }

}  // namespace

// What one wake has taken and done so far. It lives in RunWake, outside the try blocks, so that
// PutBack can still read it after WakeBody has unwound.
struct Maintainer::WakeState {
  Time now{};
  Time at{};
  TopicNameSet set;
  TopicNameSet whole;
  // Left by an earlier pass, or marked interactive outside the lane; the enrichment pass builds
  // these whole.
  TopicNameSet carry;
  // Built by an earlier pass of this wake; a new mark on one of these goes to the next wake.
  TopicNameSet rebuilt;
  TopicNameSet send;
  // The interactive pass reported fast work: topic "work" then stays due for the ingestion pass
  // although it is in rebuilt.
  bool fastWork = false;
  bool refreshIndex = false;
  bool refreshWeek = false;
  bool cold = false;
  bool full = false;
  bool recon_due = false;
  // What was taken from the journal tail in this wake.
  bool took = false;
  TakenMarks taken;
  // Stays false while the inputs site backs off or its read fails, so a later Gather in the wake
  // may try again.
  bool gathered = false;
  std::shared_ptr<const BuildInputs> in;
};

// Shared by the reading thread and Serving. The failure needs no lock: it is written before done
// is set and read after the join, or on the same thread when none could be started.
struct Maintainer::ServedRead {
  std::atomic<bool> done{false};
  std::optional<WakePanic> failure;  // read after the join
};

void Maintainer::RunWake(Time now) {
  wakes_++;
  bool beats_wanted = host_.HeartbeatsWanted();
  {
    kesh::MutexLock lock(mu_);
    running_ = true;
    ++begun_;
    // Cleared at the start and not at the end: a request made while this wake runs may concern a
    // write it no longer reads, so it must survive to the next wake.
    wake_now_ = false;
    attempted_ = {std::string(kSiteWakeText)};
    panicked_.clear();
  }
  WakeState w;
  w.now = now;
  bool stopped = false;
  // The inner try answers a failed wake by giving its marks back; the outer one catches a failure
  // of that giving back, so running_ is still cleared and waiters are still notified below.
  try {
    try {
      // The heartbeat probe is asked before mu_ is taken: no host call runs
      // under it.
      host_.TailJournal();
      host_.ProbeHeldPIDs();
      bool beat_due = false;
      {
        kesh::MutexLock lock(mu_);
        // Reset after the journal was tailed: this wake takes what kicks up to here announced, and
        // a kick from here on sets a new coalescing instant.
        ingest_at_ = Time{};
        w.full = full_wanted_;
        full_wanted_ = false;
        // Not due before a first full build has set last_recon_. With an interval of 60 s, a last
        // run at 100 and a deferred try at 165, it is due at max(160, 166) = 166.
        w.recon_due = !IsZero(last_recon_) &&
                      now >= std::max(last_recon_ + cfg_.Reconcile, recon_tried_ + kSecond);
        if (!IsZero(last_heartbeat_) && now >= last_heartbeat_ + cfg_.Heartbeat && beats_wanted) {
          beat_due = true;
          last_heartbeat_ = now;
        }
      }
      if (beat_due)
        for (std::string_view t : catalog_->HeartbeatTopics()) w.send.emplace(t);
      WakeBody(w);
    } catch (WakeStopped&) {
      stopped = true;
      Say("maintain: a build stopped at shutdown; nothing of it was kept");
      PutBack(w);
    } catch (WakeFailure& f) {
      Recover(w, std::move(f.wp));
    } catch (...) {
      CaughtFailure c = CatchCurrent();
      Recover(w, WakePanic{std::string(kSiteWakeText), {}, c.text, c.stack});
    }
  } catch (...) {
    CaughtFailure c = CatchCurrent();
    Say(fmt::format("maintain: putting a failed wake's marks back failed ({})\n{}", c.text, c.stack));
  }
  try {
    // Asks with a fresh time, not the wake's: a topic clock that came due while the wake ran gets
    // its mark and a kick here.
    if (host_.MarkClock(Now()) > 0) Kick();
  } catch (...) {
    CaughtFailure c = CatchCurrent();
    NotePanic(WakePanic{std::string(kSiteWakeText), {}, c.text, c.stack});
  }
  EndEpisodes();
  kesh::MutexLock lock(mu_);
  running_ = false;
  // A stopped wake published nothing: a read-your-writes waiter is not told
  // it caught up.
  if (!stopped) ++ended_;
  ended_cv_.NotifyAll();
}

// Runs the lanes in order: interactive, offer arm, ingestion, enrichment, reconcile. A full build
// replaces them when one is owed or the engine is cold. A failure leaves by exception, with w
// telling RunWake what to give back.
void Maintainer::WakeBody(WakeState& w) {
  const Time now = w.now;
  host_.MarkClock(now);
  if (w.full || !host_.Warm()) {
    // Set for a cold engine too, so that PutBack owes the full build again if this one fails.
    w.full = true;
    FullBuild(now);
    return;
  }

  // Read before the marks and the builds: a file that changes later differs from the baseline
  // MemoMarks sets, and a later wake finds it.
  std::optional<Stamps> stamps = host_.FileStamps();
  w.taken = host_.TakeMarks();
  // Set after TakeMarks has returned: if that call throws, PutBack has nothing to restore.
  w.took = true;
  w.at = Now();
  TopicNameSet memo = host_.MemoMarks(stamps);
  for (const auto& [t, _] : w.taken.topics.entries()) w.set.insert(t);
  w.set.insert(memo.begin(), memo.end());
  // Memo marks carry no records of what moved, so their topics are rebuilt whole.
  w.whole = memo;
  for (std::string_view t : catalog_->HeartbeatTopics()) {
    if (!w.send.contains(t)) continue;
    w.set.emplace(t);
    w.whole.emplace(t);
  }
  NoteRefresh(*catalog_, w.taken.dirty, w.refreshIndex, w.refreshWeek);

  InteractivePass(w);
  // The marks stay taken during this full build; if it fails, PutBack restores them and owes the
  // build again.
  if (w.cold) {
    w.full = true;
    FullBuild(now);
    return;
  }

  // The offer arm, then what arrived while it ran.
  if (cfg_.Before && TryingSite(kSiteOffer)) {
    Serving(w, kSiteOffer, [this, now] { cfg_.Before(now); });
  }
  host_.TailJournal();
  TakenMarks second = host_.TakeMarks();
  std::vector<std::string> aside;
  for (const auto& [t, e] : second.topics.entries()) {
    // A topic the interactive pass has already built would be skipped by the ingestion pass, and
    // its new mark lost with it. Such marks are set aside and given back for another wake; the
    // others join this one.
    if (!w.rebuilt.contains(t) || (t == "work" && w.fastWork)) {
      w.set.insert(t);
      w.taken.topics.Merge(t, e);
    } else {
      aside.push_back(t);
    }
  }
  if (!aside.empty()) {
    std::sort(aside.begin(), aside.end());
    host_.RestoreMarks(second, aside);
    Kick();
  }
  for (const auto& [k, d] : second.dirty) w.taken.dirty[k] = d;
  w.taken.n += second.n;
  NoteRefresh(*catalog_, second.dirty, w.refreshIndex, w.refreshWeek);

  if (host_.Draining()) return;

  // Ingestion: the interactive lane's marked topics, and the ingestion ones.
  TopicNameSet want;
  for (const std::string& t : w.set) {
    if (lane_.contains(t) || ingest_.contains(t)) want.insert(t);
  }
  if (!want.empty()) {
    Gather(w, want);
    // Gather serves interactive passes while it waits, and these may have built some of the wanted
    // topics meanwhile.
    std::erase_if(want, [&](const std::string& t) {
      return w.rebuilt.contains(t) && !(t == "work" && w.fastWork);
    });
  }
  if (!want.empty()) {
    PassPlan p = BasePlan();
    TopicNameSet allow = lane_;
    for (const std::string& t : want)
      if (ingest_.contains(t)) allow.insert(t);
    p.allow = std::move(allow);
    p.want = want;
    p.in = w.in;
    p.records = w.taken.topics;
    p.whole = w.whole;
    p.refreshIndex = w.refreshIndex;
    p.refreshWeek = w.refreshWeek;
    PassResult r = RunPass(now, p);
    DeferTopics(r.deferred);
    // Cleared once the pass has succeeded, so later passes do not refresh again and PutBack does
    // not drop the result. When RunPass throws, the flags are still set and PutBack drops what was
    // refreshed.
    w.refreshIndex = w.refreshWeek = false;
    PublishPass(r, w.at, "ingestion");
    w.carry.insert(r.carry.begin(), r.carry.end());
    w.rebuilt.insert(r.Rebuilt.begin(), r.Rebuilt.end());
  }

  if (host_.Draining()) return;

  // Enrichment: every other marked topic, and what earlier passes carried.
  want.clear();
  for (const std::string& t : w.set) {
    // An ingestion topic comes back here if the ingestion pass did not rebuild it. A topic in the
    // lane alone stays out, unless it was carried, and every other marked topic goes in.
    if (ingest_.contains(t) ? !w.rebuilt.contains(t) : !lane_.contains(t)) want.insert(t);
  }
  TopicNameSet whole = w.whole;
  want.insert(w.carry.begin(), w.carry.end());
  whole.insert(w.carry.begin(), w.carry.end());
  if (!want.empty()) {
    Gather(w, want);
    // Interactive passes served during the gather may have carried more.
    want.insert(w.carry.begin(), w.carry.end());
    whole.insert(w.carry.begin(), w.carry.end());
    PassPlan p = BasePlan();
    p.want = want;
    p.in = w.in;
    p.records = w.taken.topics;
    p.whole = whole;
    p.refreshIndex = w.refreshIndex;
    p.refreshWeek = w.refreshWeek;
    p.send = w.send;
    PassResult r = RunPass(now, p);
    DeferTopics(r.deferred);
    PublishPass(r, w.at, "enrichment");
    // No later pass of this wake takes what this one carries, so it is marked again and a new wake
    // is asked for.
    if (!r.carry.empty()) {
      host_.RemarkTopics(Sorted(r.carry));
      Kick();
    }
  }

  // Reconcile: the topics that show a reconciliation's counted misses.
  if (w.recon_due) {
    int counted = Reconcile(now);
    // The misses just counted change what these topics show, so they are built once more, after
    // Reconcile has noted them.
    if (counted > 0 && !host_.Draining() && !recon_.empty()) {
      TopicNameSet shown = recon_;
      Gather(w, shown);
      PassPlan p = BasePlan();
      p.want = shown;
      p.in = w.in;
      p.whole = shown;
      PassResult r = RunPass(now, p);
      DeferTopics(r.deferred);
      PublishPass(r, w.at, "reconcile");
    }
  }
}

void Maintainer::Recover(WakeState& w, WakePanic wp) {
  if (wp.site.empty()) wp.site = kSiteWakeText;
  NotePanic(wp);
  PutBack(w);
}

// Undoes the taking, so that a later wake finds the same work. Marks with records go back through
// RestoreMarks, together with the dirty entries; topics without a record are marked whole.
void Maintainer::PutBack(WakeState& w) {
  std::vector<std::string> taken;
  if (w.took) {
    for (const auto& [t, _] : w.taken.topics.entries()) taken.push_back(t);
    std::sort(taken.begin(), taken.end());
    host_.RestoreMarks(w.taken, taken);
  }
  TopicNameSet remark = w.carry;
  for (const std::string& t : w.set) {
    // Memo and heartbeat topics come without a taken mark. MemoMarks has already moved its
    // baseline, so a memo change not marked again here would not be found by the next comparison.
    if (!w.taken.topics.Find(t)) remark.insert(t);
  }
  if (!remark.empty()) host_.RemarkTopics(Sorted(remark));
  if (w.full) {
    kesh::MutexLock lock(mu_);
    full_wanted_ = true;
  }
  if (w.refreshIndex || w.refreshWeek) host_.DropRefreshed(w.refreshIndex, w.refreshWeek);
  Kick();
}

PassPlan Maintainer::BasePlan() {
  PassPlan p;
  p.blocked = BlockedTopics();
  p.onUnit = [this](std::string_view site) { AttemptSite(site); };
  p.stopping = [this] { return stop_.IsClosed(); };
  return p;
}

// Turns the outcome of a pass into control flow: an error or a stop becomes an exception that
// unwinds WakeBody to RunWake, so callers handle finished passes only.
PassResult Maintainer::RunPass(Time now, const PassPlan& plan) {
  PassOutcome out = host_.Pass(now, plan);
  if (!out) throw WakeFailure{std::move(out.error())};
  if (out->stopped) throw WakeStopped{};
  return std::move(*out);
}

void Maintainer::DeferTopics(const TopicNameSet& topics) {
  // Asks for no wake, unlike the carried topics of the enrichment pass: deferred topics wait for
  // one that comes for another reason.
  if (!topics.empty()) host_.RemarkTopics(Sorted(topics));
}

// Runs at the start of a wake and again from Serving whenever the wait there is broken, so it must
// cope with having nothing to do and with w being partly filled.
void Maintainer::InteractivePass(WakeState& w) {
  TopicNameSet taken = host_.TakeInteractive();
  if (taken.empty()) return;
  try {
    // Its own instant rather than w.at, as these marks may have been taken well after the wake's.
    Time at = Now();
    TopicNameSet want;
    for (const std::string& t : taken) {
      if (lane_.contains(t)) {
        want.insert(t);
      } else {
        w.carry.insert(t);
      }
    }
    if (want.empty()) return;
    PassPlan p = BasePlan();
    p.want = std::move(want);
    p.allow = lane_;
    p.refreshIndex = w.refreshIndex;
    p.refreshWeek = w.refreshWeek;
    PassResult r = RunPass(w.now, p);
    DeferTopics(r.deferred);
    if (r.cold) {
      w.cold = true;
      // Everything taken goes back as interactive marks, since a cold pass published nothing.
      host_.MarkInteractive(Sorted(taken));
      return;
    }
    w.refreshIndex = w.refreshWeek = false;
    PublishPass(r, at, "interactive");
    w.rebuilt.insert(r.Rebuilt.begin(), r.Rebuilt.end());
    if (r.fastWork) w.fastWork = true;
    w.carry.insert(r.carry.begin(), r.carry.end());
  } catch (...) {
    // TakeInteractive has emptied the interactive marks, so they are given back as ordinary ones
    // before the failure goes on to RunWake.
    host_.RemarkTopics(Sorted(taken));
    throw;
  }
}

// Runs a slow read on a second thread while this one goes on serving interactive passes. It
// returns after the read has been joined, and throws the read's failure on the maintainer's
// thread.
void Maintainer::Serving(WakeState& w, const std::string& site, std::function<void()> read) {
  auto st = std::make_shared<ServedRead>();
  std::function<void()> body = [this, st, site, read = std::move(read)] {
    try {
      read();
    } catch (WakeFailure& f) {
      st->failure = std::move(f.wp);
    } catch (...) {
      CaughtFailure c = CatchCurrent();
      st->failure = WakePanic{site, {}, c.text, c.stack};
    }
    // Set before the poke, so that a waiter woken by it finds the read done and does not sleep
    // again.
    st->done.store(true);
    Poke(false);
  };
  Result<std::thread> started = StartThread(site, body);
  if (!started) {
    // Read here instead: the interactive passes wait for it this once.
    Log("engine: " + site + " is read without serving beside it: " + started.error().text());
    body();
    if (st->failure) throw WakeFailure{*st->failure};
    return;
  }
  std::thread& t = *started;
  auto finish = [&] {
    t.join();
    if (st->failure) throw WakeFailure{*st->failure};
  };
  for (;;) {
    auto sig = std::make_shared<Signal>();
    bool woke = false;
    {
      kesh::MutexLock lock(mu_);
      if (wake_pending_) {
        wake_pending_ = false;
        woke = true;
      } else {
        sleeping_ = sig;
      }
    }
    if (!woke) {
      // Checked again after sleeping_ was set. If the read ended before that, done is seen here;
      // if it ends later, its poke finds the signal and closes it. Without this check the wait
      // could miss the end.
      if (!st->done.load() && !stop_.IsClosed()) sig->Wait();
      kesh::MutexLock lock(mu_);
      if (sleeping_ == sig) sleeping_.reset();
    }
    // A stop ends the serving but not the read: finish still joins the thread, so stopping lasts
    // until the read returns.
    if (st->done.load() || stop_.IsClosed()) {
      finish();
      return;
    }
    try {
      InteractivePass(w);
    } catch (...) {
      // The read never outlives its wake; its result is dropped.
      t.join();
      throw;
    }
  }
}

// Reads the build inputs at most once per wake, and just when a wanted topic needs them. While the
// site backs off, w.in stays null and the passes run without it.
void Maintainer::Gather(WakeState& w, const TopicNameSet& want) {
  if (w.gathered || !ReachesGather(*catalog_, want)) return;
  if (!TryingSite(kSiteInputs)) return;
  // The reading thread writes to this holder and not to w, which interactive passes use on this
  // thread at the same time; w.in is set after the join.
  auto got = std::make_shared<std::shared_ptr<const BuildInputs>>();
  Time now = w.now;
  Serving(w, kSiteInputs, [this, got, now] { *got = host_.GatherInputs(now); });
  w.in = std::move(*got);
  w.gathered = true;
}

// ---- Publishing ----

void Maintainer::PublishPass(const PassResult& r, Time at, std::string_view lane) {
  passes_++;
  if (r.Rebuilt.empty()) return;
  {
    kesh::MutexLock lock(mu_);
    // Reconcile uses this to tell a late topic that had its pass since the last reconciliation
    // from one that had none.
    rebuilt_since_.insert(r.Rebuilt.begin(), r.Rebuilt.end());
  }
  if (cfg_.Verbose) {
    std::string rows;
    if (r.rows.ran && r.rows.byRecord) {
      const registry::BookChanges& c = r.rows.changes;
      rows = fmt::format(" rows=record decided={} superseded={} recovered={} folded={} unmoved={}",
                         c.Decided, c.Superseded, c.Recovered, c.Folded, c.FoldsUnmoved);
    } else if (r.rows.ran) {
      rows = " rows=whole";
    }
    Say(fmt::format("maintain lane={} rebuilt={} moved={}{}", lane, JoinTopics(r.Rebuilt),
                     JoinTopics(r.Moved), rows));
  }
  Send(MaintainPublish{r.Snap, r.All, at, false, std::string(lane)});
  HandBackFreed();
}

// Returns false when the publication did not go out, after unsending its topics so that the next
// pass sends them again. While the engine drains it returns true without publishing, so a full
// build is not owed again.
bool Maintainer::Send(const MaintainPublish& p) {
  if (host_.Draining()) return true;
  std::vector<std::string> topics = TopicsIn(p.Snap);
  if (!TryingSite(kSitePublishText)) {
    host_.Unsend(topics);
    return false;
  }
  try {
    if (cfg_.Publish) cfg_.Publish(p);
    return true;
  } catch (...) {
    CaughtFailure c = CatchCurrent();
    NotePanic(WakePanic{kSitePublishText, topics, c.text, c.stack});
    host_.Unsend(topics);
    // The first failure of an episode asks for a wake at once; from the second on, the retry waits
    // for the back-off.
    if (SiteRepeat(kSitePublishText) == 1) Kick();
    return false;
  }
}

// ---- Full build and reconcile ----

wire::Snapshot Maintainer::SiteBuild(const std::string& site, Time now) {
  try {
    return cfg_.FullBuild ? cfg_.FullBuild(now) : host_.Snapshot(now);
  } catch (WakeFailure&) {
    throw;
  } catch (...) {
    CaughtFailure c = CatchCurrent();
    // Names the site that failed, so that the full build or the reconciliation backs off by itself
    // and not the whole wake.
    throw WakeFailure{WakePanic{site, {}, c.text, c.stack}};
  }
}

void Maintainer::FullBuild(Time now) {
  {
    kesh::MutexLock lock(mu_);
    full_in_flight_ = true;
  }
  // Cleared on every way out, exceptions included; left set, it would make RequestFull ignore
  // later requests.
  ScopeExit clear([this] {
    kesh::MutexLock lock(mu_);
    full_in_flight_ = false;
  });
  // At shutdown a full build is not begun: it only computes topics.
  if (stop_.IsClosed()) throw WakeStopped{};
  if (cfg_.Before) cfg_.Before(now);
  host_.TailJournal();
  Time at = Now();
  // Read before the build and adopted after it: a file that changes during the build still differs
  // from the baseline, and a failed build leaves the old baseline in place.
  std::optional<Stamps> stamps = host_.FileStamps();
  if (!TryingSite(kSiteFullText)) {
    kesh::MutexLock lock(mu_);
    full_wanted_ = true;
    return;
  }
  wire::Snapshot snap = SiteBuild(kSiteFullText, now);
  host_.AdoptStamps(stamps);
  fulls_++;
  {
    kesh::MutexLock lock(mu_);
    // A full build starts the reconcile and heartbeat intervals anew, and what earlier
    // reconciliations noted as late no longer counts.
    last_recon_ = now;
    last_heartbeat_ = now;
    late_last_.clear();
    rebuilt_since_.clear();
  }
  if (!Send(MaintainPublish{snap, snap, at, true, "full"})) {
    kesh::MutexLock lock(mu_);
    full_wanted_ = true;
  }
}

// Compares a full build with the keys held for what was published, and republishes what differs
// with no mark to explain it. Returns how many topics that were; 0 also when it was put off, in
// which case last_recon_ is unmoved and it stays due.
int Maintainer::Reconcile(Time now) {
  if (!host_.TryLockScan()) {
    DeferReconcile();
    return 0;
  }
  ScopeExit unlock([this] { host_.UnlockScan(); });
  if (host_.Draining()) return 0;

  host_.TailJournal();
  std::optional<Stamps> stamps = host_.FileStamps();
  bool pending = host_.PendingMarks(stamps);
  bool overdue;
  {
    kesh::MutexLock lock(mu_);
    // With an interval of 10 minutes and a last run at 12:00, it is due from 12:10, gives way to
    // pending marks until 12:20, and then runs in spite of them.
    overdue = !IsZero(last_recon_) && now >= last_recon_ + 2 * cfg_.Reconcile;
  }
  // Pending marks would show as differences that are no misses: wait for a
  // quiet moment, but not past twice the interval.
  if (pending && !overdue) {
    DeferReconcile();
    return 0;
  }
  if (!TryingSite(kSiteRecon)) {
    DeferReconcile();
    return 0;
  }

  std::optional<std::map<std::string, std::shared_ptr<const std::string>>> held = host_.HeldKeys();
  std::function<void()> gone = host_.TakePIDProbes();
  TopicNameSet before = host_.MarksSinceBuild();
  Time at = Now();

  wire::Snapshot snap = SiteBuild(kSiteRecon, now);

  if (gone) gone();
  host_.AdoptStamps(stamps);
  reconciles_++;
  {
    kesh::MutexLock lock(mu_);
    last_recon_ = now;
  }
  int64_t paid = snap.timing ? snap.timing->marks : 0;

  // Marks from before the build, marks made during it and those the build itself paid for all
  // explain a difference, so their topics count as late, not as missed.
  TopicNameSet late = host_.MarksSinceBuild();
  late.insert(before.begin(), before.end());
  TopicNameSet paid_reach = host_.PaidReach();
  late.insert(paid_reach.begin(), paid_reach.end());

  TopicNameSet late_last, rebuilt_since;
  {
    kesh::MutexLock lock(mu_);
    // Taken over and emptied in one step, after the build: if the build throws, both sets are
    // still there for the next try.
    late_last.swap(late_last_);
    rebuilt_since.swap(rebuilt_since_);
  }

  wire::Snapshot healing;
  healing.read_at = snap.read_at;
  std::vector<std::string> words, missed, late_list;
  TopicNameSet late_now;
  std::map<std::string, std::string> keep;
  int healed = 0;
  for (const wire::TopicField& f : wire::TopicTable()) {
    if (!held) break;
    std::string topic(f.key);
    const wire::TopicValue& v = snap.*f.member;
    std::string nk = ChangeKeyOf(*catalog_, v);
    auto hk = held->find(topic);
    std::string old = hk == held->end() ? std::string() : *hk->second;
    // A topic with no held key counts as different even when its new key is empty.
    if (hk != held->end() && nk == old) continue;

    TopicNameSet fields = TopicFields(*catalog_, topic, old, nk);
    std::vector<std::string> names(fields.begin(), fields.end());
    if (names.size() > 6) {
      names.resize(6);
      names.push_back("…");
    }
    std::string word = fmt::format("{}({})", topic, fmt::join(names, " "));
    bool is_late = late.contains(topic);
    // Late gives a topic one reconciliation of grace. Late at the last one, not rebuilt since and
    // late again, it falls through and is counted as missed; had a pass rebuilt it in between, it
    // would be left to its mark once more.
    if (is_late && late_last.contains(topic) && !rebuilt_since.contains(topic)) {
      word += "[late twice]";
    } else if (is_late) {
      word += "[late]";
      late_now.insert(topic);
      late_list.push_back(topic);
      // The old key is held again, so that the pass of the topic's own mark still sees a
      // difference and sends it.
      keep[topic] = old;
      words.push_back(std::move(word));
      continue;
    }
    missed.push_back(topic);
    words.push_back(std::move(word));
    healing.SetTopic(topic, v);
    healed++;
  }
  if (!keep.empty()) host_.HoldBack(keep);
  {
    kesh::MutexLock lock(mu_);
    late_last_ = std::move(late_now);
  }
  if (words.empty()) return 0;
  missed_ += healed;
  Say(fmt::format(
      "reconcile topics={} marks_since={} pending={} counted={} late={} late_topics={} (the rest "
      "healed by this publish; [late]: a mark not yet built — pending, paid by this build, or "
      "recorded during it — reaches it, left to that mark's pass; [late twice]: no pass came, "
      "counted)",
      JoinTopics(words), paid, pending, healed, late_list.size(), JoinTopics(late_list)));
  if (healed > 0) {
    // Sends the missed topics alone, with the whole build beside them. The result is not needed:
    // on a failure Send has already unsent them.
    Send(MaintainPublish{healing, snap, at, false, "reconcile"});
    NoteMisses(now, missed);
  }
  return healed;
}

}  // namespace kesh::engine
