/*
 * Tells sessions about pull-request transitions still unsettled in the outputs store, and records
 * the result. A pass reads one snapshot, completes and answers tasks, works out the recipients,
 * sends the tells and gathers a transitionOutcome for each transition it changes. Held notices are
 * written next and the store last, so a failure to hold a notice can still keep a transition
 * unsettled. Sessions already told and the number of tries are stored with the transition, which
 * lets a later pass resume without telling them again. InstallPRTransitionTells hooks the pass
 * into the scan.
 */
#include "topics/outputs/transition_tells.h"

#include "engine/automated_query.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "base/strings.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "engine/family_needs.h"
#include "forge/notices.h"
#include "forge/pr_records.h"
#include "messaging/automated.h"
#include "messaging/switch.h"
#include "outputs/store.h"
#include "topics/outputs/event_answers.h"
#include "topics/outputs/fold.h"
#include "topics/outputs/held_notices.h"
#include "topics/outputs/merge_complete.h"
#include "topics/outputs/observation_repair.h"
#include "topics/outputs/scan.h"
#include "topics/outputs/snapshot.h"
#include "topics/outputs/tell_words.h"
#include "work/core/refs.h"
#include "work/core/repository.h"
#include "work/store.h"

namespace kesh::topics::outputs {

namespace out = kesh::outputs;

namespace {

// A transition may use three passes. Tries counts the failed ones, so Tries + 1 < 3 permits
// another pass at 0 and 1, while a failure at 2 is final.
constexpr int kTransitionTries = 3;

void TellSay(engine::Engine& e, const std::string& line) { FoldSay(e, line + "\n"); }

// A URL that does not parse leaves the ref at its defaults, and the change is still built.
kesh::work::RefStateChange TransitionChange(const out::PendingPRTransition& p) {
  kesh::work::Ref ref;
  if (std::optional<kesh::work::Ref> r = kesh::work::RefFromURL(p.URL)) ref = kesh::work::Ref{.Kind = r->Kind, .Repo = r->Repo, .ID = r->ID};
  return refStateChange(p, ref);
}

// The fields told and first are not carried over; they matter only to the pass that made the
// completion.
eventCompletion TransitionEventOf(const completedByMerge& c) {
  return eventCompletion{.task = c.task, .line = c.line, .heldFor = c.heldFor, .caught = c.caught};
}

// The answers' view of one pass's merge completions and the tells' wording.
class transitionAnswerTells final : public EventAnswerTells {
 public:
  // Both references are borrowed, so this object must not outlive the engine or the pass it was
  // built on.
  transitionAnswerTells(engine::Engine& e, mergePass& p) : e_(e), p_(p) {}
  std::pair<messaging::AutomatedQuery, bool> AutomatedQueryFor(std::string_view session) override {
    return engine::AutomatedQueryFor(e_, std::string(session));
  }
  // A failed completion and one that had nothing to complete look the same to the caller: no
  // value.
  std::optional<eventCompletion> CompleteOne(const Context& ctx, std::string_view task) override {
    auto [done, ok] = completeOne(e_, ctx, p_, std::string(task));
    if (!ok || !done) return std::nullopt;
    return TransitionEventOf(*done);
  }
  // Writes through the map entry, so told and first keep their values when the task already has a
  // record.
  void StoreCompleted(const eventCompletion& c) override {
    completedByMerge& rec = p_.completed[c.task.ID];
    rec.task = c.task;
    rec.line = c.line;
    rec.heldFor = c.heldFor;
    rec.caught = c.caught;
  }
  // The temporary record lacks told and first, which askFor does not read.
  std::string AskFor(const eventCompletion* c, const kesh::work::Answered& a) override {
    if (c == nullptr) return askFor(nullptr, a);
    const completedByMerge rec{.task = c->task, .line = c->line, .heldFor = c->heldFor, .caught = c->caught};
    return askFor(&rec, a);
  }

