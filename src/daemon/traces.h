#pragma once
// The daemon's start and stop of trace export: startTraces gathers what
// discovery and the exporter need from the engine and the configuration,
// launches the export (which returns at once) and installs its status as the
// health topic's traces hook; stopTraces gives the whole stop 3 seconds.
//
// Called from the daemon's start and drain; the returned Daemon is safe for
// concurrent use.

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/line_sink.h"
#include "otelexport/daemon.h"
#include "registry/store.h"

namespace kesh::config {
struct Config;
}
namespace kesh::engine {
class Engine;
}

namespace kesh::daemon {

inline constexpr Duration kTracesStopBound = 3 * kSecond;

// What tests change of the start.
struct TracesSeams {
  // Adjusts the places discovery reads (its environment, say).
  std::function<void(otelexport::Roots&)> roots;
  // Adjusts the setup just before the launch.
  std::function<void(otelexport::Setup&)> setup;
};

// The session lookup over a fresh registry snapshot per call: an unreadable
// registry is the call's error (the exporter then pauses). A session found
// with a runtime session id answers that id and its runtime word.
std::function<Result<otelexport::Lookup>(const Context&)> SessionsOver(
    std::function<registry::CheckedSnapshot()> snapshot);

// The version the spans carry: the build's release tag, "0.0.0-dev"
// without one.
std::string TraceVersion(std::string_view tag);

// ctx is the daemon's run context, cancelled when it stops; the exporter
// starts with it.
std::shared_ptr<otelexport::Daemon> startTraces(const Context& ctx, engine::Engine& eng,
                                                const LineSink& logf, const config::Config& cfg,
                                                const TracesSeams& seams = {});

// Shutdown under a 3-second deadline, its error ignored; nothing for null.
void stopTraces(otelexport::Daemon* traces);

}  // namespace kesh::daemon
