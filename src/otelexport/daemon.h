#pragma once
// Trace export as the daemon runs it: Launch returns at once and, on a task
// of its own, runs discovery and then, when discovery found a usable
// address, starts the exporter. From then on the daemon's pass runner calls
// Pass after its scans, the health topic asks TraceStatus, and the stop
// calls Shutdown. Nothing here fails the daemon: every problem becomes one
// sentence, logged once and shown as the status's Off.
//
// Threads: every method is safe from any task. mu_ guards the fields below
// it; Launch's task holds it from storing the target until the exporter has
// started, and closes ready_ only after letting go of it, so no caller sees
// a half-built state. TraceStatus never waits for discovery.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "health/inputs.h"
#include "otelexport/discover.h"
#include "otelexport/exporter.h"

namespace kesh::otelexport {

inline constexpr std::string_view kOffNoWorkStore =
    "traces are set but off: the work store is not available";
inline constexpr std::string_view kOffSharedWork =
    "traces are set but off: the work history is on a shared work service";
inline constexpr std::string_view kOffCursor =
    "traces are set but off: the bookmark file could not be read";
inline constexpr std::string_view kOffSender =
    "traces are set but off: the sender could not be started";
// Any other failed start of the exporter says what discovery says of an
// address it cannot use (internal/discover.h).

// The work store as the trace export sees it.
struct WorkSource {
  // Its event history; null when the history lives on a shared service.
  std::shared_ptr<EventReader> Events;
};

using ExporterStart =
    std::function<Result<std::unique_ptr<Exporter>>(const Context& ctx, Options o)>;

// What Launch is given.
struct Setup {
  Roots roots;
  std::optional<WorkSource> Work;  // none: the daemon has no work store
  std::function<Result<Lookup>(const Context&)> Sessions;
  std::string Version;
  std::function<void(std::string_view line)> Logf;  // does nothing when unset
  // Changes the exporter's options just before it starts; may be unset.
  std::function<void(Options&)> tune;
  // A ready sender, handed to the exporter unchanged; may be null.
  std::shared_ptr<otlp::SpanExporter> exporter;
  ExporterStart start;  // Exporter::Start when unset
};

class Daemon {
 public:
  // Returns at once; discovery and the exporter's start run on a task of
  // their own, the exporter started with ctx.
  static std::shared_ptr<Daemon> Launch(const Context& ctx, Setup setup);
  // Waits for the task (discovery cannot be cut short).
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // One export pass, once discovery is ready; returns early when ctx ends or
  // a stop has begun.
  void Pass(const Context& ctx);
  // None while discovery runs or when traces were never asked for.
  std::optional<health::TraceStatus> TraceStatus() const;
  // Stops trace export within ctx's deadline. Error: ctx's own when it ends
  // while discovery or the exporter's start still runs; no exporter starts
  // after this has begun.
  [[nodiscard]] Status Shutdown(const Context& ctx);

  // Closed when discovery, and the exporter's start when there is one, have
  // finished.
  const Signal& Ready() const { return ready_; }

 private:
  Daemon() = default;
  void discover(const Context& ctx);

  Setup setup_;
  Signal ready_;
  Signal stopping_signal_;  // closed by Shutdown: a pass waiting on discovery leaves
  std::thread task_;
  std::once_flag joined_;  // task_ is joined once: by Shutdown or the destructor
  mutable std::mutex mu_;
  Target target_;                 // guarded by mu_
  std::string off_;               // guarded by mu_
  std::unique_ptr<Exporter> x_;   // guarded by mu_; set once, before ready_
  bool stopping_ = false;         // guarded by mu_
};

}  // namespace kesh::otelexport
