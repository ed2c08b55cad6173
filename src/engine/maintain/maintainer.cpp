// The maintainer's loop, its wake deadline and its failure sites.
#include "engine/maintain/maintainer.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "base/log.h"
#include "base/strconv.h"
#include "base/thread.h"
#include "engine/catalog.h"
#include "engine/tables.h"

namespace kesh::engine {

namespace {

Duration OrDefault(Duration d, Duration def) { return d <= Duration::zero() ? def : d; }

template <class Names>
TopicNameSet TopicNamesOf(const Names& names) {
  TopicNameSet s;
  for (std::string_view t : names) s.insert(std::string(t));
  return s;
}

constexpr std::string_view kSiteWake = "wake";
constexpr std::string_view kSiteFull = "the full build";
constexpr std::string_view kSitePublish = "the publish";

}  // namespace

// Must be called from inside a catch block: the bare rethrow below ends the process when no
// exception is being handled.
CaughtFailure CatchCurrent() {
  CaughtFailure f;
  try {
    throw;
  } catch (const std::exception& e) {
    f.text = e.what();
  } catch (...) {
    // Reached for a thrown value that is not a std::exception, an int for example; the name
    // printed is the mangled one.
    const std::type_info* t = abi::__cxa_current_exception_type();
    f.text = t ? fmt::format("a thrown {}", t->name()) : "an unknown failure";
  }
  // The stack has already unwound to the handler, so these frames show where the failure was
  // caught, not where it was thrown. At most 64 are kept.
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    if (i) f.stack += '\n';
    f.stack += names ? names[i] : fmt::format("{}", frames[i]);
  }
  // The names live in the same block as the array, so this one free releases them all.
  free(names);
  return f;
}

Maintainer::Maintainer(MaintainHost& host, MaintainConfig cfg)
    : host_(host),
      cfg_(std::move(cfg)),
      clock_(cfg_.clock ? *cfg_.clock : SystemClock()),
      catalog_(host.Declared()),
      lane_(TopicNamesOf(catalog_->InteractiveLane())),
      ingest_(TopicNamesOf(catalog_->IngestTopics())),
      recon_(TopicNamesOf(catalog_->ReconcileTopics())) {
  // An unset duration is zero and takes its default here, so the deadline arithmetic further down
  // can count on positive values.
  cfg_.Coalesce = OrDefault(cfg_.Coalesce, kDefaultCoalesce);
  cfg_.Reconcile = OrDefault(cfg_.Reconcile, kDefaultReconcile);
  cfg_.Heartbeat = OrDefault(cfg_.Heartbeat, kDefaultHeartbeat);
}

Maintainer::~Maintainer() { Stop(); }

// Some callers hold mu_ here, so a supplied cfg_.Now must not call back into the maintainer.
// Deadlines reckoned from this time are slept out on clock_, so the two have to agree.
Time Maintainer::Now() const { return cfg_.Now ? cfg_.Now() : clock_.Now(); }

void Maintainer::Say(std::string_view line) const {
  if (cfg_.log) {
    cfg_.log(line);
  } else {
    Log(line);
  }
}

void Maintainer::Attach() {
  {
    kesh::MutexLock lock(mu_);
    if (attached_ || stopped_) return;
    attached_ = true;
  }
  // Called with mu_ released, so the host may call back in. shared_from_this needs the maintainer
  // to be owned by a shared_ptr already.
  host_.Attach(shared_from_this());
}

void Maintainer::Start() {
  Attach();
  {
    kesh::MutexLock lock(mu_);
    if (started_ || stopped_) return;
    started_ = true;
  }
  Result<std::thread> t = StartThread("the maintainer", [this] { Loop(); });
  if (!t) {
    // Only the upkeep is lost; a later Start tries again.
    {
      kesh::MutexLock lock(mu_);
      started_ = false;
    }
    Log("engine: the maintainer is not running: " + t.error().text() + "; still serving");
    return;
  }
  thread_ = std::move(*t);
}

