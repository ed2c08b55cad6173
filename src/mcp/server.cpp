/*
 * Runs the session: Serve loops over Next, which cuts lines out of buf_ and reads more when none
 * is complete, and Handle, which checks the session's order, dispatches and writes the answer.
 * Between rounds Serve may hand over to the reload hooks, but only while Quiet() holds, because
 * bytes in buf_ would be lost with the process. held_ mirrors the size of buf_, and discarding_
 * marks an oversized line that has not been answered yet. A closed output ends the loop, as the
 * end of input does.
 */
#include "mcp/server.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/scope_exit.h"
#include "base/strings.h"

namespace kesh::mcp {

namespace {

struct InitializeParams {
  std::string protocolVersion;
  json::Raw clientInfo;
  json::Raw capabilities;
};
KESH_JSON_RECORD(InitializeParams, KESH_F(protocolVersion, "protocolVersion"),
                 KESH_F(clientInfo, "clientInfo"), KESH_F(capabilities, "capabilities"));

}  // namespace

Result<bool> MCPPollReadable(int fd, Duration d) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // poll takes 0 as no wait and a negative number as no limit, so 500 microseconds, which
  // truncates to 0, becomes 1 ms.
  if (ms < 1) ms = 1;
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, static_cast<int>(ms));
    // A hang-up or an error on fd also counts as ready; the read that follows then reports it.
    if (n >= 0) return n > 0;
    if (errno == EINTR) continue;
    return Fail(Code::kIoError, std::string("mcp: polling standard input: ") + std::strerror(errno));
  }
}

MCPServer::MCPServer(int in_fd, int out_fd, LineSink err, DispatchFn dispatch, ReloadHooks hooks)
    : in_fd_(in_fd),
      out_fd_(out_fd),
      err_(std::move(err)),
      dispatch_(std::move(dispatch)),
      hooks_(std::move(hooks)) {}

int MCPServer::Serve() {
  // This comes before the first line is read, so a restored session lets tools/call through
  // without a second initialize.
  if (hooks_.resume) {
    if (std::optional<std::string> line = hooks_.resume(session_, gen_)) {
      Notify("notifications/tools/list_changed");
      if (err_) err_(*line);
    }
  }
  std::function<void()> stop_watch;
  if (hooks_.start_watch) stop_watch = hooks_.start_watch();
  ScopeExit stop([&] {
    if (stop_watch) stop_watch();
  });
  for (;;) {
    // An idle Next gives up after timeout_, so by default this is asked about every 250 ms. When
    // swap returns false the loop goes on serving.
    if (Quiet() && hooks_.armed && hooks_.swap && hooks_.armed()) {
      if (hooks_.swap(*this)) return 0;
    }
    auto line = Next();
    if (!line) return 1;
    if (*line) Handle(**line);
    if (out_closed_) {
      if (err_) err_("kesh mcp: the output is closed, nobody reads the answers; stopping");
      return 0;
    }
    // eof_ alone does not end the loop, because Next can set it and still return a last line that
    // had no newline; the round after that one finds no line and stops.
    if (!*line && eof_) return 0;
  }
}

std::optional<std::string> MCPServer::Cut() {
  for (;;) {
    const size_t nl = buf_.find('\n');
    if (discarding_.load()) {
      if (nl == std::string::npos) {
        discarded_ += buf_.size();
        buf_.clear();
        held_.store(0);
        return std::nullopt;
      }
      discarded_ += nl + 1;
      buf_.erase(0, nl + 1);
      held_.store(static_cast<int64_t>(buf_.size()));
      EndDiscard();
      continue;
    }
    if (nl == std::string::npos) {
      if (buf_.size() > kDropAbove) {
        // Keep discarding through the newline, so the line's tail is never
        // read as a request of its own.
        discarding_.store(true);
        discarded_ = buf_.size();
        buf_.clear();
        buf_.shrink_to_fit();
        // discarding_ is already true, so Quiet() stays false although held_ drops to 0.
        held_.store(0);
      }
      return std::nullopt;
    }
    // An append can take the buffer past the bound by up to one chunk, so an oversized line may be
    // here complete with its newline.
    if (nl > kDropAbove) {
      discarding_.store(true);
      discarded_ = nl + 1;
      buf_.erase(0, nl + 1);
      held_.store(static_cast<int64_t>(buf_.size()));
      EndDiscard();
      continue;
    }
    std::string line = buf_.substr(0, nl);
    buf_.erase(0, nl + 1);
    held_.store(static_cast<int64_t>(buf_.size()));
    return line;
  }
}

