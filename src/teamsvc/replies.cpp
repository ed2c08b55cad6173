#include "teamsvc/replies.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "sqldb/sql.h"

namespace kesh::teamsvc {
namespace {

struct ErrorBody {
  std::string error;
};
KESH_JSON_RECORD(ErrorBody, KESH_F(error, "error"));

// Seconds a refused caller should wait: a full database frees up within
// one; one that does not answer takes longer to come back.
constexpr std::string_view kRetryBusy = "1";
constexpr std::string_view kRetryUnreachable = "5";

constexpr std::string_view kNulSentence =
    "that call carries a text holding a NUL character (\\u0000), which the team service does not store — send "
    "it without one.";
constexpr std::string_view kBusySentence =
    "the team service is at capacity and could not take this call's work in time. Try again in a moment; a call "
    "sent with an Idempotency-Key is safe to send again.";
constexpr std::string_view kUnansweredSentence =
    "the team service's database did not answer within this call's deadline. Try again in a moment; a call sent "
    "with an Idempotency-Key is safe to send again.";

// Names no file: a reply may go to anyone who calls.
constexpr std::string_view kFileChangedSentence =
    "the team service's database file is no longer the one it opened (it was removed, replaced or moved), so "
    "nothing was written. Whoever runs the service has to restart it on the right file; until then it writes "
    "nothing.";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

size_t FirstJSONValue(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  if (i == text.size()) return text.size();
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '{':
      case '[':
        ++depth;
        break;
      case '}':
      case ']':
        if (--depth <= 0) return i + 1;
        break;
      default:
        // A bare number or word ends at the first delimiter.
        if (depth == 0 && (isSpace(c) || c == ',')) return i;
    }
  }
  return text.size();
}

Error BodyTooLarge() {
  return TooLarge(fmt::format(
      "that request body is larger than the {} bytes this service reads — the biggest thing it accepts is one "
      "summary, and a summary is counts, one line per agent and one line per root task, never transcripts, "
      "descriptions or diffs.",
      kMaxBody));
}

Result<std::string> ReadAll(http::Request& req) {
  // A declared length of 0 is as empty as no body, as ReadJSON takes it.
  if (!req.has_body() || req.content_length() == 0u)
    return Fail(Unprocessable("that call carries a body, and this one was empty."));
  Result<std::string> body = req.ReadBody(kMaxBody);
  if (!body) {
    const std::string why = Is(body.error(), http::kErrBodyTooLarge)
                                ? fmt::format("http: request body too large (over {} bytes)", kMaxBody)
                                : body.error().text();
    return Fail(TooLarge("that body could not be read whole: " + why));
  }
  return body;
}

void WriteError(http::Response& res, int status, std::string_view sentence) {
  Result<std::string> text = json::Encode(ErrorBody{std::string(sentence)});
  res.SetHeader("Content-Type", "application/json");
  res.SetStatus(status);
  res.Write(text ? *text : "{\"error\":\"\"}");
  res.Write("\n");
}

void ReplyError(http::Response& res, const Error& err) {
  if (const kesh::Refusal* r = kesh::AsRefusal(err)) {
    const int status = HTTPStatus(*r);
    if (status == 503) res.SetHeader("Retry-After", kRetryUnreachable);
    return WriteError(res, status, r->sentence);
  }
  if (Is(err, sqldb::kErrNulInText)) return WriteError(res, 400, kNulSentence);
  if (Is(err, sqldb::kErrFileChanged)) {
    res.SetHeader("Retry-After", kRetryUnreachable);
    return WriteError(res, 503, kFileChangedSentence);
  }
  if (Is(err, sqldb::kErrBusy)) {
    res.SetHeader("Retry-After", kRetryBusy);
    return WriteError(res, 503, kBusySentence);
  }
  // Only the database's silence: GitHub, Postmark and getrandom fail with
  // kUnavailable too, and are not the database.
  if (Is(err, sqldb::kErrNoAnswer) || Is(err, kErrDeadlineExceeded)) {
    res.SetHeader("Retry-After", kRetryUnreachable);
    return WriteError(res, 503, kUnansweredSentence);
  }
  WriteError(res, 500, err.text());
}

void NotARoute(http::Response& res, const http::Request& req, int status) {
  WriteError(res, status, fmt::format("{} {} is not a team-service call.", req.method(), req.path()));
}

void ReplyBoard(http::Response& res, Result<Board>&& r) {
  if (!r) return ReplyError(res, r.error());
  // The board is encoded with each summary in place of a mark, a raw
  // control byte that encoded JSON never holds (strings escape it), and the
  // texts go in at the marks, in the order the encoding meets them: a
  // person's summary, then their machines'.
  static const auto kMark = std::make_shared<const std::string>("\x01");
  std::vector<std::shared_ptr<const std::string>> texts;
  const auto mark = [&](SummaryText& s) {
    if (s.empty()) return;
    texts.push_back(std::exchange(s.text, kMark));
  };
  for (BoardPerson& p : r->people) {
    mark(p.summary);
    for (BoardMachine& m : p.machines) mark(m.summary);
  }
  Result<std::string> text = json::Encode(*r);
  size_t marks = 0;
  if (text) marks = static_cast<size_t>(std::count(text->begin(), text->end(), '\x01'));
  if (!text || marks != texts.size()) {
    res.SetStatus(500);
    res.SetHeader("Content-Type", "application/json");
    res.Write("{\"error\":\"the reply could not be encoded\"}\n");
    return;
  }
  res.SetHeader("Content-Type", "application/json");
  res.SetStatus(200);
  const std::string_view all(*text);
  size_t from = 0;
  for (const std::shared_ptr<const std::string>& t : texts) {
    const size_t at = all.find('\x01', from);
    res.Write(all.substr(from, at - from));
    res.WriteShared(t);
    from = at + 1;
  }
  res.Write(all.substr(from));
  res.Write("\n");
}

}  // namespace kesh::teamsvc
