/*
 * Builds every repository's page outside the engine's main lock, then merges the pages into
 * scratchpadLast and publishes them in a short locked step. Sequence numbers taken before the
 * reads tie the two stages together: marks, seen times and journal rows that arrive in between are
 * applied or marked again at the merge. Each pass over a non-empty list also leaves a gate, and
 * while nothing it records has changed, the following ticks only confirm the stamp. The overdue
 * check works from that same stamp and sends the held topic out again as stale.
 */
#include "topics/scratchpad/pass.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/text/fmtv.h"
#include "base/log.h"
#include "base/thread.h"
#include "config/config.h"
#include "engine/engine.h"
#include "engine/rules/rules_bridge.h"
#include "places/state.h"
#include "relatedwork/scratchpad_judge.h"
#include "topics/scratchpad/build.h"
#include "topics/scratchpad/judge_tick.h"
#include "topics/scratchpad/topic.h"
#include "wire/topics_maps.h"

namespace kesh::topics::scratchpad {
namespace {

std::string personOf(engine::Engine& e) {
  const identity::Identity who = e.Rules().Who();
  return who.Login.empty() ? who.Display : who.Login;
}

// Holds its own copy of the zone, so the function stays usable after the inputs it came from are
// replaced.
engine::ZoneFn zoneOf(const TimeZone& loc) {
  return [loc](Time t) { return loc.OffsetAt(t); };
}

std::string elapsedText(Duration d) { return FormatDuration(RoundDuration(d, kMillisecond)); }

// Only ever raises the flag: a merge that publishes nothing leaves the earlier topic held.
void setHeld(ScratchpadState& st, bool published) {
  if (published) st.held.store(true);
}

}  // namespace

Duration scratchpadConfirmWindow(Duration reposInterval) {
  const Duration tick = reposInterval > Duration::zero() ? reposInterval : kScratchpadTick;
  // With a 20 s tick the window is 60 - 10 = 50 s, so the ticks at 20 s and 40 s are skipped and
  // the one due at 60 s runs even if it comes a few seconds early. From a 2 min tick upward the
  // window is zero and no tick is skipped.
  return std::max(Duration::zero(), 60 * kSecond - tick / 2);
}

std::vector<scratchpadRepo> scratchpadRepos(engine::Engine& e) {
  // Only the pointer is copied under the lock; it keeps the record alive while the loop reads it
  // unlocked.
  std::shared_ptr<const wire::RepositoryMaps> maps = e.WithLock([&] { return places::StateOf(e).mapsRecord; });
  std::vector<scratchpadRepo> out;
  if (!maps) return out;
  for (const wire::RepositoryMap& m : maps->maps) {
    if (m.repository_id.empty()) continue;
    out.push_back({.ID = m.repository_id, .ShortName = m.name, .Dir = m.path});
  }
  // A fixed order keeps the comparison with the gate's list from failing just because the scan
  // listed the same repositories differently.
  std::ranges::stable_sort(out, {}, &scratchpadRepo::ID);
  return out;
}

void recordLocked(scratchpadMemory& m, const std::string& repo, scratchpadInputs in, const scratchpadPage& page) {
  m.inputs[repo] = std::move(in);
  m.newest[repo] = newestSeenable(page);
  m.markable[repo] = page.Markable;
  m.asks[repo] = page.Asks;
  m.settled[repo] = !page.BoardUnread() && page.Asks.empty() && !anyWaiting(page);
}

bool withSeenLocked(const scratchpadMemory& m, const std::string& repo, scratchpadInputs& in) {
  auto it = m.seen.find(repo);
  // The time only moves forward: with inputs seen through 09:00, a kept 09:10 replaces it, while a
  // kept 08:50 or 09:00 changes nothing.
  if (it == m.seen.end() || it->second <= in.SeenThrough) return false;
  in.SeenThrough = it->second;
  return true;
}

bool withMarksLocked(const scratchpadMemory& m, const std::string& repo, scratchpadInputs& in) {
  bool changed = false;
  std::vector<ScratchpadMark> marks;
  // Replays the operations in log order, so the last one for a fingerprint wins: a put followed by
  // a delete leaves no mark, and two puts leave one mark, at the end of the list.
  for (const auto& logged : m.marks.Ops()) {
    if (logged.key != repo) continue;
    // Copied at the first matching operation only, so a repository with nothing logged costs no
    // copy.
    if (!changed) marks = in.Marks;
    changed = true;
    std::erase_if(marks, [&](const ScratchpadMark& k) { return k.Fingerprint == logged.op.mark.Fingerprint; });
    if (!logged.op.del) marks.push_back(logged.op.mark);
  }
  if (changed) in.Marks = std::move(marks);
  return changed;
}

bool scratchpadUnmoved(engine::Engine& e, Time now) {
  ScratchpadState& st = scratchpadStateOf(e);
  if (!st.held.load() || !e.Journal().Running()) return false;
  scratchGate gate;
  {
    // The gate is copied out and mu released, because scratchpadRepos below takes the engine's
    // main lock, which must never be taken while mu is held.
    std::lock_guard lock(st.mu);
    const scratchpadMemory& m = st.scratchpadLast;
    // Three reasons to read again: no gate was written yet, inputs moved during the last pass, or
    // a mark was logged since that pass noted the log's sequence.
    if (IsZero(m.gate.at) || !m.gate.clean || m.marks.Seq() != m.gate.markSeq) return false;
    gate = m.gate;
  }
  const Duration age = now - gate.at;
  // A clock that went backwards gives a negative age and forces a pass. An age equal to the window
  // does too.
  if (age < Duration::zero() || age >= scratchpadConfirmWindow(e.Config().ReposInterval)) return false;
  if (personOf(e) != gate.person || judgeAbsent(e) != gate.judgeAbsent) return false;
  if (scratchpadRepos(e) != gate.repos) return false;
  // The tail catches up first, so the two questions below also cover rows written since its last
  // look.
  e.Tail().Pass();
  if (!e.Journal().MovedSince(scratchpadTopicName, gate.inputs).empty()) return false;
  return !e.Journal().GateMovedSince(gate.inputs);
}

void scratchpadPlanWait(engine::Engine& e, const engine::EnrichStamp& st) {
  const Time base = IsZero(st.finishedAt) ? st.computedAt : st.finishedAt;
  if (IsZero(base)) return;
  e.Tail().PlanClocks(base, {{std::string(scratchpadTopicName), engine::ClockTopic{.at = base + engine::kEnrichWait}}});
}

void scratchpadConfirmedAt(engine::Engine& e, Time now) {
  ScratchpadState& st = scratchpadStateOf(e);
  std::lock_guard lock(st.mu);
  engine::EnrichStamp& s = st.scratchpadLast.stamp;
  const Time base = IsZero(s.finishedAt) ? s.computedAt : s.finishedAt;
  // The finish time never moves back. The gate's time is left alone, so confirmations cannot
  // stretch the window, and computedAt still tells when the inputs were last read.
  if (IsZero(base) || now <= base) return;
  s.finishedAt = now;
  scratchpadPlanWait(e, s);
}

scratchpadPassResult scratchpadPass(engine::Engine& e, Time now) {
  ScratchpadState& st = scratchpadStateOf(e);
  const auto started = std::chrono::steady_clock::now();
  scratchpadPassResult res;
  const std::vector<scratchpadRepo> repos = scratchpadRepos(e);
  // The stamp stays zero and no gate is written, yet the merge still runs on this result and can
  // publish an empty list.
  if (repos.empty()) return res;
  res.person = personOf(e);
  {
    // Noted before any read: a mark logged during the reads gets a later number, so the merge
    // keeps and replays it.
    std::lock_guard lock(st.mu);
    res.markSeq = st.scratchpadLast.marks.Seq();
  }
  res.stamp.computedAt = now;
  // Also taken before the reads, so a row landing halfway counts as moved and costs another pass
  // instead of being missed.
  res.stamp.inputs = e.Tail().SeqsAfterALook();
  res.stamp.algorithm = "scratchpad/1·tok1·instructions " + relatedwork::scratchpadInstructionsVersion();
  const scratchpadShared shared = readScratchpadShared(e, now);

  const size_t n = repos.size();
  // Sized before any thread starts, since growing it later would move slots that tasks are writing
  // to.
  std::vector<scratchpadPassed> got(n);
  const Duration budget = st.repoBudget;
  // Each task writes only its own slot; every task has a budget of its own,
  // tied to no caller, so one slow repository never cuts another's reads.
  auto task = [&](size_t i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), budget);
    got[i] = scratchpadForPass(e, ctx, repos[i], res.person, now, shared);
    cancel();
  };
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Result<std::thread> t = StartThread("scratchpad repository", [&task, i] { task(i); });
    if (t) {
      threads.push_back(std::move(*t));
    } else {
      // If no thread can be started, the work runs here on the calling thread, so every slot is
      // filled either way.
      scratchpadSay(t.error());
      task(i);
    }
  }
  // The tasks refer to locals of this function, and their slots are read below, so all must end
  // first.
  for (std::thread& t : threads) t.join();

  std::function<void()> after;
  {
    std::lock_guard lock(st.mu);
    after = st.scratchpadLast.afterReads;
  }
  // Called with mu released, because the hook may take mu itself.
  if (after) after();

  e.Tail().Pass();
  res.moved = e.Journal().MovedSince(scratchpadTopicName, res.stamp.inputs);
  res.stamp.moved = !res.moved.empty();
  const Duration took = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - started);
  // The measured time is added to the caller's now, so the stamp stays on the clock the caller
  // passes in.
  res.stamp.finishedAt = now + took;
  {
    std::lock_guard lock(st.mu);
    // Dated from the start of the pass, not its finish, so the window counts from when the reads
    // began. The mark sequence is the early one, so a mark logged meanwhile makes the next tick
    // run.
    st.scratchpadLast.gate = {.at = now,
                              .inputs = res.stamp.inputs,
                              .clean = res.moved.empty(),
                              .repos = repos,
                              .person = res.person,
                              .markSeq = res.markSeq,
                              .judgeAbsent = judgeAbsent(e)};
  }
  std::vector<std::string> ids;
  ids.reserve(n);
  for (const scratchpadRepo& r : repos) ids.push_back(r.ID);
  st.scratchMemo.keepOnly(ids);

  res.inputs.reserve(n);
  res.pages.reserve(n);
  res.passes.reserve(n);
  // Moved out in repository order; the merge relies on one index meaning the same repository in
  // all the lists.
  for (scratchpadPassed& p : got) {
    res.inputs.push_back(std::move(p.inputs));
    res.pages.push_back(std::move(p.page));
    res.passes.push_back(p.pass);
  }
  logScratchpadPass(st, res.passes, took, res.stamp);
  scratchpadProjectPages(res);
  return res;
}

