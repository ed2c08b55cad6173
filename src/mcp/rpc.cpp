/*
 * Turns one line of input into a request or a refusal, and replies into JSON lines.
 * ReadRequestLine first walks the object with Shape, which counts brackets through SkipValue
 * instead of recursing, to learn where the object ends, how deep it nests and which id it carries.
 * The full check and the record decodes follow, so many refusals can still echo the id. The
 * functions share no state, but the views they pass around point into the caller's line and need
 * it alive.
 */
#include "mcp/rpc.h"

#include <algorithm>

#include "base/json_lex.h"
#include "base/strings.h"

namespace kesh::mcp {

// A reply with neither result nor error gives an object with just jsonrpc and id; if both were
// set, both would be written.
std::string EncodeResponse(const json::Raw& id, const DispatchReply& reply) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("jsonrpc");
  w.String("2.0");
  w.Key("id");
  w.RawValue(id);
  if (reply.result) {
    w.Key("result");
    w.RawTrusted(*reply.result);
  }
  if (reply.error) {
    w.Key("error");
    json::Write(w, *reply.error);
  }
  w.EndObject();
  return out;
}

std::string EncodeNotification(std::string_view method) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("jsonrpc");
  w.String("2.0");
  w.Key("method");
  w.String(method);
  w.EndObject();
  return out;
}


namespace {

// Every member read as raw JSON, so a wrong kind is found here and answered
// with the id instead of failing the whole decode.
struct LooseRequest {
  json::Raw jsonrpc, id, method, params;
};
KESH_JSON_RECORD(LooseRequest, KESH_F(jsonrpc, "jsonrpc"), KESH_F(id, "id"),
                 KESH_F(method, "method"), KESH_F(params, "params"));

// The JSON checker refuses values nested deeper than this.
constexpr int kMaxNesting = 10000;

// The end of the value starting at s[i], found by counting brackets rather
// than parsing; *depth gets the deepest nesting seen. npos when unbalanced.
size_t SkipValue(std::string_view s, size_t i, int* depth) {
  int open = 0;
  while (i < s.size()) {
    const char c = s[i];
    // A string is skipped in one step, so brackets and commas inside it do not count: the value
    // "}," ends at its closing quote.
    if (c == '"') {
      i = json::StringEnd(s, i);
      if (i == std::string_view::npos) return i;
    } else if (c == '{' || c == '[') {
      *depth = std::max(*depth, ++open);
      ++i;
    } else if (c == '}' || c == ']') {
      // This closer belongs to the enclosing object and is left for the caller: in {"id":7} the
      // value 7 ends here.
      if (open == 0) return i;
      --open;
      ++i;
    } else if (open == 0 && (c == ',' || json::IsSpace(c))) {
      return i;
    } else {
      ++i;
    }
    // c is the character just consumed, so this ends a string or a bracketed value as soon as the
    // count is back at zero. Bracket kinds are not compared: [} passes here and is caught by
    // json::Valid in ReadRequestLine.
    if (open == 0 && (c == '"' || c == '}' || c == ']')) return i;
  }
  return open == 0 ? i : std::string_view::npos;
}

// Walks the members of the object at s[0]: the end of the object and the
// last id member's value (case-insensitive, as the decoder matches keys).
struct ObjectShape {
  size_t end = 0;
  std::string_view id;
  int depth = 1;
};
std::optional<ObjectShape> Shape(std::string_view s) {
  ObjectShape out;
  // The walk starts after s[0], which the caller must already know to be the opening brace.
  size_t i = json::SkipSpace(s, 1);
  if (i < s.size() && s[i] == '}') {
    out.end = i + 1;
    return out;
  }
  for (;;) {
    if (i >= s.size() || s[i] != '"') return std::nullopt;
    const size_t key_end = json::StringEnd(s, i);
    if (key_end == std::string_view::npos) return std::nullopt;
    const std::string_view key = s.substr(i, key_end - i);
    i = json::SkipSpace(s, key_end);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    i = json::SkipSpace(s, i + 1);
    int depth = 0;
    const size_t value_end = SkipValue(s, i, &depth);
    if (value_end == std::string_view::npos || value_end == i) return std::nullopt;
    // One more for this object itself: in {"a":[[1]]} SkipValue reports 2 and the depth becomes 3.
    out.depth = std::max(out.depth, depth + 1);
    // The key is decoded before the comparison, so an id spelt with escapes is found too. Each
    // match overwrites the one before, which makes the last one win.
    if (auto k = json::Decode<std::string>(key); k && EqualFold(*k, "id")) {
      out.id = s.substr(i, value_end - i);
    }
    i = json::SkipSpace(s, value_end);
    if (i >= s.size()) return std::nullopt;
    if (s[i] == '}') {
      out.end = i + 1;
      return out;
    }
    if (s[i] != ',') return std::nullopt;
    i = json::SkipSpace(s, i + 1);
  }
}

LineRead Refuse(int64_t code, std::string message, std::string_view id = "null") {
  LineRead r;
  r.error = RPCError{code, std::move(message)};
  r.id = json::Raw{std::string(id)};
  return r;
}

// The first byte settles the kind because both callers pass text already known to be sound JSON,
// where t and f can only begin true and false.
bool IdKindAllowed(std::string_view id) {
  return !id.empty() && id[0] != '{' && id[0] != '[' && id[0] != 't' && id[0] != 'f';
}

}  // namespace

