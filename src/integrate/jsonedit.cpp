#include "integrate/jsonedit.h"

#include <algorithm>
#include <cstdint>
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
// syntax is then checked by the JSON scanner, whose error texts it keeps.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  void SkipSpace() {
    while (pos_ < s_.size() && IsJsonSpace(s_[pos_])) ++pos_;
  }
  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek() const { return s_[pos_]; }
  void Advance() { ++pos_; }
  size_t pos() const { return pos_; }
  void Seek(size_t pos) { pos_ = pos; }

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

// Where one member or element stands in a text: item is where it begins
// (its key, for a member), [val, end) its value.
struct Item {
  std::string key;
  size_t item = 0, val = 0, end = 0;
};

// An object or array of a text: the positions of its brackets and items.
struct Container {
  char kind = 0;
  size_t open = 0, close = 0;
  std::vector<Item> items;
};

// The items of the object or array whose bracket is at open, with the
// errors a JSON reader gives.
kesh::Result<Container> Scan(std::string_view text, size_t open) {
  Container c;
  c.kind = text[open];
  c.open = open;
  const bool object = c.kind == '{';
  const char closing = object ? '}' : ']';
  Reader r(text);
  r.Seek(open + 1);
  for (bool first = true;; first = false) {
    r.SkipSpace();
    if (r.AtEnd()) return Fail(UnexpectedEOF());
    if (r.Peek() == closing) break;
    if (!first) {
      if (r.Peek() != ',')
        return Fail(InvalidChar(r.Peek(),
                                object ? " after object key:value pair" : " after array element"));
      r.Advance();
      r.SkipSpace();
      if (r.AtEnd()) return Fail(UnexpectedEOF());
    }
    Item it;
    it.item = r.pos();
    if (object) {
      const char k = r.Peek();
      if (k != '"') {
        if (StartsValue(k)) return Fail(Code::kInvalidArgument, "non-string key");
        return Fail(InvalidChar(k, " looking for beginning of object key string"));
      }
      KESH_ASSIGN_OR_RETURN(std::string_view key_raw, r.Value());
      KESH_ASSIGN_OR_RETURN(it.key, json::Decode<std::string>(key_raw));
      r.SkipSpace();
      if (r.AtEnd()) return Fail(UnexpectedEOF());
      if (r.Peek() != ':') return Fail(InvalidChar(r.Peek(), " after object key"));
      r.Advance();
    }
    KESH_ASSIGN_OR_RETURN(std::string_view val, r.Value());
    it.val = static_cast<size_t>(val.data() - text.data());
    it.end = it.val + val.size();
    c.items.push_back(std::move(it));
  }
  c.close = r.pos();
  return c;
}

// Both in the compact form the installer writes (with <, >, & escaped), so
// a value it passed through counts as the same.
bool SameValue(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto ca = json::Encode(json::Raw{std::string(a)});
  auto cb = json::Encode(json::Raw{std::string(b)});
  return ca && cb && *ca == *cb;
}

// The white space that begins the line holding pos.
std::string_view LineIndent(std::string_view text, size_t pos) {
  size_t start = pos == 0 ? std::string_view::npos : text.rfind('\n', pos - 1);
  start = start == std::string_view::npos ? 0 : start + 1;
  size_t end = start;
  while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
  return text.substr(start, end - start);
}

constexpr size_t kNone = static_cast<size_t>(-1);

// A UTF-8 byte-order mark some editors put first; it is kept, never read.
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

size_t SkipBOMAndSpace(std::string_view text) {
  size_t pos = text.starts_with(kBOM) ? kBOM.size() : 0;
  while (pos < text.size() && IsJsonSpace(text[pos])) ++pos;
  return pos;
}

// Which old items stay (paired with the new value they become, kNone when
// the item goes) and from which new item on the rest are added after them.
struct Alignment {
  std::vector<size_t> pair;
  size_t added_from = 0;
};

