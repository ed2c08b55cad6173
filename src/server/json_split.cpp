/*
 * Cuts JSON text into views by scanning for where each value ends, without building anything from
 * what lies inside. ObjectMembers and ArrayElements step from part to part through SkipValue,
 * which jumps over strings with SkipString so that brackets and commas inside them do not count.
 * The views handed back point into the caller's text, which must outlive them. StringText takes
 * one such token and returns an owned copy, parsing only when the token holds a backslash.
 */
#include "server/json_split.h"

#include "base/json_lex.h"
#include "base/json_read.h"

namespace kesh::server::internal {

namespace {

Error Syntax(std::string_view what) {
  return Error(Code::kInvalidArgument, "json: " + std::string(what));
}

// The position just after the string that starts at s[i] ('"').
Result<size_t> SkipString(std::string_view s, size_t i) {
  const size_t end = json::StringEnd(s, i);
  if (end == std::string_view::npos) return Fail(Syntax("unterminated string"));
  return end;
}

// The position just after the value that starts at s[i].
Result<size_t> SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return Fail(Syntax("unexpected end of JSON input"));
  char c = s[i];
  if (c == '"') return SkipString(s, i);
  if (c == '{' || c == '[') {
    int depth = 0;
    for (; i < s.size(); ++i) {
      char d = s[i];
      if (d == '"') {
        KESH_ASSIGN_OR_RETURN(size_t end, SkipString(s, i));
        // The loop's ++i comes next, so stopping one short makes the character after the closing
        // quote the next one looked at.
        i = end - 1;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        // For [1,{"x":"]}"}] the depth goes 1, 2, 1, 0: the ]} inside the string is jumped over,
        // and the value ends after the last bracket.
        if (--depth == 0) return i + 1;
      }
    }
    return Fail(Syntax("unexpected end of JSON input"));
  }
  size_t start = i;
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' &&
         s[i] != '\n' && s[i] != '\r' && s[i] != '\t' && s[i] != ':') {
    ++i;
  }
  // A delimiter stands where the value belongs, as in {"a":}; without this check the member would
  // get an empty value.
  if (i == start) return Fail(Syntax("invalid character looking for beginning of value"));
  return i;
}

}  // namespace

Result<std::vector<Member>> ObjectMembers(std::string_view s) {
  size_t i = json::SkipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return Fail(Error(Code::kInvalidArgument, "not an object"));
  std::vector<Member> out;
  i = json::SkipSpace(s, i + 1);
  // Only an empty object may close here. After a comma the loop insists on a key, so {"a":1,}
  // fails with "not an object key".
  if (i < s.size() && s[i] == '}') return out;
  for (;;) {
    i = json::SkipSpace(s, i);
    if (i >= s.size() || s[i] != '"') return Fail(Error(Code::kInvalidArgument, "not an object key"));
    KESH_ASSIGN_OR_RETURN(size_t key_end, SkipString(s, i));
    Member m;
    m.key = s.substr(i, key_end - i);
    i = json::SkipSpace(s, key_end);
    if (i >= s.size() || s[i] != ':') return Fail(Syntax("expected colon after object key"));
    i = json::SkipSpace(s, i + 1);
    KESH_ASSIGN_OR_RETURN(size_t value_end, SkipValue(s, i));
    m.value = s.substr(i, value_end - i);
    out.push_back(m);
    i = json::SkipSpace(s, value_end);
    if (i < s.size() && s[i] == ',') {
      ++i;
      continue;
    }
    if (i < s.size() && s[i] == '}') return out;
    return Fail(Syntax("expected comma or end of object"));
  }
}

Result<std::vector<std::string_view>> ArrayElements(std::string_view s) {
  size_t i = json::SkipSpace(s, 0);
  if (i >= s.size() || s[i] != '[') return Fail(Error(Code::kInvalidArgument, "not an array"));
  std::vector<std::string_view> out;
  i = json::SkipSpace(s, i + 1);
  if (i < s.size() && s[i] == ']') return out;
  for (;;) {
    i = json::SkipSpace(s, i);
    KESH_ASSIGN_OR_RETURN(size_t end, SkipValue(s, i));
    out.push_back(s.substr(i, end - i));
    i = json::SkipSpace(s, end);
    if (i < s.size() && s[i] == ',') {
      ++i;
      continue;
    }
    if (i < s.size() && s[i] == ']') return out;
    return Fail(Syntax("expected comma or end of array"));
  }
}

Result<std::string> StringText(std::string_view token) {
  // The size check comes first because a lone quote is both front and back, and size() - 2 would
  // wrap around below.
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') {
    return Fail(Error(Code::kInvalidArgument, "not a string"));
  }
  std::string_view inner = token.substr(1, token.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  KESH_ASSIGN_OR_RETURN(json::Document doc, json::Document::Parse(token));
  std::optional<std::string_view> text = doc.root().String();
  if (!text) return Fail(Error(Code::kInvalidArgument, "not a string"));
  // Copied because doc ends with this call and the view may point into it.
  return std::string(*text);
}

}  // namespace kesh::server::internal