void MCPServer::EndDiscard() {
  if (err_) {
    err_("kesh mcp: dropped a line of " + std::to_string(discarded_) + " bytes, over the " +
         std::to_string(kDropAbove) + "-byte bound");
  }
  discarded_ = 0;
  discarding_.store(false);
  // The line was never parsed, so no id is known and null is sent.
  Answer(json::Raw{"null"},
         DispatchReply::Error(kInvalidRequest, "Invalid Request: the line is longer than " +
                                                   std::to_string(kDropAbove) + " bytes"));
}

Result<std::optional<std::string>> MCPServer::Next() {
  // One read can bring several lines; those left in buf_ are returned first, without polling.
  if (auto line = Cut()) return line;
  if (eof_) return std::optional<std::string>();
  KESH_ASSIGN_OR_RETURN(bool ready, MCPPollReadable(in_fd_, timeout_));
  if (!ready) return std::optional<std::string>();
  if (chunk_.empty()) chunk_.resize(kChunk);
  ssize_t n;
  do {
    n = ::read(in_fd_, chunk_.data(), chunk_.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return Fail(Code::kIoError, std::string("mcp: reading standard input: ") + std::strerror(errno));
  }
  if (n > 0) {
    buf_.append(chunk_.data(), static_cast<size_t>(n));
    held_.store(static_cast<int64_t>(buf_.size()));
    return Cut();
  }
  eof_ = true;
  // The input ended inside an oversized line: the remaining bytes are counted and the error is
  // sent now, as no newline will come.
  if (discarding_.load()) {
    discarded_ += buf_.size();
    buf_.clear();
    held_.store(0);
    EndDiscard();
    return std::optional<std::string>();
  }
  if (auto line = Cut()) return line;
  // A last request the client ended without a newline is still a request.
  std::string rest = std::move(buf_);
  buf_.clear();
  held_.store(0);
  if (rest.size() > kDropAbove) {
    discarded_ = rest.size();
    discarding_.store(true);
    EndDiscard();
    return std::optional<std::string>();
  }
  if (rest.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(rest));
}

void MCPServer::Handle(std::string_view line) {
  LineRead read = ReadRequestLine(line);
  if (read.blank) return;
  if (read.error) {
    Answer(read.id, DispatchReply{std::nullopt, read.error});
    return;
  }
  RPCRequest& req = *read.req;
  // The session's order: tools only after initialize, and initialize once.
  // The MCP lifecycle makes initialize the first request, and the official
  // TypeScript client (the SDK test beside the verbs) sends it first.
  if (req.method == "tools/call" && !session_.initialized) {
    if (!req.Notification()) {
      Answer(req.id, DispatchReply::Error(kInvalidRequest,
                                          "Invalid Request: the session is not initialized; "
                                          "send initialize first"));
    }
    return;
  }
  if (req.method == "initialize" && session_.initialized) {
    if (!req.Notification()) {
      Answer(req.id, DispatchReply::Error(kInvalidRequest,
                                          "Invalid Request: the session is already initialized"));
    }
    return;
  }
  // Cleared when idle goes out of scope, after the answer is written, so Quiet() is false for the
  // whole request.
  busy_.store(true);
  ScopeExit idle([&] { busy_.store(false); });
  // Runs before the dispatch, so the session counts as initialized even when the dispatcher throws
  // or answers with an error.
  Remember(req);
  DispatchReply reply;
  try {
    reply = dispatch_(req);
  } catch (const std::exception& e) {
    Log("kesh mcp: " + req.method + ": internal error: " + e.what());
    reply = DispatchReply::Error(kInternalError, "internal error");
  } catch (...) {
    Log("kesh mcp: " + req.method + ": internal error");
    reply = DispatchReply::Error(kInternalError, "internal error");
  }
  if (req.Notification()) return;
  Answer(req.id, reply);
}

void MCPServer::Answer(const json::Raw& id, const DispatchReply& reply) {
  WriteLine(EncodeResponse(id, reply));
}

void MCPServer::Remember(const RPCRequest& req) {
  if (req.method != "initialize") return;
  InitializeParams p;
  // Missing or undecodable params leave p empty, and the session still becomes initialized.
  if (auto d = json::Decode<InitializeParams>(req.params.bytes.empty() ? "null" : req.params.bytes)) {
    p = std::move(*d);
  }
  session_ = MCPSession{true, p.protocolVersion, p.clientInfo, p.capabilities,
                        std::string(kServerProtocol)};
}

void MCPServer::Notify(std::string_view method) { WriteLine(EncodeNotification(method)); }

void MCPServer::WriteLine(std::string line) {
  if (out_closed_) return;
  line += '\n';
  size_t off = 0;
  while (off < line.size()) {
    // write may take part of the line: if 60 of 100 bytes go out, off is 60 and the next round
    // sends the other 40.
    const ssize_t n = ::write(out_fd_, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Nobody reads the answers: stop rather than act on calls unheard.
      out_closed_ = true;
      return;
    }
    off += static_cast<size_t>(n);
  }
}

}  // namespace kesh::mcp
