/*
 * Turns step and spawn records into the sentences a reply may end with, by comparing their times
 * with the current one. AnnounceNudge is the entry: given a helper key it checks only that
 * helper's ETA, otherwise it joins the plan nudge and the ETA nudge for the session, both taken
 * from one snapshot. An empty string means there is nothing to say, so a store that fails to open
 * or read ends in silence, not an error. The registry is reached through a reader shared within
 * one announcement, so it is loaded only if something needs it.
 */
#include "selfreport/nudges.h"

#include <fmt/format.h>

#include "base/scope_exit.h"
#include "hooks/claims.h"
#include "outputs/state/shelves.h"
#include "outputs/store.h"
#include "registry/model.h"
#include "registry/store.h"
#include "runplan/block.h"
#include "runplan/eta.h"

namespace kesh::selfreport {

namespace {

constexpr std::string_view kPlanIs = "A plan is the list of the parts of a helper's work.";

// An unset std::function tests false, so without an override this falls through to the real clock.
Time NudgeNow() {
  const auto& f = NudgeClockForTests().now;
  return f ? f() : Now();
}
TimeZone NudgeZone() {
  const auto& f = NudgeClockForTests().zone;
  return f ? f() : TimeZone::Local();
}

// The result points into the snapshot and is valid only while snap lives.
const outputs::StepRecord* StepUnder(const outputs::State* snap, const std::string& key) {
  if (snap == nullptr || !snap->Steps || key.empty()) return nullptr;
  auto it = snap->Steps->find(key);
  return it == snap->Steps->end() ? nullptr : it->second.get();
}

// Opens the outputs store with only its steps shelf and hands it and a
// clean snapshot to fn; "" when it does not open or read cleanly.
std::string WithSteps(const std::string& state_dir,
                      const std::function<std::string(outputs::Store&, const outputs::State&)>& fn) {
  auto store = outputs::Store::Open(state_dir, {outputs::Shelves({"steps"})});
  if (!store) return "";
  // Runs on each return below. It is declared before snap, so the snapshot is released before the
  // store closes, and fn must hand back text, not pointers into the snapshot.
  ScopeExit close([&] { (void)(*store)->Close(); });
  std::shared_ptr<const outputs::State> snap = (*store)->Snapshot();
  if (!(*store)->ReadFailed().empty() || snap == nullptr) return "";
  return fn(**store, *snap);
}

}  // namespace

NudgeClock& NudgeClockForTests() {
  static NudgeClock c;
  return c;
}

RegistryReader LazyRegistry(const std::string& state_dir) {
  // The optional records that the read took place, so a null state is cached too and is not
  // retried. The shared_ptr gives copies of the returned reader one common cache.
  auto cached = std::make_shared<std::optional<std::shared_ptr<const registry::State>>>();
  return [state_dir, cached]() {
    if (!*cached) *cached = registry::Registry::SnapshotOf(state_dir);
    return **cached;
  };
}

std::string NudgeAge(Duration d) {
  const int64_t minutes = std::chrono::duration_cast<std::chrono::minutes>(d).count();
  // Both units round down: 90 seconds is "1 minute", 179 minutes is "2 hours". Hours start at 120
  // minutes, so "1 hour" is never printed and 119 stays in minutes.
  if (minutes >= 120) return fmt::format("{} hours", minutes / 60);
  return minutes == 1 ? "1 minute" : fmt::format("{} minutes", minutes);
}

std::string NudgeWords(int n, bool codex, Duration oldest, const std::vector<std::string>& ids) {
  std::string runs;
  if (n == 1 && !ids.empty()) {
    runs = "run " + ids[0];
  } else {
    runs = "runs ";
    for (size_t i = 0; i < ids.size(); ++i) runs += (i ? ", " : "") + ids[i];
    // n is the full count while ids may be a shorter list. With n = 5 and ids a, b, c the text is
    // "runs a, b, c and 2 more".
    if (static_cast<size_t>(n) > ids.size()) {
      runs += fmt::format(" and {} more", n - static_cast<int>(ids.size()));
    }
  }
  const std::string age = NudgeAge(oldest);
  const std::string id = ids.empty() ? "" : ids[0];
  // PlanNudge sets codex only when every counted helper is a Codex one, so a mixed group gets the
  // general wording further down.
  if (codex && n == 1) {
    return fmt::format(
        "Kesh cannot see a plan for 1 Codex helper started {} ago ({}). {} Kesh cannot read a "
        "Codex helper's brief, so add the plan yourself with `kesh step --plan --for {}`.",
        age, runs, kPlanIs, id);
  }
  if (codex) {
    return fmt::format(
        "Kesh cannot see a plan for {} Codex helpers; the oldest started {} ago ({}). {} Kesh "
        "cannot read a Codex helper's brief, so add a plan yourself for each one with `kesh step "
        "--plan --for <run id>`.",
        n, age, runs, kPlanIs);
  }
  if (n == 1) {
    return fmt::format(
        "Kesh cannot see a plan for 1 helper started in the background {} ago ({}). {} The agent "
        "that started the helper can add one with `kesh step --plan --for {}`. The helper can add "
        "its own with `kesh step --plan`. Next time, put a <kesh-plan> block in the brief (the "
        "instructions you give the helper) when you start it.",
        age, runs, kPlanIs, id);
  }
  return fmt::format(
      "Kesh cannot see a plan for {} helpers started in the background; the oldest started {} ago "
      "({}). {} The agent that started them can add one for each with `kesh step --plan --for "
      "<run id>`. A helper can add its own with `kesh step --plan`. Next time, put a <kesh-plan> "
      "block in the brief (the instructions you give a helper) when you start it.",
      n, age, runs, kPlanIs);
}

std::string JoinNudges(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) {
    if (t.empty()) continue;
    if (!out.empty()) out += '\n';
    out += t;
  }
  return out;
}

