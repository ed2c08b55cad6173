#include "base/json_stream.h"

#include <array>
#include <cstring>

#include "base/json_lex.h"
#include "base/json_scan.h"

namespace kesh::json::internal {
namespace {

constexpr std::string_view kEndOfInput = "unexpected end of JSON input";

// The text read so far holds no error, only its end is missing.
bool OnlyUnfinished(const Status& s) { return !s && s.error().text() == kEndOfInput; }

}  // namespace

void ListSplitter::Verbatim() { at_ = At::kVerbatim; }

namespace {

// The bytes Track looks at outside strings.
constexpr std::array<bool, 256> kStructural = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("\"{}[],")) t[c] = true;
  return t;
}();

// The run of backslashes that ends just before p[end], from p[from] on.
size_t SlashesBefore(std::string_view p, size_t from, size_t end) {
  size_t n = 0;
  while (end - n > from && p[end - n - 1] == '\\') ++n;
  return n;
}

}  // namespace

bool ListSplitter::Track(std::string_view p, size_t& i) {
  while (i < p.size()) {
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
        ++i;
        continue;
      }
      // The next quote that no backslash escapes (a run of them may end
      // the piece: the next piece's first byte is then escaped).
      const void* q = std::memchr(p.data() + i, '"', p.size() - i);
      if (q == nullptr) {
        escaped_ = SlashesBefore(p, i, p.size()) % 2 == 1;
        i = p.size();
        return false;
      }
      const size_t at = static_cast<size_t>(static_cast<const char*>(q) - p.data());
      const bool escaped = SlashesBefore(p, i, at) % 2 == 1;
      i = at + 1;
      if (!escaped) in_string_ = false;
      continue;
    }
    while (i < p.size() && !kStructural[static_cast<unsigned char>(p[i])]) ++i;
    if (i == p.size()) return false;
    switch (p[i]) {
      case '"':
        in_string_ = true;
        break;
      case '{':
      case '[':
        ++depth_;
        break;
      case '}':
      case ']':
        if (depth_ == 0) return true;
        --depth_;
        break;
      case ',':
        if (depth_ == 0) return true;
        break;
      default:
        break;
    }
    ++i;
  }
  return false;
}

Status ListSplitter::EndElement(char term) {
  element_.append("]]");
  Result<std::string> placeholder = hooks_.Element(element_);
  element_.resize(element_.size() - 2);
  if (placeholder) {
    skeleton_.append(*placeholder);
    return Ok();
  }
  if (Is(placeholder.error(), kErrOverBudget)) {
    failed_ = placeholder.error();
    return Fail(*failed_);
  }
  // Either a syntax error lies in the element, at the same place and with
  // the same text as in the whole text (it sits at the same depth, and the
  // byte after it is the real one), or the element is well formed and only
  // the whole text's parse refuses it (a number out of range): then it is
  // kept as written, for that parse to refuse.
  element_.push_back(term);
  const Status syntax = Scan(element_, nullptr, false);
  element_.pop_back();
  if (OnlyUnfinished(syntax)) {
    skeleton_.append(std::string_view(element_).substr(2));
    return Ok();
  }
  // The text's first error, unless the text before the element holds one.
  Status before = Scan(skeleton_, nullptr, false);
  failed_ = OnlyUnfinished(before) ? syntax.error() : before.error();
  return Fail(*failed_);
}

Status ListSplitter::Feed(std::string_view p) {
  if (failed_) return Fail(*failed_);
  size_t i = 0;
  while (i < p.size()) {
    if (at_ == At::kVerbatim) {
      skeleton_.append(p.substr(i));
      return Ok();
    }
    if (at_ == At::kKeyText) {
      const size_t from = i;
      bool done = false;
      while (i < p.size() && !done) {
        const char c = p[i++];
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else {
          done = c == '"';
        }
      }
      key_.append(p.substr(from, i - from));
      if (!done) continue;
      skeleton_.append(key_);
      Result<Document> key = Document::Parse(key_);
      key_.clear();
      if (!key) {
        Verbatim();
        continue;
      }
      lists_ = hooks_.Lists(*key->root().String());
      at_ = At::kColon;
      continue;
    }
    if (at_ == At::kOther) {
      const size_t from = i;
      const bool done = Track(p, i);
      skeleton_.append(p.substr(from, i - from));
      if (done) at_ = At::kAfterValue;
      continue;
    }
    if (at_ == At::kElement) {
      const size_t from = i;
      const bool done = Track(p, i);
      element_.append(p.substr(from, i - from));
      if (!done) continue;
      const char term = p[i];
      if (term == '}') {
        // Not an array's end: the text is broken here, as it stands.
        skeleton_.append(std::string_view(element_).substr(2));
        element_.clear();
        Verbatim();
        continue;
      }
      KESH_TRY(EndElement(term));
      element_.clear();
      skeleton_.push_back(term);
      ++i;
      at_ = term == ',' ? At::kNextElement : At::kAfterValue;
      continue;
    }
    // One structural byte.
    const char c = p[i];
    if (IsSpace(c)) {
      skeleton_.push_back(c);
      ++i;
      continue;
    }
    switch (at_) {
      case At::kRoot:
        if (c != '{') {
          Verbatim();
          continue;
        }
        at_ = At::kFirstKey;
        break;
      case At::kFirstKey:
      case At::kKey:
        if (c == '}' && at_ == At::kFirstKey) {
          at_ = At::kAfterRoot;
          break;
        }
        if (c != '"') {
          Verbatim();
          continue;
        }
        // The key's bytes, its opening quote among them, are kept whole.
        key_.assign(1, '"');
        escaped_ = false;
        at_ = At::kKeyText;
        ++i;
        continue;
      case At::kColon:
        if (c != ':') {
          Verbatim();
          continue;
        }
        at_ = At::kValue;
        break;
      case At::kValue:
        in_string_ = false;
        escaped_ = false;
        depth_ = 0;
        if (lists_ && c == '[') {
          hooks_.BeginList();
          at_ = At::kFirstElement;
          break;
        }
        at_ = At::kOther;
        continue;
      case At::kAfterValue:
        if (c == ',') {
          at_ = At::kKey;
        } else if (c == '}') {
          at_ = At::kAfterRoot;
        } else {
          Verbatim();
          continue;
        }
        break;
      case At::kFirstElement:
      case At::kNextElement:
        if (c == ']' && at_ == At::kFirstElement) {
          at_ = At::kAfterValue;
          break;
        }
        if (c == ']' || c == ',') {
          Verbatim();
          continue;
        }
        element_.assign("[[");
        in_string_ = false;
        escaped_ = false;
        depth_ = 0;
        at_ = At::kElement;
        continue;
      default:
        Verbatim();
        continue;
    }
    skeleton_.push_back(c);
    ++i;
  }
  return Ok();
}

Result<std::string> ListSplitter::Finish() {
  if (failed_) return Fail(*failed_);
  if (at_ == At::kElement) skeleton_.append(std::string_view(element_).substr(2));
  if (at_ == At::kKeyText) skeleton_.append(key_);
  element_.clear();
  key_.clear();
  at_ = At::kVerbatim;
  return std::move(skeleton_);
}

}  // namespace kesh::json::internal