// The first caller shuts the loop down and joins it; a later caller only waits for the loop to
// end.
void Maintainer::Stop() {
  bool first, started, attached;
  {
    kesh::MutexLock lock(mu_);
    first = !stopped_;
    stopped_ = true;
    started = started_;
    attached = attached_;
  }
  if (!first) {
    if (started) done_.Wait();
    return;
  }
  // Closed before the poke: SleepUntil registers its signal and then checks stop_, so either the
  // poke finds the signal or the loop sees the stop. The other order could leave it asleep until
  // its deadline.
  stop_.Close();
  ended_cv_.NotifyAll();
  Poke(false);
  if (started) thread_.join();
  if (attached) host_.Detach(this);
}

void Maintainer::Poke(bool wake) {
  std::shared_ptr<Signal> sig;
  {
    kesh::MutexLock lock(mu_);
    sig = std::move(sleeping_);
    sleeping_.reset();
    // Nobody is asleep to be woken, so the wake is remembered and the next SleepUntil returns at
    // once.
    if (!sig && wake) wake_pending_ = true;
  }
  if (sig) sig->Close();
}

void Maintainer::Kick() {
  {
    kesh::MutexLock lock(mu_);
    // Only the first kick sets the instant, so a stream of kicks cannot push the wake back. With a
    // 250 ms coalesce, kicks at 0 and 200 ms are both due at 250 ms.
    if (IsZero(ingest_at_)) ingest_at_ = Now();
  }
  Poke(true);
}

void Maintainer::Wake() { Poke(true); }

void Maintainer::RequestFull() {
  {
    kesh::MutexLock lock(mu_);
    if (full_in_flight_) return;
    full_wanted_ = true;
  }
  Poke(true);
}

bool Maintainer::Settled() const {
  kesh::MutexLock lock(mu_);
  return !running_ && IsZero(ingest_at_) && !full_wanted_;
}

bool Maintainer::CatchUp(Duration bound) {
  // The journals are read on this thread first: a write committed before
  // the call is then either still marked or taken by a wake.
  host_.TailJournal();
  const bool marked = host_.PendingMarks(std::nullopt);
  uint64_t target = 0;
  {
    kesh::MutexLock lock(mu_);
    if (stopped_) return false;
    // A wake takes the marks only while it runs: none marked and none
    // running means what was taken has been published.
    if (!marked && !running_ && IsZero(ingest_at_) && !full_wanted_) return true;
    // A wake already running may have taken its marks before this call, so only a later one
    // counts: with begun_ at 7 the wait is for ended_ to reach 8.
    target = begun_ + 1;
    wake_now_ = true;
  }
  Poke(true);
  kesh::MutexLock lock(mu_);
  // The bound is real time, whatever clock the loop sleeps on.
  const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(bound.count());
  while (ended_ < target && !stopped_ && ended_cv_.WaitUntil(mu_, until)) {
  }
  return ended_ >= target;
}

// Copies the state under mu_, then asks the host with the lock released. The result says either
// that a wake is due now or when to look again.
Maintainer::StepResult Maintainer::Due(Time now) {
  Time retry{};
  bool full, full_stuck, ingest_set, beat_set, recon_set;
  Time ingest, beat, recon_due;
  bool forced;
  auto backing = [&](std::string_view site) {
    mu_.AssertHeld();  // called only below, under mu_
    auto it = sites_.find(site);
    return it != sites_.end() && it->second.until > now;
  };
  {
    kesh::MutexLock lock(mu_);
    for (const auto& [_, s] : sites_) {
      if (s.until > now && (IsZero(retry) || s.until < retry)) retry = s.until;
    }
    full = full_wanted_;
    forced = wake_now_;
    // A full build that cannot progress: its own site or the wake backs off,
    // or it would build everything only to find the publish refusing it.
    full_stuck = backing(kSiteFull) || backing(kSiteWake) || backing(kSitePublish);
    ingest_set = !IsZero(ingest_at_);
    ingest = ingest_at_;
    beat_set = !IsZero(last_heartbeat_);
    beat = last_heartbeat_ + cfg_.Heartbeat;
    recon_set = !IsZero(last_recon_);
    // A deferred reconcile stays overdue, so recon_tried_ holds it off for a second: due at
    // 10:05:00 and deferred then, it comes round at 10:05:01 rather than at once.
    recon_due = std::max(last_recon_ + cfg_.Reconcile, recon_tried_ + kSecond);
  }
  // Interactive marks are only served by a wake that is not a full build;
  // when the wake can only be one and it is stuck, waiting on them would
  // run wakes back to back.
  bool only_full = full || !host_.Warm();
  bool ready_now = (full && !full_stuck) ||
                   (host_.InteractiveWaiting() && !(only_full && full_stuck));
  // A forced wake, as CatchUp asks for, goes ahead even while sites are backing off.
  if (ready_now || forced) return {true, now};

  Time next = now + kMaintainCadence;
  auto lower = [&](Time t) {
    if (t < next) next = t;
  };
  if (ingest_set) lower(ingest + cfg_.Coalesce);
  if (auto c = host_.NextClock()) lower(*c);
  if (recon_set) lower(recon_due);
  if (beat_set && host_.HeartbeatsWanted()) lower(beat);
  if (!IsZero(retry)) lower(retry);
  return {next <= now, next};
}

