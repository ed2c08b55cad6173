#pragma once
// How the team service reads request bodies and writes replies, shared by
// every route: a JSON body read through the 1 MiB bound (one value, keys
// matched as Go does), a raw body, a JSON reply followed by a line end, and
// the one-sentence error reply with the status of the refusal it carries.
// Free functions; safe for concurrent use.

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"
#include "base/json_record.h"
#include "http/server.h"
#include "teamsvc/checkin.h"
#include "teamsvc/refusal.h"

namespace kesh::teamsvc {

// The most body bytes the service reads.
inline constexpr uint64_t kMaxBody = 1048576;

// The length of the first JSON value of text (white space before it
// included); the whole text when it does not close.
size_t FirstJSONValue(std::string_view text);
// 413 with the over-size sentence.
Error BodyTooLarge();

// Decodes the body's first JSON value into out. A request with no body, or
// a declared length of 0, leaves out as it is. Refusals: 413 past the bound,
// 422 "the request body did not parse as JSON: %v".
template <class T>
[[nodiscard]] Status ReadJSON(http::Request& req, T& out) {
  if (!req.has_body() || req.content_length() == 0u) return Ok();
  Result<std::string> body = req.ReadBody(kMaxBody);
  if (!body) {
    if (Is(body.error(), http::kErrBodyTooLarge)) return Fail(BodyTooLarge());
    return Fail(Unprocessable("the request body did not parse as JSON: " + body.error().text()));
  }
  const std::string_view text(*body);
  Status st = json::DecodeInto(text.substr(0, FirstJSONValue(text)), out);
  if (!st) return Fail(Unprocessable("the request body did not parse as JSON: " + st.error().text()));
  return Ok();
}

// The body's bytes. Refusals: 422 "that call carries a body, and this one was
// empty." for a request without one or with a declared length of 0, 413 "that body could not be read whole:
// %v".
[[nodiscard]] Result<std::string> ReadAll(http::Request& req);

// 200, "application/json", the JSON of value and a line end.
template <class T>
void ReplyJSON(http::Response& res, const T& value) {
  Result<std::string> text = json::Encode(value);
  if (!text) {
    res.SetStatus(500);
    res.SetHeader("Content-Type", "application/json");
    res.Write("{\"error\":\"the reply could not be encoded\"}\n");
    return;
  }
  res.SetHeader("Content-Type", "application/json");
  res.SetStatus(200);
  // One write of the whole reply: a line end written after a board of
  // megabytes would make the response grow, and hold, twice its size.
  text->push_back('\n');
  res.Write(*text);
}
// The error reply for err: its refusal's status (409 when it names none)
// and sentence; 400 for a text holding a NUL; 503 with Retry-After for a
// database at capacity, past the call's deadline or out of reach; else 500
// and its text.
void ReplyError(http::Response& res, const Error& err);
// A value or its error.
template <class T>
void Reply(http::Response& res, const Result<T>& r) {
  if (!r) return ReplyError(res, r.error());
  ReplyJSON(res, *r);
}
// A board or its error. The reply's bytes are ReplyJSON's, but each summary
// text is shared with every other reply of the board instead of copied
// into this one: only the rest of the board (names, times, presence) is
// this reply's own.
void ReplyBoard(http::Response& res, Result<Board>&& r);
// {"error": sentence} with that status.
void WriteError(http::Response& res, int status, std::string_view sentence);
// "%s %s is not a team-service call." with the method and decoded path.
void NotARoute(http::Response& res, const http::Request& req, int status);

}  // namespace kesh::teamsvc
