// The maintain pass: the declared units' builders, one unit at a time, over
// a clone of the fast inputs.
#include "engine/maintain/maintain.h"

#include <execinfo.h>

#include <algorithm>
#include <deque>
#include <exception>

#include "engine/catalog.h"
#include "engine/change_keys.h"
#include "engine/feature_state.h"
#include "engine/maintain/engine_maintain.h"
#include "engine/marks/journal_tails.h"
#include "engine/reminder_notes.h"
#include "engine/assembly/inputs_take.h"
#include "engine/memo.h"
#include "engine/tables.h"
#include "engine/assembly/unit_run.h"

namespace kesh::engine {
namespace {

// Where a failure was caught, as text.
std::string StackHere() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += names ? names[i] : "?";
    out.push_back('\n');
  }
  ::free(names);
  return out;
}

std::string WhatOf(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "an unknown failure";
  }
}

}  // namespace

bool ReachesGather(const Catalog& catalog, const TopicNameSet& want) {
  const TopicList& readers = catalog.GatherReaders();
  std::set<std::string_view> seen;
  std::deque<std::string_view> queue;
  for (const std::string& t : want)
    if (seen.insert(t).second) queue.push_back(t);
  while (!queue.empty()) {
    std::string_view t = queue.front();
    queue.pop_front();
    if (std::find(readers.begin(), readers.end(), t) != readers.end()) return true;
    for (std::string_view d : catalog.DerivedFromOf(t))
      if (seen.insert(d).second) queue.push_back(d);
  }
  return false;
}

// One pass, run with the engine's mu_ held. Builders read and write the
// clone f; the engine's fast inputs become f only when the pass ends well.
class EngineMaintain::PassRun : public UnitRun {
 public:
  PassRun(const EngineMaintain::Needs& n, const MaintainPassSeams& seams, Time now, const PassPlan& p,
          PassResult& res)
      : n_(n), catalog_(*n.catalog), seams_(seams), now_(now), p_(p), res_(res) {}

  Engine& engine() override { return *n_.engine; }
  Time Now() const override { return now_; }
  const PassPlan& Plan() const override { return p_; }
  FastInputs& Fast() override { return *f_; }
  PassResult& Result() override { return res_; }
  ClockPlan& Clocks() override { return plan_; }
  bool Whole(std::string_view topic) const override { return whole_.contains(topic); }
  bool Moved(std::string_view topic) const override { return moved_.contains(topic); }
  bool& RefreshWeek() override { return refresh_week_; }
  void Carry(std::string_view topic) override { res_.carry.emplace(topic); }
  void Compare(std::string_view t, const wire::TopicValue& v) override {
    CompareShared(t, v, SharedChangeKeyOf(catalog_, v));
  }

  void Run() {
    from_ = *n_.fast;
    f_ = from_->Clone();
    for (const std::string& t : p_.want) {
      const TopicEntry* rec = p_.records.Find(t);
      bool whole = p_.whole.contains(t) || rec == nullptr || rec->whole || rec->ids.empty();
      Add(t, whole);
    }
    if (p_.in) TakeInputs(p_.in);
    for (const Feature& feat : catalog_.Features())
      if (feat.pass_start) feat.pass_start(*f_, p_.refreshIndex, p_.refreshWeek, this);

    const auto& units = catalog_.Units();
    for (int walk = 0; walk < 3 && !want_.empty(); ++walk) {
      for (size_t i = 0; i < units.size(); ++i) {
        bool hit = false;
        for (std::string_view t : units[i]) {
          auto it = want_.find(t);
          if (it == want_.end()) continue;
          want_.erase(it);
          hit = true;
        }
        if (!hit) continue;
        bool blocked = std::any_of(units[i].begin(), units[i].end(),
                                   [&](std::string_view t) { return p_.blocked.contains(t); });
        if (blocked) {
          for (std::string_view t : units[i]) res_.deferred.emplace(t);
          continue;
        }
        if (p_.stopping && p_.stopping()) {
          // The engine keeps its fast inputs and clocks as they were.
          res_.stopped = true;
          return;
        }
        if (p_.onUnit) p_.onUnit(catalog_.SiteName(i));
        unit_now_ = static_cast<int>(i);
        // A unit without a builder in this program has nothing to rebuild
        // but a test's stand-in; its topics keep what the full build left.
        const UnitBuilder& build = catalog_.BuilderOf(i);
        if (build) {
          build(*this);
        } else {
          StandIn();
        }
        unit_now_ = -1;
      }
    }
    res_.carry.insert(want_.begin(), want_.end());
    res_.fastWork = res_.fastWork && rebuilt_.contains("work");
    n_.journal().PlanClock(now_, plan_);
    *n_.fast = f_;
    for (std::string_view t : catalog_.Topics()) {
      if (rebuilt_.contains(t)) res_.Rebuilt.emplace_back(t);
      if (moved_.contains(t)) res_.Moved.emplace_back(t);
    }
  }

