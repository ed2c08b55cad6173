/*
 * Checks the provider, tracer and spans through a processor that only records what it is handed.
 * Spans go through StartRoot and End on the test's own thread, so each result can be read from the
 * Keeper right after the call, without its lock.
 */
#include "otlp/trace.h"

#include <mutex>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace kesh::otlp {
namespace {

// Counts the calls and keeps ended spans in order of arrival. The flush and shutdown counters take
// no lock, as only the test's thread touches them.
struct Keeper final : SpanProcessor {
  std::mutex mu;
  int started = 0;
  std::vector<SpanData> ended;
  int flushes = 0, shutdowns = 0;
  void OnStart(const SpanData&) override { std::lock_guard l(mu); ++started; }
  void OnEnd(SpanData s) override { std::lock_guard l(mu); ended.push_back(std::move(s)); }
  Status ForceFlush(const Context&) override { ++flushes; return Ok(); }
  Status Shutdown(const Context&) override { ++shutdowns; return Ok(); }
};

TEST(OtlpTrace, RootSpansCarryFreshIdsTimesResourceAndScope) {
  auto keeper = std::make_shared<Keeper>();
  auto tp = TracerProvider::Make({.processor = keeper,
                                  .resource = {{Text("service.name", "kesh-daemon")}, "schema"}});
  Tracer tracer = tp->GetTracer("kesh/otelexport");
  const Time t = FromUnixNano(1767139200000000000);
  for (int i = 0; i < 50; ++i) {
    Span s = tracer.StartRoot("invoke_agent", t, {Int("kesh.attempt", i)});
    s.End(t);
    s.End(t + kSecond);  // a second end changes nothing
  }
  ASSERT_EQ(keeper->ended.size(), 50u);
  EXPECT_EQ(keeper->started, 50);
  std::set<TraceId> traces;
  std::set<SpanId> spans;
  for (const SpanData& d : keeper->ended) {
    traces.insert(d.trace_id);
    spans.insert(d.span_id);
    EXPECT_NE(d.trace_id, TraceId{});
    EXPECT_NE(d.span_id, SpanId{});
    EXPECT_EQ(d.start, t);
    // The end is still t and not t + kSecond, so the first End won.
    EXPECT_EQ(d.end, t);
    EXPECT_EQ(d.kind, SpanKind::kInternal);
    EXPECT_EQ(d.resource->attributes, Attributes{Text("service.name", "kesh-daemon")});
    EXPECT_EQ(d.scope->name, "kesh/otelexport");
  }
  // A set drops duplicates, so 50 entries from 50 spans mean that no id was repeated.
  EXPECT_EQ(traces.size(), 50u);
  EXPECT_EQ(spans.size(), 50u);

  ASSERT_TRUE(tp->Shutdown(Context::Background()));
  // The second call returns Ok without reaching the processor, so both counters stay at 1.
  ASSERT_TRUE(tp->Shutdown(Context::Background()));
  EXPECT_EQ(keeper->flushes, 1);
  EXPECT_EQ(keeper->shutdowns, 1);
  // A span can still be started and ended after shutdown, but the Keeper does not receive it.
  tracer.StartRoot("late", t, {}).End(t);
  EXPECT_EQ(keeper->ended.size(), 50u);
}

TEST(OtlpTrace, LimitsKeep128AttributesAndLongValuesWhole) {
  auto keeper = std::make_shared<Keeper>();
  auto tp = TracerProvider::Make({.processor = keeper});
  Attributes many;
  // Keys run from k0 to k129, two more than the default limit of 128, so k127 must be the last one
  // kept.
  for (int i = 0; i < 130; ++i) many.push_back(Text("k" + std::to_string(i), std::string(5000, 'v')));
  tp->GetTracer("t").StartRoot("s", Time{}, many).End(Time{});
  ASSERT_EQ(keeper->ended.size(), 1u);
  const SpanData& d = keeper->ended[0];
  ASSERT_EQ(d.attributes.size(), 128u);
  EXPECT_EQ(d.dropped_attributes, 2u);
  EXPECT_EQ(d.attributes.back().key, "k127");
  // The default value length limit is negative, so all 5000 characters survive.
  EXPECT_EQ(std::get<std::string>(d.attributes[0].value).size(), 5000u);
}

}  // namespace
}  // namespace kesh::otlp
