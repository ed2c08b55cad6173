/*
 * Builds a request in memory, runs it through the handler and turns the response into a Reply that
 * can be compared as text. The request keeps its own body and applies the read limit itself, so a
 * handler's size checks work without a socket.
 */
#include "teamsvc/testing/fake_request.h"

#include "base/json_record.h"
#include "base/url.h"

namespace kesh::teamsvc::testing {

FakeRequest::FakeRequest(std::string method, std::string target, http::Headers headers,
                         std::optional<std::string> body, bool chunked)
    : body_(std::move(body)) {
  method_ = std::move(method);
  target_ = std::move(target);
  // A target whose escapes don't decode keeps its raw path, so construction never fails.
  std::optional<std::string> decoded = PathUnescape(raw_path());
  path_ = decoded ? *decoded : std::string(raw_path());
  headers_ = std::move(headers);
  remote_addr_ = "127.0.0.1";
  has_body_ = body_.has_value();
  if (body_ && !chunked) content_length_ = body_->size();
}

// The limit is inclusive: with a limit of 4, a body of 4 bytes is returned and one of 5 fails with
// body_read_ at 4.
Result<std::string> FakeRequest::ReadBody(uint64_t limit) {
  if (!body_) return std::string();
  if (body_->size() > limit) {
    body_read_ = limit;
    return Fail(Error(http::kErrBodyTooLarge));
  }
  body_read_ = body_->size();
  return *body_;
}

std::string Reply::Text() const {
  std::string out = std::to_string(status) + "\n";
  for (const http::Header& h : headers) out += h.name + ": " + h.value + "\n";
  return out + "\n" + body;
}

std::string ErrorBody(const std::string& sentence) {
  return "{\"error\":" + json::Encode(sentence).value() + "}\n";
}

Reply Call(Handler& h, const std::string& method, const std::string& target, const std::string& key,
           std::optional<std::string> body, const std::string& idem) {
  http::Headers headers;
  if (!key.empty()) headers.push_back({"Authorization", "Bearer " + key});
  if (!idem.empty()) headers.push_back({"Idempotency-Key", idem});
  FakeRequest req(method, target, std::move(headers), std::move(body));
  http::Response res;
  h.ServeHTTP(req, res);
  return Reply{res.status(), res.headers(), res.body()};
}

}  // namespace kesh::teamsvc::testing
