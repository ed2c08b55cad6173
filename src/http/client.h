#pragma once
// One HTTP exchange as a client: a request to an http:// or https:// URL,
// bounded by a deadline and by a cancelling Context, with a cap on the
// reply's size. HTTPS verifies the server's certificate and host name
// against the system's certificate store (or the file SSL_CERT_FILE names,
// the folder SSL_CERT_DIR names). Redirects are not followed.
//
// Stateless: each call makes its own connection; safe for concurrent use.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "http/message.h"

namespace kesh::http {

// The reply held more bytes than the request's cap.
inline constexpr Sentinel kErrReplyTooLarge{"http: reply too large", Code::kIoError};

struct ClientRequest {
  std::string method = "GET";
  // "http://host:port/path?query", sent as written (already escaped).
  std::string url;
  Headers headers;
  std::string body;
  // The whole exchange, connecting included.
  Duration timeout = 15 * kSecond;
  // The most reply-body bytes read; more fails with kErrReplyTooLarge.
  uint64_t max_reply = 1 << 20;
  // When set, a 2xx reply's body is handed here piece by piece as it
  // arrives (within max_reply) instead of being collected: the reply's body
  // is then empty. Its first failure ends the exchange with that error. A
  // reply of another status collects its body as without it.
  std::function<Status(std::string_view piece)> body_sink;
};

struct ClientReply {
  int status = 0;
  Headers headers;
  std::string body;
};

// Sends the request and reads the reply. Errors: kInvalidArgument for a
// URL that is not http(s)://host[:port][/...]; kErrDeadlineExceeded when the
// timeout or the context's deadline passed; kErrCanceled when the context
// was cancelled; kErrReplyTooLarge; kUnavailable for a failure to connect,
// send or read (TLS verification included), naming the host; the body
// sink's own error, unchanged, when it failed.
[[nodiscard]] Result<ClientReply> Exchange(const Context& ctx, const ClientRequest& request);

}  // namespace kesh::http