void scratchpadProjectPages(scratchpadPassResult& res) {
  res.projected.clear();
  res.projected.reserve(res.pages.size());
  for (const scratchpadPage& page : res.pages) res.projected.push_back(keyScratchpadRepo(projectScratchpad(page)));
}

scratchpadFinal scratchpadMergeLocked(scratchpadMemory& m, scratchpadPassResult res) {
  // Compared before the new person is stored; seen times belong to one person and must not carry
  // over to another.
  if (res.person != m.person) m.seen.clear();
  m.person = res.person;
  // Drops the marks this pass already read, so only later ones are replayed in the loop.
  m.marks.Settle(res.markSeq);
  m.inputs.clear();
  m.newest.clear();
  m.markable.clear();
  m.asks.clear();
  m.settled.clear();
  // Collects only the times still ahead of what the pass read; those the inputs have caught up
  // with, and those of repositories no longer listed, are dropped.
  std::map<std::string, Time> seen;
  const bool projected = res.projected.size() == res.pages.size();
  for (size_t i = 0; i < res.inputs.size(); ++i) {
    scratchpadInputs& in = res.inputs[i];
    scratchpadPage& page = res.pages[i];
    const std::string id = in.RepoID;
    bool changed = withSeenLocked(m, id, in);
    if (changed) seen[id] = in.SeenThrough;
    // The call stands before the "or" so that it still runs when the seen time has already set
    // changed.
    changed = withMarksLocked(m, id, in) || changed;
    if (changed) {
      page = buildScratchpadReads(in).first;
      // The page projected before the lock no longer matches the rebuilt one, so its slot is
      // replaced.
      if (projected) res.projected[i] = keyScratchpadRepo(projectScratchpad(page));
    }
    recordLocked(m, id, std::move(in), page);
  }
  m.seen = std::move(seen);
  m.stamp = res.stamp;
  m.overdue.clear();
  if (!projected) {
    res.projected.clear();
    res.projected.reserve(res.pages.size());
    for (scratchpadPage& page : res.pages) res.projected.push_back(keyScratchpadRepo(projectScratchpad(std::move(page))));
  }
  const bool published = publishScratchKeyedLocked(m.pub, std::move(res.projected));
  return {.topic = m.pub.topic, .published = published};
}

