#pragma once
// An http::Request made in memory, so the team service's handler can be
// called in the test's own process without a socket, and a call's whole
// reply (status, headers, body) as one text for byte comparisons.

#include <optional>
#include <string>

#include "http/server.h"
#include "teamsvc/handler.h"

namespace kesh::teamsvc::testing {

class FakeRequest final : public http::Request {
 public:
  // body: none for a request without one; a chunked body has no length.
  FakeRequest(std::string method, std::string target, http::Headers headers = {},
              std::optional<std::string> body = std::nullopt, bool chunked = false);
  Result<std::string> ReadBody(uint64_t limit) override;

 private:
  std::optional<std::string> body_;
};

struct Reply {
  int status = 0;
  http::Headers headers;
  std::string body;
  // "<status>\n<name>: <value>\n…\n\n<body>", headers in their order.
  std::string Text() const;
};

// The body of an error reply: {"error": sentence} and a line end.
std::string ErrorBody(const std::string& sentence);

// One call through the handler: the key as a bearer and, when not empty, an
// Idempotency-Key.
Reply Call(Handler& h, const std::string& method, const std::string& target, const std::string& key = "",
           std::optional<std::string> body = std::nullopt, const std::string& idem = "");

}  // namespace kesh::teamsvc::testing
