/*
 * Tells live sessions what they are owed, in two passes of the same shape: one for plan step ends,
 * one for the mirel queue. Each takes the published topic, leaves out what is already told, finds
 * the live sessions by repository, sends a session one message with all it is owed, and then
 * settles. The told record holds what is settled, sent holds what a session received while another
 * is still being retried, and tries counts failures. Each pass holds its own state's mutex through
 * its sends, while the seams' mutex is held just long enough to copy a function out.
 */
#include "topics/work/tells.h"

#include "engine/automated_query.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "base/json_read.h"
#include "base/log.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "engine/feature_state.h"
#include "engine/work_bridge.h"
#include "engine/family_needs.h"
#include "planview/board.h"
#include "planview/explorations.h"
#include "planview/tells.h"
#include "registry/ends.h"
#include "registry/store.h"
#include "topics/work/work.h"
#include "wire/plans/topics_plans.h"
#include "wire/topics_work.h"
#include "work/plans/plan_words.h"
#include "work/plans/plans.h"
#include "work/core/repository.h"
#include "work/verbs.h"
#include "workbridge/repository_index.h"
#include "workbridge/store_bridge.h"

namespace kesh::topics::work {

namespace {

// Bounds a single read, not a pass: three changed plans read one after another can take about 15
// seconds, with the plan state's mutex held.
constexpr Duration kTellReadWait = 5 * kSecond;

void tellSay(engine::Engine& e, const std::string& line) {
  TellSeams& s = TellSeamsOf(e);
  std::function<void(std::string_view)> say;
  {
    // The function is copied under the lock and called after its release, so a replacement that
    // uses the seams itself does not deadlock.
    std::lock_guard lock(s.mu);
    say = s.say;
  }
  if (say) {
    say(line);
    return;
  }
  // The daemon's log: each line after its time, as every other line.
  Log(line);
}

messaging::AutomatedResult tellSend(engine::Engine& e, const messaging::AutomatedQuery& q, Time now) {
  TellSeams& s = TellSeamsOf(e);
  messaging::SendAutomatedFunc send;
  {
    std::lock_guard lock(s.mu);
    send = s.sendAutomated;
  }
  if (!send) send = messaging::SendAutomated();
  return send(e.Config().StateDir, q, now);
}

// The registry as the end decisions see it, taken under the main lock.
struct tellRegistry {
  std::shared_ptr<const registry::State> reg;
  registry::Inputs in;
};

// Snapshot and inputs are taken under one hold of the lock, so they describe the same moment.
// Without a registry the snapshot stays null and just the time is filled in.
tellRegistry tellRegistryOf(engine::Engine& e, Time now) {
  tellRegistry got;
  registry::Registry* r = e.Reg();
  e.WithLock([&] {
    if (r != nullptr) got.reg = r->Model().Snapshot();
    if (got.reg) {
      got.in = e.StatusInputsUnownedLocked(now, *got.reg);
      // Needs the recovered PIDs from the inputs, so it has to follow the line that fills them.
      got.in.PIDOwner = registry::PIDOwnersOf(got.reg->Sessions, got.in.RecoveredPID);
    }
    got.in.Now = now;
  });
  return got;
}

// The live sessions, sorted, of the agents that pass match in the
// repository; folders are placed once per pass.
class tellSessionFinder {
 public:
  // Keeps a reference, so the tellRegistry must outlive the finder; both passes declare it just
  // before.
  explicit tellSessionFinder(const tellRegistry& r) : r_(r) {}