scratchpadFinal scratchpadFinalLocked(engine::Engine& e, scratchpadPassResult res) {
  ScratchpadState& st = scratchpadStateOf(e);
  std::lock_guard lock(st.mu);
  scratchpadMemory& m = st.scratchpadLast;
  // The rows that came while the pass read are marked again, not lost.
  if (!res.moved.empty()) e.Journal().EnrichRemark(scratchpadTopicName, res.moved);
  scratchpadFinal fin = scratchpadMergeLocked(m, std::move(res));
  scratchpadPlanWait(e, m.stamp);
  setHeld(st, fin.published);
  return fin;
}

std::optional<wire::Snapshot> scratchpadPassOnce(engine::Engine& e, Time now) {
  scratchpadPassResult res = scratchpadPass(e, now);
  const scratchpadFinal fin = e.WithLock([&] { return scratchpadFinalLocked(e, std::move(res)); });
  if (!fin.published) return std::nullopt;
  // The maintainer sends the held topic; a journal mark rather than an
  // interactive one, since a timed pass is no sign that someone is at the
  // machine.
  e.Marks().MarkTopics({std::string(scratchpadTopicName)});
  wire::Snapshot snap;
  snap.Set(fin.topic);
  snap.read_at = now;
  return snap;
}

std::optional<wire::Snapshot> ScratchpadPass(engine::Engine& e, Time now) {
  ScratchpadState& st = scratchpadStateOf(e);
  // The skip test runs under passMu too, so a tick that waited for another pass judges by the gate
  // that pass left.
  std::lock_guard pass(st.passMu);
  if (scratchpadUnmoved(e, now)) {
    scratchpadConfirmedAt(e, now);
    return std::nullopt;
  }
  return scratchpadPassOnce(e, now);
}

