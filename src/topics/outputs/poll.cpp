/*
 * Spends a limited number of forge calls per pass on four lanes: 0 asks about pending creates, 1
 * about pull requests with no usable answer, 2 refreshes known ones, and 3 pages through
 * repositories to discover more. pollPRs takes a lock file, does one housekeeping write, then
 * loops: read a fresh snapshot, pick a lane, make one call, store its answer, store the
 * bookkeeping. The lane rotation and the back-off live in the store and so outlast the process,
 * while the times of the last tries are kept in memory in PollState. Repositories back off one by
 * one, and a failure that concerns the whole forge holds back every lane.
 */
#include "topics/outputs/poll.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/stores.h"
#include "engine/family_needs.h"
#include "forge/gh_pr.h"
#include "forge/gh_run.h"
#include "forge/pr_address.h"
#include "forge/pr_discovery.h"
#include "forge/pr_records.h"
#include "forge/pr_retention.h"
#include "outputs/pending_creates.h"
#include "outputs/store.h"
#include "places/rows.h"
#include "registry/ends.h"
#include "registry/store.h"
#include "repos/checkout_resolver.h"
#include "topics/outputs/fold.h"
#include "topics/outputs/scan.h"

namespace kesh::topics::outputs {

namespace out = kesh::outputs;

namespace {

constexpr Duration kPollPassBound = 20 * kSecond;
// Also the least time that must be left in the pass before a call is begun, so a call is not
// started with less than its full bound.
constexpr Duration kPollCallBound = 4 * kSecond;
constexpr Duration kPollForceUnder = 8 * kSecond;
constexpr Duration kPollHandoffBound = 3 * kSecond;
constexpr Duration kPollFirstRetry = 20 * kSecond;
constexpr Duration kPollMaxRetry = 300 * kSecond;
constexpr int kPollWaitingPerPass = 3;
constexpr std::string_view kPollGlobal = "global";

const out::PRDiscoveryScan* pollScanOf(const out::State& st, std::string_view repo) {
  if (!st.PRDiscoveryScans || repo.empty()) return nullptr;
  auto it = st.PRDiscoveryScans->find(repo);
  return it != st.PRDiscoveryScans->end() ? it->second.get() : nullptr;
}

// Answers are looked up under the key PRKey gives, or under the URL itself when it gives none.
const out::PRState* pollAnswerOf(const out::State& st, std::string_view url) {
  if (!st.PRs) return nullptr;
  const std::string key = out::PRKey(&st, url);
  auto it = st.PRs->find(key.empty() ? std::string(url) : key);
  return it != st.PRs->end() ? it->second.get() : nullptr;
}

const out::PRPollSchedule* pollScheduleOf(const out::State& st) {
  if (!st.PRPollSchedules) return nullptr;
  auto it = st.PRPollSchedules->find(kPollGlobal);
  return it != st.PRPollSchedules->end() ? it->second.get() : nullptr;
}

// The repository key a pull request's asks back off under.
std::string pollRepoOf(std::string_view url) { return out::RepositoryKey(out::PRRepositoryID(url)); }

// Either of the scan's two retry times holds the repository back. One with no scan, or an empty
// key, is not backing off.
bool pollRepoBackingOff(const out::State& st, std::string_view repo, Time now) {
  const out::PRDiscoveryScan* scan = pollScanOf(st, repo);
  return scan != nullptr && (scan->RetryAt > now || scan->RequestRetryAt > now);
}

// A snapshot can come back together with a read failure, so failed has to be looked at as well as
// the pointer.
std::shared_ptr<const out::State> pollSnapshot(engine::Engine& e, std::string& failed) {
  auto* handle = engine::OutputsDb(e.Outputs());
  if (handle == nullptr) {
    failed = "no outputs store is open";
    return nullptr;
  }
  auto s = handle->Snapshot();
  failed = handle->ReadFailed();
  return s;
}

out::HandoffHeads pollHeadsOrNone(const std::shared_ptr<const out::HandoffHeads>& h) {
  return h && *h ? *h : out::NoHandoffs();
}

// The bookkeeping after a used call.
bool pollBookkeep(engine::Engine& e, int lane, const std::string& repo, const Status& err, Time at) {
  // A Status is true on success, so !err below means that the call failed. Lane 3 skips the
  // per-repository part because pollPRs has already written the page's result to the scan.
  return updatePRPoll(e, [&](out::State& st) {
    if (lane <= 2 && !repo.empty()) {
      if (!err) {
        std::optional<std::string> before;
        if (const out::PRDiscoveryScan* scan = pollScanOf(st, repo)) before = scan->RequestLastError;
        out::DiscoveryRequestFailed(st, repo, err.error(), at);
        // For a pending create's failure, the error text the repository showed before is put back,
        // or an empty one if it had no scan. The other changes made by DiscoveryRequestFailed
        // stay.
        if (lane == 0 && st.PRDiscoveryScans) {
          auto it = st.PRDiscoveryScans->find(repo);
          if (it != st.PRDiscoveryScans->end() && it->second) {
            out::PRDiscoveryScan scan = *it->second;
            scan.RequestLastError = before.value_or("");
            it->second = std::make_shared<const out::PRDiscoveryScan>(std::move(scan));
          }
        }
      } else {
        out::DiscoveryRequestSucceeded(st, repo, at);
      }
    }
    if (!st.PRPollSchedules) st.PRPollSchedules.emplace();
    const out::PRPollSchedule* held = pollScheduleOf(st);
    out::PRPollSchedule sched = held ? *held : out::PRPollSchedule{};
    // The next pick starts one lane past the one just used, even after a failure, so a failing
    // lane can't hold the turn. After lane 3 it wraps to 0.
    sched.NextLane = (lane + 1) % 4;
    if (!err) {
      const Error& fe = err.error();
      // With a known repository, a failure that is not shared stays charged to that repository. It
      // then neither raises nor clears the global failure count.
      const bool global =
          out::SharedForgeFailure(fe) || (lane <= 2 && repo.empty() && out::GlobalForgeFailure(fe));
      if (global) {
        sched.FailureCount = sched.FailureCount <= 0 ? 1 : sched.FailureCount + 1;
        const int64_t n = sched.FailureCount;
        // The delay doubles from 20 seconds: failures 1 to 4 wait 20, 40, 80 and 160 seconds, and
        // the fifth would wait 320 but is capped at 300. Beyond five the cap is taken directly,
        // which also keeps the shift small.
        const Duration delay = n > 5 ? kPollMaxRetry : std::min(kPollMaxRetry, kPollFirstRetry * (int64_t{1} << (n - 1)));
        sched.RetryAt = at + delay;
        const Time hint = out::ForgeRetryAt(fe, at);
        // A retry time given by the forge can lengthen the wait but not shorten it.
        if (hint > sched.RetryAt) sched.RetryAt = hint;
        if (lane != 0) sched.LastError = out::SafeForgeError(fe);
      }
    } else {
      sched.FailureCount = 0;
      sched.RetryAt = Time{};
      sched.LastError.clear();
    }
    (*st.PRPollSchedules)[std::string(kPollGlobal)] = std::make_shared<const out::PRPollSchedule>(std::move(sched));
    st.Mark("pr_poll_schedule", kPollGlobal);
  });
}

}  // namespace

PollState& PollStateOf(engine::Engine& e) { return e.Needs().StateOf<PollState>(); }

std::shared_ptr<const out::HandoffHeads> lastHandoffHeads(engine::Engine& e) {
  return PollStateOf(e).lastHandoffHeads.load();
}

// Creates whose repository is backing off are left out, and the rest are copied, so the list
// doesn't depend on the snapshot. A no_url create is due by its own rule alone; the horizon
// applies to the other kinds.
std::vector<out::PendingPRCreate> pendingPRCandidates(const out::State& st, Time now, Duration horizon) {
  std::vector<out::PendingPRCreate> list;
  if (!st.PendingPRCreates) return list;
  for (const auto& [key, p] : *st.PendingPRCreates) {
    if (!p) continue;
    if (pollRepoBackingOff(st, out::RepositoryKey(p->RepositoryID), now)) continue;
    const bool due = out::NoURLBackstopDue(p.get(), now) ||
                     (p->ResultKind != "no_url" && out::DueForBackstop(p.get(), now, horizon));
    if (due) list.push_back(*p);
  }
  out::SortPending(list);
  return list;
}

// A URL in seen was already asked in this pass. Leaving it out keeps a failing pull request from
// being picked again until the calls run out.
std::vector<std::string> eligiblePRs(const std::vector<std::string>& list, const std::set<std::string>& seen,
                                     const out::State& st, Time now) {
  std::vector<std::string> keep;
  for (const std::string& u : list) {
    if (seen.contains(u)) continue;
    if (pollRepoBackingOff(st, pollRepoOf(u), now)) continue;
    keep.push_back(u);
  }
  return keep;
}

// Sorts by tier, then by the oldest time, and keeps the given order on ties. Tier 0 holds declared
// pull requests not yet tried and those whose last try brought an answer; tier 1 holds the rest,
// such as those whose last try failed; tier 2 holds the merged and closed.
std::vector<std::string>& longestWaitingFirst(std::vector<std::string>& urls, const out::State& st,
                                              const std::map<std::string, Time, std::less<>>& triedAt,
                                              const std::set<std::string>& declared) {
  struct Row {
    std::string u;
    int tier;
    Time at;
  };
  std::vector<Row> rows;
  rows.reserve(urls.size());
  for (std::string& u : urls) {
    const out::PRState* k = pollAnswerOf(st, u);
    Time at{};
    if (k != nullptr) {
      at = k->At;
      // An open pull request counts from its checks if they are older than its answer. With an
      // answer at 100 and checks at 40 it sorts at 40, unless a try at 100 is remembered, which
      // moves it back to 100.
      if (k->State == "open" && k->ChecksAt < k->At) at = k->ChecksAt;
    }
    auto t = triedAt.find(u);
    const bool tried = t != triedAt.end();
    if (tried && t->second > at) at = t->second;
    int tier = 1;
    if (k != nullptr && (k->State == "merged" || k->State == "closed")) {
      tier = 2;
    } else if ((declared.contains(u) && !tried) ||
               (tried && k != nullptr && k->State != "unknown" && t->second <= k->At)) {
      tier = 0;
    }
    // The string is moved out of urls here, so u must not be read after this; the sorted strings
    // are moved back below.
    rows.push_back({std::move(u), tier, at});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.tier != b.tier) return a.tier < b.tier;
    return a.at < b.at;
  });
  for (size_t i = 0; i < rows.size(); ++i) urls[i] = std::move(rows[i].u);
  return urls;
}