  int unit_now() const { return unit_now_; }

 private:
  void Add(std::string_view t, bool whole) {
    if (whole) whole_.emplace(t);
    if (!p_.allow || p_.allow->contains(t)) {
      want_.emplace(t);
    } else {
      res_.carry.emplace(t);
    }
  }

  // Each feature compares the gathered inputs with what it holds; a
  // difference makes the topics that read it stale as a whole.
  void TakeInputs(const std::shared_ptr<const BuildInputs>& in) {
    if (n_.took_inputs) n_.took_inputs(*in);
    InputsTake take(in, *f_, [this](std::string_view t) { Add(t, true); });
    for (const Feature& feat : catalog_.Features())
      if (feat.take_inputs) feat.take_inputs(take);
  }

  void CompareKey(std::string_view t, const wire::TopicValue& v, std::string nk) override {
    CompareShared(t, v, std::make_shared<const std::string>(std::move(nk)));
  }
  void CompareSharedKey(std::string_view t, const wire::TopicValue& v,
                        std::shared_ptr<const std::string> nk) override {
    CompareShared(t, v, nk ? std::move(nk) : std::make_shared<const std::string>());
  }

  // The keys are shared, never copied: a board's is half a megabyte. The
  // new text is held only through this comparison: what stays is its
  // digest (and the fields it was read to), the value making it again.
  void CompareShared(std::string_view t, const wire::TopicValue& v, std::shared_ptr<const std::string> nk_bytes) {
    std::string topic(t);
    const FastInputs::HeldKey old = KeyBefore(topic);
    const FastInputs::HeldKey nk = HeldKeyFor(catalog_, v, nk_bytes);
    f_->keys[topic] = nk;
    if (f_->held_back) f_->held_back->erase(topic);
    rebuilt_.insert(topic);
    res_.All.SetTopic(topic, v);
    // Only the new key is the old one of a later pass: the fields of any
    // other are let go once this comparison is made.
    struct Prune {
      FastInputs& f;
      const std::string& topic;
      const Sha256Digest& key;
      ~Prune() { KeepFieldsOfOnly(f, topic, key); }
    } prune{*f_, topic, nk.digest};
    if (old.digest == nk.digest) {
      if (p_.send.contains(topic)) res_.Snap.SetTopic(topic, v);
      return;
    }
    moved_.insert(topic);
    res_.Snap.SetTopic(topic, v);
    // Against the fields kept from the last comparison: a topic of thousands
    // of records is read once per move, not twice per comparison; and not
    // at all when no edge from the topic asks which fields moved.
    std::set<std::string, std::less<>> fields;
    if (MovedFieldsMatter(catalog_, topic)) {
      const KeyDigest* digest = catalog_.KeyDigestOf(topic);
      const AskedNames asked = AskedFields(catalog_, topic);
      std::shared_ptr<const std::string> old_text;
      auto old_of = [&] {
        if (!old_text) old_text = TextOf(catalog_, old);
        return old_text;
      };
      std::shared_ptr<const KeyFields> old_fields = KeptFieldsOf(*f_, topic, old.digest, old_of, digest, &asked);
      std::shared_ptr<const KeyFields> new_fields =
          KeptFieldsOf(*f_, topic, nk.digest, [&] { return nk_bytes; }, digest, &asked);
      // The old text is read again only for a key digest its fields lack.
      std::string_view old_view;
      if (digest != nullptr && !old_fields->digest) old_view = *old_of();
      fields = TopicFields(catalog_, topic, old_view, *nk_bytes, *old_fields, *new_fields);
    }
    // Work held from the last build is carried, not rebuilt, unless the
    // moved topic is one whose progress the held work keeps (its unit says
    // which).
    auto held = [&](std::string_view d) {
      if (d != "work" || !f_->work_held) return false;
      const std::vector<std::string>& unhold = catalog_.DeclOf(catalog_.UnitOf(t)).unhold_work_from;
      return std::find(unhold.begin(), unhold.end(), t) == unhold.end();
    };
    DerivedMarksResult dm = DerivedMarks(catalog_, topic, fields, held);
    for (const std::string& m : dm.marks) Add(m, !catalog_.MarksByRecord(t, m));
    for (const std::string& c : dm.carried) res_.carry.insert(c);
  }