Maintainer::StepResult Maintainer::Step() {
  Time now = Now();
  StepResult r = Due(now);
  // A deadline that came is a wake even when nothing else is due: the
  // steady cadence, a clock's or a retry's.
  {
    kesh::MutexLock lock(mu_);
    // Due counts the cadence from the present each time, so alone it would never arrive. Planned
    // for 115 s and woken then, Due answers 130 s; the remembered 115 s is what makes this a wake.
    if (!r.woke && !IsZero(planned_) && now >= planned_) r.woke = true;
    planned_ = r.woke ? Time{} : r.next;
  }
  if (r.woke) RunWake(now);
  return r;
}

Maintainer::PanicSite Maintainer::SiteState(std::string_view site) const {
  kesh::MutexLock lock(mu_);
  auto it = sites_.find(site);
  return it == sites_.end() ? PanicSite{} : it->second;
}

void Maintainer::Loop() {
  while (!stop_.IsClosed()) {
    try {
      if (host_.Draining()) {
        // A draining host gets no more wakes; the thread parks here until Stop.
        stop_.Wait();
        break;
      }
      StepResult r = Step();
      if (r.woke) continue;
      SleepUntil(r.next);
    } catch (...) {
      // Wakes catch their own failures; this is the deadline's. The loop
      // goes on, a second later.
      CaughtFailure f = CatchCurrent();
      Say(fmt::format("maintain: the loop failed ({})\n{}", f.text, f.stack));
      // Reads clock_ rather than Now(), so a cfg_.Now that throws cannot fail the handler as well.
      SleepUntil(clock_.Now() + kSecond);
    }
  }
  done_.Close();
}

void Maintainer::SleepUntil(Time next) {
  auto sig = std::make_shared<Signal>();
  {
    kesh::MutexLock lock(mu_);
    if (wake_pending_) {
      wake_pending_ = false;
      return;
    }
    // Set under the same lock as the pending check, so a poke either left wake_pending_ or finds
    // this signal.
    sleeping_ = sig;
  }
  if (!stop_.IsClosed()) clock_.WaitUntil(next, sig.get());
  kesh::MutexLock lock(mu_);
  if (sleeping_ == sig) sleeping_.reset();
}

// ---- Failure sites ----

void Maintainer::NotePanic(const WakePanic& wp) {
  std::string site = wp.site.empty() ? std::string(kSiteWake) : wp.site;
  // The failure text is part of the key, so a site that fails in a new way starts a new count.
  std::string key = site + ": " + wp.r;
  std::vector<std::string> lines;
  {
    kesh::MutexLock lock(mu_);
    // A site counts once while it stays in panicked_, however often it fails.
    if (panicked_.contains(site)) return;
    panicked_.insert(site);
    auto it = sites_.find(site);
    if (it == sites_.end() || it->second.key != key) {
      if (it != sites_.end() && it->second.repeat > 1) {
        lines.push_back(fmt::format("maintain: {} panicked {} times in a row with {}", site,
                                    it->second.repeat, Quote(it->second.key)));
      }
      // A first failure gets no back-off: until stays zero and the next wake may try again.
      sites_[site] = PanicSite{key, 1, Time{}, wp.topics};
      lines.push_back(fmt::format("maintain: {} failed ({}); its marks are kept for the next wake\n{}",
                                  site, wp.r, wp.stack));
    } else {
      PanicSite& s = it->second;
      s.repeat++;
      for (const std::string& t : wp.topics) {
        if (std::find(s.topics.begin(), s.topics.end(), t) == s.topics.end()) s.topics.push_back(t);
      }
      // The second failure in a row waits 1 s, the third 2 s, the fourth 4 s. With a 5 minute
      // Reconcile the tenth waits 256 s and the eleventh, at 512 s, is cut to 300 s. The limit of
      // 20 keeps the shift in range.
      Duration delay = kSecond * (int64_t{1} << std::min(s.repeat - 2, 20));
      Duration capped = std::min(delay, cfg_.Reconcile);
      s.until = Now() + capped;
      if (delay >= cfg_.Reconcile) {
        lines.push_back(fmt::format("maintain: {} backing off, {} left, {} panics in a row", site,
                                    FormatDuration(RoundDuration(capped, kSecond)), s.repeat));
      }
    }
  }
  // Logged after mu_ is released, so the sink may call the maintainer.
  for (const std::string& l : lines) Say(l);
}