std::vector<std::string> discoveryPageCandidates(const out::State& st, const std::map<std::string, std::string>& repos,
                                                 Time now, Duration interval) {
  std::vector<std::pair<Time, std::string>> due;
  for (const auto& [repo, dir] : repos) {
    const out::PRDiscoveryScan* scan = pollScanOf(st, repo);
    if (!std::get<2>(out::PageDue(scan, now, interval))) continue;
    // A repository without a scan gets the zero time and so sorts ahead of those already
    // attempted. Equal times fall back to the repository key, as the pairs are compared whole.
    due.emplace_back(scan ? scan->LastAttemptAt : Time{}, repo);
  }
  std::stable_sort(due.begin(), due.end());
  std::vector<std::string> list;
  for (auto& [at, repo] : due) list.push_back(std::move(repo));
  return list;
}

// Maps each GitHub repository of a session that is still running, and not one of our own, to a
// directory for it. The map is empty when there is no registry or no snapshot of it.
std::map<std::string, std::string> discoveryRepositories(engine::Engine& e, Time now, const out::State& st) {
  std::map<std::string, std::string> repos;
  registry::Registry* r = e.Reg();
  if (r == nullptr) return repos;
  std::shared_ptr<const registry::State> reg;
  registry::Inputs in;
  // The engine's lock covers just the snapshot and the status inputs. The probing and the
  // resolving of directories run after it is released, so they don't hold up the engine.
  e.WithLock([&] {
    reg = r->Model().Snapshot();
    if (reg) in = e.StatusInputsUnownedLocked(now, *reg);
  });
  if (!reg) return repos;
  // No place set is known yet, so no repository is refused for it.
  const registry::Probe probe = registry::PassProbe();
  // The first directory that isn't empty wins, and an empty one can still be filled in by a later
  // offer. Recorded entries are offered before the session's own directory, so within a session
  // their paths come first.
  auto offer = [&](std::string_view id, const std::string& dir) {
    const std::string key = out::RepositoryKey(id);
    if (key.empty() || !out::GitHubRepository(key).ok) return;
    auto it = repos.find(key);
    if (it != repos.end() && !it->second.empty()) return;
    repos[key] = dir;
  };
  for (const auto& [id, s] : reg->Sessions) {
    if (!s || reg->IsOurs(s.get())) continue;
    if (registry::DecideProbing(*s, in, probe).Ended) continue;
    const out::WorkingRepository* evidence = nullptr;
    if (st.WorkingRepositories) {
      auto w = st.WorkingRepositories->find(id);
      if (w != st.WorkingRepositories->end()) evidence = w->second.get();
    }
    for (const out::RepositoryEntry& entry : places::SessionRepositoryEntries(evidence))
      offer(entry.Repository.id, entry.Repository.path);
    if (!s->Cwd.empty())
      if (auto ref = out::ResolveWorkingRepository(s->Cwd)) offer(ref->id, s->Cwd);
  }
  return repos;
}