// True only when the registry holds an end time for the thread. A missing thread, reader, state or
// session counts as not ended, so in doubt the helper can still be nudged about.
bool CodexThreadEnded(const RegistryReader& reader, const outputs::SpawnRecord& spawn) {
  if (spawn.Thread.empty() || !reader) return false;
  std::shared_ptr<const registry::State> st = reader();
  if (st == nullptr) return false;
  const registry::Session* s = st->FindSession(spawn.Parent);
  if (s == nullptr) return false;
  auto it = s->Threads.find(spawn.Thread);
  return it != s->Threads.end() && !IsZero(it->second.EndedAt);
}

std::string PlanNudge(outputs::Store* store, const outputs::State* snap, const std::string& session,
                      const std::string& self, Time now, const RegistryReader& reader) {
  if (store == nullptr || snap == nullptr || session.empty() || !self.empty()) return "";
  auto spawns = store->SpawnsOf(session);
  if (!spawns) return "";
  int n = 0;
  bool all_codex = true;
  Duration oldest{};
  std::vector<std::string> ids;
  for (const auto& sp : *spawns) {
    if (!sp->Background || !IsZero(sp->EndedAt)) continue;
    const Duration age = now - sp->At;
    // The lower bound is exclusive and the upper one inclusive: at exactly 10 minutes a helper is
    // skipped, one second later it counts, and at exactly 12 hours it still counts.
    if (age <= kHelperQuiet || age > kHelperHorizon) continue;
    std::string id;
    runplan::Steps steps;
    // The Codex branch leaves this failure in place because it parses no brief, so such a helper
    // can only be found to have a plan through its step records.
    std::optional<Error> brief_failure = Error(runplan::ErrNoBlock);
    if (sp->Codex) {
      // Comes after the age test so that the registry is loaded only for a Codex helper within the
      // window.
      if (CodexThreadEnded(reader, *sp)) continue;
      // Serves both as the step key and as the run id shown to the reader. Thread T gives
      // "codex-child:T"; with no thread, parent P and receipt R give "codex-launch:P:R".
      id = !sp->Thread.empty() ? "codex-child:" + sp->Thread
                               : "codex-launch:" + sp->Parent + ":" + sp->Receipt;
      if (!sp->ChildPath.empty()) {
        steps.push_back(StepUnder(snap, "codex-path:" + sp->Parent + ":" + sp->ChildPath));
      }
      steps.push_back(StepUnder(snap, id));
    } else {
      id = sp->Receipt;
      auto plan = runplan::ParseBlock(sp->Brief);
      brief_failure = plan ? std::nullopt : std::optional<Error>(plan.error());
      // The inequality avoids looking up the same record twice when thread and receipt are equal.
      if (!sp->Thread.empty() && sp->Thread != sp->Receipt) steps.push_back(StepUnder(snap, sp->Thread));
      steps.push_back(StepUnder(snap, id));
    }
    if (runplan::Declared(brief_failure ? &*brief_failure : nullptr, steps)) continue;
    // The first counted helper supplies the oldest age, which relies on SpawnsOf listing the
    // oldest first.
    if (n == 0) oldest = age;
    ++n;
    all_codex = all_codex && sp->Codex;
    // Only the list of ids is capped; n goes on counting, and NudgeWords turns the difference into
    // "and N more".
    if (ids.size() < kNudgeIDs) ids.push_back(id);
  }
  return n > 0 ? NudgeWords(n, all_codex, oldest, ids) : "";
}

