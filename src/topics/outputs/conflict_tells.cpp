/*
 * Tells sessions about pull requests that can't be merged and settles the stored notices. A pass
 * reads one snapshot, settles conflicts that no longer stand, resolves the openers and holders of
 * the rest in a single call, and sends to those that are live. Results gather in memory while
 * messages go out. Held notices are then written first and the outcomes second, because a failure
 * to hold a notice changes the outcome. Sessions already told are stored on the notice, so a retry
 * reaches only the others.
 */
#include "topics/outputs/conflict_tells.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "base/strings.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "messaging/automated.h"
#include "messaging/switch.h"
#include "outputs/store.h"
#include "topics/outputs/event_answers.h"
#include "topics/outputs/fold.h"
#include "topics/outputs/held_notices.h"
#include "topics/outputs/observation_repair.h"
#include "topics/outputs/recipients.h"
#include "topics/outputs/scan.h"
#include "topics/outputs/transition_tells.h"
#include "work/core/refs.h"

namespace kesh::topics::outputs {

namespace out = kesh::outputs;

namespace {

// What one pass decided for one notice, applied to the store in a single update at the end. told
// lists only the sessions reached in this pass; tried and tries are the values to store; an empty
// settle leaves the notice pending.
struct conflictOutcome {
  out::PendingPRMergeConflict p;
  std::vector<std::string> told;
  std::string tried;
  int64_t tries = 0;
  std::string settle;
  // Filled only when nobody could be told or tried and an opener's agent can be left a notice.
  std::vector<out::HeldNotice> notices;
};

// Writes through the replaceable update hook when one is set, else through the open outputs store.
// The hook is copied under the lock and called after it is released, so neither fn nor the write
// runs while ss.mu is held.
Status ConflictUpdate(engine::Engine& e, const std::function<void(out::State&)>& fn) {
  ScanState& ss = StateOf(e);
  std::function<Status(journal::Pending*, const std::function<void(out::State&)>&)> seam;
  {
    std::lock_guard lock(ss.mu);
    seam = ss.update;
  }
  if (seam) return seam(nullptr, fn);
  if (auto* handle = engine::OutputsDb(e.Outputs())) return handle->Update(fn);
  return Fail(Error("no outputs store is open"));
}

std::string ConflictHead(std::string_view sha) { return std::string(TrimSpace(sha)); }

void ConflictSettledLine(engine::Engine& e, const out::PRMergeConflictNotice& n, std::string_view word) {
  FoldSay(e, "kesh: " + n.URL + " merge conflict at " + ConflictHead(n.HeadSHA) + " — settled " + std::string(word) +
                 "\n");
}

// "T-4 (Fix login)", joined by ", " with " and " before the last.
std::string ConflictNamedOn(const std::vector<kesh::work::RefTask>& tasks) {
  // Expects at least one task, since an empty list would leave the sentence without a name;
  // prMergeConflictAsk checks this first.
  std::vector<std::string> names;
  for (const kesh::work::RefTask& t : tasks)
    names.push_back(TrimSpace(t.Title).empty() ? t.ID : t.ID + " (" + t.Title + ")");
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) {
    // With three names, i = 1 gives ", " and i = 2, the last, gives " and ": "T-1, T-2 (B) and T-3
    // (C)".
    if (i > 0) joined += i + 1 == names.size() ? " and " : ", ";
    joined += names[i];
  }
  return "It is named on " + joined + ".";
}

// Wraps each person in an opener with the other fields at their defaults, for resolveOpeners to
// fill in.
std::vector<opener> ConflictOpenersOf(const std::vector<out::PROpener>& people) {
  std::vector<opener> got;
  got.reserve(people.size());
  for (const out::PROpener& p : people) got.push_back(opener{.op = p});
  return got;
}

// The stakeholders as the transition tells find them, over the engine's
// work store and registry.
class engineConflictStakeholders final : public ConflictStakeholders {
 public:
  explicit engineConflictStakeholders(engine::Engine& e) : e_(e) {}
  Result<std::vector<kesh::work::RefTask>> TasksNamingURL(std::string_view url) override {
    prNaming n = tasksNamingURL(prTellLedger(e_), url);
    if (n.err) return Fail(*n.err);
    return std::move(n.tasks);
  }
  std::vector<out::PROpener> HoldersOf(const std::vector<kesh::work::RefTask>& tasks) override {
    std::vector<out::PROpener> got;
    for (opener& h : holdersOf(tasks)) got.push_back(std::move(h.op));
    return got;
  }
  std::vector<conflictReach> ResolveOpeners(const std::vector<out::PROpener>& people, Time now) override {
    std::vector<opener> list = ConflictOpenersOf(people);
    // Fills list in place. The loop below keeps its order, so result i belongs to people[i];
    // TellPRMergeConflicts relies on that to find each notice's people by offset.
    resolveOpeners(e_, now, {&list});
    std::vector<conflictReach> got;
    got.reserve(list.size());
    for (const opener& o : list) {
      conflictReach r;
      r.live = o.live;
      // Without a registry session the ids stay empty, and the telling loop skips an entry whose
      // session is empty.
      if (o.rs) {
        r.session = o.id;
        r.native = o.rs->NativeID;
        r.runtime = o.rs->Runtime;
        r.pid = o.rs->PID;
      }
      got.push_back(std::move(r));
    }
    return got;
  }
  std::vector<out::HeldNotice> NoticesFor(const out::HeldNotice& base, const std::vector<out::PROpener>& openers,
                                          Time now) override {
    // The openers are resolved a second time because noticesFor needs full opener records, which
    // conflictReach doesn't carry.
    std::vector<opener> list = ConflictOpenersOf(openers);
    resolveOpeners(e_, now, {&list});
    return noticesFor(base, list, now);
  }