// Returns the test for handed-off branches and what this read found. done stays false when the
// store was not asked, which tells the caller that there is no new list to pass on. The returned
// pointer can be null if no read has succeeded yet.
std::pair<std::shared_ptr<const out::HandoffHeads>, HandoffRead> readHandoffHeads(engine::Engine& e,
                                                                                   const out::State& st,
                                                                                   bool paging) {
  PollState& ps = PollStateOf(e);
  std::shared_ptr<FoldStore> store = FoldStoreOf(e);
  if (!store) {
    auto none = std::make_shared<const out::HandoffHeads>(out::NoHandoffs());
    ps.lastHandoffHeads.store(none);
    return {none, HandoffRead{}};
  }
  std::shared_ptr<const out::HandoffHeads> kept = ps.lastHandoffHeads.load();
  // With no repository to page through, the list is read just when an owner is known and there is
  // a discovery or an answer with a head to match against it.
  if (!paging) {
    const out::PRPollSchedule* sched = pollScheduleOf(st);
    bool anyHead = false;
    if (st.PRs)
      for (const auto& [k, a] : *st.PRs)
        if (a && !a->Head.empty()) {
          anyHead = true;
          break;
        }
    const bool noDiscoveries = !st.PRDiscoveries || st.PRDiscoveries->empty();
    if (sched == nullptr || sched->OwnerLogin.empty() || (noDiscoveries && !anyHead)) return {kept, HandoffRead{}};
  }
  HandoffRead read;
  auto [ctx, cancel] = WithTimeout(Context::Background(), kPollHandoffBound);
  auto got = store->HandedOffBranches(ctx);
  cancel();
  read.done = true;
  if (!got) {
    // A failed read keeps the last good test in use instead of treating every branch as not handed
    // off. done is already true, so the error still reaches the caller.
    read.err = got.error();
    sayHandoffErr(e, read.err);
    return {kept, std::move(read)};
  }
  read.list = *got;
  sayHandoffErr(e, std::nullopt);
  std::shared_ptr<const out::HandoffHeads> heads;
  if (read.list.empty()) {
    heads = std::make_shared<const out::HandoffHeads>(out::NoHandoffs());
  } else {
    auto branches = std::make_shared<const std::vector<kesh::work::HandedOffBranch>>(read.list);
    // The test captures shared ownership of the list, because it is kept in PollState and can be
    // called long after this function has returned.
    heads = std::make_shared<const out::HandoffHeads>([branches](const std::string& url, const out::PRDiscovery& d) {
      for (const kesh::work::HandedOffBranch& b : *branches)
        if (handoffJoins(b, url, &d)) return true;
      return false;
    });
  }
  // Replaced whole through an atomic store, so a reader in lastHandoffHeads gets either the old
  // test or the new one.
  ps.lastHandoffHeads.store(heads);
  return {heads, std::move(read)};
}

