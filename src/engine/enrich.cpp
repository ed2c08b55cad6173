/*
 * Formats clock times and enrichment stamps, finds where the next day starts in a zone, and tracks
 * which journal sequences have passed a computed result. NoteNewestLocked files a mark's sequence
 * under the topics it touches, MovedSince and GateMovedSince compare those records with the
 * sequences a result was read at, and EnrichRemark marks a topic again for the stores that moved.
 * These four share the tail's mu_, which the caller of NoteNewestLocked must already hold.
 */
#include "engine/enrich.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "engine/constants.h"
#include "engine/catalog.h"
#include "engine/marks/journal_tails.h"
#include "engine/tables.h"

namespace kesh::engine {
namespace {

// Calling an empty std::function throws, so an empty zone becomes offset 0 here.
int OffsetAt(const ZoneFn& zone, Time t) { return zone ? zone(t) : 0; }

}  // namespace

std::string ClockTime(Time t, const ZoneFn& zone) {
  Civil c = ToCivil(t, OffsetAt(zone, t));
  return fmt::format("{:02d}:{:02d}", c.hour, c.minute);
}

ZoneFn LocalZoneFn() {
  return [](Time t) { return LocalOffset(t); };
}

std::string EnrichStamp::String() const {
  std::string in;
  for (const auto& [store, seq] : inputs) {
    if (!in.empty()) in += ",";
    in += fmt::format("{}:{}", store, seq);
  }
  std::string s = fmt::format("computed_at={} inputs={{{}}} algorithm={}",
                              FormatRFC3339(computedAt), in, algorithm);
  if (!IsZero(walkStarted)) {
    s += " walk_started=" + FormatRFC3339(walkStarted);
    // An end before the start means the walk is still running; equal times count as ended.
    if (walkEnded < walkStarted)
      s += " walk_ended=(in flight)";
    else
      s += " walk_ended=" + FormatRFC3339(walkEnded);
  }
  if (moved) s += " moved=true (published and re-marked)";
  if (stale) s += " stale=true because=" + Quote(staleBecause);
  return s;
}

// Leaves the previous end in place, which is how a reader sees a running walk: its end lies before
// its start.
void WalkClock::Begin(Time t) {
  kesh::MutexLock lock(mu_);
  started_ = t;
}

void WalkClock::End(Time t) {
  kesh::MutexLock lock(mu_);
  ended_ = t;
}

// Copies both times under one lock, so the pair never mixes two updates.
WalkClock::Ends WalkClock::Read() const {
  kesh::MutexLock lock(mu_);
  return {started_, ended_};
}

// If the offset goes from 0 to 3600 at noon, t is 00:00 UTC but the new midnight is 23:00 UTC, and
// again is returned. If the change falls at midnight itself, again reads 23:00 local, so t, the
// instant of the change, is returned.
Time NextDayStart(Time now, const ZoneFn& zone) {
  int before = OffsetAt(zone, now);
  Civil c = ToCivil(now, before);
  Time t = FromCivil(c.year, c.month, c.day + 1, 0, 0, 0, 0, before);
  int after = OffsetAt(zone, t);
  if (after == before) return t;
  // The offset changes before that midnight: place midnight in the new
  // offset, unless that instant is not midnight there either (the change
  // skips it), when the change itself opens the day.
  Time again = FromCivil(c.year, c.month, c.day + 1, 0, 0, 0, 0, after);
  Civil check = ToCivil(again, OffsetAt(zone, again));
  if (check.hour == 0 && check.minute == 0 && again > now) return again;
  return t;
}

// ---- The journal tail's enrichment sequences (under its mu_) ----

void JournalTails::NoteNewestLocked(const Mark& m) {
  bool resync = m.Group == kGroupResync;
  if (resync) {
    // Assigned and not raised, because after a resync the store's sequence may be lower than the
    // one held.
    gate_newest_[m.Store] = m.Seq;
  } else if (catalog_->GateGroups().contains(m.Group)) {
    int64_t& g = gate_newest_[m.Store];
    g = std::max(g, m.Seq);
  }
  auto note = [&](std::string_view topic) {
    mu_.AssertHeld();  // called only from here, under mu_
    // A group the topic ignores must not advance its sequence, or MovedSince would report a move
    // that does not concern it.
    if (catalog_->EnrichIgnores(topic, m.Group)) return;
    auto& seqs = newest_[std::string(topic)];
    auto it = seqs.find(m.Store);
    if (it == seqs.end())
      seqs.emplace(m.Store, m.Seq);
    else if (resync)  // a gap resets the sequence, even downwards
      it->second = m.Seq;
    else
      it->second = std::max(it->second, m.Seq);
  };
  const std::vector<TopicTarget>* targets = catalog_->TargetsOf(m.Group);
  // A whole mark, or a group without a target list, cannot be narrowed, so it counts for all
  // topics of its store.
  if (m.Whole || targets == nullptr) {
    for (std::string_view topic : catalog_->StoreTopicsOf(m.Store)) note(topic);
  } else {
    for (const TopicTarget& t : *targets) note(t.topic);
  }
}

StoreSeqs JournalTails::MovedSince(std::string_view topic, const StoreSeqs& seqs) const {
  MutexLock lock(mu_);
  StoreSeqs moved;
  auto it = newest_.find(topic);
  if (it == newest_.end()) return moved;
  for (const auto& [store, newest] : it->second) {
    auto s = seqs.find(store);
    // A store missing from seqs counts as read at 0. With newest {registry:120, work:7} and seqs
    // {registry:120}, the result is {work:7}.
    if (newest > (s == seqs.end() ? 0 : s->second)) moved[store] = newest;
  }
  return moved;
}

bool JournalTails::GateMovedSince(const StoreSeqs& seqs) const {
  MutexLock lock(mu_);
  for (const auto& [store, gate] : gate_newest_) {
    auto s = seqs.find(store);
    if (gate > (s == seqs.end() ? 0 : s->second)) return true;
  }
  return false;
}

// Counts one mark in n_ per moved store, not per topic. It leaves newest_ alone, so remarking does
// not itself look like a new move.
void JournalTails::EnrichRemark(std::string_view topic, const StoreSeqs& moved) {
  MutexLock lock(mu_);
  TopicEntry& e = topics_.Entry(topic);
  for (const auto& [store, seq] : moved) {
    e.RaiseSeq(store, seq);
    e.MakeWhole();
    n_++;
  }
}

}  // namespace kesh::engine
