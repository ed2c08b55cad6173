/*
 * Keeps the comic-strip settings and the catch-up queue as text in the meta table, and works out
 * from plan events which milestones were reached. LatestReached and ReachedMilestones load plan
 * views, pass each candidate through MilestoneAfterFailedStep and sort the outcome into CatchUps,
 * Failed or Unreadable; they do not touch the queue. AddCatchUps stores entries, TakeCatchUp
 * removes one and PutBackCatchUp returns one to the front. Each of these reads the queue and
 * writes it back inside one transaction, because the whole list is a single value and a write
 * replaces all of it.
 */
#include "work/plans/strips.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json_read.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/core/additive.h"
#include "work/core/stamp.h"
#include "work/plans/plan_store.h"

namespace kesh::work {

namespace {

constexpr std::string_view kStripsOn = "strips_on";
constexpr std::string_view kStripsCap = "strips_cap";
constexpr std::string_view kStripsQueue = "strips_catch_up";
constexpr std::string_view kStripsJournal = "work.strip_settings";
// Relies on key being unique in meta, since ON CONFLICT needs a constraint to meet. The bindings
// are the key, then the value as text.
constexpr std::string_view kMetaUpsert =
    "INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value";

// The queue as stored; anything but a list of catch-ups reads as empty.
Result<std::vector<CatchUp>> readStripQueue(store::Db& q) {
  auto v = metaValue(q, kStripsQueue);
  if (!v) return ::kesh::Fail(Wrap(std::move(v).error(), "work: reading the comic-strip catch-up list"));
  if (!v->found) return std::vector<CatchUp>{};
  auto queue = json::Decode<std::vector<CatchUp>>(v->value);
  // Only a failed database read is an error. Text that does not decode gives an empty list, so the
  // next AddCatchUps that adds something replaces it.
  if (!queue) return std::vector<CatchUp>{};
  return std::move(*queue);
}

Status writeStripQueue(store::Db& tx, const std::vector<CatchUp>& queue) {
  constexpr std::string_view kWhat = "work: storing the comic-strip catch-up list";
  // An emptied queue is stored as an empty list without calling the encoder; its row stays in
  // meta.
  std::string text = "[]";
  if (!queue.empty()) {
    auto enc = json::Encode(queue);
    if (!enc) return ::kesh::Fail(Wrap(std::move(enc).error(), kWhat));
    text = std::move(*enc);
  }
  auto r = tx.Run(kMetaUpsert, kStripsQueue, text);
  if (!r) return ::kesh::Fail(Wrap(std::move(r).error(), kWhat));
  return {};
}

// The iterator points into the caller's queue so that the entry can be overwritten or erased in
// place. Any push_back or insert may invalidate it.
std::vector<CatchUp>::iterator findSame(std::vector<CatchUp>& queue, const CatchUp& e) {
  return std::find_if(queue.begin(), queue.end(), [&](const CatchUp& q) { return same(q, e); });
}

// The plans in motion in number order; none without the plans table.
Result<std::vector<std::string>> plansInMotion(store::Db& q) {
  constexpr std::string_view kWhat = "work: reading the plans in motion";
  std::vector<std::string> out;
  // Dropping the first two characters and casting sorts by number: P-9 comes before P-10, where
  // text order would put P-10 first.
  Status read = store::EachRow(
      q, {"SELECT id FROM plans WHERE state = ? ORDER BY CAST(substr(id, 3) AS INTEGER)"},
      [&](const store::Stmt& row) { out.push_back(row.Text(0)); }, std::string_view("in_motion"));
  if (!read) {
    if (noSuchTable(read.error())) return std::vector<std::string>{};
    return ::kesh::Fail(Wrap(std::move(read).error(), kWhat));
  }
  return out;
}

// A text member of a plan event's data; empty for none or another kind.
std::string stripDataText(const PlanEvent& e, std::string_view key) {
  auto it = e.Data.find(std::string(key));
  if (it == e.Data.end()) return "";
  auto s = json::Decode<std::string>(it->second.bytes);
  return s ? std::move(*s) : std::string();
}

// Whether a removal's "now_ready" list holds the step id.
bool freedStep(const PlanEvent& e, std::string_view id) {
  // The ids in the list are compared whole, so the caller passes the plan and key joined by a
  // slash, not the bare key. Elements that are not strings cannot match.
  auto it = e.Data.find("now_ready");
  if (it == e.Data.end()) return false;
  auto doc = json::Document::Parse(it->second.bytes);
  if (!doc || !doc->root().IsArray()) return false;
  bool found = false;
  doc->root().ForEachElement([&](json::Value v) {
    if (v.String() == std::optional<std::string_view>(id)) found = true;
    return !found;
  });
  return found;
}

// The milestones of the view that are live and ended, by key.
std::set<std::string> endedMilestones(const PlanView& v) {
  std::set<std::string> out;
  for (const StepView& s : v.Steps)
    if (s.Step.Kind == "milestone" && !s.Step.RemovedAt && s.Ended) out.insert(s.Step.Key);
  return out;
}

}  // namespace

// A plan has one identity for its latest-milestone entry, whatever the step: P-1 with m1 and P-1
// with m2 are the same when Backfill is false on both. With Backfill true the step counts too, so
// those two differ and can be queued side by side.
bool same(const CatchUp& a, const CatchUp& b) {
  return a.Plan == b.Plan && a.Backfill == b.Backfill && (!a.Backfill || a.Step == b.Step);
}

std::optional<StepView> LatestReachedMilestone(const PlanView& view) {
  const StepView* best = nullptr;
  for (const StepView& s : view.Steps) {
    if (s.Step.Kind != "milestone" || s.Step.RemovedAt || !s.Ended) continue;
    // A milestone without an end time can be chosen only while nothing has been chosen yet, and
    // the first one with a time displaces it. The comparison is strict, so of two with equal times
    // the earlier in view order stays.
    if (!best || (s.EndedAt && (!best->EndedAt || *s.EndedAt > *best->EndedAt))) best = &s;
  }
  if (!best) return std::nullopt;
  return *best;
}

::kesh::work::StripSettings readStripSettings(store::Db& q) {
  ::kesh::work::StripSettings out;
  // A setting that cannot be read, is absent or does not parse keeps the default of StripSettings.
  // The two are read independently, so a bad switch does not affect the cap.
  if (auto on = metaValue(q, kStripsOn); on && on->found)
    if (auto b = ParseBool(TrimSpace(on->value))) out.On = *b;
  // A stored cap outside the range is ignored, not clamped to the nearest bound.
  if (auto cap = metaValue(q, kStripsCap); cap && cap->found)
    if (auto n = Atoi(TrimSpace(cap->value)); n && *n >= kStripCapMin && *n <= kStripCapMax)
      out.Cap = static_cast<int>(*n);
  return out;
}

Result<::kesh::work::StripSettings> Plans::StripSettings(const Context&) {
  auto lease = core_.conn();
  // Without a connection the defaults are returned instead of an error, in line with how
  // readStripSettings treats a failed read.
  if (!lease) return ::kesh::work::StripSettings{};
  return readStripSettings(**lease);
}

Result<::kesh::work::StripSettings> Plans::SetStripSettings(const Context& ctx, const StripSettingsSet& set) {
  // Checked before the transaction opens, so a request with a bad cap does not change the switch
  // either.
  if (set.Cap && (*set.Cap < kStripCapMin || *set.Cap > kStripCapMax)) {
    return ::kesh::Fail(MakeRefusal(
        fmt::format("The cap of comic strips per plan is a number from {} to {}; {} is not. Nothing was changed.",
                    kStripCapMin, kStripCapMax, *set.Cap)));
  }
  ::kesh::work::StripSettings out;
  KESH_TRY(core_.withTxOn(ctx, kStripsJournal, kStripsOn, [&](store::Db& tx) -> Status {
    if (set.On) {
      auto r = tx.Run(kMetaUpsert, kStripsOn, *set.On ? "true" : "false");
      if (!r) return ::kesh::Fail(Wrap(std::move(r).error(), "work: storing the comic-strip switch"));
    }
    if (set.Cap) {
      auto r = tx.Run(kMetaUpsert, kStripsCap, std::to_string(*set.Cap));
      if (!r) return ::kesh::Fail(Wrap(std::move(r).error(), "work: storing the comic-strip cap"));
    }
    // Read back inside the transaction, so the result shows the new values together with whichever
    // setting the caller left out.
    out = readStripSettings(tx);
    return {};
  }));
  return out;
}

// The bound is exclusive: a caller pages by passing the ID of the last event it got as the next
// after. A limit of zero or less becomes 100.
Result<std::vector<ReachedEvent>> Plans::ReachedSince(const Context&, int64_t after, int limit) {
  constexpr std::string_view kWhat = "work: reading the milestones reached";
  if (limit <= 0) limit = 100;
  std::vector<ReachedEvent> out;
  auto lease = core_.conn();
  if (!lease) return ::kesh::Fail(Wrap(std::move(lease).error(), kWhat));
  Status read = store::EachRow(
      **lease,
      {"SELECT id, plan_id, at, data FROM plan_events WHERE id > ? AND kind = ? ORDER BY id LIMIT "
       "?"},
      [&](const store::Stmt& row) {
        ReachedEvent e;
        e.ID = row.Int64(0);
        e.Plan = row.Text(1);
        e.At = unstampOrZero(row.TextView(2));
        // An event whose data is not an object, or has no text step, is still returned with an
        // empty Step. Its ID therefore still reaches a caller that is paging.
        if (auto doc = json::Document::Parse(row.TextView(3)); doc && doc->root().IsObject())
          if (auto step = doc->root().GetExact("step").String()) e.Step = std::string(*step);
        out.push_back(std::move(e));
      },
      after, std::string_view("reached"), static_cast<int64_t>(limit));
  if (!read) {
    if (noSuchTable(read.error())) return std::vector<ReachedEvent>{};
    return ::kesh::Fail(Wrap(std::move(read).error(), kWhat));
  }
  return out;
}

// Gives 0 for an empty or absent table. Passed to ReachedSince as after, the result selects only
// events recorded later.
Result<int64_t> Plans::NewestPlanEventID(const Context&) {
  constexpr std::string_view kWhat = "work: reading the newest plan event";
  auto lease = core_.conn();
  if (!lease) return ::kesh::Fail(Wrap(std::move(lease).error(), kWhat));
  auto n = (*lease)->QueryInt64("SELECT COALESCE(MAX(id), 0) FROM plan_events");
  if (!n) {
    if (noSuchTable(n.error())) return int64_t{0};
    return ::kesh::Fail(Wrap(std::move(n).error(), kWhat));
  }
  return *n;
}

// Looks for a removal event that freed this milestone, finds the removed step in the view and
// reads the state of its task. One such task in the failed state is enough for true.
Result<bool> Plans::MilestoneAfterFailedStep(const Context&, std::string_view key, const PlanView& view) {
  const std::string milestone = view.Plan.ID + "/" + std::string(key);
  // Taken only when a task must be read, then kept for the rest of the loop. Most of the answer
  // comes from the view, so a call that finds no matching removal needs no connection.
  std::optional<store::Pool::Lease> lease;
  for (const PlanEvent& e : view.Events) {
    // A removal that carries "failed" failed the task itself: the milestone
    // after it is drawn.
    if (e.Kind != "step_removed" || e.Data.contains("failed") || !freedStep(e, milestone)) continue;
    const std::string removed = stripDataText(e, "step");
    for (const StepView& s : view.Steps) {
      // The step must itself be marked removed, since the event gives only a key, and it must have
      // had a task whose state can be read.
      if (s.Step.Key != removed || !s.Step.RemovedAt || s.Step.TaskID.empty()) continue;
      const std::string what = fmt::format("work: reading {}/{}'s task", view.Plan.ID, removed);
      if (!lease) {
        auto c = core_.conn();
        if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), what));
        lease.emplace(std::move(*c));
      }
      // Reset for each step; a task id with no row leaves it false, which counts as not failed.
      bool failed = false;
      KESH_TRY(store::FirstRow(
          **lease, {"SELECT state FROM tasks WHERE id = ?", what},
          [&](const store::Stmt& row) { failed = row.TextView(0) == "failed"; }, s.Step.TaskID));
      if (failed) return true;
    }
  }
  return false;
}

