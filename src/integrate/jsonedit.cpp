#include "integrate/jsonedit.h"

#include <cstdio>
#include <cstdlib>

#include "base/strconv.h"
#include "base/strings.h"

namespace kesh::integrate {

namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Error Syntax(std::string text) { return Error(Code::kInvalidArgument, std::move(text)); }

Error InvalidChar(char c, std::string_view context) {
  return Syntax("invalid character " + QuoteRune(static_cast<unsigned char>(c)) +
                std::string(context));
}

const Error& UnexpectedEOF() {
  static const Error kErr = Syntax("unexpected EOF");
  return kErr;
}

// Reads tokens off a file's content and hands back each value's exact
// bytes. The extent of a value is found by bracket and string counting; its
// syntax is then checked by the JSON scanner, whose errors are Go's.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  void SkipSpace() {
    while (pos_ < s_.size() && IsJsonSpace(s_[pos_])) ++pos_;
  }
  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek() const { return s_[pos_]; }
  void Advance() { ++pos_; }

  // The next value's raw bytes, checked.
  kesh::Result<std::string_view> Value() {
    SkipSpace();
    if (AtEnd()) return Fail(UnexpectedEOF());
    const size_t start = pos_;
    const char c = s_[pos_];
    if (c == '"') {
      KESH_TRY(SkipString());
    } else if (c == '{' || c == '[') {
      KESH_TRY(SkipContainer());
    } else {
      while (pos_ < s_.size() && IsLiteralByte(s_[pos_])) ++pos_;
      if (pos_ == start) return Fail(InvalidChar(c, " looking for beginning of value"));
    }
    std::string_view raw = s_.substr(start, pos_ - start);
    if (!json::Valid(raw)) {
      std::string scratch;
      Status st = json::Compact(scratch, raw);
      return Fail(st ? Syntax("invalid JSON value") : st.error());
    }
    return raw;
  }

 private:
  static bool IsLiteralByte(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           c == '-' || c == '+' || c == '.';
  }

  // pos_ at the opening quote; leaves it after the closing one.
  Status SkipString() {
    for (++pos_; pos_ < s_.size(); ++pos_) {
      if (s_[pos_] == '\\') {
        ++pos_;
      } else if (s_[pos_] == '"') {
        ++pos_;
        return Ok();
      }
    }
    return Fail(UnexpectedEOF());
  }

  Status SkipContainer() {
    int depth = 0;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '"') {
        KESH_TRY(SkipString());
        continue;
      }
      ++pos_;
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return Ok();
      }
    }
    return Fail(UnexpectedEOF());
  }

  std::string_view s_;
  size_t pos_ = 0;
};

bool StartsValue(char c) {
  return c == '{' || c == '[' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' ||
         c == 'n';
}

}  // namespace

std::optional<std::string_view> Object::Get(std::string_view key) const {
  for (const Member& m : members)
    if (m.key == key) return std::string_view(m.val);
  return std::nullopt;
}

void Object::Set(std::string_view key, std::string val) {
  for (Member& m : members) {
    if (m.key == key) {
      m.val = std::move(val);
      return;
    }
  }
  members.push_back(Member{std::string(key), std::move(val)});
}

void Object::Del(std::string_view key) {
  std::erase_if(members, [&](const Member& m) { return m.key == key; });
}

kesh::Result<Object> ParseObject(std::string_view content) {
  content = TrimSpace(content);
  Object obj;
  if (content.empty()) return obj;

  Reader r(content);
  r.SkipSpace();
  if (r.Peek() != '{') {
    KESH_TRY(r.Value());
    return Fail(Code::kInvalidArgument, "not a JSON object");
  }
  r.Advance();
  for (bool first = true;; first = false) {
    r.SkipSpace();
    if (r.AtEnd()) return Fail(UnexpectedEOF());
    if (r.Peek() == '}') break;
    if (!first) {
      if (r.Peek() != ',') return Fail(InvalidChar(r.Peek(), " after object key:value pair"));
      r.Advance();
      r.SkipSpace();
      if (r.AtEnd()) return Fail(UnexpectedEOF());
    }
    const char k = r.Peek();
    if (k != '"') {
      if (StartsValue(k)) return Fail(Code::kInvalidArgument, "non-string key");
      return Fail(InvalidChar(k, " looking for beginning of object key string"));
    }
    KESH_ASSIGN_OR_RETURN(std::string_view key_raw, r.Value());
    KESH_ASSIGN_OR_RETURN(std::string key, json::Decode<std::string>(key_raw));
    r.SkipSpace();
    if (r.AtEnd()) return Fail(UnexpectedEOF());
    if (r.Peek() != ':') return Fail(InvalidChar(r.Peek(), " after object key"));
    r.Advance();
    KESH_ASSIGN_OR_RETURN(std::string_view val, r.Value());
    obj.members.push_back(Member{std::move(key), std::string(val)});
  }
  return obj;
}

std::string Reindent(std::string_view raw, std::string_view prefix, std::string_view indent) {
  std::string out;
  if (!json::Indent(out, raw, prefix, indent)) return std::string(TrimSpace(raw));
  return out;
}

std::string Render(const Object& obj, std::string_view indent) {
  if (obj.members.empty()) return "{}\n";
  std::string out = "{\n";
  for (size_t i = 0; i < obj.members.size(); ++i) {
    const Member& m = obj.members[i];
    out.append(indent);
    json::AppendString(out, m.key);
    out.append(": ");
    out.append(Reindent(m.val, indent, indent));
    if (i + 1 < obj.members.size()) out.push_back(',');
    out.push_back('\n');
  }
  out.append("}\n");
  return out;
}

std::string RawObject(const Object& obj) {
  std::string out = "{";
  for (size_t i = 0; i < obj.members.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::AppendString(out, obj.members[i].key);
    out.push_back(':');
    out.append(obj.members[i].val);
  }
  out.push_back('}');
  return out;
}

namespace internal {

void EncodingFault(const Error& err) {
  std::fprintf(stderr, "integrate: %s\n", err.text().c_str());
  std::abort();
}

}  // namespace internal

}  // namespace kesh::integrate