HandoffRead pollPRs(engine::Engine& e, Time now, const PollClock& clock) {
  std::string failed;
  std::shared_ptr<const out::State> snap = pollSnapshot(e, failed);
  if (!snap || !failed.empty()) {
    FoldSay(e, "kesh: PR discovery skipped: " + failed + "\n");
    return {};
  }
  const config::Config cfg = e.Config();
  const char* forge_env = std::getenv("KESH_FORGE");
  // With the forge off, or no calls allowed, prPollURLs still runs against the last handoff test,
  // but nothing is asked and no lock is taken.
  if ((forge_env != nullptr && std::string_view(forge_env) == "off") || cfg.ForgePerPass <= 0) {
    auto got = prPollURLs(e, *snap, pollHeadsOrNone(lastHandoffHeads(e)));
    if (!got) FoldSay(e, "kesh: PR bookkeeping: " + got.error().text() + "\n");
    return {};
  }

  auto lock = out::TryPollLock(cfg.StateDir, "pr-poll.lock");
  if (!lock) {
    FoldSay(e, "kesh: PR discovery lock: " + lock.error().text() + "\n");
    return {};
  }
  // The lock is held elsewhere, so another poll is at work and this pass ends without a message.
  if (!lock->has_value()) return {};

  // Read again under the lock, since the holder before us may have saved answers or a global retry
  // time after the first snapshot.
  snap = pollSnapshot(e, failed);
  if (!snap || !failed.empty()) return {};
  if (const out::PRPollSchedule* sched = pollScheduleOf(*snap); sched && now < sched->RetryAt) return {};

  const std::map<std::string, std::string> repos = discoveryRepositories(e, now, *snap);
  auto [heads_ptr, handoff] = readHandoffHeads(e, *snap, !repos.empty());
  const out::HandoffHeads heads = pollHeadsOrNone(heads_ptr);
  // The pass's clock starts after the handoff read, which has its own bound of 3 seconds and so
  // takes nothing from the 20 seconds for calls.
  const Time start = clock();
  auto [pass, cancelPass] = WithTimeout(Context::Background(), kPollPassBound);
  // Cancels the pass's context on each of the returns below.
  struct PassCancel {
    CancelFunc f;
    ~PassCancel() { f(); }
  } passCancel{cancelPass};

  const Duration horizon = cfg.OutputsHorizon > Duration::zero() ? cfg.OutputsHorizon : 24 * kHour;
  const Duration interval = cfg.OutputsInterval > Duration::zero() ? cfg.OutputsInterval : 20 * kSecond;

  // One update does the housekeeping before any call: it stamps the live repositories' scans,
  // expires old creates and prunes discoveries. If it can't be saved the pass stops here, before
  // spending calls whose answers might be lost too.
  if (!updatePRPoll(e, [&](out::State& st) {
        if (!st.PRDiscoveryScans) st.PRDiscoveryScans.emplace();
        for (const auto& [repo, dir] : repos) {
          auto it = st.PRDiscoveryScans->find(repo);
          out::PRDiscoveryScan scan;
          if (it != st.PRDiscoveryScans->end() && it->second) {
            scan = *it->second;
          } else {
            scan.Repository = repo;
            scan.CoverageReason = std::string(out::kCoverageMoreToCheck);
          }
          scan.LastLiveAt = now;
          scan.Cwd = dir;
          (*st.PRDiscoveryScans)[repo] = std::make_shared<const out::PRDiscoveryScan>(std::move(scan));
          st.Mark("pr_discovery_scans", repo);
        }
        if (st.PendingPRCreates) {
          std::vector<std::string> expired;
          // Creates of kind no_url are not expired here.
          for (const auto& [key, p] : std::as_const(*st.PendingPRCreates))
            if (p && p->ResultKind != "no_url" && out::PendingExpired(p.get(), now, horizon)) expired.push_back(key);
          for (const std::string& key : expired) {
            auto& ref = (*st.PendingPRCreates)[key];
            out::PendingPRCreate p = *ref;
            p.Outcome = "expired";
            p.OutcomeAt = now;
            p.OutcomeDetail = "no read of its output minted a row inside the horizon";
            ref = std::make_shared<const out::PendingPRCreate>(std::move(p));
            st.Mark("pending_pr_creates", key);
          }
        }
        out::PrunePRDiscoveries(st, now, &heads);
      }))
    return handoff;

  snap = pollSnapshot(e, failed);
  if (!snap) return handoff;
  auto list = prPollURLs(e, *snap, heads);
  if (!list) {
    FoldSay(e, "kesh: PR discovery: " + list.error().text() + "\n");
    return handoff;
  }
  const out::Headings headings = prHeadings(e);
  std::vector<std::string> urls = list->urls;
  const std::set<std::string> declared = list->declared;
  const std::set<std::string, std::less<>> declaredLess(declared.begin(), declared.end());
  std::set<std::string, std::less<>> known(urls.begin(), urls.end());
  PollState& ps = PollStateOf(e);
  // Forgets the tries of pull requests no longer listed, so the map doesn't grow with the life of
  // the process.
  std::erase_if(ps.triedAt, [&](const auto& kv) { return !known.contains(kv.first); });

  std::set<std::string> seen;
  int64_t spent = 0;
  int waitAsked = 0;
  bool pageAsked = false;

  while (spent < cfg.ForgePerPass) {
    const Duration elapsed = clock() - start;
    if (elapsed >= kPollPassBound || pass.IsDone()) break;
    // Times inside the pass move on with the clock from the caller's now, so back-off and due
    // checks see the time that earlier calls took.
    const Time at = now + elapsed;
    snap = pollSnapshot(e, failed);
    if (!snap || !failed.empty()) break;
    const out::State& st = *snap;
    // A page read earlier in this pass may have stored new discoveries. Adding them to the list
    // lets them be asked about in the same pass.
    if (st.PRDiscoveries)
      for (const auto& [u, d] : *st.PRDiscoveries)
        if (known.insert(u).second) urls.push_back(u);

    out::PRAnswers answers;
    if (st.PRs) answers = *st.PRs;
    out::PRCandidateLists cands = out::PRCandidates(answers, urls, at, headings, declaredLess);
    std::set<std::string> waitingURLs;
    // Waiting pull requests join the refresh list until three of them have been asked in this
    // pass, so they can't take up all the calls.
    if (waitAsked < kPollWaitingPerPass) {
      for (const std::string& u : cands.waiting) {
        cands.refresh.push_back(u);
        waitingURLs.insert(u);
      }
    }
    // A discovery whose state was never asked joins the unknown ones, unless either list already
    // has it.
    if (st.PRDiscoveries) {
      std::set<std::string> listed(cands.unknown.begin(), cands.unknown.end());
      listed.insert(cands.refresh.begin(), cands.refresh.end());
      for (const auto& [u, d] : *st.PRDiscoveries)
        if (d && IsZero(d->LastStateAskedAt) && !listed.contains(u)) cands.unknown.push_back(u);
    }

    std::vector<std::string> lane1 = eligiblePRs(cands.unknown, seen, st, at);
    longestWaitingFirst(lane1, st, ps.triedAt, declared);
    std::vector<std::string> lane2 = eligiblePRs(cands.refresh, seen, st, at);
    longestWaitingFirst(lane2, st, ps.triedAt, declared);
    const std::vector<out::PendingPRCreate> lane0 = pendingPRCandidates(st, at, horizon);
    const std::vector<std::string> lane3 = discoveryPageCandidates(st, repos, at, interval);

    const bool due = !lane0.empty() || !lane1.empty() || !lane2.empty();
    auto hasWork = [&](int l) {
      switch (l) {
        case 0: return !lane0.empty();
        case 1: return !lane1.empty();
        case 2: return !lane2.empty();
        // Pages wait until the other three lanes are empty; the forced turn below is the
        // exception.
        default: return !due && !lane3.empty();
      }
    };
    int64_t next = 0;
    if (const out::PRPollSchedule* sched = pollScheduleOf(st)) next = sched->NextLane;
    if (next < 0 || next > 3) next = 0;
    int lane = -1;
    // Tries the lanes in turn from the stored one. With next at 2 and work in lanes 0 and 1 it
    // looks at 2, 3 and 0, and takes 0.
    for (int i = 0; i < 4; ++i) {
      const int l = static_cast<int>((next + i) % 4);
      if (hasWork(l)) {
        lane = l;
        break;
      }
    }
    const Duration left = kPollPassBound - elapsed;
    // Keeps steady work in the other lanes from shutting out discovery: one page is forced as the
    // last call of the budget, or when under 8 seconds are left. With 5 calls allowed that is the
    // fifth. A budget of 1 gets no forced page, as one call must be spent first.
    if (due && !lane3.empty() && !pageAsked && spent > 0 && (spent == cfg.ForgePerPass - 1 || left < kPollForceUnder))
      lane = 3;
    if (lane < 0 || left < kPollCallBound) break;

    auto [call, cancelCall] = WithTimeout(pass, kPollCallBound);
    bool used = false;
    Status err = Ok();
    std::string repo;
    bool stop = false;
    if (lane == 0) {
      const out::PendingPRCreate& p = lane0.front();
      repo = out::RepositoryKey(p.RepositoryID);
      // askPendingPR saves its own reservation and verdict, so this lane has no answer to write
      // here.
      std::tie(used, err) = askPendingPR(e, call, p, at);
    } else if (lane == 3) {
      repo = lane3.front();
      const auto [cursor, continuation, pageDue] = out::PageDue(pollScanOf(st, repo), at, interval);
      Result<out::PRPage> page = Fail(Error("the forge cannot be asked"));
      if (auto& ask = out::AskPRPage()) page = ask(call, repo, cursor);
      if (!page) err = Fail(page.error());
      const bool cont = continuation;
      // The page or its failure goes into the scan in one update, against the state as it is then
      // and not the snapshot the lane was picked from.
      if (!updatePRPoll(e, [&](out::State& w) {
            if (!page) {
              out::DiscoveryPageFailed(w, repo, page.error(), at);
            } else {
              out::ApplyDiscoveryPage(w, repo, *page, cont, at, now + (clock() - start), &heads);
            }
          }))
        stop = true;
      used = true;
      pageAsked = true;
    } else {
      const std::string u = lane == 1 ? lane1.front() : lane2.front();
      repo = pollRepoOf(u);
      seen.insert(u);
      const out::PRState* k = pollAnswerOf(st, u);
      // The checks of a merged or closed pull request are not asked for.
      const bool checks = !(k != nullptr && (k->State == "merged" || k->State == "closed"));
      std::pair<out::PRState, Status> got{out::PRState{}, Fail(Error("the forge cannot be asked"))};
      bool answered = false;
      if (auto& ask = out::AskPR()) {
        got = ask(call, u, headings, checks);
        answered = true;
      }
      err = got.second;
      const bool quietFailure = !err && out::SharedForgeFailure(err.error());
      // A failure shared by the whole forge says nothing about this pull request, so it isn't
      // counted as a try and its place in the queue is kept.
      if (!quietFailure) ps.triedAt[u] = at;
      out::PRState answer = std::move(got.first);
      // The checks' time moves only when checks were asked for and the answer has a known state.
      if (err && answered && checks &&
          (answer.State == "open" || answer.State == "merged" || answer.State == "closed"))
        answer.ChecksAt = at;
      const bool hadAnswer = k != nullptr;
      if (!updatePRPoll(e, [&](out::State& w) {
            if (!answered) return;
            const out::PRState* newer = pollAnswerOf(w, u);
            // An answer stored meanwhile with a later time than this ask is kept.
            if (newer != nullptr && newer->At > at) return;
            // A failed ask is recorded only when the snapshot had no answer, so a failure doesn't
            // replace what was known.
            if (!(err || !hadAnswer)) return;
            out::PRState rec = answer;
            rec.At = at;
            out::RecordPRAnswer(w, u, std::move(rec), at);
            if (err && w.PRDiscoveries) {
              auto it = w.PRDiscoveries->find(u);
              if (it != w.PRDiscoveries->end() && it->second) {
                out::PRDiscovery d = *it->second;
                d.LastStateAskedAt = at;
                it->second = std::make_shared<const out::PRDiscovery>(std::move(d));
                w.Mark("pr_discoveries", u);
              }
            }
          }))
        stop = true;
      used = true;
      if (waitingURLs.contains(u)) ++waitAsked;
    }
    cancelCall();
    // The store refused the answer, so the pass ends without trying the bookkeeping write.
    if (stop) break;
    if (used) {
      // The bookkeeping comes before the check for a global failure, so the retry time is saved
      // before the pass ends. Other failures count as spent calls and the loop goes on.
      if (!pollBookkeep(e, lane, repo, err, at)) break;
      if (!err && out::GlobalForgeFailure(err.error())) break;
      ++spent;
    } else if (!err) {
      break;
    }
  }
  return handoff;
}

void InstallPoll(engine::Engine& e) {
  ScanState& st = StateOf(e);
  std::lock_guard lock(st.mu);
  st.followUps["pollPRs"] = [](const FollowUpRun& r) {
    HandoffRead read = pollPRs(r.engine, r.now, [] { return Now(); });
    // The list is handed over only if the store was really asked. A pass that ended early leaves
    // the caller's value as it was.
    if (r.handoff != nullptr && read.done) *r.handoff = std::move(read);
    return Ok();
  };
}

}  // namespace kesh::topics::outputs
