#pragma once
// A stand-in OTLP/gRPC collector on 127.0.0.1 for tests: a real gRPC server
// (Debian's python3-grpcio, testing/grpc_collector.py) that keeps each
// call's method, metadata and raw request message, and answers OK,
// UNAVAILABLE, OK with rejected spans, or nothing until the caller gives up,
// as it is told. Destruction stops it.

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "otlp/testing/decode.h"
#include "testing/background.h"
#include "testing/temp_dir.h"

namespace kesh::testing {

class GrpcStandIn {
 public:
  // With a certificate and key (PEM files) it speaks TLS. Throws
  // std::runtime_error when the server does not come up.
  explicit GrpcStandIn(const std::string& cert = "", const std::string& key = "") : tls_(!cert.empty()) {
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(KESH_OTLP_TRACE_PROTO_DIR) + "/grpc_collector.py",
                                     dir_.path()};
    if (tls_) {
      argv.push_back(cert);
      argv.push_back(key);
    }
    server_ = std::make_unique<Background>(argv, std::vector<std::string>{"PATH=/usr/bin:/bin", "GRPC_VERBOSITY=NONE",
                                                                         "HOME=" + dir_.path()});
    // Up in well under a second; the bound only keeps a broken install from
    // hanging the test.
    for (int i = 0; i < 3000 && !std::filesystem::exists(dir_.Sub("port")); ++i) {
      if (server_->Wait(10 * kMillisecond)) break;
    }
    if (!std::filesystem::exists(dir_.Sub("port")))
      throw std::runtime_error("the gRPC stand-in did not start: " + server_->Err());
    port_ = ReadFile(dir_.Sub("port"));
  }

  std::string port() const { return port_; }
  // "http://127.0.0.1:<port>", or https with a certificate.
  std::string url() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + port_; }

  // "ok", "unavailable", "reject" or "hang", from the next call on.
  void Answer(std::string_view mode) {
    WriteFile(dir_.Sub(".mode"), std::string(mode));
    std::filesystem::rename(dir_.Sub(".mode"), dir_.Sub("mode"));
  }

  size_t Count() const {
    size_t n = 0;
    while (std::filesystem::exists(dir_.Sub(name(n, ".txt")))) ++n;
    return n;
  }
  // Whether n calls came within the time.
  bool WaitFor(size_t n, Duration within) const {
    for (Duration waited{}; Count() < n && waited < within; waited += 5 * kMillisecond)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Count() >= n;
  }

  // The i-th call's method.
  std::string Method(size_t i) const { return lines(i).at(0); }
  // The values of one metadata key on the i-th call, in order.
  std::vector<std::string> Metadata(size_t i, std::string_view key) const {
    std::vector<std::string> out;
    const std::vector<std::string> all = lines(i);
    const std::string prefix = std::string(key) + ": ";
    for (size_t k = 1; k < all.size(); ++k)
      if (all[k].starts_with(prefix)) out.push_back(all[k].substr(prefix.size()));
    return out;
  }
  // The i-th request message, raw and in protobuf's text form.
  std::string Body(size_t i) const { return ReadFile(dir_.Sub(name(i, ".bin"))); }
  std::string Text(size_t i) const { return DecodeTraceRequest(Body(i)); }

 private:
  static std::string name(size_t i, std::string_view ext) {
    std::string n = std::to_string(i);
    return std::string(4 - std::min<size_t>(4, n.size()), '0') + n + std::string(ext);
  }
  std::vector<std::string> lines(size_t i) const {
    std::vector<std::string> out;
    std::string text = ReadFile(dir_.Sub(name(i, ".txt")));
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      out.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }

  const bool tls_;
  TempDir dir_;
  std::unique_ptr<Background> server_;
  std::string port_;
};

}  // namespace kesh::testing