// One plan that cannot be read does not stop the rest: its id goes to Unreadable and the loop
// moves on. Failed holds plan ids here too, whereas ReachedMilestones lists plan/key there.
Result<ReachedLists> Plans::LatestReached(const Context& ctx) {
  std::vector<std::string> plans;
  {
    // The inner scope gives the connection back before the loop, where MilestoneAfterFailedStep
    // may take one of its own.
    auto lease = core_.conn();
    if (!lease) return ::kesh::Fail(Wrap(std::move(lease).error(), "work: reading the plans in motion"));
    KESH_ASSIGN_OR_RETURN(plans, plansInMotion(**lease));
  }
  ReachedLists out;
  for (const std::string& id : plans) {
    auto view = GetPlan(ctx, id);
    if (!view) {
      out.Unreadable.push_back(id);
      continue;
    }
    std::optional<StepView> latest = LatestReachedMilestone(*view);
    if (!latest) continue;
    auto failed = MilestoneAfterFailedStep(ctx, latest->Step.Key, *view);
    if (!failed) {
      out.Unreadable.push_back(id);
    } else if (*failed) {
      out.Failed.push_back(id);
    } else {
      // Backfill is false, so the queue holds at most one such entry for the plan and a later
      // milestone takes its place.
      out.CatchUps.push_back(CatchUp{id, latest->Step.Key, false});
    }
  }
  return out;
}

