/*
 * Builds JSON text by joining strings: a map holds each member's value as finished JSON, and Text
 * writes the members out in key order. Plain strings go through StrJSON to be quoted, while Json
 * and ArrayJSON insert their text as given, so callers must hand those two valid JSON.
 */
#include "mcp/obj.h"

#include "base/json.h"

namespace kesh::mcp {

Obj& Obj::Str(std::string key, std::string_view value) {
  // A repeated key replaces the earlier value, so no key appears twice in the output.
  members_[std::move(key)] = StrJSON(value);
  return *this;
}

Obj& Obj::Json(std::string key, std::string json) {
  members_[std::move(key)] = std::move(json);
  return *this;
}

std::string Obj::Text() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : members_) {
    if (!first) out += ',';
    first = false;
    json::AppendString(out, k);
    out += ':';
    out += v;
  }
  out += '}';
  return out;
}

std::string StrJSON(std::string_view s) {
  std::string out;
  json::AppendString(out, s);
  return out;
}

std::string ArrayJSON(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string StrListJSON(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  quoted.reserve(items.size());
  for (const std::string& s : items) quoted.push_back(StrJSON(s));
  return ArrayJSON(quoted);
}

namespace {
std::string Content(std::string_view text) {
  // The text hi gives [{"text":"hi","type":"text"}]; the map's order puts text before type,
  // whatever the order of the calls.
  return ArrayJSON({Obj().Str("type", "text").Str("text", text).Text()});
}
}  // namespace

std::string ToolResult(std::string_view text) { return Obj().Json("content", Content(text)).Text(); }

std::string ToolError(std::string_view text) {
  return Obj().Json("content", Content(text)).True("isError").Text();
}

}  // namespace kesh::mcp