LineRead ReadRequestLine(std::string_view line) {
  const std::string_view t = TrimSpace(line);
  if (t.empty()) {
    LineRead r;
    r.blank = true;
    return r;
  }
  if (t[0] != '{') {
    if (!json::Valid(t)) return Refuse(kParseError, "Parse error");
    if (t[0] == '[') return Refuse(kInvalidRequest, "Invalid Request: batches are not served");
    return Refuse(kInvalidRequest, "Invalid Request: a request is a JSON object");
  }
  const std::optional<ObjectShape> shape = Shape(t);
  if (!shape) return Refuse(kParseError, "Parse error");
  const std::string_view object = t.substr(0, shape->end);
  const bool valid = json::Valid(object);
  // The id is echoed only when it is itself sound JSON of an allowed kind.
  const std::string_view id =
      !shape->id.empty() && json::Valid(shape->id) && IdKindAllowed(shape->id) ? shape->id
                                                                                : "null";
  if (!valid) {
    // Invalid text below the nesting limit is a parse error with a null id. From the limit on, the
    // checker may have refused the depth alone, so the answer is kInvalidRequest and echoes the
    // id.
    if (shape->depth < kMaxNesting) return Refuse(kParseError, "Parse error");
    return Refuse(kInvalidRequest,
                  "Invalid Request: nested deeper than " + std::to_string(kMaxNesting) + " levels",
                  id);
  }
  // The line {"id":1}{"id":2} stops here and is answered with id 1; the second object is never
  // read as a request.
  if (!TrimSpace(t.substr(shape->end)).empty()) {
    return Refuse(kInvalidRequest, "Invalid Request: bytes after the request object", id);
  }
  auto loose = json::Decode<LooseRequest>(object);
  if (!loose) return Refuse(kInvalidRequest, "Invalid Request: " + loose.error().text(), id);
  if (!loose->id.empty() && !IdKindAllowed(loose->id.bytes)) {
    return Refuse(kInvalidRequest, "Invalid Request: an id is a string, a number or null");
  }
  if (!loose->jsonrpc.empty() && loose->jsonrpc.bytes != "\"2.0\"") {
    return Refuse(kInvalidRequest, "Invalid Request: \"jsonrpc\" must be \"2.0\"", id);
  }
  if (!loose->method.empty() && loose->method.bytes[0] != '"') {
    return Refuse(kInvalidRequest, "Invalid Request: the method is not a string", id);
  }
  auto req = json::Decode<RPCRequest>(object);
  if (!req) return Refuse(kInvalidRequest, "Invalid Request: " + req.error().text(), id);
  LineRead r;
  r.req = std::move(*req);
  return r;
}

}  // namespace kesh::mcp
