// The topic clocks of the journal tail: deadlines planned by builds, marked
// when due, and the next one the maintainer sleeps until.
#include <fmt/format.h>

#include "base/log.h"
#include "engine/catalog.h"
#include "engine/marks/journal_tails.h"
#include "engine/tables.h"

namespace kesh::engine {
namespace {

// The earlier of two instants, a zero one counting as none.
Time Earlier(Time a, Time b) {
  // Zero is tested before the comparison so that an unset value is never picked as the earlier
  // deadline.
  if (IsZero(a)) return b;
  if (IsZero(b)) return a;
  return std::min(a, b);
}

}  // namespace

// Folds a build's plan into the stored one, topic by topic. A replacing plan drops all former
// records; a merging one resets the topic deadline but keeps records it does not name; any other
// plan can only pull the topic deadline earlier.
void JournalTails::PlanClock(Time now, const ClockPlan& plan) {
  MutexLock lock(mu_);
  // Zero means no deadline, so it is not counted as refused.
  auto refused = [&](Time d) { return !IsZero(d) && d <= now; };
  for (const auto& [topic, planned] : plan) {
    Time first_refused{};
    if (refused(planned.at)) first_refused = planned.at;
    for (const auto& [_, at] : planned.ids)
      if (IsZero(first_refused) && refused(at)) first_refused = at;
    if (!IsZero(first_refused) && refused_clock_.insert(topic).second) {
      Log(fmt::format(
          "clock: refused a {} deadline at {}, not after its build's instant {} (logged once per "
          "topic)",
          topic, FormatRFC3339Nano(first_refused), FormatRFC3339Nano(now)));
    }

    Time at = refused(planned.at) ? Time{} : planned.at;
    // Only planned.at is tested against now. A held instant goes in even when it has passed, and
    // the next MarkClock then finds it due.
    Time d = Earlier(at, planned.held);
    auto it = clock_plan_.find(topic);
    bool found = it != clock_plan_.end();
    // With keep set, a stored topic deadline that is due but not yet marked stays. Overwriting it
    // here would lose the flip before MarkClock saw it. The topic's record deadlines in this plan
    // are skipped as well.
    if (planned.keep && found && !IsZero(it->second.at) && it->second.at <= now) continue;
    // A plan with no records and no merge flag replaces the entry, so an empty one clears the
    // topic.
    bool replace = planned.all || (planned.ids.empty() && !planned.merge);
    ClockTopic cur;
    if (replace || !found) {
      cur.at = d;
      cur.by = planned.by;
    } else {
      cur = it->second;
      if (planned.merge)
        cur.at = d;
      else if (!IsZero(d))
        cur.at = Earlier(cur.at, d);
    }
    for (const auto& [id, instant] : planned.ids) {
      if (IsZero(instant) || refused(instant)) {
        // A refused record is skipped; a fresh entry never held it anyway.
        if (IsZero(instant)) cur.ids.erase(id);
        continue;
      }
      cur.ids[id] = instant;
    }
    // Entries with nothing left to wait for are not stored, so NextClock and MarkClock meet only
    // topics that hold a deadline.
    if (IsZero(cur.at) && cur.ids.empty()) {
      if (found) clock_plan_.erase(it);
    } else {
      cur.ids.shrink_to_fit();
      clock_plan_[topic] = std::move(cur);
    }
  }
}

int JournalTails::MarkClock(Time now) {
  MutexLock lock(mu_);
  int count = 0;
  for (auto it = clock_plan_.begin(); it != clock_plan_.end();) {
    ClockTopic& e = it->second;
    // Due instants by record id; the empty key stands for the topic's own deadline.
    std::map<std::string, Time, std::less<>> due;
    if (!IsZero(e.at) && e.at <= now) {
      due[""] = e.at;
      // Cleared once collected, so that a deadline is marked a single time.
      e.at = Time{};
    }
    for (const auto& [id, at] : e.ids)
      if (at <= now) due[id.str()] = at;
    // In one pass: erasing each due record alone moved every later one.
    if (!due.empty()) e.ids.erase_if([now](const auto& entry) { return entry.second <= now; });
    if (!due.empty()) {
      RecordClockLocked(it->first, e.by, due);
      // A topic whose own deadline and two records are due adds 3.
      count += static_cast<int>(due.size());
    }
    if (IsZero(e.at) && e.ids.empty())
      it = clock_plan_.erase(it);
    else
      ++it;
  }
  return count;
}

// Files due deadlines the way Record files journal marks, under a made-up store: topic "runs" gets
// the dirty key "clock/clock.runs".
void JournalTails::RecordClockLocked(const std::string& topic, const std::string& by,
                                     const std::map<std::string, Time, std::less<>>& due) {
  TopicEntry& entry = topics_.Entry(topic);
  std::string group = "clock." + topic;
  auto it = dirty_.find("clock/" + group);
  if (it == dirty_.end()) {
    it = dirty_.emplace("clock/" + group, DirtyMark{}).first;
    it->second.store = "clock";
    it->second.group = group;
  }
  DirtyMark& d = it->second;
  // The newest instant per id wins when a deadline falls due again before the marks are taken.
  for (const auto& [id, at] : due) {
    auto c = entry.clock.find(id);
    if (c == entry.clock.end())
      entry.clock.emplace(id, at);
    else if (at > c->second)
      c->second = at;
    d.marks++;
    n_++;
    if (id.empty()) {
      entry.MakeWhole();
      d.all_entities = true;
    } else {
      // A topic already marked whole covers its records, so single ids add nothing.
      if (!entry.whole) entry.ids[by].insert(id);
      d.entities.insert(id);
    }
  }
}

std::optional<Time> JournalTails::NextClock() const {
  MutexLock lock(mu_);
  Time next{};
  for (const auto& [_, e] : clock_plan_) {
    next = Earlier(next, e.at);
    for (const auto& [__, at] : e.ids) next = Earlier(next, at);
  }
  if (IsZero(next)) return std::nullopt;
  // Rounds up, never down: 12:00:05.2 gives 12:00:06. A sleeper woken at 12:00:05 would find
  // nothing due yet.
  Time whole = Truncate(next, kSecond);
  if (whole != next) whole += kSecond;
  return whole;
}

// Lists deadlines in catalog order, the topic's own before its records; a planned topic that the
// catalog does not name is left out.
std::vector<ClockDeadline> JournalTails::ClockDeadlines() const {
  MutexLock lock(mu_);
  std::vector<ClockDeadline> out;
  for (std::string_view topic : catalog_->Topics()) {
    auto it = clock_plan_.find(std::string(topic));
    if (it == clock_plan_.end()) continue;
    const ClockTopic& e = it->second;
    if (!IsZero(e.at)) out.push_back({std::string(topic), "", "", e.at});
    for (const auto& [id, at] : e.ids) out.push_back({std::string(topic), e.by, id.str(), at});
  }
  return out;
}

}  // namespace kesh::engine