  // The topic's key before this comparison. A builder may hold its new
  // value before comparing it, and after a full build no key is recorded
  // yet: the held value it stands for is then the record's the pass started
  // from, never the clone's, or the move would compare equal and go unsent.
  FastInputs::HeldKey KeyBefore(const std::string& topic) {
    if (f_->keys.contains(topic)) return HeldKeyOf(catalog_, *f_, topic);
    return HeldKeyOfValue(catalog_, from_->HeldValue(topic));
  }

  // Compares and holds the values of a stand-in for the unit.
  bool StandIn() override {
    if (unit_now_ < 0) return false;
    auto it = seams_.units.find(static_cast<size_t>(unit_now_));
    if (it == seams_.units.end() || !it->second) return false;
    for (auto& [topic, v] : it->second(now_, *f_)) {
      Compare(topic, v);
      f_->Hold(topic, v);
    }
    return true;
  }

  const EngineMaintain::Needs& n_;
  const Catalog& catalog_;
  const MaintainPassSeams& seams_;
  Time now_;
  const PassPlan& p_;
  PassResult& res_;
  std::shared_ptr<const FastInputs> from_;  // the engine's record as the pass began
  std::shared_ptr<FastInputs> f_;
  TopicNameSet want_, whole_, rebuilt_, moved_;
  ClockPlan plan_;
  bool refresh_week_ = false;
  int unit_now_ = -1;
};

PassOutcome EngineMaintain::Pass(Time now, const PassPlan& p) {
  MutexLock lock(*needs_.mu);
  PassResult res;
  if (!*needs_.fast) {
    // No full build yet: the wake turns into one.
    res.carry = p.want;
    res.cold = true;
    return res;
  }
  maintained_.fetch_add(1);
  needs_.states->Of<ReminderNotesState>().due.reset();
  PassRun run(needs_, pass_seams_, now, p, res);
  try {
    run.Run();
  } catch (...) {
    needs_.states->Of<ReminderNotesState>().due.reset();
    // The clone is dropped: the fast inputs and the clocks stay as they
    // were before the pass.
    WakePanic w{.r = WhatOf(std::current_exception()), .stack = StackHere()};
    if (run.unit_now() >= 0) {
      size_t i = static_cast<size_t>(run.unit_now());
      w.site = needs_.catalog->SiteName(i);
      for (std::string_view t : needs_.catalog->Units()[i]) w.topics.emplace_back(t);
    }
    return std::unexpected(std::move(w));
  }
  if (res.stopped) {
    needs_.states->Of<ReminderNotesState>().due.reset();
    return res;
  }
  if (needs_.after_pass) needs_.after_pass();
  Time read_at = needs_.clock->Now();
  res.Snap.read_at = read_at;
  res.All.read_at = read_at;
  return res;
}

std::optional<std::map<std::string, std::string>> EngineMaintain::HeldKeys() {
  std::optional<std::map<std::string, std::shared_ptr<const std::string>>> shared = SharedHeldKeys();
  if (!shared) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [t, k] : *shared) out[t] = *k;
  return out;
}

std::optional<std::map<std::string, std::shared_ptr<const std::string>>> EngineMaintain::SharedHeldKeys() {
  MutexLock lock(*needs_.mu);
  const std::shared_ptr<FastInputs>& fast = *needs_.fast;
  if (!fast) return std::nullopt;
  std::map<std::string, std::shared_ptr<const std::string>> out;
  for (std::string_view t : needs_.catalog->Topics()) out[std::string(t)] = SharedKeyOf(*needs_.catalog, *fast, t);
  return out;
}

void EngineMaintain::SetPassSeams(MaintainPassSeams s) {
  MutexLock lock(*needs_.mu);
  pass_seams_ = std::move(s);
}

}  // namespace kesh::engine