 private:
  engine::Engine& e_;
  mergePass& p_;
};

// What one pass decided about a transition, held back until the store update at the end. An empty
// settle leaves the transition pending for the next pass.
struct transitionOutcome {
  out::PendingPRTransition p;
  std::vector<std::string> told;
  std::string tried;
  int64_t tries = 0;
  std::string settle;
  std::vector<out::HeldNotice> notices;
  std::vector<out::PRAnswerTell> answers;
  bool answersChanged = false;
};

// The four groups of sessions that may hear of one transition, kept apart because each gets its
// own wording. The candidate is the branch match from which the branch list is later filled.
struct transitionRecipients {
  std::vector<opener> openers, holders, coordinators, branch;
  branchTell candidate;
};

bool TellHas(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

TransitionTellState& TransitionTellStateOf(engine::Engine& e) { return e.Needs().StateOf<TransitionTellState>(); }

// The seam is copied under the lock and called after its release, so it may take the same lock
// itself. Without a seam the work store's own ledger is used, and the callers allow for a null
// one.
kesh::work::RefLedger* prTellLedger(engine::Engine& e) {
  TransitionTellState& st = TransitionTellStateOf(e);
  std::function<kesh::work::RefLedger*()> seam;
  {
    std::lock_guard lock(st.mu);
    seam = st.ledger;
  }
  if (seam) return seam();
  return e.Needs().WorkStoreCapabilities().ref_ledger;
}

// A failure on one task does not stop the others; the first error is returned so the caller can
// try the transition again. A successful write that returns false is no error, it just logs
// nothing.
Status recordRefStates(engine::Engine& e, kesh::work::RefLedger& ledger, const out::PendingPRTransition& p,
                       const prNaming& n) {
  std::optional<Error> first;
  for (const kesh::work::RefTask& t : n.tasks) {
    Result<bool> wrote = ledger.RecordRefState(Context::Background(), t.ID, TransitionChange(p));
    if (!wrote) {
      if (!first) first = Wrap(wrote.error(), "writing it on " + t.ID);
      continue;
    }
    if (*wrote) TellSay(e, "kesh: wrote on " + t.ID + " that " + p.URL + " is " + p.T.To);
  }
  if (first) return Fail(*first);
  return Ok();
}

// Returns the number of tells sent in this pass, not the number of transitions settled.
int TellPRTransitions(engine::Engine& e, Time now) {
  // The tick skips this slot while messaging is off; a direct call must not
  // settle every transition on the switch's refusal either.
  if (messaging::Off()) return 0;
  auto* handle = engine::OutputsDb(e.Outputs());
  if (handle == nullptr) return 0;
  out::Store& store = *handle;
  // Reloading comes before the snapshot so the pass starts from what is on disk. All decisions
  // below read this one snapshot, and the final update looks each transition up again.
  store.ReloadIfChangedOnDisk();
  std::shared_ptr<const out::State> snap = store.Snapshot();
  if (!snap) return 0;
  const std::vector<out::PendingPRTransition> pending = out::UnsettledPRTransitions(*snap);
  // URLs with a pending transition, in lower case. Completions on these are left to the loop over
  // transitions, where the completion can travel in the same message as the merge.
  std::set<std::string> busy;
  for (const out::PendingPRTransition& p : pending) busy.insert(ToLower(p.URL));

  std::shared_ptr<const std::vector<coordinatorTie>> ties;
  {
    TransitionTellState& st = TransitionTellStateOf(e);
    CoordinatorTiesFn fn;
    {
      std::lock_guard lock(st.mu);
      fn = st.ties;
    }
    if (fn) ties = fn();
  }
  // A null list means the coordinators are not known yet, which differs from an empty one: a merge
  // is not settled while they are unknown.
  const bool tiesKnown = ties != nullptr;
  static const std::vector<coordinatorTie> kNoTies;
  const std::vector<coordinatorTie>& tieList = ties ? *ties : kNoTies;

  mergePass mp;
  mp.mc = MergeWorkOf(e).mc;
  if (std::optional<std::map<std::string, ownMerge>> own = ownMerges(e, snap.get(), now)) mp.own = std::move(*own);
  mp.st = snap.get();
  // The tells write completions into mp, so what catch-up stores through them is seen by the loops
  // below.
  transitionAnswerTells tells(e, mp);
  int count = catchUpDeclaredAnswers(e, snap.get(), busy, &tells, now);

  // Goes through this pass's own merges and tells each holder. A task already completed is skipped
  // unless it was completed first in its group and not by catch-up, since its holder may still
  // need telling.
  for (const auto& [task, own] : mp.own) {
    if (auto it = mp.completed.find(task); it != mp.completed.end() && !(it->second.first && !it->second.caught))
      continue;
    if (!own.keys.empty() && busy.contains(ToLower(own.keys.front()))) continue;
    auto [done, ok] = completeOne(e, Context::Background(), mp, task);
    if (!ok || !done || done->heldFor.empty()) continue;
    const std::string text = task + ", which was held for this session, was completed by Kesh on the merge of its own "
                                    "pull request: " + done->line +
                             " There is nothing to claim and no session to start.";
    // The completion is recorded with its told session only after a successful tell; the later
    // loop compares against it to avoid a second message.
    if (tellEventAnswer(e, tells, task, done->heldFor, text, now).told) {
      done->told = done->heldFor;
      mp.completed[task] = *done;
      ++count;
    }
  }

  if (pending.empty()) return count;

  std::vector<transitionOutcome> kept;
  std::vector<out::PendingPRTransition> current;
  // A transition with a newer one for the same pull request is settled without telling anyone. Its
  // old tried and tries are carried along, because the final update writes both fields back.
  for (const out::PendingPRTransition& p : pending) {
    if (out::NewerPRTransition(*snap, p)) {
      kept.push_back({.p = p, .tried = p.T.Tried, .tries = p.T.Tries, .settle = "superseded"});
      TellSay(e, "kesh: " + p.URL + " is " + p.T.To + " — settled superseded");
      continue;
    }
    current.push_back(p);
  }

  kesh::work::RefLedger* ledger = prTellLedger(e);
  // declaredNamings, named and rec all run parallel to current, so index i must mean the same
  // transition in each. Nothing may be added to or removed from current after this.
  const std::vector<prNaming> declaredNamings = tasksNaming(ledger, current);
  // A task tied to the pull request only through a disproved shell
  // detection hears nothing of it; its own declared questions still count.
  std::vector<prNaming> named = declaredNamings;
  for (size_t i = 0; i < current.size(); ++i)
    std::erase_if(named[i].tasks,
                  [&](const kesh::work::RefTask& t) { return !prRepairAllowsTask(e, t.ID, current[i].URL); });
  // The shared pointer is held for the whole pass because the answerer is a raw pointer obtained
  // from it.
  std::shared_ptr<FoldStore> foldStore = FoldStoreOf(e);
  kesh::work::EventAnswerer* answerer = foldStore ? foldStore->Answerer() : nullptr;

  const auto openersIndex = out::PROpenersIndex(*snap);
  std::vector<transitionRecipients> rec(current.size());
  // These pointers reach into rec, which is sized once above; growing it would leave them
  // dangling.
  std::vector<std::vector<opener>*> lists;
  for (size_t i = 0; i < current.size(); ++i) {
    const out::PendingPRTransition& p = current[i];
    if (auto it = openersIndex.find(out::PRComparisonKey(p.URL)); it != openersIndex.end())
      for (const out::PROpener& op : it->second) rec[i].openers.push_back(opener{.op = op});
    rec[i].holders = holdersOf(named[i].tasks);
    rec[i].coordinators = coordinatorsOf(snap.get(), tieList, p);
    rec[i].candidate = branchCandidate(snap.get(), !rec[i].openers.empty(), p);
    lists.push_back(&rec[i].openers);
    lists.push_back(&rec[i].holders);
    lists.push_back(&rec[i].coordinators);
  }
  // Openers, holders and coordinators of all transitions are resolved in one call, and it has to
  // come before the walks, which read who.live and who.rs.
  resolvedRegistry resolved = resolveOpeners(e, now, lists);
  // Agents are looked up only when some transition has a branch candidate, and then once for the
  // whole pass. Without a registry the set is empty.
  std::optional<DeclaredAgents> declared;
  for (size_t i = 0; i < current.size(); ++i) {
    if (!rec[i].candidate.d) continue;
    if (!declared) {
      const engine::FamilyNeeds needs = e.Needs();
      declared = resolved.reg ? DeclaredDiscoveryAgents(*resolved.reg, needs.RepositoryDirsFor(nullptr),
                                                        [needs](const std::string& agent) {
                                                          return needs.BuiltInHome(agent);
                                                        })
                              : DeclaredAgents{};
    }
    const out::PRTransition& t = current[i].T;
    const std::vector<opener>& holders = rec[i].holders;
    // The predicate is true for a session told in an earlier pass that is not a holder, so a
    // holder told as such is not taken for one told by branch.
    rec[i].branch = rec[i].candidate.sessions(
        resolved.reg.get(), *declared,
        [&](const std::string& id) {
          return TellHas(t.Told, id) &&
                 std::none_of(holders.begin(), holders.end(), [&](const opener& h) { return h.id == id; });
        },
        resolved.in, [&e](std::string_view l) { FoldSay(e, l); });
  }

  const std::string stateDir = e.Config().StateDir;
  for (size_t i = 0; i < current.size(); ++i) {
    const out::PendingPRTransition& p = current[i];
    const out::PRTransition& t = p.T;
    transitionRecipients& r = rec[i];
    transitionOutcome o{.p = p, .tried = t.Tried, .tries = t.Tries};
    // contacted limits a session to one attempt in this pass, whichever list it is on. The other
    // two sets remember how sessions were told, to choose between the settlements told and
    // told_by_branch.
    std::set<std::string> contacted, toldDirect, toldByBranch;
    std::vector<std::string> refusals;
    int branchTold = 0;
    bool retry = false;

    // Either a failed naming or a failed write sets unrecorded, which blocks the answers below and
    // asks for another pass while tries remain. The tells still go out.
    std::optional<Error> unrecorded = named[i].err;
    if (!unrecorded && ledger != nullptr) {
      if (Status s = recordRefStates(e, *ledger, p, named[i]); !s) unrecorded = s.error();
    }

    const std::vector<kesh::work::RefTask>& declaredTasks = declaredNamings[i].tasks;
    std::vector<out::PRAnswerTell> answers = t.Answers;
    std::vector<kesh::work::Answered> fresh;
    // Questions are answered only once the state is on the tasks. Tasks that already have an
    // answer tell stored are skipped, so a retry does not answer them a second time.
    if (!unrecorded && declaredNamings[i].ref) {
      std::set<std::string> skip;
      for (const out::PRAnswerTell& a : answers) skip.insert(a.Task);
      std::vector<std::string> ids;
      for (const kesh::work::RefTask& rt : declaredTasks) ids.push_back(rt.ID);
      EventAnswers ea = answerByEvent(e, answerer, skip, p, *declaredNamings[i].ref, ids);
      if (ea.err) unrecorded = ea.err;
      fresh = std::move(ea.answered);
    }

    std::map<std::string, completedByMerge> doneHere;
    // Only a merge completes tasks. A completion already made in this pass is reused; otherwise
    // the task's own merge must name this pull request's key, so merging some other pull request
    // that mentions the task does not complete it.
    if (t.To == "merged") {
      const std::string key = out::PRKey(snap.get(), p.URL);
      for (const kesh::work::RefTask& rt : declaredTasks) {
        if (auto it = mp.completed.find(rt.ID); it != mp.completed.end()) {
          doneHere[rt.ID] = it->second;
          continue;
        }
        auto own = mp.own.find(rt.ID);
        if (own == mp.own.end() || key.empty() || !own->second.names(key)) continue;
        auto [done, ok] = completeOne(e, Context::Background(), mp, rt.ID);
        if (ok && done) doneHere[rt.ID] = *done;
      }
    }

    // An answer held for nobody still gets an entry with an empty session. It is never sent, but
    // once stored it puts the task in the skip set of a later pass.
    for (const kesh::work::Answered& a : fresh) {
      const std::string session(TrimSpace(a.Task.ReservedFor));
      if (session.empty())
        TellSay(e, "kesh: " + a.Task.ID + " was answered by the merge; it is held for nobody, so nobody is told");
      auto d = doneHere.find(a.Task.ID);
      answers.push_back(out::PRAnswerTell{
          .Task = a.Task.ID, .Session = session, .Ask = askFor(d == doneHere.end() ? nullptr : &d->second, a)});
    }
    // Completed tasks without an answer entry get one here, addressed to the current holder or
    // else to whom the task was held for. If that session was already told by the loop over own
    // merges, nothing is added.
    for (const kesh::work::RefTask& rt : declaredTasks) {
      auto d = doneHere.find(rt.ID);
      if (d == doneHere.end()) continue;
      if (std::any_of(answers.begin(), answers.end(), [&](const out::PRAnswerTell& a) { return a.Task == rt.ID; }))
        continue;
      std::string session = rt.Holder();
      if (session.empty()) session = d->second.heldFor;
      if (session.empty() || session == d->second.told) continue;
      answers.push_back(out::PRAnswerTell{
          .Task = rt.ID,
          .Session = session,
          .Ask = "Kesh then completed " + d->second.task.ID + " on that merge (" + d->second.line +
                 "): the pull request was the task's own, handed off on it, so there is nothing to claim and no "
                 "session to start."});
    }

    const std::string branch = r.candidate.d ? r.candidate.d->Head : "";
    // Tells the live sessions of one list that have not been contacted in this pass or told in an
    // earlier one. It changes the sets and answers shared with the other walks, so the order of
    // the calls matters.
    auto walk = [&](std::vector<opener>& list, int rel) {
      for (opener& who : list) {
        if (TellHas(t.Told, who.id)) {
          // Sessions told in an earlier pass are sorted again by how they were reached, since only
          // their ids are stored. A session seen on a direct list first is not counted as told by
          // branch.
          if (rel != kRelBranch) {
            toldDirect.insert(who.id);
          } else if (!toldDirect.contains(who.id) && !contacted.contains(who.id)) {
            toldByBranch.insert(who.id);
          }
        }
        if (!who.live || contacted.contains(who.id) || TellHas(t.Told, who.id)) continue;
        contacted.insert(who.id);
        messaging::AutomatedQuery q;
        // What the registry resolved takes precedence over the details stored with the opener,
        // field by field.
        q.Native = who.rs && !who.rs->NativeID.empty() ? who.rs->NativeID : who.op.Native;
        q.Runtime = who.rs && !who.rs->Runtime.empty() ? who.rs->Runtime : who.op.Runtime;
        q.Session = who.id;
        q.PID = who.rs ? who.rs->PID : 0;
        q.Ended = false;
        q.Ask = prTransitionAsk(p.URL, named[i].tasks, rel, branch, who.tie ? &*who.tie : nullptr, t);
        std::vector<size_t> folded;
        // Open answers for this session are appended to the same message, so one delivery covers
        // both. They are marked told only if the send succeeds.
        for (size_t k = 0; k < answers.size(); ++k) {
          if (answers[k].Told || answers[k].Session != who.id) continue;
          q.Ask += "\n\n" + answers[k].Ask;
          folded.push_back(k);
        }
        const messaging::AutomatedResult sent = messaging::SendAutomated()(stateDir, q, now);
        if (sent.Sent) {
          o.told.push_back(who.id);
          for (size_t k : folded) answers[k].Told = true;
          if (rel == kRelBranch) {
            toldByBranch.insert(who.id);
            ++branchTold;
          }
          TellSay(e, "kesh: told " + who.id + " that " + p.URL + " is " + t.To);
          ++count;
          continue;
        }
        // With Tries at 1 this is try 2 of 3 and the transition stays open; with Tries at 2 the
        // same failure falls through and counts as a refusal.
        if (sent.Transient && t.Tries + 1 < kTransitionTries) {
          TellSay(e, "kesh: could not tell " + who.id + " that " + p.URL + " is " + t.To + " (try " +
                         std::to_string(t.Tries + 1) + " of " + std::to_string(kTransitionTries) + "): " + sent.Why);
          retry = true;
          continue;
        }
        // A refusal by a branch candidate is only logged, as the session may have nothing to do
        // with the pull request. Stored in tried, it would settle the transition as unreachable.
        if (rel == kRelBranch) {
          refusals.push_back(who.id + " refused: " + sent.Why);
        } else {
          o.tried = sent.Why;
        }
      }
    };
    // The strongest claim goes first: a session that both opened the pull request and holds a task
    // naming it hears that it opened it. The branch walk comes last, because it needs toldDirect
    // filled.
    walk(r.openers, kRelOpener);
    walk(r.holders, kRelHolder);
    walk(r.coordinators, kRelCoordinator);
    walk(r.branch, kRelBranch);

    // Logs how the branch route went. The negative line waits while a retry is due and is left out
    // when a session was told by branch in an earlier pass.
    if (r.candidate.d || !r.candidate.why.empty()) {
      const std::string repoID = r.candidate.d ? r.candidate.d->RepositoryID : "";
      const std::string repoName = kesh::work::ShortRepositoryName(repoID, {});
      if (branchTold > 0) {
        TellSay(e, "kesh: " + p.URL + " is " + t.To + " — no opener; told " + std::to_string(branchTold) + " live " +
                       r.candidate.prefix + " session(s) in " + repoName + " that it may be theirs (branch " + branch +
                       ")");
      } else if (toldByBranch.empty() && !retry) {
        std::string why;
        if (!refusals.empty()) {
          why = Join(refusals, "; ");
        } else if (!r.candidate.why.empty()) {
          why = r.candidate.why;
        } else if (r.branch.empty()) {
          why = "no live " + r.candidate.prefix + " session in " + repoName;
        }
        TellSay(e, "kesh: " + p.URL + " is " + t.To + " — no opener; not told by branch: " + why);
      }
    }

    // Delivers answers that no walk could fold in, for instance to an asker who is neither opener
    // nor holder. A session whose tell just failed is not tried again here.
    for (out::PRAnswerTell& a : answers) {
      if (a.Told || a.Session.empty() || contacted.contains(a.Session)) continue;
      contacted.insert(a.Session);
      const EventTold told = tellEventAnswer(e, tells, a.Task, a.Session, a.Ask, now);
      if (told.told) {
        a.Told = true;
        if (!TellHas(o.told, a.Session)) o.told.push_back(a.Session);
        ++count;
        continue;
      }
      if (!told.why.empty()) o.tried = told.why;
      if (told.transient && t.Tries + 1 < kTransitionTries) {
        TellSay(e, "kesh: could not tell " + a.Session + " its question on " + a.Task + " was answered (try " +
                       std::to_string(t.Tries + 1) + " of " + std::to_string(kTransitionTries) + "): " + told.why);
        retry = true;
      }
    }

    // Answers are written back only when an entry was added or marked told, compared with what the
    // transition already stores.
    if (answers != t.Answers) {
      o.answers = answers;
      o.answersChanged = true;
    }
    // On the last try this is passed over, and the failure then becomes the settlement
    // "unrecorded: ...".
    if (unrecorded && t.Tries + 1 < kTransitionTries) {
      TellSay(e, "kesh: could not record on the work that " + p.URL + " is " + t.To + " (try " +
                     std::to_string(t.Tries + 1) + " of " + std::to_string(kTransitionTries) + "): " + unrecorded->text());
      retry = true;
    }
    // One pass costs one try, however many sends failed in it.
    if (retry) o.tries = t.Tries + 1;

    // A merge seen before the coordinators are known stays pending without using up a try, so they
    // can still be told later.
    if (!retry && (tiesKnown || t.To != "merged")) {
      // Joins the sessions told in earlier passes with those told now, since the settlement
      // describes the whole transition and not just this pass.
      std::vector<std::string> all = t.Told;
      for (const std::string& id : o.told)
        if (!TellHas(all, id)) all.push_back(id);
      out::HeldNotice base;
      base.Kind = "pr_state";
      base.URL = p.URL;
      base.From = t.From;
      base.To = t.To;
      base.At = t.At;
      base.Seen = t.Seen;
      base.SHA = t.SHA;
      // The order of these branches is the precedence: a failure to record outranks a successful
      // tell, and a tell that got through outranks a refusal elsewhere.
      if (unrecorded) {
        o.settle = "unrecorded: " + unrecorded->text();
      } else if (!all.empty()) {
        // One session told directly is enough to make this plain "told".
        const bool byBranch =
            !toldByBranch.empty() &&
            std::all_of(all.begin(), all.end(), [&](const std::string& id) { return toldByBranch.contains(id); });
        o.settle = byBranch ? "told_by_branch" : "told";
        const bool onlyCoordinators = std::all_of(all.begin(), all.end(), [&](const std::string& id) {
          return std::any_of(r.coordinators.begin(), r.coordinators.end(),
                             [&](const opener& c) { return c.id == id; });
        });
        const bool openersEnded =
            !r.openers.empty() &&
            std::none_of(r.openers.begin(), r.openers.end(), [](const opener& op) { return op.live; });
        // When only coordinators heard of it and all openers have ended, the openers still get
        // held notices although the transition counts as told.
        if (onlyCoordinators && openersEnded) o.notices = noticesFor(base, r.openers, now);
      } else if (!o.tried.empty()) {
        o.settle = "unreachable: " + o.tried;
      } else if (!r.openers.empty()) {
        o.notices = noticesFor(base, r.openers, now);
        // Openers exist but none was told or refused: the result depends on whether noticesFor
        // produced anything to hold.
        o.settle = o.notices.empty() ? "opener_ended" : "notice_held";
      } else {
        o.settle = "no_session";
      }
      TellSay(e, "kesh: " + p.URL + " is " + t.To + " — settled " + o.settle);
    }

    // An outcome that would change nothing in the store is dropped, which avoids an empty write.
    if (!o.told.empty() || !o.settle.empty() || o.tried != t.Tried || o.tries != t.Tries || o.answersChanged)
      kept.push_back(std::move(o));
  }

  if (kept.empty()) return count;
  // Notices go to disk before the settlement. If the process stops between the two, the transition
  // is still pending and gets worked again, whereas the other order could settle it with its
  // notice lost.
  if (std::any_of(kept.begin(), kept.end(), [](const transitionOutcome& o) { return !o.settle.empty(); })) {
    Status held = out::NewNotices(stateDir).Update(now, [&](out::Notices& set) {
      for (const transitionOutcome& o : kept) {
        if (o.settle.empty()) continue;
        // Older notices for the URL are dropped for each settled transition, even one that holds
        // no new notice, so an outdated state is not kept for delivery.
        out::DropOlderNotices(set, o.p.URL, o.p.T.Seen);
        for (const out::HeldNotice& n : o.notices) out::HoldNotice(set, n, now);
      }
    });
    if (!held) {
      for (transitionOutcome& o : kept) {
        if (o.settle.empty()) continue;
        // The settlement is taken back but the told sessions stay in the outcome, so the next pass
        // does not repeat them. Tries is computed from the stored value, not from o.tries, so a
        // pass is not counted twice.
        if (o.p.T.Tries + 1 < kTransitionTries) {
          TellSay(e, "kesh: could not write held notices, so " + o.p.URL + " is not settled (try " +
                         std::to_string(o.p.T.Tries + 1) + " of " + std::to_string(kTransitionTries) +
                         "): " + held.error().text());
          o.settle.clear();
          o.tries = o.p.T.Tries + 1;
          continue;
        }
        // On the last try only an outcome that had notices to hold changes its settlement; the
        // others lost nothing they needed and keep theirs.
        if (!o.notices.empty()) o.settle = "unrecorded: could not hold the notice: " + held.error().text();
        TellSay(e, "kesh: could not write held notices on the last try; " + o.p.URL + " settled " + o.settle + ": " +
                       held.error().text());
      }
    }
  }

  // The state given to the update may differ from the snapshot, so each transition is found again
  // and skipped if it is gone.
  Status wrote = store.Update([&](out::State& w) {
    for (const transitionOutcome& o : kept) {
      if (!out::FindPRTransition(w, o.p) || !w.PRTransitions) continue;
      out::TransitionList& list = (*w.PRTransitions)[o.p.URL];
      for (out::Ref<out::PRTransition>& ref : list) {
        // The state together with the time seen identifies the entry, as one URL can have several
        // transitions in its list.
        if (!ref || ref->To != o.p.T.To || ref->Seen != o.p.T.Seen) continue;
        out::PRTransition next = *ref;
        for (const std::string& id : o.told)
          if (!TellHas(next.Told, id)) next.Told.push_back(id);
        next.Tried = o.tried;
        next.Tries = o.tries;
        if (o.answersChanged) next.Answers = o.answers;
        // A settlement already in the store is kept, along with its time.
        if (!o.settle.empty() && next.Settled.empty()) {
          next.Settled = o.settle;
          next.SettledAt = Now();
        }
        // Entries are shared as const, so a changed copy replaces the pointer and older snapshots
        // keep reading the unchanged entry.
        ref = std::make_shared<const out::PRTransition>(std::move(next));
        break;
      }
    }
    // Pruning runs inside the same update, after the outcomes are in, so it judges the new
    // settlements too.
    out::PrunePRTransitions(w, now);
  });
  // The tells have already gone out at this point, so a failed write is logged and count is still
  // returned.
  if (!wrote) TellSay(e, "kesh: could not settle pull-request transitions: " + wrote.error().text());
  return count;
}

// The ties are set before the tell is registered, so the scan cannot run it without them. The two
// locks are taken one after the other and never held together.
void InstallPRTransitionTells(engine::Engine& e, CoordinatorTiesFn ties) {
  {
    TransitionTellState& st = TransitionTellStateOf(e);
    std::lock_guard lock(st.mu);
    st.ties = std::move(ties);
  }
  ScanState& st = StateOf(e);
  std::lock_guard lock(st.mu);
  // Registering under a fixed name makes a repeated install replace the entry instead of adding a
  // second one. The count is dropped here.
  st.tells["TellPRTransitions"] = [](engine::Engine& eng, Time now) { TellPRTransitions(eng, now); };
}

}  // namespace kesh::topics::outputs
