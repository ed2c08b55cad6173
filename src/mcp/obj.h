#pragma once
// JSON objects built from a string-keyed map, so their keys come out in
// byte order: the tool results, descriptors and the initialize answer.
// Values are JSON texts this writer made.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kesh::mcp {

class Obj {
 public:
  Obj& Str(std::string key, std::string_view value);
  Obj& Json(std::string key, std::string json);
  Obj& Sub(std::string key, const Obj& value) { return Json(std::move(key), value.Text()); }
  Obj& True(std::string key) { return Json(std::move(key), "true"); }
  std::string Text() const;

 private:
  std::map<std::string, std::string> members_;
};

// A JSON string literal.
std::string StrJSON(std::string_view s);
// A JSON array of the given JSON texts.
std::string ArrayJSON(const std::vector<std::string>& items);
// A JSON array of strings.
std::string StrListJSON(const std::vector<std::string>& items);

// A tool's result: one text item, and isError when it failed.
std::string ToolResult(std::string_view text);
std::string ToolError(std::string_view text);

}  // namespace kesh::mcp