class Rewriter {
 public:
  Rewriter(std::string_view text, std::string_view indent)
      : text_(text), indent_(indent), nl_(text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n") {}

  // The text that takes the place of [val, end) for the value next; unit
  // is one level of the layout around it.
  std::string Value(size_t val, size_t end, std::string_view next, std::string_view unit) const {
    const std::string_view old = text_.substr(val, end - val);
    if (SameValue(old, next)) return std::string(old);
    const std::string_view want = TrimSpace(next);
    if (!want.empty() && !old.empty() && want.front() == old.front() &&
        (old.front() == '{' || old.front() == '[')) {
      if (std::optional<std::string> edited = Edit(val, want)) return *std::move(edited);
    }
    return Lines(Reindent(want, LineIndent(text_, val), unit));
  }

  // The container at open edited into next (its members or elements), or
  // none when that is not a removal, edit and addition of items.
  std::optional<std::string> Edit(size_t open, std::string_view next) const {
    Result<Container> c = Scan(text_, open);
    if (!c || c->items.empty()) return std::nullopt;
    std::vector<Member> want;
    if (c->kind == '{') {
      Result<Object> obj = ParseObject(next);
      if (!obj) return std::nullopt;
      want = std::move(obj->members);
    } else {
      Result<std::vector<json::Raw>> list = json::Decode<std::vector<json::Raw>>(next);
      if (!list) return std::nullopt;
      for (json::Raw& e : *list) want.push_back(Member{"", std::move(e.bytes)});
    }
    return Edit(*c, want);
  }

  std::optional<std::string> Edit(const Container& c, const std::vector<Member>& want) const {
    std::optional<Alignment> a = Align(c, want);
    if (!a) return std::nullopt;
    // What is added follows the last item, laid out as it is.
    const Item& last = c.items.back();
    size_t ws = last.item;
    while (ws > 0 && IsJsonSpace(text_[ws - 1])) --ws;
    const std::string_view lead = text_.substr(ws, last.item - ws);
    const size_t nl = lead.rfind('\n');
    const std::string_view unit =
        nl == std::string_view::npos ? indent_ : Unit(c.open, lead.substr(nl + 1));
    std::string out(1, c.kind);
    bool first = true;
    for (size_t i = 0; i < c.items.size(); ++i) {
      if (a->pair[i] == kNone) continue;
      const Item& it = c.items[i];
      // The first item kept keeps the space after the bracket; each other
      // keeps the separator that stood before it.
      if (first) {
        out.append(text_.substr(c.open + 1, c.items[0].item - c.open - 1));
      } else {
        out.append(SeparatorOf(c, i));
      }
      out.append(text_.substr(it.item, it.val - it.item));
      out.append(Value(it.val, it.end, want[a->pair[i]].val, unit));
      first = false;
    }
    for (size_t i = a->added_from; i < want.size(); ++i) {
      std::string item;
      if (c.kind == '{') {
        json::AppendString(item, want[i].key);
        item.append(KeySeparator(c));
      }
      if (nl == std::string_view::npos) {
        if (!first) out.append(ItemSeparator(c));
        item.append(TrimSpace(want[i].val));
      } else {
        const std::string_view at = lead.substr(nl + 1);
        out.append(first ? lead : "," + nl_ + std::string(at));
        item.append(Lines(Reindent(want[i].val, at, unit)));
      }
      out.append(item);
      first = false;
    }
    if (first) {
      out.push_back(c.kind == '{' ? '}' : ']');
      return out;
    }
    size_t tail = c.items.back().end;
    out.append(text_.substr(tail, c.close + 1 - tail));
    return out;
  }

 private:
  std::optional<Alignment> Align(const Container& c, const std::vector<Member>& want) const {
    Alignment a;
    a.pair.assign(c.items.size(), kNone);
    if (c.kind == '{') {
      size_t j = 0;
      for (size_t i = 0; i < c.items.size(); ++i)
        if (j < want.size() && want[j].key == c.items[i].key) a.pair[i] = j++;
      a.added_from = j;
      return a;
    }
    // Elements the same on both sides anchor the rest; between anchors an
    // old element is edited into the next new one of its kind, or goes.
    const size_t n = c.items.size(), m = want.size();
    std::vector<std::vector<uint32_t>> lcs(n + 1, std::vector<uint32_t>(m + 1, 0));
    for (size_t i = n; i-- > 0;)
      for (size_t j = m; j-- > 0;)
        lcs[i][j] = Same(c, i, want[j].val) ? lcs[i + 1][j + 1] + 1
                                            : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    size_t i = 0, j = 0;
    std::vector<std::pair<size_t, size_t>> anchors;
    while (i < n && j < m) {
      if (Same(c, i, want[j].val)) {
        anchors.emplace_back(i++, j++);
      } else if (lcs[i + 1][j] >= lcs[i][j + 1]) {
        ++i;
      } else {
        ++j;
      }
    }
    anchors.emplace_back(n, m);
    size_t oi = 0, wj = 0;
    size_t last_paired = 0;
    bool any = false;
    for (auto [ai, aj] : anchors) {
      for (; oi < ai && wj < aj; ++oi) {
        const char kind = text_[c.items[oi].val];
        const std::string_view w = TrimSpace(want[wj].val);
        if ((kind == '{' || kind == '[') && !w.empty() && w.front() == kind) {
          a.pair[oi] = wj++;
          last_paired = a.pair[oi];
          any = true;
        }
      }
      oi = ai;
      if (wj < aj) {
        // New elements between kept ones: only additions at the end are
        // laid out in place.
        if (ai != n) return std::nullopt;
        a.added_from = wj;
        break;
      }
      if (ai < n) {
        a.pair[ai] = aj;
        last_paired = aj;
        any = true;
        oi = ai + 1;
        wj = aj + 1;
      } else {
        a.added_from = wj;
      }
    }
    if (any && a.added_from <= last_paired && a.added_from < m) return std::nullopt;
    return a;
  }

  bool Same(const Container& c, size_t i, std::string_view want) const {
    const Item& it = c.items[i];
    return SameValue(text_.substr(it.val, it.end - it.val), want);
  }

  // The comma and space in front of item i (i > 0) as written.
  std::string_view SeparatorOf(const Container& c, size_t i) const {
    const size_t from = c.items[i - 1].end;
    return text_.substr(from, c.items[i].item - from);
  }

  // How this container separates its items on one line.
  std::string ItemSeparator(const Container& c) const {
    if (c.items.size() >= 2) return std::string(SeparatorOf(c, c.items.size() - 1));
    return ", ";
  }

  // How this container's last member separates its key from its value.
  std::string KeySeparator(const Container& c) const {
    const Item& it = c.items.back();
    if (c.kind == '{' && it.val > it.item) {
      size_t k = it.item + 1;
      while (k < it.val && text_[k] != '"') k += text_[k] == '\\' ? 2 : 1;
      if (k + 1 <= it.val) return std::string(text_.substr(k + 1, it.val - k - 1));
    }
    return ": ";
  }

  // Text laid out with "\n" in the line ends the file uses.
  std::string Lines(std::string s) const {
    if (nl_ == "\n") return s;
    std::string out;
    for (char ch : s) {
      if (ch == '\n') out.append(nl_);
      else out.push_back(ch);
    }
    return out;
  }

  // One level of the container's layout: its items' indent less its own.
  std::string_view Unit(size_t open, std::string_view items) const {
    const std::string_view own = LineIndent(text_, open);
    if (items.size() > own.size() && items.starts_with(own)) return items.substr(own.size());
    return indent_;
  }

  std::string_view text_;
  std::string_view indent_;
  std::string nl_;
};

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
  if (content.starts_with(kBOM)) content.remove_prefix(kBOM.size());
  content = TrimSpace(content);
  Object obj;
  if (content.empty()) return obj;
  if (content.front() != '{') {
    Reader r(content);
    KESH_TRY(r.Value());
    return Fail(Code::kInvalidArgument, "not a JSON object");
  }
  KESH_ASSIGN_OR_RETURN(Container c, Scan(content, 0));
  for (Item& it : c.items)
    obj.members.push_back(
        Member{std::move(it.key), std::string(content.substr(it.val, it.end - it.val))});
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

std::string Rewrite(std::string_view content, const Object& next, std::string_view indent) {
  const size_t open = SkipBOMAndSpace(content);
  if (open >= content.size() || content[open] != '{') {
    // Nothing to keep but what leads the file (a mark, white space).
    if (TrimSpace(content.substr(open)).empty())
      return std::string(content.substr(0, open)) + Render(next, indent);
    return Render(next, indent);
  }
  Result<Container> c = Scan(content, open);
  if (!c) return Render(next, indent);
  const Rewriter rw(content, indent);
  std::string body;
  if (c->items.empty()) {
    body = Render(next, indent);
    body.pop_back();
    if (content.find("\r\n") != std::string_view::npos) {
      std::string crlf;
      for (char ch : body) crlf.append(ch == '\n' ? "\r\n" : std::string(1, ch));
      body = std::move(crlf);
    }
  } else if (std::optional<std::string> edited = rw.Edit(*c, next.members)) {
    body = *std::move(edited);
  } else {
    return Render(next, indent);
  }
  std::string out(content.substr(0, open));
  out.append(body);
  out.append(content.substr(c->close + 1));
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