  template <class Find>
  std::vector<std::string> live(std::string_view repository, Find&& find) {
    const workbridge::FolderResolver repoOf = [this](const std::string& folder) {
      auto it = placed_.find(folder);
      // Ten sessions in one folder cost one repository lookup; the answers last as long as the
      // finder, which is one pass.
      if (it == placed_.end()) it = placed_.emplace(folder, workbridge::RepositoryIDOf(folder)).first;
      return it->second;
    };
    // Sessions are judged from the snapshot's inputs with an empty probe; those decided as ended
    // are left out.
    const workbridge::KeepSession keep = [this](const registry::Session& s) {
      return !registry::DecideProbing(s, r_.in, registry::Probe{}).Ended;
    };
    std::vector<std::string> ids;
    for (const registry::Session* s : find(r_.reg.get(), kesh::work::RepositoryKey(repository), repoOf, keep))
      ids.push_back(s->ID);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

 private:
  const tellRegistry& r_;
  std::map<std::string, std::string> placed_;
};

std::string tellShortRepo(std::string_view repository) { return kesh::work::ShortRepositoryName(repository, {}); }

// A tell that was not sent: kept to try again at the next pass while its
// failure is transient and tries are left (true), else given up; each
// logged as what the pass (plans, mirel) could not tell the session.
bool tellTryAgain(engine::Engine& e, std::map<std::string, int>& tries, const std::string& session,
                  const messaging::AutomatedResult& r, std::string_view pass, std::string_view what) {
  // The number of this failure, since a missing entry counts as 0. With a limit of 3, transient
  // failures 1 and 2 return true and the third gives up; a failure that is not transient gives up
  // at once.
  const int n = tries[session] + 1;
  if (r.Transient && n < kTellTries) {
    tries[session] = n;
    tellSay(e, fmt::format("kesh: {}: could not tell {} (try {} of {}): {}\n", pass, session, n, kTellTries, r.Why));
    return true;
  }
  // Clearing the count lets the session's next tell start again from its first try.
  tries.erase(session);
  tellSay(e, fmt::format("kesh: {}: {} cannot be told {}: {}\n", pass, session, what, r.Why));
  return false;
}

// Drops the tries and sent entries of sessions with nothing this pass, and
// the empty sent entries.
void tellForgetIdle(std::map<std::string, int>& tries, std::map<std::string, std::set<std::string>>& sent,
                    const std::set<std::string>& busy) {
  std::erase_if(tries, [&](const auto& kv) { return !busy.contains(kv.first); });
  std::erase_if(sent, [&](const auto& kv) { return !busy.contains(kv.first) || kv.second.empty(); });
}

// The sent record of a session spans plans, so the plan's id goes in front: an end keyed "m2" of
// P-7 becomes "P-7#m2". The told record is already split by plan and uses the bare end key.
std::string tellPlanSentKey(const std::string& plan, const planview::planEnd& end) { return plan + "#" + end.key; }

kesh::work::MirelItem tellMirelItemOf(const wire::MirelItem& m) {
  kesh::work::MirelItem out;
  out.Kind = m.kind;
  out.ID = m.id;
  out.Title = m.title;
  out.Assignment = m.assignment;
  out.Repository = m.repository;
  out.FiledByAgent = m.filed_by_agent;
  out.From = m.from;
  out.Key = m.key;
  out.PlanRepository = m.plan_repository;
  out.CreatedAt = m.created_at;
  out.FoldedInto = m.folded_into;
  return out;
}

// Identity is kind, id and source, such as "task|12|P-3". A changed title or assignment does not
// make an item new, while the same id from another source does.
std::string tellMirelItemKey(const kesh::work::MirelItem& m) { return m.Kind + "|" + m.ID + "|" + m.From; }

// The plan's ends as the project manager hears them. Folded steps wait on
// the queue's tells. A stop closes every open step with it: those steps did
// not complete, and the stop is told itself; a task that had failed or was
// declined before keeps that end under its own key, so it is neither lost
// nor told again as completed.
std::vector<planview::planEnd> tellableEnds(const kesh::work::PlanView& view) {
  std::vector<planview::planEnd> ends = planview::planEnds(view);
  bool moved = false;
  for (planview::planEnd& end : ends) {
    // Just the ends reported as done on a step that now reads as stopped are looked at again; the
    // rest pass through unchanged.
    if (end.how != "done" || kesh::work::StepKindWord(end.step) != "stopped") continue;
    const kesh::work::StepView& s = end.step;
    // Left empty, this marks the end for removal below. Take a stopped plan where m2 had failed
    // and m3 was still open: m2 is told as failed, m3 is dropped.
    std::string how;
    // The failure time is required because it becomes the end's time below.
    if (s.Step.Kind == "task" && s.Task && s.FailedAt) {
      if (s.Task->State == "failed" || s.Task->State == "declined") how = "failed";
      if (s.Task->State == "folded") how = "folded";
    }
    end.how = how;
    if (how.empty()) continue;
    end.key = s.Step.Key + "|" + how;
    // The end moves back to when the task failed, so the list may be out of order and is sorted
    // again after the loop.
    end.at = *s.FailedAt;
    moved = true;
  }
  // Removal waits until the loop is done, so that the loop does not erase from the vector it
  // walks.
  std::erase_if(ends, [](const planview::planEnd& end) { return end.how.empty() || end.how == "folded"; });
  if (moved) {
    std::stable_sort(ends.begin(), ends.end(), [](const planview::planEnd& a, const planview::planEnd& b) {
      if (a.at != b.at) return a.at < b.at;
      return a.pos < b.pos;
    });
  }
  return ends;
}

}  // namespace

TellSeams& TellSeamsOf(engine::Engine& e) { return e.Needs().StateOf<TellSeams>(); }

// Reads the task's events from the back and answers with the reason of the latest failure. If that
// event's data does not parse or its reason is not text, the answer is empty; earlier failures are
// not tried.
std::string taskFailureWords(engine::Engine& e, std::string_view task) {
  if (task.empty()) return "";
  kesh::work::Store* store = e.Needs().WorkDetailReader();
  if (store == nullptr) return "";
  auto [ctx, cancel] = WithTimeout(Context::Background(), kTellReadWait);
  kesh::work::TaskDetail d;
  const Status st = store->Get(ctx, task, d);
  cancel();
  if (!st) return "";
  for (auto it = d.Events.rbegin(); it != d.Events.rend(); ++it) {
    if (it->Kind != "failed") continue;
    Result<json::Document> doc = json::Document::Parse(it->Data.bytes);
    if (!doc || !doc->root().IsObject()) return "";
    const json::Value reason = doc->root().Get("reason");
    if (!reason.valid()) return "";
    const std::optional<std::string_view> words = reason.String();
    return words ? std::string(TrimSpace(*words)) : std::string();
  }
  return "";
}

// Works in three steps: collect the plans with untold ends, send by session, then settle each plan
// that no session needs retried. Returns the number of sessions told, not of ends or plans.
int TellPlanStepEnds(engine::Engine& e, Time now) {
  const std::shared_ptr<const wire::Plans> topic = PlansPublished(e);
  // Leaves before any state is touched. Taking an unread topic for an empty list would erase the
  // told records below, and each plan would then count as newly seen.
  if (!topic || !topic->note.empty() || !topic->plans) return 0;
  kesh::work::Store* store = e.Needs().WorkDetailReader();
  if (store == nullptr) return 0;
  kesh::work::PlanStore* plans = store->Capabilities().plans;
  if (plans == nullptr) return 0;
  std::function<Result<kesh::work::PlanView>(const Context&, std::string_view)> getPlan;
  {
    TellSeams& s = TellSeamsOf(e);
    std::lock_guard lock(s.mu);
    getPlan = s.getPlan;
  }
  if (!getPlan) getPlan = [plans](const Context& ctx, std::string_view id) { return plans->GetPlan(ctx, id); };

  planTellState& st = e.Needs().StateOf<planTellState>();
  std::lock_guard lock(st.mu);
  std::set<std::string> seen;
  std::vector<planview::planOwed> owed;
  for (const wire::PlanRow& row : *topic->plans) {
    // Noted before any of the skips below, so a plan that cannot be read this time keeps its
    // records.
    seen.insert(row.id);
    auto told = st.told.find(row.id);
    // The stored hash moves on once nothing is left to retry, so a matching hash saves the read,
    // and a plan with a tell outstanding is read again next pass.
    if (auto h = st.hashes.find(row.id); h != st.hashes.end() && h->second == row.hash && told != st.told.end())
      continue;
    Result<kesh::work::PlanView> view = [&] {
      auto [ctx, cancel] = WithTimeout(Context::Background(), kTellReadWait);
      Result<kesh::work::PlanView> got = getPlan(ctx, row.id);
      cancel();
      return got;
    }();
    // The hash is left as it was, so the read is tried again next pass.
    if (!view) {
      tellSay(e, fmt::format("kesh: plans: could not read {} to tell its step ends: {}\n", row.id,
                             view.error().text()));
      continue;
    }
    std::vector<planview::planEnd> ends = tellableEnds(*view);
    // On first sight the ends already there are recorded as told without a message, so just later
    // ones are announced.
    if (told == st.told.end()) {
      std::set<std::string>& keys = st.told[row.id];
      for (const planview::planEnd& end : ends) keys.insert(end.key);
      st.hashes[row.id] = row.hash;
      continue;
    }
    std::erase_if(ends, [&](const planview::planEnd& end) { return told->second.contains(end.key); });
    // The row changed but brought no new end; storing the hash avoids reading the plan again until
    // its next change.
    if (ends.empty()) {
      st.hashes[row.id] = row.hash;
      continue;
    }
    owed.push_back(planview::planOwed{.view = std::move(*view), .hash = row.hash, .ends = std::move(ends)});
  }
  // Plans gone from the topic are forgotten; one that comes back is treated as seen for the first
  // time.
  std::erase_if(st.told, [&](const auto& kv) { return !seen.contains(kv.first); });
  std::erase_if(st.hashes, [&](const auto& kv) { return !seen.contains(kv.first); });
  if (owed.empty()) {
    st.tries.clear();
    st.sent.clear();
    return 0;
  }

  const tellRegistry reg = tellRegistryOf(e, now);
  tellSessionFinder finder(reg);
  // Holds positions in owed, which stay valid because owed does not grow or shrink from here on.
  std::map<std::string, std::vector<size_t>> bySession;
  for (size_t i = 0; i < owed.size(); ++i) {
    planview::planOwed& p = owed[i];
    p.sessions = finder.live(p.view.Plan.Repository, [](const registry::State* rs, std::string_view key,
                                                        const workbridge::FolderResolver& repoOf,
                                                        const workbridge::KeepSession& keep) {
      return workbridge::SessionsOfBuiltIn(rs, "mirel", key, repoOf, keep);
    });
    for (const std::string& s : p.sessions) bySession[s].push_back(i);
    // With no session to hear them, the ends are still settled below: they are logged once and not
    // saved for a session that starts later.
    if (p.sessions.empty()) {
      tellSay(e, fmt::format("kesh: plans: {} ended on {}; no live mirel session in {} to tell\n",
                             planview::planEndKeys(p.ends), p.view.Plan.ID, tellShortRepo(p.view.Plan.Repository)));
    }
  }

  const planview::TaskFailureWordsFn failure = [&e](std::string_view task) { return taskFailureWords(e, task); };
  // True once a session's failed tell is to be tried again; such a plan is not settled this pass.
  std::vector<bool> kept(owed.size(), false);
  std::set<std::string> busy;
  int told = 0;
  for (const auto& [session, idx] : bySession) {
    busy.insert(session);
    std::set<std::string>& sent = st.sent[session];
    std::vector<planview::planOwed> parts;
    std::vector<size_t> partOf;
    for (size_t i : idx) {
      planview::planOwed part;
      part.view = owed[i].view;
      // Suppose sessions A and B are both owed an end, A gets it and B fails for now. The plan
      // stays owed, but next pass A's part is empty and B alone is told.
      for (const planview::planEnd& end : owed[i].ends)
        if (!sent.contains(tellPlanSentKey(owed[i].view.Plan.ID, end))) part.ends.push_back(end);
      if (part.ends.empty()) continue;
      parts.push_back(std::move(part));
      partOf.push_back(i);
    }
    if (parts.empty()) continue;
    auto [q, known] = engine::AutomatedQueryFor(e, session);
    if (!known) continue;
    q.Ask = planview::planEndsAsk(parts, failure);
    const messaging::AutomatedResult r = tellSend(e, q, now);
    if (r.Sent) {
      st.tries.erase(session);
      for (const planview::planOwed& part : parts) {
        for (const planview::planEnd& end : part.ends) sent.insert(tellPlanSentKey(part.view.Plan.ID, end));
        const std::string count =
            part.ends.size() == 1 ? std::string("1 step end") : fmt::format("{} step ends", part.ends.size());
        tellSay(e, fmt::format("kesh: plans: told {} {} on {}\n", session, count, part.view.Plan.ID));
      }
      ++told;
      continue;
    }
    // The message covers several plans at once, so a transient failure keeps each plan in it for
    // the next pass.
    if (tellTryAgain(e, st.tries, session, r, "plans", "its plans' step ends"))
      for (size_t i : partOf) kept[i] = true;
  }

  for (size_t i = 0; i < owed.size(); ++i) {
    if (kept[i]) continue;
    const planview::planOwed& p = owed[i];
    std::set<std::string>& keys = st.told[p.view.Plan.ID];
    for (const planview::planEnd& end : p.ends) {
      keys.insert(end.key);
      // The told record now covers this end for all sessions, so the per-session entries are no
      // longer needed.
      for (const std::string& s : p.sessions)
        if (auto it = st.sent.find(s); it != st.sent.end()) it->second.erase(tellPlanSentKey(p.view.Plan.ID, end));
    }
    // This is the hash of the row that prompted the read. If the plan has moved on since, its next
    // row carries another hash and the plan is read again.
    st.hashes[p.view.Plan.ID] = p.hash;
  }
  tellForgetIdle(st.tries, st.sent, busy);
  return told;
}

// Follows the same steps as the plan pass but works from the published items alone, without
// reading the store. Returns the number of sessions told.
int TellMirelQueue(engine::Engine& e, Time now) {
  const std::shared_ptr<const wire::Work> topic = WorkPublished(e);
  // A queue that could not be read must not count as the first pass, or seeding would be used up
  // on missing items.
  if (!topic || !topic->note.empty() || topic->for_mirel_unread) return 0;

  mirelTellState& st = e.Needs().StateOf<mirelTellState>();
  std::lock_guard lock(st.mu);
  // The work topic lists the queue by assignment; it is told oldest first.
  std::vector<kesh::work::MirelItem> items;
  items.reserve(topic->for_mirel.size());
  for (const wire::MirelItem& m : topic->for_mirel) items.push_back(tellMirelItemOf(m));
  std::stable_sort(items.begin(), items.end(), [](const kesh::work::MirelItem& a, const kesh::work::MirelItem& b) {
    if (a.CreatedAt != b.CreatedAt) return a.CreatedAt < b.CreatedAt;
    // Comparing lengths first puts T-9 before T-10, which plain text order would reverse.
    if (a.ID.size() != b.ID.size()) return a.ID.size() < b.ID.size();
    return a.ID < b.ID;
  });
  std::vector<kesh::work::MirelItem> owed;
  for (kesh::work::MirelItem& m : items) {
    const std::string key = tellMirelItemKey(m);
    // Keys are not removed from this record, so an item that leaves the queue and returns with the
    // same key is not told twice.
    if (st.told.contains(key)) continue;
    // On the first pass with a readable queue, what already waits is recorded as told and not
    // sent.
    if (!st.seeded) {
      st.told.insert(key);
      continue;
    }
    owed.push_back(std::move(m));
  }
  // Set even when the queue was empty, so the first item to arrive afterwards is owed and not
  // taken as part of the starting state.
  st.seeded = true;
  if (owed.empty()) {
    st.tries.clear();
    st.sent.clear();
    return 0;
  }

  const tellRegistry reg = tellRegistryOf(e, now);
  tellSessionFinder finder(reg);
  // Runs parallel to owed and is needed again when settling; an item without a plan repository
  // keeps an empty list.
  std::vector<std::vector<std::string>> sessionsOf(owed.size());
  std::map<std::string, std::vector<size_t>> bySession;
  for (size_t i = 0; i < owed.size(); ++i) {
    const kesh::work::MirelItem& m = owed[i];
    if (m.PlanRepository.empty()) {
      tellSay(e, fmt::format("kesh: mirel: {} waits for mirel to sort, but its plan ({}) can no longer be found; "
                             "told to nobody\n",
                             m.ID, m.From));
      continue;
    }
    sessionsOf[i] = finder.live(m.PlanRepository, [](const registry::State* rs, std::string_view key,
                                                     const workbridge::FolderResolver& repoOf,
                                                     const workbridge::KeepSession& keep) {
      return workbridge::SessionsOfLane(rs, "mirel", key, repoOf, keep);
    });
    for (const std::string& s : sessionsOf[i]) bySession[s].push_back(i);
    if (sessionsOf[i].empty()) {
      tellSay(e, fmt::format("kesh: mirel: {} waits for mirel to sort; no live mirel session in {} to tell\n", m.ID,
                             tellShortRepo(m.PlanRepository)));
    }
  }

  std::function<std::pair<messaging::AutomatedQuery, bool>(engine::Engine&, const std::string&)> queryFor;
  {
    TellSeams& s = TellSeamsOf(e);
    std::lock_guard seams(s.mu);
    queryFor = s.mirelQueryFor;
  }
  if (!queryFor) queryFor = [](engine::Engine& eng, const std::string& s) { return engine::AutomatedQueryFor(eng, s); };

  std::vector<bool> failed(owed.size(), false);
  std::set<std::string> busy;
  int told = 0;
  for (const auto& [session, idx] : bySession) {
    busy.insert(session);
    std::set<std::string>& sent = st.sent[session];
    std::vector<size_t> mine;
    for (size_t i : idx)
      if (!sent.contains(tellMirelItemKey(owed[i]))) mine.push_back(i);
    if (mine.empty()) continue;
    auto [q, known] = queryFor(e, session);
    // No retry is kept for this session, so its items are settled below unless another session's
    // tell is to be tried again.
    if (!known) {
      st.tries.erase(session);
      tellSay(e, fmt::format("kesh: mirel: {} cannot be told what waits for it to sort: no credential for the "
                             "session\n",
                             session));
      continue;
    }
    std::vector<kesh::work::MirelItem> parts;
    parts.reserve(mine.size());
    for (size_t i : mine) parts.push_back(owed[i]);
    q.Ask = planview::mirelQueueAsk(parts);
    const messaging::AutomatedResult r = tellSend(e, q, now);
    if (r.Sent) {
      st.tries.erase(session);
      // Remembered by session, so if another session's tell fails and the item stays owed, this
      // one does not hear it again.
      for (size_t i : mine) sent.insert(tellMirelItemKey(owed[i]));
      tellSay(e, fmt::format("kesh: mirel: told {} {}\n", session,
                             planview::countWord(static_cast<int64_t>(mine.size()), "item for mirel",
                                                 "items for mirel")));
      ++told;
      continue;
    }
    if (tellTryAgain(e, st.tries, session, r, "mirel", "what waits for it to sort"))
      for (size_t i : mine) failed[i] = true;
  }

  // An item is settled when no session is left to retry it, which includes items that had nobody
  // to tell.
  for (size_t i = 0; i < owed.size(); ++i) {
    if (failed[i]) continue;
    const std::string key = tellMirelItemKey(owed[i]);
    st.told.insert(key);
    for (const std::string& s : sessionsOf[i])
      if (auto it = st.sent.find(s); it != st.sent.end()) it->second.erase(key);
  }
  // Runs after settling, so sent sets emptied just above are dropped in the same pass.
  tellForgetIdle(st.tries, st.sent, busy);
  return told;
}

}  // namespace kesh::topics::work
