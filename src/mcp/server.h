#pragma once
// The tool server's line loop: reads JSON-RPC requests, one per line, from
// its input descriptor, hands each to the dispatcher and writes the answer
// as one line. Between requests, and only while nothing is being handled
// or buffered, it lets the reload hooks replace the process. One server per
// process; Serve runs on the calling thread, and only that thread writes
// the output, so reply lines never interleave.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "base/line_sink.h"
#include "mcp/rpc.h"

namespace kesh::mcp {

inline constexpr size_t kChunk = 65536;
inline constexpr size_t kDropAbove = 8 * 1024 * 1024;
inline constexpr Duration kPollTimeout = 250 * kMillisecond;
inline constexpr std::string_view kServerProtocol = "2025-06-18";

// What the client said in its initialize request; carried across reloads.
struct MCPSession {
  bool initialized = false;
  std::string client_protocol;
  json::Raw client_info;
  json::Raw client_capabilities;
  std::string server_protocol;
};
KESH_JSON_RECORD(MCPSession, KESH_F(initialized, "initialized"),
                 KESH_F(client_protocol, "client_protocol", json::kOmitEmpty),
                 KESH_F(client_info, "client_info", json::kOmitEmpty),
                 KESH_F(client_capabilities, "client_capabilities", json::kOmitEmpty),
                 KESH_F(server_protocol, "server_protocol", json::kOmitEmpty));

class MCPServer;

// The reload's seams. Every one may be empty: then no reload happens.
struct ReloadHooks {
  // Before the loop: a resumed process sets the session and generation
  // and returns the standard-error line to write after list_changed.
  std::function<std::optional<std::string>(MCPSession& session, int& gen)> resume;
  // Starts the watcher; the returned function stops it and waits for it.
  std::function<std::function<void()>()> start_watch;
  // Whether the watcher saw a new executable settle.
  std::function<bool()> armed;
  // Replaces the process; returns only when it did not (false), or true
  // when the swap reported success without replacing it (tests).
  std::function<bool(MCPServer& server)> swap;
};

// Ready when one poll of fd reports any event within d (under 1 ms counts
// as 1 ms); an interrupted poll is repeated.
[[nodiscard]] Result<bool> MCPPollReadable(int fd, Duration d);

class MCPServer {
 public:
  // in_fd and out_fd are borrowed; err receives the server's own notices.
  MCPServer(int in_fd, int out_fd, LineSink err, DispatchFn dispatch, ReloadHooks hooks = {});

  // 0 at the end of input, once the output is closed, or after a swap that
  // returned success; 1 on a read or poll error.
  int Serve();

  // One complete line off the front of the buffer. A line over kDropAbove
  // is discarded through its newline and answered with an error instead.
  std::optional<std::string> Cut();
  // The next complete line, waiting at most one poll; nullopt without one.
  // At the end of input, bytes after the last newline are a line too.
  [[nodiscard]] Result<std::optional<std::string>> Next();
  // Decodes and answers one line.
  void Handle(std::string_view line);
  // Nothing is being handled, buffered or discarded.
  bool Quiet() const { return !busy_.load() && held_.load() == 0 && !discarding_.load(); }
  // Writes one notification line.
  void Notify(std::string_view method);

  const MCPSession& session() const { return session_; }
  int gen() const { return gen_; }
  bool eof() const { return eof_; }
  // A write found the output closed: nobody reads the answers any more.
  bool out_closed() const { return out_closed_; }
  void set_timeout(Duration d) { timeout_ = d; }

 private:
  void Remember(const RPCRequest& req);
  void WriteLine(std::string line);
  void Answer(const json::Raw& id, const DispatchReply& reply);
  // Ends the discarding of an oversized line: one note, one error answer.
  void EndDiscard();

  int in_fd_;
  int out_fd_;
  LineSink err_;
  DispatchFn dispatch_;
  ReloadHooks hooks_;
  MCPSession session_;
  int gen_ = 0;
  std::string buf_;
  std::string chunk_;
  bool eof_ = false;
  bool out_closed_ = false;
  std::atomic<bool> discarding_{false};
  size_t discarded_ = 0;
  Duration timeout_ = kPollTimeout;
  std::atomic<int64_t> held_{0};
  std::atomic<bool> busy_{false};
};

}  // namespace kesh::mcp
