#include "base/json_record.h"

#include "base/strconv.h"
#include "base/strings.h"

namespace kesh::json::internal {

std::string RecordTypeName(std::string_view record) { return std::string(record); }

Error QuotedMisuse(const Value& v, std::string_view type_name) {
  std::string text = "json: invalid use of ,string struct tag, trying to unmarshal ";
  if (auto s = v.String()) {
    text.append(Quote(*s));
  } else {
    text.append("unquoted value");
  }
  text.append(" into ");
  text.append(type_name);
  return Error(Code::kInvalidArgument, std::move(text));
}

Status DecodeQuotedLiteral(DecodeState&, const Value& v, std::string_view type_name,
                           std::optional<Document>& holder, Value& inner) {
  auto content = v.String();
  if (!content) return Fail(QuotedMisuse(v, type_name));
  auto doc = Document::Parse(*content);
  if (!doc) return Fail(QuotedMisuse(v, type_name));
  holder.emplace(std::move(*doc));
  inner = holder->root();
  if (inner.IsArray() || inner.IsObject()) return Fail(QuotedMisuse(v, type_name));
  return Ok();
}

bool FitsSigned(const Value& v, int64_t lo, int64_t hi, int64_t* out) {
  auto i = v.Int();
  if (!i || *i < lo || *i > hi) return false;
  *out = *i;
  return true;
}

bool FitsUnsigned(const Value& v, uint64_t hi, uint64_t* out) {
  auto u = v.Uint();
  if (!u || *u > hi) return false;
  *out = *u;
  return true;
}

std::string NumberWhat(const Value& v) {
  std::string what = "number ";
  what.append(v.RawText());
  return what;
}

bool EqualFoldKey(std::string_view a, std::string_view b) { return EqualFold(a, b); }

void DecodeTable::Add(DecodeEntry e, int depth) {
  auto it = exact_.find(e.key);
  if (it != exact_.end()) {
    // Go's dominance rule: the shallower member wins; at equal depth the
    // first declared one is kept.
    if (depth < depths_[it->second]) {
      entries_[it->second] = std::move(e);
      depths_[it->second] = depth;
    }
    return;
  }
  exact_.emplace(e.key, entries_.size());
  entries_.push_back(std::move(e));
  depths_.push_back(depth);
}

const DecodeEntry* DecodeTable::Find(std::string_view key) const {
  auto it = exact_.find(key);
  if (it != exact_.end()) return &entries_[it->second];
  for (const DecodeEntry& e : entries_) {
    if (EqualFold(e.key, key)) return &e;
  }
  return nullptr;
}

}  // namespace kesh::json::internal
