#include "otelexport/plist.h"

#include <cmath>
#include <optional>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace kesh::otelexport {

namespace {

// Deeper nesting than any settings list has; it keeps a hostile file from
// exhausting the stack.
constexpr int kMaxDepth = 128;
// How many steps pass between two looks at the context.
constexpr size_t kStepsPerCheck = 1024;

bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':' || c == '.' || c == '-';
}

bool Space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

struct Tag {
  std::string name;
  bool empty = false;  // written <name/>
};

class Parser {
 public:
  Parser(const Context& ctx, std::string_view s, json::Writer& w) : ctx_(ctx), s_(s), w_(w) {}

  Status Run() {
    if (s_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    if (s_.substr(pos_).starts_with("bplist")) return Bad("a binary property list");
    KESH_TRY(SkipMisc());
    KESH_ASSIGN_OR_RETURN(Tag root, OpenTag());
    if (root.name == "plist") {
      if (root.empty) return Bad("an empty plist element");
      KESH_TRY(SkipMisc());
      KESH_ASSIGN_OR_RETURN(Tag top, OpenTag());
      KESH_TRY(Value(top, 0));
      KESH_TRY(SkipMisc());
      KESH_TRY(CloseTag("plist"));
    } else {
      KESH_TRY(Value(root, 0));
    }
    KESH_TRY(SkipMisc());
    if (pos_ != s_.size()) return Bad("text after the end of the list");
    return Ok();
  }

 private:
  Status Bad(std::string_view what) const {
    return Fail(Code::kInvalidArgument,
                "property list: " + std::string(what) + " at byte " + std::to_string(pos_));
  }

  Status Step() {
    if (++steps_ % kStepsPerCheck == 0 && ctx_.IsDone()) {
      return Fail(Wrap(ctx_.Err().error(), "property list"));
    }
    return Ok();
  }

  bool At(std::string_view lit) const { return s_.substr(pos_).starts_with(lit); }

  void SkipSpace() {
    while (pos_ < s_.size() && Space(s_[pos_])) ++pos_;
  }

  // Skips past the next occurrence of end; false when there is none.
  bool SkipPast(std::string_view end) {
    size_t at = s_.find(end, pos_);
    if (at == std::string_view::npos) return false;
    pos_ = at + end.size();
    return true;
  }

  // White space, comments, processing instructions and a document type.
  Status SkipMisc() {
    for (;;) {
      KESH_TRY(Step());
      SkipSpace();
      if (At("<!--")) {
        if (!SkipPast("-->")) return Bad("an unclosed comment");
      } else if (At("<?")) {
        if (!SkipPast("?>")) return Bad("an unclosed processing instruction");
      } else if (At("<!DOCTYPE")) {
        int brackets = 0;
        for (;; ++pos_) {
          if (pos_ >= s_.size()) return Bad("an unclosed document type");
          char c = s_[pos_];
          if (c == '[') ++brackets;
          if (c == ']') --brackets;
          if (c == '>' && brackets <= 0) break;
        }
        ++pos_;
      } else {
        return Ok();
      }
    }
  }

  Result<Tag> OpenTag() {
    if (!At("<") || At("</")) return Fail(Bad("no element where a value belongs").error());
    ++pos_;
    Tag tag;
    while (pos_ < s_.size() && NameChar(s_[pos_])) tag.name += s_[pos_++];
    if (tag.name.empty()) return Fail(Bad("an element without a name").error());
    for (;;) {
      KESH_TRY(Step());
      SkipSpace();
      if (At("/>")) {
        pos_ += 2;
        tag.empty = true;
        return tag;
      }
      if (At(">")) {
        ++pos_;
        return tag;
      }
      // An attribute: name = "value" or 'value'.
      size_t start = pos_;
      while (pos_ < s_.size() && NameChar(s_[pos_])) ++pos_;
      if (pos_ == start) return Fail(Bad("a malformed element").error());
      SkipSpace();
      if (!At("=")) return Fail(Bad("an attribute without a value").error());
      ++pos_;
      SkipSpace();
      if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) {
        return Fail(Bad("an unquoted attribute").error());
      }
      const char quote[2] = {s_[pos_], '\0'};
      ++pos_;
      if (!SkipPast(quote)) return Fail(Bad("an unclosed attribute").error());
    }
  }

  Status CloseTag(std::string_view name) {
    if (!At("</")) return Bad("a missing end of " + std::string(name));
    pos_ += 2;
    if (!At(name)) return Bad("a mismatched end of " + std::string(name));
    pos_ += name.size();
    SkipSpace();
    if (!At(">")) return Bad("a malformed end of " + std::string(name));
    ++pos_;
    return Ok();
  }

  // The character data up to the element's end, entities and CDATA
  // sections decoded, comments dropped; the end tag is consumed.
  Result<std::string> Text(const Tag& tag) {
    std::string out;
    if (tag.empty) return out;
    for (;;) {
      KESH_TRY(Step());
      if (pos_ >= s_.size()) return Fail(Bad("an unclosed " + tag.name).error());
      if (At("</")) break;
      if (At("<!--")) {
        if (!SkipPast("-->")) return Fail(Bad("an unclosed comment").error());
      } else if (At("<![CDATA[")) {
        size_t start = pos_ + 9;
        size_t end = s_.find("]]>", start);
        if (end == std::string_view::npos) return Fail(Bad("an unclosed CDATA section").error());
        out.append(s_.substr(start, end - start));
        pos_ = end + 3;
      } else if (s_[pos_] == '<') {
        return Fail(Bad("an element inside " + tag.name).error());
      } else if (s_[pos_] == '&') {
        KESH_TRY(Entity(out));
      } else {
        out += s_[pos_++];
      }
    }
    KESH_TRY(CloseTag(tag.name));
    return out;
  }

