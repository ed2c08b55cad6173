#pragma once
// A Server on 127.0.0.1 (a free port) serving on a thread of its own for as
// long as the object lives; for tests of HTTP clients and handlers.

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "http/server.h"

namespace kesh::testing {

class Served {
 public:
  explicit Served(http::Handler handler, http::ServerOptions options = {}) {
    auto s = http::Server::Listen("127.0.0.1:0", std::move(handler), options);
    EXPECT_TRUE(s) << s.error().text();
    if (!s) return;
    server_ = std::move(*s);
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~Served() {
    if (!server_) return;
    (void)server_->Shutdown(5 * kSecond);
    thread_.join();
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  http::Server& server() { return *server_; }
  // "http://127.0.0.1:<port>" followed by target.
  std::string url(std::string_view target = "") const {
    return "http://" + server_->addr() + std::string(target);
  }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

}  // namespace kesh::testing
