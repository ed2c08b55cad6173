// Publication fan-out: from Broadcast of a ~1 MB list topic to the last byte
// read by every subscriber, at protocol 0 (full lines) and 2 (patches).

#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "server/testing/fanout.h"
#include "server/testing/fake_topics.h"
#include "server/server.h"
#include "testing/temp_dir.h"

namespace kesh::server {
namespace {

void BM_Fanout(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  const int protocol = static_cast<int>(state.range(1));

  testing::TempDir dir;
  Server srv(dir.Sub("s/kesh.sock"));
  if (!srv.Listen()) {
    state.SkipWithError("listen failed");
    return;
  }
  std::thread serving([&] { srv.Serve(); });

  std::vector<fakes::Row> rows = fakes::Rows(4000, 230);
  wire::TopicValue a = wire::TopicValue::Of(fakes::Agents{rows, "n"});
  rows[2000].name = "changed";
  wire::TopicValue b = wire::TopicValue::Of(fakes::Agents{rows, "n"});
  Time t0 = FromUnix(1700000000);
  {
    wire::Snapshot s;
    s.read_at = t0;
    s.agents = a;
    srv.PublishFull(s);
  }

  CountingSubscribers subs;
  if (!subs.Connect(srv.Addr(), subscribers, "agents", protocol)) {
    state.SkipWithError("connect failed");
  }
  // The snapshots, then one publication to settle what subscribers are owed
  // and to let the server keep records for patches.
  int64_t expect = subs.size();
  subs.WaitFor(expect);
  int i = 1;
  auto publish = [&] {
    wire::Snapshot s;
    s.read_at = t0 + i * kSecond;
    s.agents = (i % 2) ? b : a;
    ++i;
    srv.Broadcast(s);
    expect += subs.size();
    subs.WaitFor(expect);
  };
  publish();
  for (auto _ : state) publish();

  subs.Stop();
  srv.Close();
  serving.join();
  state.SetItemsProcessed(state.iterations() * subscribers);
}

BENCHMARK(BM_Fanout)
    ->ArgNames({"subscribers", "protocol"})
    ->ArgsProduct({{1, 10, 50}, {0, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace kesh::server