  Status Entity(std::string& out) {
    size_t semi = s_.find(';', pos_);
    if (semi == std::string_view::npos || semi - pos_ > 12) return Bad("a malformed entity");
    std::string_view name = s_.substr(pos_ + 1, semi - pos_ - 1);
    if (name == "lt") {
      out += '<';
    } else if (name == "gt") {
      out += '>';
    } else if (name == "amp") {
      out += '&';
    } else if (name == "quot") {
      out += '"';
    } else if (name == "apos") {
      out += '\'';
    } else if (name.starts_with("#")) {
      std::string_view digits = name.substr(1);
      int base = 10;
      if (digits.starts_with("x")) {
        digits.remove_prefix(1);
        base = 16;
      }
      Result<int64_t> n = ParseInt(digits, base, 32);
      if (!n || *n <= 0 || !ValidRune(static_cast<char32_t>(*n)) || digits.starts_with("+") ||
          digits.starts_with("-"))
        return Bad("a malformed character reference");
      AppendRune(out, static_cast<char32_t>(*n));
    } else {
      return Bad("an unknown entity");
    }
    pos_ = semi + 1;
    return Ok();
  }

  // Reads the value element begun by tag and writes it.
  Status Value(const Tag& tag, int depth) {
    KESH_TRY(Step());
    if (depth > kMaxDepth) return Bad("nesting too deep");
    const std::string& n = tag.name;
    if (n == "dict") return Dict(tag, depth);
    if (n == "array") return Array(tag, depth);
    if (n == "string") {
      KESH_ASSIGN_OR_RETURN(std::string text, Text(tag));
      w_.String(text);
      return Ok();
    }
    if (n == "true" || n == "false") {
      KESH_ASSIGN_OR_RETURN(std::string text, Text(tag));
      if (!TrimSpace(text).empty()) return Bad("text inside " + n);
      w_.Bool(n == "true");
      return Ok();
    }
    if (n == "integer") {
      KESH_ASSIGN_OR_RETURN(std::string text, Text(tag));
      std::string_view digits = TrimSpace(text);
      if (Result<int64_t> v = ParseInt(digits, 10, 64)) {
        w_.Int(*v);
      } else if (Result<uint64_t> u = ParseUint(TrimPrefix(digits, "+"), 10, 64)) {
        w_.Uint(*u);
      } else {
        return Bad("an integer that does not read");
      }
      return Ok();
    }
    if (n == "real") {
      KESH_ASSIGN_OR_RETURN(std::string text, Text(tag));
      Result<double> v = ParseFloat(TrimSpace(text), 64);
      if (!v || !std::isfinite(*v)) return Bad("a real that JSON cannot hold");
      w_.Double(*v);
      return Ok();
    }
    if (n == "data" || n == "date") {
      KESH_TRY(Text(tag));
      w_.Null();
      return Ok();
    }
    return Bad("an element of unknown kind");
  }

  Status Dict(const Tag& tag, int depth) {
    w_.BeginObject();
    if (!tag.empty) {
      for (;;) {
        KESH_TRY(SkipMisc());
        if (At("</")) break;
        KESH_ASSIGN_OR_RETURN(Tag key, OpenTag());
        if (key.name != "key") return Bad("a dictionary member without a key");
        KESH_ASSIGN_OR_RETURN(std::string name, Text(key));
        KESH_TRY(SkipMisc());
        if (At("</")) return Bad("a key without a value");
        KESH_ASSIGN_OR_RETURN(Tag value, OpenTag());
        w_.Key(name);
        KESH_TRY(Value(value, depth + 1));
      }
      KESH_TRY(CloseTag("dict"));
    }
    w_.EndObject();
    return Ok();
  }

  Status Array(const Tag& tag, int depth) {
    w_.BeginArray();
    if (!tag.empty) {
      for (;;) {
        KESH_TRY(SkipMisc());
        if (At("</")) break;
        KESH_ASSIGN_OR_RETURN(Tag value, OpenTag());
        KESH_TRY(Value(value, depth + 1));
      }
      KESH_TRY(CloseTag("array"));
    }
    w_.EndArray();
    return Ok();
  }

  const Context& ctx_;
  std::string_view s_;
  json::Writer& w_;
  size_t pos_ = 0;
  size_t steps_ = 0;
};

}  // namespace

Result<std::string> PlistToJSON(const Context& ctx, std::string_view text) {
  if (ctx.IsDone()) return Fail(Wrap(ctx.Err().error(), "property list"));
  std::string out;
  json::Writer w(out);
  Parser parser(ctx, text, w);
  KESH_TRY(parser.Run());
  KESH_TRY(w.status());
  if (out.size() > kPlistMaxBytes) {
    return Fail(Code::kInvalidArgument, "property list: more than 1 MiB as JSON");
  }
  return out;
}

Result<std::string> ReadPlist(const Context& ctx, const std::string& path) {
  KESH_ASSIGN_OR_RETURN(std::string text, ReadFileBounded(path, kPlistMaxBytes));
  return PlistToJSON(ctx, text);
}

}  // namespace kesh::otelexport
