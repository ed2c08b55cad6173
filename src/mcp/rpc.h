#pragma once
// The JSON-RPC records of the tool server: a request as read from one line
// (id and params kept byte for byte), a protocol error, and what the
// dispatcher answers one request with.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/json_record.h"

namespace kesh::mcp {

struct RPCRequest {
  std::string jsonrpc;  // read and ignored
  json::Raw id;         // empty when absent; "null" for the literal
  std::string method;
  json::Raw params;

  // No id, or the literal null: nothing is written back.
  bool Notification() const { return id.empty() || id.bytes == "null"; }
};
KESH_JSON_RECORD(RPCRequest, KESH_F(jsonrpc, "jsonrpc"), KESH_F(id, "id"),
                 KESH_F(method, "method"), KESH_F(params, "params"));

inline constexpr int64_t kParseError = -32700;
// A line that is JSON but no request, a request the session's state does
// not allow, or an oversized line.
inline constexpr int64_t kInvalidRequest = -32600;
inline constexpr int64_t kNoMethod = -32601;
inline constexpr int64_t kBadParams = -32602;
// Only the last-resort catch answers with it: a dispatcher that threw.
inline constexpr int64_t kInternalError = -32603;

struct RPCError {
  int64_t code = 0;
  std::string message;
};
KESH_JSON_RECORD(RPCError, KESH_F(code, "code"), KESH_F(message, "message"));

// One request's answer: a result (JSON text), a protocol error, or neither.
struct DispatchReply {
  std::optional<std::string> result;
  std::optional<RPCError> error;

  static DispatchReply Result(std::string json) { return {std::move(json), std::nullopt}; }
  static DispatchReply Error(int64_t code, std::string message) {
    return {std::nullopt, RPCError{code, std::move(message)}};
  }
};

// How one input line reads: nothing to do (blank), a request, or the error
// it is answered with and the id that answer echoes ("null" when none could
// be read).
struct LineRead {
  std::optional<RPCRequest> req;
  std::optional<RPCError> error;
  json::Raw id;
  bool blank = false;
};
// Never recurses, so a deeply nested line costs no stack.
LineRead ReadRequestLine(std::string_view line);

using DispatchFn = std::function<DispatchReply(const RPCRequest&)>;

// The reply line (without its newline): keys jsonrpc, id, result, error in
// that order, the id echoed as it came.
std::string EncodeResponse(const json::Raw& id, const DispatchReply& reply);
// A notification line: jsonrpc and method, no id.
std::string EncodeNotification(std::string_view method);

}  // namespace kesh::mcp
