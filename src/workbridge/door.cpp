/*
 * Opens the work store once for a process that is not the daemon, and answers questions about
 * sessions from the registry files. OpenWorkStore keeps the first store that opens in one
 * mutex-guarded DoorState, wired with the hooks HooksWithRules builds. The seen, live, quiet and
 * ended hooks share a RegistryView from CurrentView, which reads again when the files' key has
 * changed or the kept read came too soon after a change; the capped hook opens its own handle.
 * Rules must be set before the store opens, because the hooks take a copy of the lookup at that
 * moment.
 */
#include "workbridge/door.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "identity/identity.h"
#include "registry/ends.h"
#include "registry/model.h"
#include "registry/store.h"

namespace kesh::workbridge {

namespace {

// The mutex guards the rule lookup as well as the store, so setting rules waits for an opening in
// progress.
struct DoorState {
  std::mutex mu;  // held for the whole of an opening: later callers wait
  std::unique_ptr<work::SQLite> store;
  work::RuleLookup rules;
};

DoorState& Door() {
  static DoorState* d = new DoorState;  // lives to the end of the process
  return *d;
}

// One registry read and what every hook derives from it alone, kept until
// one of the registry's files changes.
struct RegistryView {
  // Never null once ReadView returns: a registry that gave no snapshot is held as an empty state,
  // so the hooks can search it without a check.
  std::shared_ptr<const registry::State> st;
  std::map<registry::PidClaim, std::string> owners;
};

// What the last read of one folder gave, with the files' key it was taken under. A racy entry is
// stored but not served to a later call.
struct KeptView {
  std::string key;
  bool racy = false;
  std::shared_ptr<const RegistryView> view;
};

// The mutex guards the map; the counter is atomic because RegistryReads loads it without the lock.
struct RegistryViews {
  std::mutex mu;
  std::map<std::string, KeptView> by_dir;
  std::atomic<int64_t> reads{0};
};

RegistryViews& Views() {
  static RegistryViews* v = new RegistryViews;
  return *v;
}

// Reads the snapshot and works out which session owns each process claim, once for all the
// questions the view will serve. CurrentView calls it with the views' mutex held.
std::shared_ptr<const RegistryView> ReadView(const std::string& dir) {
  auto view = std::make_shared<RegistryView>();
  ++Views().reads;
  if (!dir.empty()) view->st = workbridge::registrySnapshotRead()(dir);
  if (!view->st) view->st = std::make_shared<const registry::State>();
  std::vector<const registry::Session*> all;
  all.reserve(view->st->Sessions.size());
  for (const auto& [_, s] : view->st->Sessions)
    if (s) all.push_back(s.get());
  view->owners = registry::PIDOwners(all, {});
  return view;
}

// The newest modification time among the registry's files, in ns.
int64_t NewestRegistryChange(const std::string& dir) {
  // Stays 0 when no file counts. The age computed from it is then huge, so the view of a folder
  // without registry files is not racy and can be kept.
  int64_t newest = 0;
  for (const char* name : {"registry.db", "registry.db-wal", "registry.json"}) {
    struct stat sb{};
    // A missing file and an empty one are passed over alike, so neither can make the registry look
    // freshly changed.
    if (::stat(path::Join({dir, name}).c_str(), &sb) != 0 || sb.st_size == 0) continue;
    newest = std::max(newest, int64_t(sb.st_mtim.tv_sec) * 1'000'000'000 + sb.st_mtim.tv_nsec);
  }
  return newest;
}

// File times move in coarse ticks, so two writes close together can leave
// the same key. A view read while the files were that fresh is not reused.
constexpr int64_t kRacyWindowNs = 2'000'000'000;

// The registry as its files stand now. The key is taken before the read,
// so a change during the read makes the next call read again: a kept view
// is never older than the files.
std::shared_ptr<const RegistryView> CurrentView(const std::string& dir) {
  std::string key = workbridge::registryFilesKey(dir);
  RegistryViews& v = Views();
  // Held across the read, so threads that meet a changed registry together wait for one reading
  // and can then share its view.
  std::lock_guard lock(v.mu);
  auto it = v.by_dir.find(dir);
  if (it != v.by_dir.end() && !it->second.racy && it->second.key == key) return it->second.view;
  const int64_t now_ns = UnixNano(Now());
  // Files changed 0.5 s ago give 500,000,000, below the window, so the view is racy and the next
  // call reads again; at 3 s it may be kept. A file time ahead of the clock gives a negative age
  // and counts as racy too.
  const bool racy = now_ns - NewestRegistryChange(dir) < kRacyWindowNs;
  std::shared_ptr<const RegistryView> view = ReadView(dir);
  // Replacing the entry does not disturb callers still using the old view, since they hold it by
  // shared pointer.
  v.by_dir[dir] = KeptView{std::move(key), racy, view};
  return view;
}

// Integer division drops the fraction: 2900 ms becomes 2 s, so a session can be judged ended up to
// a second before the configured time.
int64_t WholeSeconds(Duration d) { return d / kSecond; }

workbridge::WorkHooks HooksWithRules(const config::Config& cfg, work::RuleLookup rules);

// The end decision of a known session at now, over the view's owners.
registry::End DecideIn(const RegistryView& view, const registry::Session& s, int64_t end_after_s,
                       Time now) {
  registry::Inputs in;
  in.Now = now;
  in.EndAfterS = end_after_s;
  // The decision looks up only the session's own claim among the owners.
  if (auto it = view.owners.find(registry::PidClaim{s.Runtime, s.PID}); it != view.owners.end())
    in.PIDOwner.emplace(it->first, it->second);
  return registry::Decide(s, in);
}

}  // namespace

// The configuration matters only until an opening succeeds; after that the kept store is returned
// whatever folder the call names. The door keeps ownership of the pointer it returns.
Result<work::SQLite*> OpenWorkStore(const config::Config& cfg) {
  DoorState& d = Door();
  std::lock_guard lock(d.mu);
  // Only a store that opened is kept: what stopped an opening (a write lock
  // held past the busy wait, a folder not yet there) may be gone by the
  // next call.
  if (!d.store) {
    // HooksWithRules is called directly because DoorHooks would lock the mutex already held here
    // and never return. It gets a copy of the rules, so a failed opening leaves them in place for
    // the next try.
    Result<std::unique_ptr<work::SQLite>> got = workbridge::OpenWorkStore(cfg, HooksWithRules(cfg, d.rules));
    if (!got) return Fail(std::move(got).error());
    // The opener can succeed with a null store; callers of the door get an error instead and need
    // not check for null.
    if (!*got) return Fail(kErrNoStateDir);
    d.store = std::move(*got);
  }
  return d.store.get();
}

Result<std::unique_ptr<work::SQLite>> OpenWorkStoreReader(const config::Config& cfg) {
  KESH_ASSIGN_OR_RETURN(std::unique_ptr<work::SQLite> s, workbridge::OpenWorkStoreReadOnly(cfg));
  if (!s) return Fail(kErrNoStateDir);
  return s;
}

bool WorkStoreExists(const config::Config& cfg) {
  if (cfg.StateDir.empty()) return false;
  struct stat sb{};
  return ::stat(path::Join({cfg.StateDir, "work.db"}).c_str(), &sb) == 0;
}

// Closes the database but does not free the object, so a reader's unique_ptr still owns it
// afterwards. Not for the process's store: the door would go on handing out the closed one.
void CloseStore(work::SQLite* store) {
  if (store != nullptr) (void)store->core().Close();
}

// A store that is already open keeps the lookup it was opened with; only a later opening or a
// later DoorHooks call sees the new one.
void SetWorkStoreRules(work::RuleLookup rules) {
  DoorState& d = Door();
  std::lock_guard lock(d.mu);
  d.rules = std::move(rules);
}

work::RuleBook& ToolRules() {
  static work::RuleBook* book = new work::RuleBook;
  return *book;
}

std::function<std::string()>& ToolLogin() {
  static std::function<std::string()> fn = [] { return identity::Resolve().Login; };
  return fn;
}

void LoadToolRules(const config::Config& cfg) {
  // An emptied login function gives an empty login rather than a call that would throw.
  const std::string login = ToolLogin() ? ToolLogin()() : std::string();
  if (Status st = ToolRules().Load(cfg.StateDir, login); !st) {
    const std::string line = "kesh: standing rules could not be read (" + st.error().text() +
                             ") — no rule fires on this question\n";
    kesh::Log(line);
  }
}

std::pair<std::string, std::string> SponsorOf() {
  identity::Identity id = identity::Resolve();
  return {id.Display, id.Provenance};
}

// The folder is captured by value, so the hook may outlive the configuration it was made from.
std::function<bool(std::string_view)> SeenSessionHook(const config::Config& cfg) {
  return [dir = cfg.StateDir](std::string_view id) {
    // The view is a temporary that lives to the end of this expression, long enough because only
    // the null test leaves it.
    return CurrentView(dir)->st->FindSession(std::string(id)) != nullptr;
  };
}

std::function<bool(std::string_view)> LiveSessionHook(const config::Config& cfg) {
  return [dir = cfg.StateDir, end_after = WholeSeconds(cfg.EndAfter)](std::string_view id) {
    // The local shared pointer must outlast s, which points into the view; another thread may
    // replace the kept entry meanwhile.
    std::shared_ptr<const RegistryView> view = CurrentView(dir);
    const registry::Session* s = view->st->FindSession(std::string(id));
    return s != nullptr && !DecideIn(*view, *s, end_after, Now()).Ended;
  };
}

std::function<std::optional<Duration>(std::string_view)> QuietSessionHook(const config::Config& cfg) {
  return [dir = cfg.StateDir, end_after = WholeSeconds(cfg.EndAfter)](
             std::string_view id) -> std::optional<Duration> {
    std::shared_ptr<const RegistryView> view = CurrentView(dir);
    const registry::Session* s = view->st->FindSession(std::string(id));
    if (s == nullptr) return std::nullopt;
    registry::End e = DecideIn(*view, *s, end_after, Now());
    // A session judged ended has no quiet time to report, so this hook answers for exactly the
    // sessions the live decision accepts at that moment.
    if (e.Ended) return std::nullopt;
    return e.Quiet;
  };
}

// Reports only an end the runtime itself recorded and makes no decision of its own. A session
// whose process is gone is not live, yet gets no answer here.
std::function<std::optional<work::SessionEnd>(std::string_view)> EndedSessionHook(
    const config::Config& cfg) {
  return [dir = cfg.StateDir](std::string_view id) -> std::optional<work::SessionEnd> {
    std::shared_ptr<const RegistryView> view = CurrentView(dir);
    const registry::Session* s = view->st->FindSession(std::string(id));
    if (s == nullptr || !s->RuntimeReportedEnd()) return std::nullopt;
    return work::SessionEnd{s->EndedAt, s->EndReason};
  };
}

std::function<bool(std::string_view)> CappedSessionHook(const config::Config& cfg) {
  return [dir = cfg.StateDir](std::string_view id) {
    if (dir.empty()) return false;
    std::unique_ptr<registry::Registry> r = registry::Registry::NewReader(dir);
    registry::CheckedSnapshot snap = r->Model().SnapshotChecked();
    (void)r->Close();
    // A failed read answers false, so an unreadable registry never marks a session as capped.
    if (!snap.status || !snap.state) return false;
    // The session pointer borrows from snap, which stays in scope to the end of the call although
    // the handle is closed.
    const registry::Session* s = snap.state->FindSession(std::string(id));
    return s != nullptr && !IsZero(s->Rare->LimitHitAt);
  };
}

namespace {

// Takes the rules as an argument and locks nothing, so it can run with or without the door's mutex
// held.
workbridge::WorkHooks HooksWithRules(const config::Config& cfg, work::RuleLookup rules) {
  workbridge::WorkHooks h;
  h.Sponsor = SponsorOf;
  h.ObservedCapped = CappedSessionHook(cfg);
  h.SessionEnded = EndedSessionHook(cfg);
  h.SessionLive = LiveSessionHook(cfg);
  h.SessionQuiet = QuietSessionHook(cfg);
  h.SessionSeen = SeenSessionHook(cfg);
  h.RuleFor = std::move(rules);
  h.Judge = false;
  h.SessionStartedSince = workbridge::startedSinceFromFiles(cfg.StateDir);
  return h;
}

}  // namespace

workbridge::WorkHooks DoorHooks(const config::Config& cfg) {
  work::RuleLookup rules;
  {
    DoorState& d = Door();
    std::lock_guard lock(d.mu);
    // Only the copy is made under the lock; the hooks are built after it is released.
    rules = d.rules;
  }
  return HooksWithRules(cfg, std::move(rules));
}

registry::Inputs CliRegistryInputs(const config::Config& cfg,
                                   const std::vector<const registry::Session*>& sessions, Time now) {
  registry::Inputs in;
  in.Now = now;
  in.EndAfterS = WholeSeconds(cfg.EndAfter);
  in.PIDOwner = registry::PIDOwners(sessions, {});
  return in;
}

LiveFunc CliDecideOnce(std::shared_ptr<const registry::State> st, const config::Config& cfg) {
  // Shared by every copy of the returned function, so copies also share the memo. The memo has no
  // lock, which is why one thread must do the asking.
  struct Judge {
    std::shared_ptr<const registry::State> st;
    registry::Inputs in;
    std::map<std::string, bool> memo;
  };
  auto j = std::make_shared<Judge>();
  j->st = std::move(st);
  std::vector<const registry::Session*> sorted;
  if (j->st) {
    for (const auto& s : j->st->SessionsSorted()) sorted.push_back(s.get());
  }
  // The time is fixed here, not at each question: a session cannot run past EndAfter while the
  // judge is in use. The pointers in sorted stay good because the judge holds the snapshot.
  j->in = CliRegistryInputs(cfg, sorted, Now());
  return [j](const std::string& id) {
    if (auto it = j->memo.find(id); it != j->memo.end()) return it->second;
    // With no snapshot, any id not yet in the memo is answered as not alive.
    const registry::Session* s = j->st ? j->st->FindSession(id) : nullptr;
    const bool alive = s != nullptr && !registry::DecideProbing(*s, j->in, {}).Ended;
    j->memo.emplace(id, alive);
    return alive;
  };
}

namespace internal {

// Pointers handed out by OpenWorkStore dangle after this, so no caller may still hold one. The
// kept registry views and their read count are left alone.
void ResetForTests() {
  DoorState& d = Door();
  std::lock_guard lock(d.mu);
  if (d.store) (void)d.store->core().Close();
  d.store.reset();
  d.rules = nullptr;
}

// The count covers the whole process and is not reset, so a caller compares two readings.
int64_t RegistryReads() { return Views().reads.load(); }

}  // namespace internal

}  // namespace kesh::workbridge