 private:
  engine::Engine& e_;
};

}  // namespace

std::string prMergeConflictAsk(std::string_view url, std::string_view headSHA, const std::vector<kesh::work::RefTask>& tasks,
                               int relation) {
  std::string msg;
  const std::optional<kesh::work::Ref> ref = kesh::work::RefFromURL(url);
  // A URL that parses as a pull request reads "Pull request #12 (url)"; any other falls back to
  // the bare URL.
  if (ref && ref->Kind == "pull_request" && !ref->ID.empty()) {
    msg = "Pull request #" + ref->ID + " (" + std::string(url) + ")";
  } else {
    msg = "Pull request " + std::string(url);
  }
  // Any relation other than 0 gets the wording for a holder.
  msg += relation == 0 ? ", which this session opened, " : ", which is named on work this session holds, ";
  msg += "can't be merged: " + out::MergeConflictWords(headSHA);
  msg += " Kesh saw this on " + eventObservedBy(url) + " itself; nobody relayed it.";
  if (!tasks.empty()) msg += "\n" + ConflictNamedOn(tasks);
  msg +=
      "\n\nTo fix it, bring the branch up to date with the branch it merges into: "
      "rebase it, or merge that branch into it. Resolve the conflicting files, run your checks, "
      "and push. Kesh tells you once per commit: if your next commit still conflicts, you will "
      "hear once more. When it can merge, the label in the app goes away and no message is sent.";
  return msg;
}

