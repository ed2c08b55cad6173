// One send of the trace export: 512 spans of the shape the exporter makes,
// encoded into one request body.

#include <benchmark/benchmark.h>

#include <vector>

#include "otlp/encode.h"

namespace {

using namespace kesh::otlp;

// All the spans share one resource and one scope object, so the encoder makes a single
// ResourceSpans with a single ScopeSpans. Separate objects per span would measure a different
// shape of request.
std::vector<SpanData> Spans(int n) {
  auto res = std::make_shared<const Resource>(Resource{
      {Text("service.name", "kesh-daemon"), Text("service.version", "1.0.0")},
      "https://opentelemetry.io/schemas/1.41.0"});
  auto scope = std::make_shared<const Scope>(Scope{"kesh/otelexport"});
  std::vector<SpanData> out(n);
  for (int i = 0; i < n; ++i) {
    SpanData& s = out[i];
    s.trace_id = NewTraceId();
    s.span_id = NewSpanId();
    s.name = "invoke_agent builder";
    // Times are written at a fixed width, so their values do not change the size of the request.
    s.start = s.end = kesh::FromUnixNano(1767139200000000000 + i);
    s.attributes = {Text("gen_ai.operation.name", "invoke_agent"), Text("gen_ai.agent.name", "builder"),
                    Text("gen_ai.provider.name", "anthropic"),
                    Text("gen_ai.conversation.id", "0b9c4f3e-7a61-4c2e-9d1a-2f6b8e5c3a70"),
                    Text("session.id", "0b9c4f3e-7a61-4c2e-9d1a-2f6b8e5c3a70"),
                    Text("kesh.task.id", "T-" + std::to_string(i)), Text("kesh.task.state", "active"),
                    Text("kesh.repository", "github.com/acme/app"), Int("kesh.attempt", 1),
                    Text("kesh.event", "claimed")};
    s.resource = res;
    s.scope = scope;
  }
  return out;
}

// The spans are built once, ahead of the loop, so that the time measured is the encoding alone.
// DoNotOptimize keeps the compiler from dropping the unused result.
void BM_Encode512Spans(benchmark::State& state) {
  const std::vector<SpanData> spans = Spans(512);
  for (auto _ : state) benchmark::DoNotOptimize(EncodeTraceRequest(spans));
}
BENCHMARK(BM_Encode512Spans)->Unit(benchmark::kMicrosecond);

}  // namespace
