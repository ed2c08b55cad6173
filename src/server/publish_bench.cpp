// Publication fan-out: from Broadcast of a ~1 MB list topic to the last byte
// read by every subscriber, at protocol 0 (full lines) and 2 (patches).

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "server/testing/fake_topics.h"
#include "server/server.h"
#include "testing/socket_client.h"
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

  std::atomic<int64_t> lines{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < subscribers; ++i) {
    auto c = testing::SocketClient::Connect(srv.Addr());
    if (!c) {
      state.SkipWithError("connect failed");
      break;
    }
    std::string sub = R"({"type":"subscribe","topics":["agents"],"protocol":)" +
                      std::to_string(protocol) + "}";
    c->Send(sub);
    readers.emplace_back([c = std::make_shared<testing::SocketClient>(std::move(*c)), &lines,
                          &done] {
      while (!done.load()) {
        if (c->ReadLine(100 * kMillisecond)) lines.fetch_add(1);
        if (c->eof()) return;
      }
    });
  }
  // The snapshots, then one publication to settle what subscribers are owed
  // and to let the server keep records for patches.
  auto wait_for = [&](int64_t n) {
    while (lines.load() < n) std::this_thread::yield();
  };
  wait_for(subscribers);
  int64_t expect = subscribers;
  int i = 1;
  auto publish = [&] {
    wire::Snapshot s;
    s.read_at = t0 + i * kSecond;
    s.agents = (i % 2) ? b : a;
    ++i;
    srv.Broadcast(s);
    expect += subscribers;
    wait_for(expect);
  };
  publish();
  for (auto _ : state) publish();

  done.store(true);
  for (auto& r : readers) r.join();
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