bool Maintainer::TryingSite(const std::string& site) {
  kesh::MutexLock lock(mu_);
  auto it = sites_.find(site);
  // A site refused here is not marked as attempted, so EndEpisodes keeps its count.
  if (it != sites_.end() && it->second.until > Now()) return false;
  attempted_.insert(site);
  return true;
}

void Maintainer::AttemptSite(std::string_view site) {
  kesh::MutexLock lock(mu_);
  attempted_.insert(std::string(site));
}

TopicNameSet Maintainer::BlockedTopics() {
  kesh::MutexLock lock(mu_);
  TopicNameSet out;
  Time now;
  bool any = false;
  for (const auto& [_, s] : sites_) {
    // A site without topics has nothing to block, and a zero until means it has failed only once.
    if (s.topics.empty() || IsZero(s.until)) continue;
    if (!any) {
      now = Now();
      any = true;
    }
    if (s.until > now) out.insert(s.topics.begin(), s.topics.end());
  }
  return out;
}

void Maintainer::EndEpisodes() {
  std::vector<std::string> lines;
  {
    kesh::MutexLock lock(mu_);
    for (auto it = sites_.begin(); it != sites_.end();) {
      // Only a site that was tried and did not fail has recovered. One that was skipped while
      // backing off has proved nothing and keeps its entry.
      if (attempted_.contains(it->first) && !panicked_.contains(it->first)) {
        if (it->second.repeat > 1) {
          lines.push_back(fmt::format("maintain: {} panicked {} times in a row with {}, and has stopped",
                                      it->first, it->second.repeat, Quote(it->second.key)));
        }
        it = sites_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const std::string& l : lines) Say(l);
}

int Maintainer::SiteRepeat(const std::string& site) {
  kesh::MutexLock lock(mu_);
  auto it = sites_.find(site);
  return it == sites_.end() ? 0 : it->second.repeat;
}

// ---- Reconciliation finds ----

std::vector<ReconcileFind> PruneMisses(std::vector<ReconcileFind> finds, Time now) {
  // Relies on finds being oldest first and stops at the first one under an hour old. At 10:00,
  // finds from 8:50 and 9:00 go and one from 9:20 stays.
  size_t drop = 0;
  while (drop < finds.size() && now >= finds[drop].At + kHour) drop++;
  finds.erase(finds.begin(), finds.begin() + static_cast<ptrdiff_t>(drop));
  return finds;
}

void Maintainer::NoteMisses(Time at, std::vector<std::string> topics) {
  kesh::MutexLock lock(miss_mu_);
  // Pruning on each addition keeps the list from growing without end; appending keeps it in time
  // order as long as the times passed in do not go back.
  misses_ = PruneMisses(std::move(misses_), at);
  misses_.push_back(ReconcileFind{at, std::move(topics)});
}

ReconcileStatus Maintainer::Reconciles() const {
  kesh::MutexLock lock(miss_mu_);
  return ReconcileStatus{cfg_.Reconcile, misses_};
}

void Maintainer::DeferReconcile() {
  kesh::MutexLock lock(mu_);
  // last_recon_ is left alone, so the reconcile stays owed and Due only delays it.
  recon_tried_ = Now();
}

}  // namespace kesh::engine
