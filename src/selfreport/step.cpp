/*
 * Turns one step request into a stored record and a reply. DoStep trims the request, runs its
 * checks, works out whose record is meant (the calling session, a sub-agent inside it, or a run
 * the caller launched), then opens the outputs store and lets ApplyStep change the record inside
 * one Update. A Change carries the input in and the reply, or a refusal, back out. The request
 * checks come before the write because their refusals tell the agent that nothing was recorded.
 * The nudges come last, from a snapshot taken after the write.
 */
#include "selfreport/step.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "base/context.h"
#include "base/scope_exit.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "outputs/codex_keys.h"
#include "outputs/state/records.h"
#include "outputs/state/shelves.h"
#include "outputs/store.h"
#include "registry/model.h"
#include "registry/store.h"
#include "runplan/block.h"
#include "runplan/eta.h"
#include "selfreport/notes.h"
#include "selfreport/nudges.h"
#include "selfreport/resolve.h"
#include "work/plans/plans.h"
#include "work/store.h"
#include "work/core/words.h"
#include "workbridge/door.h"

namespace kesh::selfreport {
namespace {

std::unexpected<Error> StepRefusal(std::string sentence) {
  return Fail(MakeRefusal(std::move(sentence)));
}

// Digits without a leading zero: "P-12" passes, "P-", "P-0", "P-012" and "P-1a" do not. The length
// test must stay ahead of the look at v[2].
bool IsPlanID(std::string_view v) {
  if (!v.starts_with("P-") || v.size() < 3 || v[2] == '0') return false;
  return std::all_of(v.begin() + 2, v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string Trimmed(const std::string& s) { return std::string(TrimSpace(s)); }

// The words, or "part <key>" when there are none.
std::string WordsOrPart(const outputs::StepRecord& r) {
  return r.Text.empty() ? "part " + r.Part : r.Text;
}

// req points at DoStep's own trimmed copy of the request, which outlives the update.
struct Change {
  const StepRequest* req;
  std::string key, by;
  bool eta_alone = false;
  // Unset means the request did not mention an ETA; zero means the caller said there is none. The
  // two lead to different replies.
  std::optional<Time> eta;  // zero for none
  size_t parts = 0;
  Time now;
  TimeZone zone;
  // Out:
  std::string said;
  // Set when the reply itself asks for an ETA, so that DoStep does not add an ETA nudge saying it
  // again.
  bool asked_eta = false;
  std::optional<Error> refused;
};

// Runs one branch: plan, tick, clear, statement or ETA alone, tested in that order. It edits a
// copy and stores it as a new record, so whoever still holds the old shared record sees no change.
void ApplyStep(outputs::State& s, Change& c) {
  const StepRequest& q = *c.req;
  if (!s.Steps) s.Steps.emplace();
  auto it = s.Steps->find(c.key);
  const outputs::StepRecord* old = it == s.Steps->end() ? nullptr : it->second.get();
  // A record can exist for its plan or ticks alone; without words or a part there is still no step
  // for the ETA to belong to.
  if (c.eta_alone && (old == nullptr || (old->Text.empty() && old->Part.empty()))) {
    c.refused = MakeRefusal(
        "an ETA needs a step to belong to, and none is stated — say what you are on with it: "
        "kesh step --eta HH:MM \"<what you are doing now>\"; nothing was recorded");
    return;
  }
  outputs::StepRecord r = old ? *old : outputs::StepRecord{};
  // Comes after the refusal, so a refused request leaves the key unmarked, and before the
  // branches, so that it also covers the erase at the end.
  s.Mark("steps", c.key);
  const bool real_eta = c.eta && !IsZero(*c.eta);
  bool statement = false;
  if (!q.Plan.empty()) {
    if (r.Plan && r.Plan->Text == q.Plan) {
      c.said = "plan unchanged: " + std::to_string(c.parts) + " parts";
    } else if (r.Plan) {
      // The declaration time and the record's other fields stay; repeating the identical text,
      // above, changes neither time nor author.
      r.Plan->Text = q.Plan;
      r.Plan->ChangedAt = c.now;
      r.Plan->By = c.by;
      c.said = "plan changed: " + std::to_string(c.parts) + " parts";
    } else {
      r.Plan = outputs::PlanRecord{q.Plan, c.now, Time{}, c.by};
      c.said = "plan declared: " + std::to_string(c.parts) + " parts";
    }
  } else if (!q.Done.empty()) {
    r.Done.push_back({q.Done, q.Text, q.Commit, c.now, c.by});
    // Drops the oldest ticks: with 101 entries, the range up to end - 100 holds exactly the first
    // one.
    if (r.Done.size() > kMaxTicks) r.Done.erase(r.Done.begin(), r.Done.end() - kMaxTicks);
    c.said = "part " + q.Done + " ticked";
    if (!q.Commit.empty()) c.said += " with commit " + q.Commit;
  } else if (q.Clear) {
    // Ends the step but keeps the plan and the ticks, which belong to the work and not to the
    // current line.
    r.Text.clear();
    r.Part.clear();
    r.ETA.reset();
    r.State.clear();
    r.Milestone.clear();
    r.Serving.clear();
    c.said = "step cleared";
  } else if (!c.eta_alone) {
    statement = true;
    // New words or a different part start a new step. Leaving the part out counts as different: if
    // the record says part "a", repeating the same words without a part is fresh. A part repeated
    // without words is not.
    const bool fresh = (!q.Text.empty() && q.Text != r.Text) || q.Part != r.Part;
    if (fresh) {
      // The old step's ETA and state must not pass to the new one. Serving is left alone and
      // carries over.
      r.ETA.reset();
      r.State.clear();
      r.Milestone.clear();
      r.Since = c.now;
    } else if (IsZero(r.Since)) {
      // Falls back to the time of the last statement, and must read At before it is overwritten
      // below.
      r.Since = r.At;
    }
    // A part given alone keeps the earlier words, whereas the part is replaced each time, even by
    // an empty one.
    if (!q.Text.empty()) r.Text = q.Text;
    r.Part = q.Part;
    r.At = c.now;
    r.By = c.by;
    // A fresh step has just lost its ETA, so SetETA starts a new first promise; a repeated step
    // keeps its old one.
    if (real_eta) {
      (void)SetETA(r, *c.eta, c.now, c.by, q.Part);
    } else if (c.eta) {
      // A record with a zero time is stored, not left out, so that a declared "none" differs from
      // an ETA that was never given.
      r.ETA = outputs::ETARecord{Time{}, c.now, Time{}, c.by, q.Part};
    }
    // A state left out of the request keeps the earlier one, unless the step is fresh and it was
    // cleared above.
    if (!q.State.empty()) {
      r.State = q.State;
      r.Milestone = q.Milestone;
    }
    c.said = "step: " + r.Text;
    if (!r.Part.empty()) c.said += " (part " + r.Part + " in hand)";
    if (!r.State.empty()) {
      c.said += " · state: " + r.State;
      if (!r.Milestone.empty()) c.said += " to milestone " + r.Milestone;
    }
    if (!q.Serving.empty()) r.Serving = q.Serving;
    if (!r.Serving.empty()) {
      c.said += r.Serving == "none" ? " · serving no plan" : " · serving " + r.Serving;
    }
  } else if (real_eta) {
    const bool same = SetETA(r, *c.eta, c.now, c.by, r.Part);
    c.said = (same ? "ETA unchanged for the step: " : "ETA set for the step: ") + WordsOrPart(r);
  } else {
    // Must be read before the ETA is replaced below, since it chooses between "withdrawn" and "no
    // ETA".
    const bool had = r.ETA && !IsZero(r.ETA->At);
    c.said = (had ? "ETA withdrawn for the step: "
                  : "no ETA for the step, and none will be asked for: ") +
             WordsOrPart(r);
    r.ETA = outputs::ETARecord{Time{}, c.now, Time{}, c.by, r.Part};
  }
  if (statement || c.eta_alone) {
    // A real ETA is repeated back, a declared "none" adds nothing, and a missing one makes the
    // reply ask, but just after a statement.
    if (r.ETA && !IsZero(r.ETA->At)) {
      c.said += " · " + ETASaid(*r.ETA, c.zone);
    } else if (!r.ETA && statement) {
      if (!q.For.empty()) {
        c.said += "\n  no ETA given for run " + c.key + " — say by when: kesh step --for " +
                  c.key + " --eta HH:MM (or the step tool's eta and for), so your owner knows " +
                  "when to check back.";
      } else {
        c.said +=
            "\n  no ETA given — say by when: eta HH:MM (or +20m), so your owner knows when to "
            "check back.";
        // Not set in the branch for a launched run: there the later nudge looks at the caller's
        // own session, which this question does not cover.
        c.asked_eta = true;
      }
    }
  }
  // Nothing worth keeping is left, for example after clearing a step with no plan, ticks or
  // serving. A declared "none" still counts as content, because r.ETA is set.
  if (r.Text.empty() && r.Part.empty() && r.Done.empty() && !r.Plan && !r.ETA &&
      r.Serving.empty()) {
    s.Steps->erase(c.key);
  } else {
    (*s.Steps)[c.key] = std::make_shared<const outputs::StepRecord>(std::move(r));
  }
}

}  // namespace

// One shared instance for the process. While its functions are empty, DoStep uses the real time
// and the local zone.
StepClock& StepClockForTests() {
  static StepClock c;
  return c;
}

std::string TrailerSentence(std::string_view key) {
  const std::string k(key);
  return "put `Kesh-Part: " + k + "` on its own line anywhere in the commit that finishes the " +
         "part (`Kesh-Part: " + k + " wip` = not done)";
}

Status CheckStepState(std::string_view state, std::string_view milestone, std::string_view words,
                      bool not_a_step) {
  const std::string st(state);
  if (!st.empty() && st != "done" && st != "stopped" && st != "idle") {
    return StepRefusal("--state takes done, stopped or idle, not " + Quote(st) +
                       " — e.g. kesh step --state stopped \"<why it stopped>\"; nothing was "
                       "recorded");
  }
  // Stands before the return for an empty state, so a milestone given without any state is refused
  // too.
  if (!milestone.empty() && st != "done") {
    return StepRefusal(
        "--milestone goes with --state done: kesh step --state done --milestone <name> "
        "\"<words>\"; nothing was recorded");
  }
  if (st.empty()) return Ok();
  if (not_a_step) {
    return StepRefusal(
        "--state goes with a step's words, not with a plan, a tick or --clear: kesh step "
        "--state " +
        st + " \"<words>\"; nothing was recorded");
  }
  // A part alone is not enough here, unlike for --serving, which accepts words or a part.
  if (words.empty()) {
    return StepRefusal("--state needs the line it is about: kesh step --state " + st +
                       " \"<words>\"; nothing was recorded");
  }
  return Ok();
}

Status CheckStepServing(std::string_view serving, bool words_or_part, bool not_a_step,
                        bool has_for) {
  const std::string sv(serving);
  if (sv.empty()) return Ok();
  if (sv != "none" && !IsPlanID(sv)) {
    return StepRefusal("--serving takes a plan id such as P-12, or none, not " + Quote(sv) +
                       "; nothing was recorded");
  }
  if (has_for) {
    return StepRefusal(
        "--serving is your own session's, not a run's you launched: drop --for; nothing was "
        "recorded");
  }
  if (not_a_step) {
    return StepRefusal(
        "--serving goes with a step's words, not with a plan, a tick or --clear: kesh step "
        "--serving " +
        sv + " \"<words>\"; nothing was recorded");
  }
  if (!words_or_part) {
    return StepRefusal("--serving needs the line it is said with: kesh step --serving " + sv +
                       " \"<words>\"; nothing was recorded");
  }
  return Ok();
}

// Blocks only on a definite refusal from the work store. A store that cannot be opened, or a
// lookup that fails in another way, lets the step through, so trouble there does not stop an agent
// from stating its step.
Status ServingPlanKnown(std::string_view serving, const std::string& state_dir) {
  if (!work::MatchesPlanID(serving)) return Ok();
  config::Config cfg;
  cfg.StateDir = state_dir;
  if (!workbridge::WorkStoreExists(cfg)) return Ok();
  Result<std::unique_ptr<work::SQLite>> store = workbridge::OpenWorkStoreReader(cfg);
  if (!store) return Ok();
  // Declared after store and therefore destroyed first, so CloseStore runs while the unique_ptr
  // still owns the object.
  struct CloseOnExit {
    work::SQLite* s;
    ~CloseOnExit() { workbridge::CloseStore(s); }
  } close_on_exit{store->get()};
  work::PlanStore* plans = (*store)->Capabilities().plans;
  // Bounds the lookup at five seconds, as the step waits for it.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5 * kSecond);
  Result<work::Plan> row = plans->PlanRow(ctx, serving);
  cancel();
  if (!row) {
    if (const ::kesh::Refusal* r = AsRefusal(row.error()))
      return StepRefusal("--serving " + std::string(serving) + ": " + r->sentence +
                         " Nothing was recorded");
  }
  return Ok();
}

// Moves the ETA but keeps First, the original promise: 14:00 revised to 15:30 leaves First at
// 14:00, which ETASaid then shows. A revision also leaves the stored part as it is.
bool SetETA(outputs::StepRecord& rec, Time at, Time now, const std::string& by,
            const std::string& part) {
  if (rec.ETA && !IsZero(rec.ETA->At)) {
    // Repeating the same instant does not refresh StatedAt or By.
    if (rec.ETA->At == at) return true;
    rec.ETA->At = at;
    rec.ETA->StatedAt = now;
    rec.ETA->By = by;
    return false;
  }
  // Reached also after a declared "none", whose zero time counts as no ETA; the new time then
  // becomes the first one.
  rec.ETA = outputs::ETARecord{at, now, at, by, part};
  return false;
}

std::string ETASaid(const outputs::ETARecord& eta, const TimeZone& zone) {
  std::string out = "ETA " + runplan::ClockWord(eta.At, zone);
  if (!IsZero(eta.First) && eta.First != eta.At) {
    out += " (first " + runplan::ClockWord(eta.First, zone) + ")";
  }
  return out;
}

// Maps the name a launcher uses for a Codex helper to the key its record is kept under, and
// returns the name unchanged whenever no mapping applies. A helper path is tried before the spawn
// records, as it needs no store.
std::string CodexForKey(outputs::Store* store, const std::string& session,
                        const std::string& for_key) {
  if (session.empty() || for_key.starts_with("codex-launch:")) return for_key;
  if (std::string path = outputs::CodexHelperPath(for_key); !path.empty()) {
    return outputs::CodexPathKey(session, path);
  }
  if (for_key.starts_with("codex-child:") || store == nullptr) return for_key;
  auto spawns = store->SpawnsOf(session);
  if (!spawns) return for_key;
  // A separate pass over the whole list, so that a receipt of a non-Codex spawn wins over a
  // matching Codex thread wherever the two stand.
  for (const auto& sp : *spawns) {
    if (!sp->Codex && sp->Receipt == for_key) return for_key;
  }
  for (const auto& sp : *spawns) {
    if (sp->Codex && sp->Thread == for_key) return "codex-child:" + for_key;
  }
  return for_key;
}

Result<StepResult> DoStep(const StepEnv& env, StepRequest q, const RuntimeCaller* caller) {
  // Done before any test, because the checks below treat an empty field as not given, and a blank
  // one must count the same.
  for (std::string* f : {&q.Session, &q.Plan, &q.Part, &q.Done, &q.Commit, &q.For, &q.Text, &q.ETA,
                         &q.State, &q.Milestone, &q.Serving}) {
    *f = Trimmed(*f);
  }
  const StepClock& clock = StepClockForTests();
  // Read once, so that the ETA is parsed against the same instant that is stored in the record.
  const Time now = clock.now ? clock.now() : Now();
  const TimeZone zone = clock.zone ? clock.zone() : TimeZone::Local();

  const bool not_a_step = !q.Plan.empty() || !q.Done.empty() || !q.Commit.empty() || q.Clear;
  Change c{&q};
  c.now = now;
  c.zone = zone;
  if (!q.ETA.empty()) {
    if (not_a_step) {
      return StepRefusal(
          "an ETA goes with a step's words or part, or alone to revise the ETA of the step "
          "already stated — not with a plan, a tick or --clear; nothing was recorded");
    }
    KESH_ASSIGN_OR_RETURN(Time at, runplan::ParseETA(q.ETA, now, zone));
    c.eta = at;
  }
  // Plans, ticks and --clear need no mention: together with an ETA they were refused above.
  c.eta_alone = !q.ETA.empty() && q.Text.empty() && q.Part.empty();
  KESH_TRY(CheckStepState(q.State, q.Milestone, q.Text, not_a_step));
  KESH_TRY(CheckStepServing(q.Serving, !q.Text.empty() || !q.Part.empty(), not_a_step,
                            !q.For.empty()));
  KESH_TRY(ServingPlanKnown(q.Serving, env.state_dir));

  if (q.Plan.empty()) {
    if (!q.Done.empty()) {
      KESH_TRY(runplan::CheckKey(q.Done));
      // The session's own commits tick parts through the trailer, so --commit is accepted just for
      // a launched run.
      if (!q.Commit.empty() && q.For.empty()) {
        return StepRefusal("--commit ties a part for a run you launched; pass --for <run id>. To "
                           "tick part " +
                           q.Done + " with your own commit, " + TrailerSentence(q.Done));
      }
    } else {
      if (!q.Commit.empty()) return StepRefusal("--commit goes with --done <key>");
      if (q.Part.empty() && !q.Clear && !c.eta_alone && q.Text.empty()) {
        return Fail(Error(ErrStepUsage));
      }
      KESH_TRY(runplan::CheckKey(q.Part));
    }
  } else {
    auto plan = runplan::ParseText(q.Plan);
    if (!plan) return StepRefusal(plan.error().text() + " — nothing was recorded");
    // The parse serves as a check and gives the count for the reply; the record stores the plan's
    // text as given.
    c.parts = plan->Parts.size();
  }

  std::shared_ptr<const registry::State> st = registry::Registry::SnapshotOf(env.state_dir);
  Callers callers;
  if (caller != nullptr) callers.push_back(*caller);
  // Without a registry snapshot the resolution stays empty, which refuses a step for the session
  // itself but still allows one for a launched run.
  const Resolution res = st ? ResolveSession(*st, q.Session, env.cwd, callers, env.env)
                            : Resolution{};
  std::string where, self;
  if (!q.For.empty()) {
    c.key = q.For;
    c.by = "launcher";
    where = "run " + q.For + ", written by its launcher";
  } else {
    if (res.id.empty()) {
      return StepRefusal(
          "Kesh could not work out which session this call came from, so the step would belong "
          "to nobody. Pass --session, or run it from inside a session Kesh watches.");
    }
    c.key = res.id;
    c.by = "stated";
    where = "session " + res.id + " (" + res.how + ")";
    // An explicit --session is taken at its word; only without it may the step move to a sub-agent
    // of that session.
    if (q.Session.empty()) {
      auto claim = CallerNote(env.state_dir, env.codex_sessions, st.get(), res.id, res.native,
                              caller, "step", now);
      if (claim && !claim->thread_id.empty()) {
        // Only the key changes: res.id remains the surrounding session, and the plan nudge below
        // gets both.
        c.key = claim->Key();
        self = claim->thread_id;
        where = "sub-agent " + claim->Who() + " (its own id " + claim->thread_id +
                ", inside session " + res.id + ")";
      }
    }
  }

  auto opened = outputs::Store::Open(env.state_dir, {outputs::Shelves({"steps"})});
  if (!opened) return Fail(opened.error());
  std::unique_ptr<outputs::Store> store = std::move(*opened);
  // Closes the store on every return from here on, including a failed update.
  ScopeExit close_store([&] { (void)store->Close(); });

  bool mapped = false;
  std::string path;
  if (!q.For.empty()) {
    path = outputs::CodexHelperPath(q.For);
    // Has to wait for the open store, since the spawn records are read from it, and so replaces
    // the key chosen earlier.
    const std::string m = CodexForKey(store.get(), res.id, q.For);
    if (m != q.For) {
      mapped = true;
      c.key = m;
      where = path.empty() ? "run " + m + ", written by its launcher"
                           : "the Codex helper at " + path + ", written by its launcher";
    }
  }

  KESH_TRY(store->Update([&](outputs::State& s) {
    if (!c.refused) ApplyStep(s, c);
  }));
  // ApplyStep has no return value, so its refusal travels in c and becomes the error here.
  if (c.refused) return Fail(*c.refused);

  StepResult out;
  out.Said = c.said + "\n  recorded for " + where;
  if (mapped) {
    const std::string what = q.Plan.empty() ? "this" : "this plan";
    out.Said += path.empty() ? "\n  Kesh wrote " + what + " for run " + c.key +
                                   ", the run id of that Codex helper."
                             : "\n  Kesh keeps " + what + " for the Codex helper at " + path +
                                   ", and shows it on that helper's run once Kesh reads the "
                                   "helper's own file.";
  }
  std::shared_ptr<const outputs::State> snap = store->Snapshot();
  // The step is already recorded at this point; if the store cannot be read back, the reply goes
  // out without a nudge.
  if (snap != nullptr && store->ReadFailed().empty()) {
    const std::string session = res.id;
    // Hands back the snapshot resolved against above, so the nudge judges by the same registry
    // state.
    RegistryReader reader = [st] { return st; };
    std::string plan = PlanNudge(store.get(), snap.get(), session, self, now, reader);
    std::string eta;
    if (!c.asked_eta) eta = ETANudge(snap.get(), q.For.empty() ? c.key : session, now);
    out.Nudge = JoinNudges({plan, eta});
  }
  return out;
}

}  // namespace kesh::selfreport
