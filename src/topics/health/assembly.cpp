#include "topics/health/assembly.h"

#include <cstdlib>

#include "engine/engine.h"
#include "engine/scan/scan_left.h"
#include "topics/runtimes/limits.h"
#include "engine/maintain/maintainer.h"
#include "engine/memo.h"
#include "hooks/spool.h"
#include "places/state.h"
#include "messaging/credentials.h"
#include "repos/checkout_resolver.h"
#include "forge/discovery_status.h"
#include "forge/notices.h"
#include "engine/stores.h"
#include "engine/family_needs.h"
#include "outputs/store.h"
#include "supervise/breaker.h"
#include "txindex/store.h"
#include "workspaces/store.h"

namespace kesh::topics::health {

using engine::HashOf;
using topics::runtimes::LimitsState;
using engine::StampHasher;
using engine::Maintainer;
using engine::ReconcileStatus;
using engine::ReconcileFind;
using engine::StripSet;
using engine::DrawingRead;


HealthState& HealthOf(Engine& e) { return e.Needs().StateOf<HealthState>(); }

bool ForgeDisabled(std::string_view env_value, int64_t per_pass) {
  return env_value == "off" || per_pass < 1;
}

std::map<std::string, kesh::health::GoalsStatus> GoalsWithDefaults(
    std::map<std::string, kesh::health::GoalsStatus> goals, bool on) {
  for (const char* rt : {"claude", "codex"})
    if (!goals.contains(rt)) goals[rt] = kesh::health::GoalsStatus{.On = on};
  return goals;
}

kesh::health::OverviewStatus overviewStatusLocked(Engine& e, Time now) {
  const HealthState& hs = HealthOf(e);
  return hs.overview ? hs.overview(now) : kesh::health::OverviewStatus{};
}

std::pair<Time, Time> LastClosedBlind(const wire::Watch* watch) {
  if (!watch) return {};
  for (const wire::BlindPeriod& p : watch->blind_periods)
    if (!p.ongoing && !p.unbounded) return {p.from, p.to};
  return {};
}

std::vector<kesh::health::UnplacedCheckout> UnplacedCheckouts() {
  std::vector<kesh::health::UnplacedCheckout> out;
  for (outputs::UnplacedCheckout& u : outputs::UnplacedCheckouts())
    out.push_back({std::move(u.Path), std::move(u.Cmd), std::move(u.Cause), u.Since, u.NextAttempt,
                   u.HasLastGood});
  return out;
}

uint64_t UnplacedMemoKey() {
  StampHasher h;
  for (const kesh::health::UnplacedCheckout& u : UnplacedCheckouts())
    h.Add(u.Path).Add(u.Cmd).Add(u.Cause).Add(FormatRFC3339Nano(u.Since))
        .Add(FormatRFC3339Nano(u.NextAttempt)).Add(u.HasLastGood);
  return h.Sum();
}

kesh::health::Inputs HealthInputsLocked(Engine& e, Time now, const OutputsState* forge,
                                  const MirrorInputs& mirror,
                                  const std::optional<Error>& mirel_items_err,
                                  const HealthTopics& topics) {
  const config::Config& cfg = e.ConfigLocked();
  kesh::health::Inputs in;

  // 1. The Codex rulebook fix.
  in.CodexFix = e.Rulebook().RulebookFixLocked();

  // 2. The spool size shown; its memo stamp settles with it.
  const int64_t pending = e.Spool().Pending();
  HealthOf(e).spool_printed.store(pending);
  if (e.Needs().MemoBaseLocked()) e.Needs().SetMemoBaseEntryLocked("file:spool", HashOf(pending, pending));

  // 3. Held notices and the earliest of their expiries.
  if (!cfg.StateDir.empty()) {
    auto [held, expires] = outputs::NewNotices(cfg.StateDir).CountAndNextExpiry(now);
    in.NoticesHeld = static_cast<int64_t>(held);
    in.NoticesExpireAt = expires;
  }
  // 4. The background drawing.
  if (!cfg.StateDir.empty()) {
    auto [progress, alive] = DrawingRead(cfg.StateDir);
    if (progress) {
      kesh::health::DrawingProgress p;
      p.PID = progress->PID;
      p.Started = progress->Started;
      p.Finished = progress->Finished;
      in.Drawing = p;
      in.DrawingAlive = progress->Finished ? false : alive;
    }
  }

  // 5. Pull-request discovery.
  // The build's forge state, or (in a single-topic pass) the store's.
  const char* forge_env = std::getenv("KESH_FORGE");
  const bool disabled = ForgeDisabled(forge_env ? forge_env : "", cfg.ForgePerPass);
  std::shared_ptr<const OutputsState> read;
  if (forge == nullptr) {
    if (auto* store = engine::OutputsDb(e.Outputs())) read = store->Snapshot();
    forge = read.get();
  }
  in.PRDiscovery.Disabled = disabled;
  if (forge != nullptr) {
    kesh::outputs::PRDiscoveryStatus d = kesh::outputs::DiscoveryStatus(*forge, now, disabled);
    in.PRDiscovery.Unresolved = d.Unresolved;
    in.PRDiscovery.Repositories = std::move(d.Repositories);
    in.PRDiscovery.Reasons = std::move(d.Reasons);
    in.PRDiscovery.NextFlip = d.NextFlip;
  }

  // 6. Open model breakers; the index's totals.
  for (const supervise::OpenError& o : supervise::Open("model"))
    in.ModelPaused.push_back(kesh::health::ModelPause{o.name, o.key, o.failures, o.until, o.last_why});
  const txindex::Stats st = e.Index().Stats();
  in.Stats = kesh::health::IndexStats{st.Files, st.Samples, st.Unparsed, st.LastAt};

  // 7. Goal summaries: the last pass's status, both runtimes present.
  HealthState& hs = HealthOf(e);
  in.Goals = GoalsWithDefaults(hs.goals ? hs.goals() : std::map<std::string, kesh::health::GoalsStatus>{},
                               cfg.Goals);

  // 8. The team overview and the trace export.
  in.Overview = overviewStatusLocked(e, now);
  if (const auto& traces = e.Needs().StateOf<kesh::health::TraceSource>().status) in.Traces = traces();

  // 9. Declared agents and live messaging credentials.
  // The flowcharts topic's rows are the scan's stored rows, which health,
  // built before that topic, counts when there are any: the count then
  // follows a scan in the same build.
  static const std::vector<wire::FlowchartRow> kNoRows;
  const std::shared_ptr<const std::vector<wire::FlowchartRow>> scanned = places::FlowchartRowsLocked(e);
  const std::vector<wire::FlowchartRow>& charted = topics.flowcharts ? topics.flowcharts->flowcharts : kNoRows;
  for (const wire::FlowchartRow& r : scanned->empty() ? charted : *scanned)
    if (r.state != "discovered") ++in.AgentsDeclared;
  in.MessagingTokens = static_cast<int64_t>(messaging::Store{.Dir = cfg.StateDir.empty() ? "" : cfg.StateDir + "/" + std::string(messaging::kCredsDirName)}.Live().size());

  // 10. The latest closed blind period.
  std::tie(in.LastBlindFrom, in.LastBlindTo) = LastClosedBlind(topics.watch);
  if (topics.watch) {
    in.BlindS = topics.watch->blind_s;
    in.BlindPeriods = topics.watch->blind_total;
  }

  // 11. The limits, the unplaced checkouts and the reconciliation.
  LimitsState& ls = topics::runtimes::LimitsOf(e);
  {
    std::lock_guard lock(ls.mu);
    in.Refresh = ls.refresh;
    in.RefreshFailures = ls.refresh_fails;
    in.RefreshEvery = ls.refresh_every;
    in.Claude = ls.claude;
    in.ClaudeErr = ls.claude_err;
    in.Codex = ls.codex;
    in.CodexErr = ls.codex_err;
    in.CodexRecord = ls.codex_rec;
    in.LastRefreshAt = ls.last_refresh_at;
    in.NextRefreshAt = topics::runtimes::NextRefreshAtLocked(ls, now);
  }
  // Only without a usage cache does the card turn on whether Claude Code is
  // installed at all; the look-up is skipped otherwise.
  if (!in.Claude) {
    // A look the test guard stopped found nothing either way.
    if (const kesh::runtimes::Choice claude = topics::runtimes::ResolveRuntime(e, "claude", now);
        !kesh::runtimes::Found(claude) && !claude.Guarded)
      in.ClaudeAbsent = kesh::runtimes::Absent(claude);
  }
  in.Unplaced = UnplacedCheckouts();
  if (std::shared_ptr<Maintainer> m = e.Maintain().Running()) {
    ReconcileStatus rs = m->Reconciles();
    kesh::health::ReconcileStatus out{rs.Every, {}};
    for (ReconcileFind& f : rs.Found) out.Found.push_back({f.At, std::move(f.Topics)});
    in.Reconcile = std::move(out);
  }

  // 12. The rest of the record, in its order.
  in.Now = now;
  in.TreesWatched = e.Needs().ScanLeftLocked().trees_watched;
  in.StartedAt = e.StartedAt();
  in.ClaudeRoot = cfg.ClaudeProjects;
  in.CodexRoot = cfg.CodexSessions;
  in.ClaudeRootErr = e.Needs().ScanLeftLocked().claude_root_err;
  in.CodexRootErr = e.Needs().ScanLeftLocked().codex_root_err;
  in.GoalInterval = cfg.GoalInterval;
  in.CacheBudget = cfg.FreshnessBudget;
  in.StripsLast = e.Reported().StripsLastLocked();
  if (const std::optional<StripSet>& ss = e.Reported().StripSetLocked()) in.StripSettings = kesh::health::StripSettingsRecord{ss->On, ss->Cap};
  in.Hooks = e.Needs().ScanLeftLocked().integ;
  in.SpoolPending = pending;
  if (topics.sessions) in.SessionsKnown = topics.sessions->total;
  if (topics.agents) in.AgentsKnown = static_cast<int64_t>(topics.agents->agents.size());
  in.RegistryWriteErr = e.Reported().RegWriteErrLocked();
  in.RulebookNotes = e.Rulebook().RulebookLocked().NotesLocked();
  in.OlderCharters = e.Rulebook().RulebookLocked().OlderChartersLocked();
  if (topics.runtimes) in.Runtimes = topics.runtimes->runtimes;
  in.Flowcharts = topics.flowcharts ? charted : *scanned;
  in.MirelItemsErr = mirel_items_err;
  // A stat per build; the file is read again only once it changed.
  if (!cfg.StateDir.empty()) in.WorkspacesReadErr = workspaces::Unreadable(cfg.StateDir);

  // The issue mirror's rows, as the last gathering found them.
  in.IssueMirror = mirror.Statuses;
  in.ParkedOutbox = mirror.Parked;
  in.ParkedLabels = mirror.ParkedLabels;
  in.PickupLines = mirror.PickupLines;
  return in;
}

std::pair<wire::Health, Time> HealthLocked(Engine& e, Time now, const OutputsState* forge,
                                           const MirrorInputs& mirror,
                                           const std::optional<Error>& mirel_items_err,
                                           const HealthTopics& topics) {
  kesh::health::Inputs in = HealthInputsLocked(e, now, forge, mirror, mirel_items_err, topics);
  HealthState& hs = HealthOf(e);
  if (hs.build) return hs.build(in);
  return hs.tracker.BuildWithDeadline(in);
}

}  // namespace kesh::topics::health
