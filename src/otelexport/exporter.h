#pragma once
// The trace exporter: reads the work store's task events in passes, turns
// the exported kinds into zero-length root spans and sends them to the
// collector discovery found, in batches on a worker of its own. A bookmark
// file in the state folder remembers the last event handed over; on a first
// start it is set to the newest event, so older history is never sent.
//
// Threads: Pass may be called from any task (a second caller at once
// returns); Stats from any task at any time; Shutdown once from any task.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "health/inputs.h"
#include "otlp/exporter.h"
#include "otlp/trace.h"
#include "work/core/event_tailer.h"

namespace kesh::otelexport {

inline constexpr Sentinel ErrCursorUnreadable{"the bookmark file could not be read",
                                              Code::kCorruption};
inline constexpr Sentinel ErrSenderUnavailable{"the sender could not be started",
                                               Code::kUnavailable};

// The work store's event reader: events after an id in id order, at most
// limit, and the newest event id (0 with none).
using EventReader = work::EventTailer;

// The reader over a store that has both calls (the local SQLite work store).
template <class Store>
class StoreReader final : public EventReader {
 public:
  explicit StoreReader(Store& store) : store_(store) {}
  Result<std::vector<work::ExportEvent>> EventsAfter(const Context& ctx, int64_t after,
                                                     int limit) override {
    return store_.core().EventsAfter(ctx, after, limit);
  }
  Result<int64_t> MaxEventID(const Context& ctx) override { return store_.core().MaxEventID(ctx); }

 private:
  Store& store_;
};

// A session of the registry as the runtime knows it.
struct LookupAnswer {
  std::string NativeID;  // the runtime's own session id
  std::string Runtime;   // "claude_code" or "codex"
  bool Found = false;
};
using Lookup = std::function<LookupAnswer(const std::string& session)>;

struct Options;
using SenderBuilder =
    std::function<Result<std::unique_ptr<otlp::SpanExporter>>(const Context&, const Options&)>;

// A zero or negative number takes its default.
struct Options {
  std::string Endpoint;
  bool GRPC = false;
  std::map<std::string, std::string> Headers;
  std::string Source;
  std::string StateDir;
  std::shared_ptr<EventReader> Reader;
  // A fresh session lookup; called once per pass with something to export.
  std::function<Result<Lookup>(const Context&)> Sessions;
  std::string Version;
  std::function<void(std::string_view line)> Logf;
  int QueueCap = 1024;
  int Batch = 256;
  int SendBatch = 512;
  Duration SendEvery = 5 * kSecond;
  Duration ShutdownTimeout = 3 * kSecond;
  // A ready sender, used instead of building one.
  std::shared_ptr<otlp::SpanExporter> exporter;
  SenderBuilder buildSender;  // default newSender
};

// One span to emit.
struct record {
  Time at;
  std::string name;
  otlp::Attributes attrs;
  bool noSession = false;
};

// The tracer provider's only span processor: keeps ended spans until taken.
class collector final : public otlp::SpanProcessor {
 public:
  void OnStart(const otlp::SpanData&) override {}
  void OnEnd(otlp::SpanData span) override;
  Status ForceFlush(const Context&) override { return Ok(); }
  Status Shutdown(const Context&) override { return Ok(); }
  size_t len();
  std::vector<otlp::SpanData> take();

 private:
  std::mutex mu;
  std::vector<otlp::SpanData> spans;
};

class Exporter {
 public:
  // Errors: a missing Reader or Sessions; ErrCursorUnreadable;
  // ErrSenderUnavailable. On success the worker runs.
  [[nodiscard]] static Result<std::unique_ptr<Exporter>> Start(const Context& ctx, Options o);
  ~Exporter();

  // Reads the next events and queues their spans; never waits for another
  // pass or for the network. Trouble shows as a pause sentence.
  void Pass(const Context& ctx);
  // Stops passes, sends what is left within the context's deadline (3 s
  // without one), shuts the sender down. Runs once.
  void Shutdown(const Context& ctx);
  health::TraceStatus Stats() const;

 private:
  Exporter() = default;
  Result<int64_t> openCursor(const Context& ctx);
  void setPaused(const std::string& sentence);
  void worker();
  void emit(const record& r);
  void flush(const Context& ctx);
  std::string cursorPath() const;

  Options o;
  std::string host;
  int64_t cursor = 0;
  bool cursorPending = false;
  Context passCtx;
  std::function<void()> passCancel;
  // The queue between passes and the worker.
  std::mutex qmu;
  std::condition_variable qcv;
  std::deque<record> q;
  bool stop = false;
  std::mutex passMu;
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> sent{0}, dropped{0}, failed{0}, noSession{0}, libErrors{0}, skipped{0};
  mutable std::mutex pausedMu;
  std::string paused;
  std::shared_ptr<otlp::Resource> res;
  std::shared_ptr<otlp::TracerProvider> tp;
  std::optional<otlp::Tracer> tracer;
  std::shared_ptr<otlp::SpanExporter> exp;
  std::shared_ptr<collector> col;
  std::thread workerThread;
  std::atomic<bool> done{false};
  Time finalBy;
  Context workerCtx;
  std::function<void()> cancelWorker;
  std::once_flag shutdownOnce;
  Time lastFailLog;
  uint64_t failedSince = 0;
};

}  // namespace kesh::otelexport