Result<ReachedLists> Plans::ReachedMilestones(const Context& ctx, std::string_view plan) {
  ReachedLists out;
  std::vector<PlanView> views;
  if (!TrimSpace(plan).empty()) {
    // A plan asked for by name returns its load error to the caller; when all plans in motion are
    // walked, the same failure only adds the id to Unreadable.
    KESH_ASSIGN_OR_RETURN(PlanView v, GetPlan(ctx, plan));
    views.push_back(std::move(v));
  } else {
    std::vector<std::string> plans;
    {
      auto lease = core_.conn();
      if (!lease) return ::kesh::Fail(Wrap(std::move(lease).error(), "work: reading the plans in motion"));
      KESH_ASSIGN_OR_RETURN(plans, plansInMotion(**lease));
    }
    for (const std::string& id : plans) {
      auto v = GetPlan(ctx, id);
      if (!v) {
        out.Unreadable.push_back(id);
        continue;
      }
      views.push_back(std::move(*v));
    }
  }
  std::vector<std::pair<int64_t, CatchUp>> kept;
  for (const PlanView& v : views) {
    // Also applies to a plan asked for by name, which then gives empty lists, and to one that left
    // motion after the ids were read.
    if (v.Plan.State != "in_motion") continue;
    std::set<std::string> milestones = endedMilestones(v);
    for (const PlanEvent& e : v.Events) {
      if (e.Kind != "reached") continue;
      // An event with no step gives an empty key. The set also lacks milestones that were removed
      // or are no longer ended, so their events are skipped as well.
      const std::string key = stripDataText(e, "step");
      // Met the first time only: the set forgets a milestone once checked.
      if (milestones.erase(key) == 0) continue;
      auto failed = MilestoneAfterFailedStep(ctx, key, v);
      const std::string id = v.Plan.ID + "/" + key;
      if (!failed) {
        out.Unreadable.push_back(id);
      } else if (*failed) {
        out.Failed.push_back(id);
      } else {
        // The event id is kept beside the entry because events are gathered plan by plan and must
        // be ordered across plans afterwards.
        kept.emplace_back(e.ID, CatchUp{v.Plan.ID, key, true});
      }
    }
  }
  // Puts the entries in the order the milestones were reached: event 5 of P-2 comes before event 8
  // of P-1, although P-1 was walked first.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [_, c] : kept) out.CatchUps.push_back(std::move(c));
  return out;
}

