#pragma once
// Subscribers for fan-out benchmarks: clients on their own threads that only
// count the lines they read, so a publication can be timed until every one
// of them has it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "testing/socket_client.h"

namespace kesh::server {

class CountingSubscribers {
 public:
  CountingSubscribers() = default;
  CountingSubscribers(const CountingSubscribers&) = delete;
  CountingSubscribers& operator=(const CountingSubscribers&) = delete;
  ~CountingSubscribers() { Stop(); }

  // Connects n clients subscribed to one topic at protocol; false when one
  // could not connect (those connected keep reading).
  bool Connect(const std::string& addr, int n, std::string_view topic, int protocol) {
    for (int i = 0; i < n; ++i) {
      auto c = testing::SocketClient::Connect(addr);
      if (!c) return false;
      c->Send(R"({"type":"subscribe","topics":[")" + std::string(topic) + R"("],"protocol":)" +
              std::to_string(protocol) + "}");
      readers_.emplace_back([c = std::make_shared<testing::SocketClient>(std::move(*c)), this] {
        while (!done_.load()) {
          if (c->ReadLine(100 * kMillisecond)) lines_.fetch_add(1);
          if (c->eof()) return;
        }
      });
    }
    return true;
  }

  int64_t size() const { return static_cast<int64_t>(readers_.size()); }
  // Spins until the clients have read n lines between them.
  void WaitFor(int64_t n) const {
    while (lines_.load() < n) std::this_thread::yield();
  }
  void Stop() {
    done_.store(true);
    for (auto& r : readers_) r.join();
    readers_.clear();
  }

 private:
  std::atomic<int64_t> lines_{0};
  std::atomic<bool> done_{false};
  std::vector<std::thread> readers_;
};

}  // namespace kesh::server