std::string ETANudge(const outputs::State* snap, const std::string& key, Time now) {
  const outputs::StepRecord* step = StepUnder(snap, key);
  if (step == nullptr || !runplan::HasStep(step)) return "";
  const outputs::ETARecord* eta = runplan::ETAFor(step, step->Part);
  const runplan::Reminder r = runplan::ETAReminder(*step, eta, Time{}, now, NudgeZone());
  if (!r.due) return "";
  if (r.note.Kind == "past") {
    return "Kesh: the ETA you gave for this step (" + r.note.Word + ") has passed. " +
           "Give a new one with `kesh step --eta HH:MM` (or the step tool's `eta`) — or say what "
           "you are on now.";
  }
  if (r.note.Kind == "missing") {
    return "Kesh: you said you are on '" + r.note.Step + "' at " + r.note.StepWord +
           " with no ETA. " + "Say by when with `kesh step --eta HH:MM`.";
  }
  // A due reminder of any other kind has no wording here and stays silent.
  return "";
}

std::string AnnounceNudge(const std::string& state_dir, const std::string& session,
                          const std::string& native, const std::string& helper_key) {
  // Taken once, so that both nudges measure against the same instant.
  const Time now = NudgeNow();
  if (!helper_key.empty()) {
    return WithSteps(state_dir, [&](outputs::Store&, const outputs::State& snap) {
      return ETANudge(&snap, helper_key, now);
    });
  }
  if (session.empty()) return "";
  RegistryReader reader = LazyRegistry(state_dir);
  std::string nat = native;
  if (nat.empty()) {
    if (auto st = reader()) {
      if (const registry::Session* s = st->FindSession(session)) nat = s->NativeID;
    }
  }
  // A fresh claim under this native id that carries a thread id silences both nudges, the ETA one
  // included. It is checked against the real clock, not the test override.
  if (!nat.empty()) {
    auto claim = hooks::FreshSubagentClaim(state_dir, nat, Now());
    if (claim && !claim->thread_id.empty()) return "";
  }
  // The self argument is empty because calls with a helper key have already returned above.
  return WithSteps(state_dir, [&](outputs::Store& store, const outputs::State& snap) {
    return JoinNudges({PlanNudge(&store, &snap, session, "", now, reader),
                       ETANudge(&snap, session, now)});
  });
}

}  // namespace kesh::selfreport