// Each standing notice leaves a pass either settled with a word or pending with one more try
// counted. The count returned covers messages sent, whether or not the final write succeeds.
int TellPRMergeConflicts(engine::Engine& e, ConflictStakeholders* people, Time now) {
  // As with the transitions: a direct call while messaging is off must not
  // settle notices on the switch's refusal.
  if (people == nullptr || messaging::Off()) return 0;
  auto* handle = engine::OutputsDb(e.Outputs());
  if (handle == nullptr) return 0;
  (void)handle->ReloadIfChangedOnDisk();
  // The whole pass decides from this one snapshot; the final update checks whether a notice has
  // changed since.
  std::shared_ptr<const out::State> s = handle->Snapshot();
  if (!s) return 0;
  const std::vector<out::PendingPRMergeConflict> pending = out::UnsettledPRMergeConflicts(*s);
  if (pending.empty()) return 0;

  std::vector<conflictOutcome> outcomes;
  struct current {
    out::PendingPRMergeConflict p;
    std::vector<out::PROpener> openers;
    std::vector<kesh::work::RefTask> tasks;
    std::vector<out::PROpener> holders;
    size_t from = 0;  // first reach of this notice in the resolved list
  };
  std::vector<current> cur;
  for (const out::PendingPRMergeConflict& p : pending) {
    if (out::MergeConflictStands(*s, p.N.URL, p.N.HeadSHA)) {
      cur.push_back({p, {}, {}, {}, 0});
      continue;
    }
    // Tried and Tries are carried over unchanged, since the final update writes both back.
    conflictOutcome o{p, {}, p.N.Tried, p.N.Tries, "superseded", {}};
    ConflictSettledLine(e, p.N, o.settle);
    outcomes.push_back(std::move(o));
  }

  const auto index = out::PROpenersIndex(*s);
  std::vector<out::PROpener> everyone;
  for (current& c : cur) {
    if (auto it = index.find(out::PRComparisonKey(c.p.N.URL)); it != index.end()) c.openers = it->second;
    // Tasks are read only when an opener is known. Without one there are no holders either, so the
    // notice settles "no_session".
    if (!c.openers.empty()) {
      Result<std::vector<kesh::work::RefTask>> tasks = people->TasksNamingURL(c.p.N.URL);
      // A failed read costs only the holders and the task names in the message; the openers are
      // still told.
      if (!tasks) {
        FoldSay(e, "kesh: " + c.p.N.URL + " merge conflict: " + tasks.error().text() + "\n");
      } else {
        // A task that isn't allowed for this pull request is dropped here, so it is neither named
        // in the message nor a source of holders.
        for (kesh::work::RefTask& t : *tasks)
          if (prRepairAllowsTask(e, t.ID, c.p.N.URL)) c.tasks.push_back(std::move(t));
        if (!c.tasks.empty()) c.holders = people->HoldersOf(c.tasks);
      }
    }
    // Marks where this notice's people start in the shared list. If the first notice has one
    // opener and two holders it takes 0 to 2, and the second starts at 3.
    c.from = everyone.size();
    everyone.insert(everyone.end(), c.openers.begin(), c.openers.end());
    everyone.insert(everyone.end(), c.holders.begin(), c.holders.end());
  }
  const std::vector<conflictReach> reach = everyone.empty() ? std::vector<conflictReach>{}
                                                            : people->ResolveOpeners(everyone, now);

  const std::string stateDir = e.Config().StateDir;
  int sent = 0;
  for (const current& c : cur) {
    conflictOutcome o{c.p, {}, c.p.N.Tried, c.p.N.Tries, "", {}};
    bool retry = false;
    // Sessions handled for this notice in this pass. Openers come first, so a session that both
    // opened the pull request and holds work on it gets one message, with the opener's wording.
    std::set<std::string> tried;
    const size_t n = c.openers.size() + c.holders.size();
    for (size_t i = 0; i < n; ++i) {
      const bool opener = i < c.openers.size();
      // With one opener and two holders, i = 0 is the opener and i = 2 is holders[1].
      const out::PROpener& who = opener ? c.openers[i] : c.holders[i - c.openers.size()];
      // Guards the offsets against a stakeholder source that returns fewer entries than it was
      // given.
      if (c.from + i >= reach.size()) break;
      const conflictReach& r = reach[c.from + i];
      // WasTold covers sessions reached in earlier passes, which matters when a retry was for
      // someone else.
      if (!r.live || r.session.empty() || tried.contains(r.session) || out::WasTold(c.p.N, r.session)) continue;
      tried.insert(r.session);
      messaging::AutomatedQuery q;
      // The registry's native id and runtime win; the stored opener's values fill in where they
      // are empty.
      q.Native = r.native.empty() ? who.Native : r.native;
      q.Session = r.session;
      q.Runtime = r.runtime.empty() ? who.Runtime : r.runtime;
      q.PID = r.pid;
      q.Ask = prMergeConflictAsk(c.p.N.URL, c.p.N.HeadSHA, c.tasks, opener ? 0 : 1);
      const messaging::AutomatedResult res = messaging::SendAutomated()(stateDir, q, now);
      if (res.Sent) {
        o.told.push_back(r.session);
        FoldSay(e, "kesh: told " + r.session + " that " + c.p.N.URL + " has a merge conflict at " +
                       ConflictHead(c.p.N.HeadSHA) + "\n");
        ++sent;
        continue;
      }
      o.tried = res.Why;
      // With a limit of 3, a transient failure is retried when Tries is 0 or 1; at 2 it is final.
      // Tries counts passes, not sessions, so two failures in one pass add one.
      if (res.Transient && c.p.N.Tries + 1 < kConflictTries) {
        FoldSay(e, "kesh: could not tell " + r.session + " that " + c.p.N.URL + " has a merge conflict (try " +
                       std::to_string(c.p.N.Tries + 1) + " of " + std::to_string(kConflictTries) + "): " + res.Why +
                       "\n");
        retry = true;
      }
    }
    // Checked before the told case, so one unreached session keeps the notice open even when
    // another was told. Those told are saved and skipped next time.
    if (retry) {
      o.tries = c.p.N.Tries + 1;
    } else if (!o.told.empty() || !c.p.N.Told.empty()) {
      // An earlier pass may have done the telling while this one only ran out of tries for the
      // rest.
      o.settle = "told";
    } else if (!o.tried.empty()) {
      // tried starts from the stored reason, so a session that failed before and has since ended
      // settles here too, with that older reason.
      o.settle = "unreachable: " + o.tried;
    } else if (!c.openers.empty()) {
      // Openers are known, but no live session was left to try. If no agent can be left a notice,
      // this word stays.
      o.settle = "opener_ended";
      out::HeldNotice base;
      base.Kind = "pr_merge_conflict";
      base.URL = c.p.N.URL;
      base.At = c.p.N.At;
      base.Seen = c.p.N.Seen;
      base.SHA = c.p.N.HeadSHA;
      o.notices = people->NoticesFor(base, c.openers, now);
      if (!o.notices.empty()) o.settle = "notice_held";
    } else {
      o.settle = "no_session";
    }
    if (!o.settle.empty()) ConflictSettledLine(e, c.p.N, o.settle);
    if (!o.told.empty() || !o.settle.empty() || o.tried != c.p.N.Tried || o.tries != c.p.N.Tries)
      outcomes.push_back(std::move(o));
  }
  if (outcomes.empty()) return sent;

  // Held notices live in a store of their own and are written first: a conflict may settle
  // "notice_held" only once its notice is really kept.
  const bool holds = std::any_of(outcomes.begin(), outcomes.end(), [](const conflictOutcome& o) { return !o.notices.empty(); });
  if (holds) {
    const Status hs = out::NewNotices(stateDir).Update(now, [&](out::Notices& set) {
      for (const conflictOutcome& o : outcomes)
        for (const out::HeldNotice& h : o.notices) out::HoldNotice(set, h, now);
    });
    if (!hs) {
      for (conflictOutcome& o : outcomes) {
        if (o.notices.empty()) continue;
        // After a failed write with Tries at 0, the settle word is cleared and the notice stays
        // pending with Tries 1. With Tries at 2 it settles as "unrecorded", so a lasting write
        // error can't keep it open forever.
        if (o.p.N.Tries + 1 >= kConflictTries) {
          o.settle = "unrecorded: could not hold the notice: " + hs.error().text();
          FoldSay(e, "kesh: could not write held notices on the last try; the merge conflict on " + o.p.N.URL +
                         " settled " + o.settle + "\n");
        } else {
          o.settle.clear();
          o.tries = o.p.N.Tries + 1;
          FoldSay(e, "kesh: could not write held notices, so the merge conflict on " + o.p.N.URL +
                         " is not settled (try " + std::to_string(o.tries) + " of " + std::to_string(kConflictTries) +
                         "): " + hs.error().text() + "\n");
        }
      }
    }
  }

  const Status ws = ConflictUpdate(e, [&](out::State& st) {
    if (!st.PRMergeConflictNotices) return;
    for (const conflictOutcome& o : outcomes) {
      auto it = st.PRMergeConflictNotices->find(o.p.Key);
      // Seen differs when the notice was replaced after the snapshot. An outcome reached for the
      // older one is then dropped, as it is for a missing or null entry.
      if (it == st.PRMergeConflictNotices->end() || !it->second || it->second->Seen != o.p.N.Seen) continue;
      // The change goes into a copy that replaces the pointer, so a snapshot still holding the old
      // notice sees no change.
      auto next = std::make_shared<out::PRMergeConflictNotice>(*it->second);
      for (const std::string& t : o.told)
        if (std::find(next->Told.begin(), next->Told.end(), t) == next->Told.end()) next->Told.push_back(t);
      next->Tried = o.tried;
      next->Tries = o.tries;
      // The first settlement stands; a later outcome can't overwrite its word or time.
      if (!o.settle.empty() && next->Settled.empty()) {
        next->Settled = o.settle;
        next->SettledAt = now;
      }
      it->second = std::move(next);
      st.Mark("pr_merge_conflict_notices", o.p.Key);
    }
  });
  if (!ws) FoldSay(e, "kesh: could not settle merge-conflict notices: " + ws.error().text() + "\n");
  return sent;
}

void InstallPRMergeConflictTells(engine::Engine& e) {
  ScanState& st = StateOf(e);
  std::lock_guard lock(st.mu);
  // The slot captures nothing and builds the stakeholders on the stack for the engine it is
  // handed, so they last just for that call. Installing again replaces the slot.
  st.tells["TellPRMergeConflicts"] = [](engine::Engine& eng, Time now) {
    engineConflictStakeholders people(eng);
    TellPRMergeConflicts(eng, &people, now);
  };
}

}  // namespace kesh::topics::outputs
