/*
 * Builds the exporter's setup from the engine and the configuration, launches it and ties its
 * status back into the engine. In startTraces the test seams edit what has been gathered just
 * before it is used, and the status hook and memo key follow the launch because both capture the
 * daemon it returns. Those captures share ownership, so the exporter object outlives the caller's
 * pointer while the hooks stand; stopTraces shuts it down but does not free it.
 */
#include "daemon/traces.h"

#include <fmt/format.h>

#include "base/os/env.h"
#include "base/hash.h"
#include "base/strings.h"
#include "buildinfo/buildinfo.h"
#include "config/config.h"
#include "engine/engine.h"
#include "engine/family_needs.h"
#include "health/inputs.h"
#include "integrate/runtime_cli.h"
#include "platform/dirs.h"

namespace kesh::daemon {

namespace {

// What the traces card prints, as one key: the health topic is rebuilt when
// it moves.
uint64_t statusKey(const std::optional<health::TraceStatus>& s) {
  // Without a status the key is 0, so the first status to appear moves it.
  if (!s) return 0;
  // The separator keeps neighbouring fields apart: 1 sent with 12 dropped and 11 sent with 2
  // dropped would both read 112 without it.
  return Fnv1a64(fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}", s->Host, s->Source,
                             s->Sent, s->Dropped, s->Failed, s->NoSession, s->Skipped, s->LibErrors,
                             s->Off));
}

}  // namespace

std::function<Result<otelexport::Lookup>(const Context&)> SessionsOver(
    std::function<registry::CheckedSnapshot()> snapshot) {
  return [snapshot = std::move(snapshot)](const Context&) -> Result<otelexport::Lookup> {
    registry::CheckedSnapshot read = snapshot();
    // The status decides, not the state: a failed read may still carry a state.
    if (!read.status) return Fail(read.status.error());
    std::shared_ptr<const registry::State> st = std::move(read.state);
    // The captured state answers every id asked of this lookup, and holding it keeps the session
    // pointer valid.
    return otelexport::Lookup([st](const std::string& id) {
      const registry::Session* s = st ? st->FindSession(id) : nullptr;
      if (s == nullptr || s->NativeID.empty()) return otelexport::LookupAnswer{};
      return otelexport::LookupAnswer{.NativeID = s->NativeID, .Runtime = s->Runtime, .Found = true};
    });
  };
}

std::string TraceVersion(std::string_view tag) {
  std::string_view t = TrimSpace(tag);
  return t.empty() ? std::string("0.0.0-dev") : std::string(t);
}

std::shared_ptr<otelexport::Daemon> startTraces(const Context& ctx, engine::Engine& eng,
                                                const LineSink& logf, const config::Config& cfg,
                                                const TracesSeams& seams) {
  otelexport::Setup setup;
  setup.roots = otelexport::ProductionRoots(
      cfg.StateDir, integrate::codex::ConfigFile(GetenvOr("CODEX_HOME", ""), platform::HomeDir()));
  if (seams.roots) seams.roots(setup.roots);
  engine::FamilyNeeds needs = eng.Needs();
  if (needs.HasWork()) {
    otelexport::WorkSource w;
    // Borrowed: the engine keeps its work store for its whole life.
    if (work::EventTailer* events = needs.EventHistory())
      w.Events = std::shared_ptr<otelexport::EventReader>(std::shared_ptr<void>(), events);
    // Set even when Events stayed null, so a store without event history remains distinct from no
    // store.
    setup.Work = std::move(w);
  }
  setup.Version = TraceVersion(buildinfo::Current().tag);
  if (registry::Registry* reg = eng.Reg()) {
    // The registry is held by bare pointer, so the engine must outlive these lookups.
    setup.Sessions = SessionsOver([reg] { return reg->Model().SnapshotChecked(); });
  } else {
    setup.Sessions = [](const Context&) -> Result<otelexport::Lookup> {
      return Fail(Code::kUnavailable, "this daemon has no session registry");
    };
  }
  setup.Logf = [logf](std::string_view line) { LogTo(logf, line); };
  if (seams.setup) seams.setup(setup);
  std::shared_ptr<otelexport::Daemon> traces = otelexport::Daemon::Launch(ctx, std::move(setup));
  eng.WithLock([&] {
    eng.Needs().StateOf<health::TraceSource>().status = [traces] { return traces->TraceStatus(); };
  });
  eng.Needs().SetMemoKey("traces", [traces] { return statusKey(traces->TraceStatus()); });
  return traces;
}

void stopTraces(otelexport::Daemon* traces) {
  if (traces == nullptr) return;
  // The deadline hangs off a fresh context because the daemon's run context is cancelled by the
  // time it stops, which would end the wait at once.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kTracesStopBound);
  (void)traces->Shutdown(ctx);
  cancel();
}

}  // namespace kesh::daemon