Result<std::vector<CatchUp>> Plans::CatchUps(const Context&) {
  auto lease = core_.conn();
  if (!lease) return ::kesh::Fail(Wrap(std::move(lease).error(), "work: reading the comic-strip catch-up list"));
  return readStripQueue(**lease);
}

// Returns only the entries that changed the queue, whether appended or replaced. If the
// transaction fails, its error is returned and no list.
Result<std::vector<CatchUp>> Plans::AddCatchUps(const Context& ctx, const std::vector<CatchUp>& entries) {
  std::vector<CatchUp> added;
  auto done = core_.withTxOn(ctx, kStripsJournal, kStripsQueue, [&](store::Db& tx) -> Status {
    // The list lives outside the lambda, so it is emptied at the start to match exactly what this
    // run stores.
    added.clear();
    KESH_ASSIGN_OR_RETURN(std::vector<CatchUp> queue, readStripQueue(tx));
    std::vector<CatchUp> asked;
    for (const CatchUp& e : entries) {
      // Within one request the first of several same entries wins: P-1 with m1 and then P-1 with
      // m2, both with Backfill false, queues only m1.
      if (std::any_of(asked.begin(), asked.end(), [&](const CatchUp& a) { return same(a, e); })) continue;
      asked.push_back(e);
      // A new entry goes to the end. One already queued for the same step is left alone and not
      // reported. One with another step, possible only when Backfill is false, is overwritten
      // where it stands and keeps its turn.
      auto it = findSame(queue, e);
      if (it == queue.end()) {
        queue.push_back(e);
      } else if (it->Step == e.Step) {
        continue;
      } else {
        *it = e;
      }
      added.push_back(e);
    }
    if (added.empty()) return {};
    return writeStripQueue(tx, queue);
  });
  if (!done) return ::kesh::Fail(std::move(done).error());
  return added;
}

Status Plans::TakeCatchUp(const Context& ctx, const CatchUp& entry) {
  return core_.withTxOn(ctx, kStripsJournal, kStripsQueue, [&](store::Db& tx) -> Status {
    KESH_ASSIGN_OR_RETURN(std::vector<CatchUp> queue, readStripQueue(tx));
    auto it = findSame(queue, entry);
    // An entry that is not queued counts as success, so taking it a second time changes nothing.
    if (it == queue.end()) return {};
    queue.erase(it);
    return writeStripQueue(tx, queue);
  });
}

Status Plans::PutBackCatchUp(const Context& ctx, const CatchUp& entry) {
  return core_.withTxOn(ctx, kStripsJournal, kStripsQueue, [&](store::Db& tx) -> Status {
    KESH_ASSIGN_OR_RETURN(std::vector<CatchUp> queue, readStripQueue(tx));
    // A same entry queued in the meantime stays, with its own step and place, and the one handed
    // back is dropped. This keeps the queue free of same pairs.
    if (findSame(queue, entry) != queue.end()) return {};
    // The front, not the end, so an entry that was taken and returned does not lose its turn.
    queue.insert(queue.begin(), entry);
    return writeStripQueue(tx, queue);
  });
}

}  // namespace kesh::work
