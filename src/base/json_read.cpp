#include "base/json_read.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/json.h"
#include "base/json_scan.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace kesh::json {

using Node = nlohmann::json;

namespace internal {

struct DocumentImpl {
  std::string source;  // repaired where Go would read U+FFFD
  Node root;

  // Exact source span of every node, built on first use (raw members and
  // number texts in errors need them; most documents never do).
  mutable std::once_flag spans_once;
  mutable std::unordered_map<const Node*, std::pair<size_t, size_t>> spans;

  void BuildSpans() const;
  size_t Walk(size_t pos, const Node* node) const;
  std::string_view SpanOf(const Node* node) const {
    std::call_once(spans_once, [this] { BuildSpans(); });
    auto it = spans.find(node);
    if (it == spans.end()) return {};
    return std::string_view(source).substr(it->second.first, it->second.second - it->second.first);
  }
  Value Wrap(const Node* n) const { return Value(n, this); }
};

namespace {

bool IsWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

void DocumentImpl::BuildSpans() const {
  size_t pos = 0;
  Walk(pos, &root);
}

// Walks the value at pos (after white space) in step with node, recording
// spans; node may be null for a value the tree does not keep (an earlier
// duplicate key). Returns the position after the value.
size_t DocumentImpl::Walk(size_t pos, const Node* node) const {
  const std::string_view s = source;
  while (pos < s.size() && IsWS(s[pos])) ++pos;
  const size_t start = pos;
  char c = s[pos];
  if (c == '{') {
    ++pos;
    const bool obj = node != nullptr && node->is_object();
    while (true) {
      while (IsWS(s[pos])) ++pos;
      if (s[pos] == '}') {
        ++pos;
        break;
      }
      if (s[pos] == ',') {
        ++pos;
        continue;
      }
      std::string key;
      pos = UnquoteAt(s, pos, key);
      while (IsWS(s[pos])) ++pos;
      ++pos;  // ':'
      const Node* child = nullptr;
      if (obj) {
        auto it = node->find(key);
        if (it != node->end()) child = &*it;
      }
      pos = Walk(pos, child);
    }
  } else if (c == '[') {
    ++pos;
    const bool arr = node != nullptr && node->is_array();
    size_t i = 0;
    while (true) {
      while (IsWS(s[pos])) ++pos;
      if (s[pos] == ']') {
        ++pos;
        break;
      }
      if (s[pos] == ',') {
        ++pos;
        continue;
      }
      const Node* child = arr && i < node->size() ? &(*node)[i] : nullptr;
      pos = Walk(pos, child);
      ++i;
    }
  } else if (c == '"') {
    ++pos;
    while (s[pos] != '"') pos += s[pos] == '\\' ? 2 : 1;
    ++pos;
  } else {
    while (pos < s.size() && !IsWS(s[pos]) && s[pos] != ',' && s[pos] != '}' && s[pos] != ']') {
      ++pos;
    }
  }
  if (node != nullptr) spans[node] = {start, pos};
  return pos;
}

}  // namespace internal

namespace {

const Node& N(const void* p) { return *static_cast<const Node*>(p); }

}  // namespace

// --- Document ----------------------------------------------------------------

Document::Document(std::unique_ptr<internal::DocumentImpl> impl) : impl_(std::move(impl)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Result<Document> Document::Parse(std::string_view text) {
  internal::ScanReport report;
  KESH_TRY(internal::Scan(text, nullptr, false, &report));
  auto impl = std::make_unique<internal::DocumentImpl>();
  impl->source = report.needs_repair ? internal::RepairStrings(text) : std::string(text);
  try {
    impl->root = Node::parse(impl->source);
  } catch (const std::exception& e) {
    // Only numbers beyond double's range get here: the syntax was checked.
    std::string_view what = e.what();
    if (auto close = what.find("] "); close != std::string_view::npos)
      what.remove_prefix(close + 2);
    return Fail(Code::kInvalidArgument, "json: " + std::string(what));
  }
  return Document(std::move(impl));
}

Value Document::root() const { return impl_->Wrap(&impl_->root); }

// --- Value -------------------------------------------------------------------

Kind Value::kind() const {
  if (!valid()) return Kind::kNull;
  switch (N(node_).type()) {
    case Node::value_t::boolean:
      return Kind::kBool;
    case Node::value_t::number_integer:
    case Node::value_t::number_unsigned:
    case Node::value_t::number_float:
      return Kind::kNumber;
    case Node::value_t::string:
      return Kind::kString;
    case Node::value_t::array:
      return Kind::kArray;
    case Node::value_t::object:
      return Kind::kObject;
    default:
      return Kind::kNull;
  }
}

bool Value::IsInteger() const {
  return valid() && (N(node_).is_number_integer() || N(node_).is_number_unsigned());
}

std::optional<std::string_view> Value::String() const {
  if (!valid() || !N(node_).is_string()) return std::nullopt;
  const auto& s = N(node_).get_ref<const std::string&>();
  return std::string_view(s);
}

std::optional<bool> Value::Bool() const {
  if (!valid() || !N(node_).is_boolean()) return std::nullopt;
  return N(node_).get<bool>();
}

std::optional<int64_t> Value::Int() const {
  if (!valid()) return std::nullopt;
  const Node& n = N(node_);
  if (n.is_number_unsigned()) {
    uint64_t u = n.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (n.is_number_integer()) return n.get<int64_t>();
  return std::nullopt;
}

std::optional<uint64_t> Value::Uint() const {
  if (!valid()) return std::nullopt;
  const Node& n = N(node_);
  if (n.is_number_unsigned()) return n.get<uint64_t>();
  if (n.is_number_integer()) {
    int64_t i = n.get<int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<double> Value::Double() const {
  if (!valid() || !N(node_).is_number()) return std::nullopt;
  return N(node_).get<double>();
}

Value Value::GetExact(std::string_view key) const {
  if (!valid() || !N(node_).is_object()) return {};
  auto it = N(node_).find(key);
  if (it == N(node_).end()) return {};
  return doc_->Wrap(&*it);
}

Value Value::Get(std::string_view key) const {
  if (!valid() || !N(node_).is_object()) return {};
  const Node& n = N(node_);
  auto it = n.find(key);
  if (it != n.end()) return doc_->Wrap(&*it);
  for (auto m = n.begin(); m != n.end(); ++m) {
    if (EqualFold(m.key(), key)) return doc_->Wrap(&*m);
  }
  return {};
}

Value Value::At(size_t i) const {
  if (!valid() || !N(node_).is_array() || i >= N(node_).size()) return {};
  return doc_->Wrap(&N(node_)[i]);
}

size_t Value::size() const {
  if (!valid()) return 0;
  const Node& n = N(node_);
  return n.is_array() || n.is_object() ? n.size() : 0;
}

void Value::VisitMembers(void* ctx, bool (*fn)(void*, std::string_view, Value)) const {
  if (!valid() || !N(node_).is_object()) return;
  const Node& n = N(node_);
  for (auto it = n.begin(); it != n.end(); ++it) {
    if (!fn(ctx, it.key(), doc_->Wrap(&*it))) return;
  }
}

void Value::VisitElements(void* ctx, bool (*fn)(void*, Value)) const {
  if (!valid() || !N(node_).is_array()) return;
  for (const Node& e : N(node_)) {
    if (!fn(ctx, doc_->Wrap(&e))) return;
  }
}

std::string_view Value::RawText() const {
  if (!valid()) return {};
  return doc_->SpanOf(static_cast<const Node*>(node_));
}

namespace {

void DumpNode(Writer& w, const Node& n) {
  switch (n.type()) {
    case Node::value_t::boolean:
      w.Bool(n.get<bool>());
      break;
    case Node::value_t::number_integer:
      w.Int(n.get<int64_t>());
      break;
    case Node::value_t::number_unsigned:
      w.Uint(n.get<uint64_t>());
      break;
    case Node::value_t::number_float:
      w.Double(n.get<double>());
      break;
    case Node::value_t::string:
      w.String(n.get_ref<const std::string&>());
      break;
    case Node::value_t::array:
      w.BeginArray();
      for (const Node& e : n) DumpNode(w, e);
      w.EndArray();
      break;
    case Node::value_t::object:
      w.BeginObject();
      for (auto it = n.begin(); it != n.end(); ++it) {
        w.Key(it.key());
        DumpNode(w, *it);
      }
      w.EndObject();
      break;
    default:
      w.Null();
      break;
  }
}

}  // namespace

std::string Value::Dump() const {
  std::string out;
  if (!valid()) return out;
  Writer w(out);
  DumpNode(w, N(node_));
  return out;
}

std::string_view Value::KindName() const {
  switch (kind()) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "null";
}

// --- DecodeState -------------------------------------------------------------

Error DecodeState::TypeError(std::string_view what, std::string_view type_name) const {
  std::string text = "json: cannot unmarshal ";
  text.append(what);
  if (stack_.empty()) {
    text.append(" into Go value of type ");
  } else {
    text.append(" into Go struct field ");
    text.append(stack_.back().record);
    text.push_back('.');
    for (size_t i = 0; i < stack_.size(); ++i) {
      if (i) text.push_back('.');
      text.append(stack_[i].key);
    }
    text.append(" of type ");
  }
  text.append(type_name);
  return Error(Code::kInvalidArgument, std::move(text));
}

}  // namespace kesh::json
