// One pass of the trace export over 256 exported task events, read from a
// real work database, turned into spans and encoded into one request: what
// the daemon pays per pass once a collector is set. Beside it, the read of
// the same 256 events alone, the floor of a pass.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include "otelexport/exporter.h"
#include "otlp/encode.h"
#include "store/db.h"
#include "testing/temp_dir.h"
#include "work/core/stamp.h"
#include "work/store.h"

namespace kesh::otelexport {
namespace {

// The same stored events, numbered after the cursor, so every pass reads 256
// events from the database and moves the bookmark, however many run.
struct Renumbered final : EventReader {
  std::shared_ptr<EventReader> inner;
  Result<std::vector<work::ExportEvent>> EventsAfter(const Context& ctx, int64_t after, int limit) override {
    auto events = inner->EventsAfter(ctx, 0, limit);
    if (events)
      for (work::ExportEvent& e : *events) e.ID += after;
    return events;
  }
  Result<int64_t> MaxEventID(const Context& ctx) override { return inner->MaxEventID(ctx); }
};

// Encodes each batch as the HTTP sender does and counts what it encoded.
struct EncodingSender final : otlp::SpanExporter {
  std::mutex mu;
  std::condition_variable cv;
  size_t spans = 0;  // guarded by mu
  size_t bytes = 0;  // guarded by mu
  Status Export(const Context&, std::span<const otlp::SpanData> batch) override {
    std::string body = otlp::EncodeTraceRequest(batch);
    std::lock_guard l(mu);
    spans += batch.size();
    bytes = body.size();
    cv.notify_all();
    return Ok();
  }
  Status Shutdown(const Context&) override { return Ok(); }
  void WaitFor(size_t n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return spans >= n; });
  }
};

struct Fixture {
  kesh::testing::TempDir dir;
  std::unique_ptr<work::SQLite> store;
  std::shared_ptr<Renumbered> reader = std::make_shared<Renumbered>();

  Fixture() {
    auto s = work::SQLite::Open(dir.Sub("work.db"));
    if (!s) std::abort();
    store = std::move(*s);
    reader->inner = std::make_shared<StoreReader<work::SQLite>>(*store);
    auto c = store->core().conn();
    if (!c) std::abort();
    const std::string at = work::stamp(Now());
    if (!(*c)->Run("INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, "
                   "updated_at, repository_key) VALUES ('T-1', 't', 'builder', 'me', 'active', 'ses-a', ?, ?, "
                   "'remote:github.com/acme/app')",
                   at, at))
      std::abort();
    if (!(*c)->Run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 256) "
                   "INSERT INTO events (at, kind, task_id, actor, data) "
                   "SELECT ?, 'claimed', 'T-1', 'ses-a', '{\"attempt\":1,\"agent\":\"builder\"}' FROM n",
                   at))
      std::abort();
  }
};

void BM_PassOf256EventsIntoOneRequest(benchmark::State& state) {
  Fixture f;
  auto sender = std::make_shared<EncodingSender>();
  Options o;
  o.Endpoint = "http://127.0.0.1:4318/v1/traces";
  o.StateDir = f.dir.path();
  o.Reader = f.reader;
  o.Version = "1.0.0";
  o.SendBatch = 256;
  o.SendEvery = kHour;
  o.exporter = sender;
  o.Sessions = [](const Context&) -> Result<Lookup> {
    return Lookup([](const std::string&) -> LookupAnswer {
      return {"0b9c4f3e-7a61-4c2e-9d1a-2f6b8e5c3a70", "claude_code", true};
    });
  };
  auto x = Exporter::Start(Context::Background(), o);
  if (!x) {
    state.SkipWithError(x.error().text().c_str());
    return;
  }
  size_t want = 0;
  for (auto _ : state) {
    (*x)->Pass(Context::Background());
    want += 256;
    sender->WaitFor(want);
  }
  (*x)->Shutdown(Context::Background());
  if ((*x)->Stats().Sent != want) state.SkipWithError("not every span was sent");
  std::lock_guard l(sender->mu);
  state.counters["request_bytes"] = static_cast<double>(sender->bytes);
}
BENCHMARK(BM_PassOf256EventsIntoOneRequest)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadOf256Events(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    auto events = f.reader->EventsAfter(Context::Background(), 0, 256);
    if (!events || events->size() != 256) {
      state.SkipWithError("the events could not be read");
      return;
    }
    benchmark::DoNotOptimize(events);
  }
}
BENCHMARK(BM_ReadOf256Events)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kesh::otelexport