void ScratchpadFirstPass(engine::Engine& e, Time now) {
  ScratchpadState& st = scratchpadStateOf(e);
  if (st.held.load()) return;
  std::lock_guard pass(st.passMu);
  // Asked again because another pass may have published while this one waited for passMu.
  if (st.held.load()) return;
  (void)scratchpadPassOnce(e, now);
}

void logScratchpadPass(ScratchpadState& st, const std::vector<scratchpadRepoPass>& passes, Duration took,
                       const engine::EnrichStamp& stamp) {
  int64_t built = 0;
  int64_t entries = 0;
  int64_t changed = 0;
  for (const scratchpadRepoPass& p : passes) {
    entries += p.entries;
    if (!p.built) continue;
    ++built;
    changed += p.changed;
  }
  const auto repos = static_cast<int64_t>(passes.size());
  // Entries are summed over all repositories, changes only over built ones: 2 built of 5 logs
  // skipped=3. Any build clears the flag, so the next run of skips logs its first line again.
  if (built > 0) {
    st.skipping.store(false);
    Log(fmt::format("scratchpad pass: built {} of {} repos · entries={} changed={} skipped={} · {} · {}", built,
                    repos, entries, changed, repos - built, elapsedText(took), stamp.String()));
    return;
  }
  if (st.skipping.exchange(true)) return;
  Log(fmt::format("scratchpad pass: skipped, inputs unchanged · repos={} entries={} · {} (further skips are not logged)",
                  repos, entries, stamp.String()));
}

bool scratchpadOverdueLocked(engine::Engine& e, Time now) {
  ScratchpadState& st = scratchpadStateOf(e);
  std::lock_guard lock(st.mu);
  scratchpadMemory& m = st.scratchpadLast;
  if (!m.pub.topic) return false;
  const engine::EnrichStamp& stamp = m.stamp;
  const Time base = IsZero(stamp.finishedAt) ? stamp.computedAt : stamp.finishedAt;
  // The wait runs from the last finish or confirmation: with the two-minute wait, 119 s after it
  // is too early and 121 s is due.
  if (IsZero(base) || now - base < engine::kEnrichWait) return false;
  const engine::StoreSeqs moved = e.Journal().MovedSince(scratchpadTopicName, stamp.inputs);
  if (moved.empty()) return false;
  bool added = false;
  for (const auto& [id, in] : m.inputs) {
    // A reason once given is kept until a merge clears it, so repeated calls neither log nor
    // publish again.
    if (m.overdue.contains(id)) continue;
    m.overdue[id] = ScratchOverdueBecause(stamp.computedAt, zoneOf(in.Loc));
    added = true;
  }
  if (!added) return false;
  Log(fmt::format("scratchpad: stale, no pass has finished within {} while its inputs moved {} · {}",
                  FormatDuration(engine::kEnrichWait), FormatV(moved), stamp.String()));
  // The held topic is shared and const, so the stale flags go on a copy of its rows.
  std::vector<wire::ScratchpadRepository> repos = m.pub.topic->repositories;
  for (wire::ScratchpadRepository& r : repos) {
    auto it = m.overdue.find(r.repository_id);
    if (it == m.overdue.end()) continue;
    r.stale = true;
    r.stale_because = it->second;
  }
  const bool published = publishScratchLocked(m.pub, std::move(repos));
  setHeld(st, published);
  return published;
}

passes::Pass scratchpadTickPass(engine::Engine& e) {
  const config::Config cfg = e.Config();
  const Duration every = cfg.ReposInterval > Duration::zero() ? cfg.ReposInterval : kScratchpadTick;
  const Duration idle = cfg.ReposIdleEvery > Duration::zero() ? cfg.ReposIdleEvery : kScratchpadIdleEvery;
  passes::Pass p;
  p.name = "scratchpad";
  p.period = every;
  // The cap wins over a longer idle period: 5 min becomes 80 s, while 30 s stays 30 s.
  p.gate = passes::IdleGate{"scratchpad", std::min(idle, kScratchpadIdleCap)};
  // Holds the engine by reference, so the engine must outlive the returned pass.
  p.body = [&e](const passes::Run& r) {
    (void)ScratchpadPass(e, r.now);
    return passes::Outcome{};
  };
  return p;
}

}  // namespace kesh::topics::scratchpad
