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
    if (walkEnded < walkStarted)
      s += " walk_ended=(in flight)";
    else
      s += " walk_ended=" + FormatRFC3339(walkEnded);
  }
  if (moved) s += " moved=true (published and re-marked)";
  if (stale) s += " stale=true because=" + Quote(staleBecause);
  return s;
}

void WalkClock::Begin(Time t) {
  std::lock_guard lock(mu_);
  started_ = t;
}

void WalkClock::End(Time t) {
  std::lock_guard lock(mu_);
  ended_ = t;
}

WalkClock::Ends WalkClock::Read() const {
  std::lock_guard lock(mu_);
  return {started_, ended_};
}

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

std::vector<ScratchUnread> ScratchUnreadSources(const ScratchReads& in) {
  std::vector<ScratchUnread> out;
  if (in.releaseErr) {
    std::string note = IsZero(in.releaseCheckedAt)
                           ? "Merged since the newest release: not checked yet."
                           : "Merged since the newest release: not checked since " +
                                 ClockTime(in.releaseCheckedAt, in.zone) + ".";
    out.push_back({"git's newest release", std::move(note)});
  }
  if (in.boardErr) {
    if (HasCode(*in.boardErr, Code::kDeadlineExceeded)) {
      std::string note = in.boardReadBefore ? ScratchBoardLate() : ScratchBoardLateFirst();
      out.push_back({"the board in time", std::move(note)});
    } else {
      out.push_back({"the board", "Kesh could not read the board."});
    }
  }
  if (in.registryErr) {
    out.push_back({"your answers and this repository's settings",
                   "Kesh could not read your answers or this repository's settings; nothing "
                   "leaves the list until it can."});
  }
  if (in.memoryErr) {
    out.push_back({"what you marked and what the list remembers",
                   "Kesh could not read what you marked or what the list remembers; nothing "
                   "leaves the list until it can."});
  }
  return out;
}

std::string ScratchHeldBecause(const ScratchReads& in) {
  std::vector<std::string> phrases;
  for (ScratchUnread& u : ScratchUnreadSources(in)) phrases.push_back(std::move(u.phrase));
  if (phrases.empty()) return "";
  return "Kesh could not read " + JoinAnd(phrases) +
         ", so this list is held as it was: nothing leaves it until Kesh can.";
}

std::string ScratchOverdueBecause(Time at, const ZoneFn& zone) {
  std::string t = ClockTime(at, zone);
  return "Kesh has not finished checking this list since " + t +
         " and what it reads has changed since; the list is as it was at " + t + ".";
}

// ---- The journal tail's enrichment sequences (under its mu_) ----

void JournalTails::NoteNewestLocked(const Mark& m) {
  bool resync = m.Group == kGroupResync;
  if (resync) {
    gate_newest_[m.Store] = m.Seq;
  } else if (catalog_->GateGroups().contains(m.Group)) {
    int64_t& g = gate_newest_[m.Store];
    g = std::max(g, m.Seq);
  }
  auto note = [&](std::string_view topic) {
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
  if (m.Whole || targets == nullptr) {
    for (std::string_view topic : catalog_->StoreTopicsOf(m.Store)) note(topic);
  } else {
    for (const TopicTarget& t : *targets) note(t.topic);
  }
}

StoreSeqs JournalTails::MovedSince(std::string_view topic, const StoreSeqs& seqs) const {
  std::lock_guard lock(mu_);
  StoreSeqs moved;
  auto it = newest_.find(topic);
  if (it == newest_.end()) return moved;
  for (const auto& [store, newest] : it->second) {
    auto s = seqs.find(store);
    if (newest > (s == seqs.end() ? 0 : s->second)) moved[store] = newest;
  }
  return moved;
}

bool JournalTails::GateMovedSince(const StoreSeqs& seqs) const {
  std::lock_guard lock(mu_);
  for (const auto& [store, gate] : gate_newest_) {
    auto s = seqs.find(store);
    if (gate > (s == seqs.end() ? 0 : s->second)) return true;
  }
  return false;
}

void JournalTails::EnrichRemark(std::string_view topic, const StoreSeqs& moved) {
  std::lock_guard lock(mu_);
  TopicEntry& e = topics_.Entry(topic);
  for (const auto& [store, seq] : moved) {
    e.RaiseSeq(store, seq);
    e.MakeWhole();
    n_++;
  }
}

}  // namespace kesh::engine
