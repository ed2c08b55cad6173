#include "base/json_record.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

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

namespace {

// The own keys of every record an inlined record sits in, innermost first.
struct Shadow {
  std::span<const FieldEntry> fields;
  const Shadow* outer;
  bool Hides(std::string_view key) const {
    for (const Shadow* s = this; s != nullptr; s = s->outer) {
      for (const FieldEntry& f : s->fields) {
        if (!f.inlined && f.key == key) return true;
      }
    }
    return false;
  }
};

// A member of a common plain type, written as EncodeAny, IsEmpty and IsZero
// would: empty and zero alike are false, 0 and "" (and a double's zero for
// omit zero is +0 only).
template <class M, class Put>
void EncodeLeaf(Writer& w, const FieldEntry& f, const char* m, Put put) {
  const M& v = *reinterpret_cast<const M*>(m);
  if constexpr (std::is_same_v<M, std::string>) {
    if ((f.omit_empty || f.omit_zero) && v.empty()) return;
  } else if constexpr (std::is_same_v<M, double>) {
    if (f.omit_empty && v == 0) return;
    if (f.omit_zero && v == 0 && !std::signbit(v)) return;
  } else {
    if ((f.omit_empty || f.omit_zero) && v == M{}) return;
  }
  w.Key(f.key);
  put(v);
}

void EncodeFieldsUnder(Writer& w, const char* rec, std::span<const FieldEntry> fields,
                       const Shadow* shadow) {
  for (const FieldEntry& f : fields) {
    const char* m = MemberAt(rec, f);
    if (f.inlined) {
      const Shadow mine{fields, shadow};
      EncodeFieldsUnder(w, m, f.inner, &mine);
      continue;
    }
    if (shadow != nullptr && shadow->Hides(f.key)) continue;
    switch (f.kind) {
      case LeafKind::kString:
        EncodeLeaf<std::string>(w, f, m, [&](const std::string& v) { w.String(v); });
        continue;
      case LeafKind::kBool:
        EncodeLeaf<bool>(w, f, m, [&](bool v) { w.Bool(v); });
        continue;
      case LeafKind::kInt64:
        EncodeLeaf<int64_t>(w, f, m, [&](int64_t v) { w.Int(v); });
        continue;
      case LeafKind::kInt32:
        EncodeLeaf<int32_t>(w, f, m, [&](int32_t v) { w.Int(v); });
        continue;
      case LeafKind::kUint64:
        EncodeLeaf<uint64_t>(w, f, m, [&](uint64_t v) { w.Uint(v); });
        continue;
      case LeafKind::kDouble:
        EncodeLeaf<double>(w, f, m, [&](double v) { w.Double(v); });
        continue;
      case LeafKind::kOther:
        break;
    }
    if (f.omit_empty && f.is_empty(m)) continue;
    if (f.omit_zero && f.is_zero(m)) continue;
    w.Key(f.key);
    f.encode(w, m);
  }
}

// The box a member sits in, when it sits in one.
struct BoxAt {
  std::ptrdiff_t offset = 0;
  OpenFn open = nullptr;
  size_t size = 0;
};

void AddLayout(DecodeTable& table, const DecodeLayout& layout, std::ptrdiff_t base, int depth,
               BoxAt box) {
  std::span<const FieldEntry> fields = layout.fields;
  for (size_t i = 0; i < fields.size(); ++i) {
    const FieldEntry& f = fields[i];
    if (f.inlined && layout.open[i] != nullptr) {
      // One level of boxes: a member's place is its box's record plus its offset.
      if (box.open != nullptr) std::abort();
      AddLayout(table, layout.inner[i](), 0, depth + 1, BoxAt{base + f.offset, layout.open[i], layout.size[i]});
    } else if (f.inlined) {
      AddLayout(table, layout.inner[i](), base + f.offset, depth + 1, box);
    } else if (layout.open[i] != nullptr) {
      if (box.open != nullptr) std::abort();
      table.Add(DecodeEntry{f.key, f.offset, layout.decode[i], base + f.box_offset, layout.open[i],
                            layout.size[i]},
                depth);
    } else {
      table.Add(DecodeEntry{f.key, base + f.offset, layout.decode[i], box.offset, box.open, box.size},
                depth);
    }
  }
}

}  // namespace

bool TableIsZero(const void* rec, std::span<const FieldEntry> fields) {
  for (const FieldEntry& f : fields) {
    // An inlined record's is_zero (a box's among them) reads the member
    // itself; a member in a box is read where it lies.
    const char* r = static_cast<const char*>(rec);
    if (!f.is_zero(f.inlined ? r + f.offset : MemberAt(r, f))) return false;
  }
  return true;
}

void EncodeTableFields(Writer& w, const void* rec, std::span<const FieldEntry> fields) {
  EncodeFieldsUnder(w, static_cast<const char*>(rec), fields, nullptr);
}

void EncodeTableRecord(Writer& w, const void* rec, std::span<const FieldEntry> fields) {
  w.BeginObject();
  EncodeFieldsUnder(w, static_cast<const char*>(rec), fields, nullptr);
  w.EndObject();
}

DecodeTable BuildDecodeTable(const DecodeLayout& layout) {
  DecodeTable table;
  AddLayout(table, layout, 0, 0, BoxAt{});
  return table;
}

Status DecodeMember(DecodeState& st, std::string_view name, const DecodeEntry& e,
                    const Value& mv, void* out) {
  char* base = static_cast<char*>(out);
  if (e.open != nullptr) {
    // A null leaves a member as it is, and an empty box's members are
    // defaults already: the box is made for a value only.
    bool made = false;
    base = static_cast<char*>(e.open(base + e.box_offset, !mv.IsNull(), &made));
    if (base == nullptr) return Ok();
    if (made) KESH_TRY(st.ChargeElements(1, e.box_size));
  }
  st.PushField(name, e.key);
  Status s = e.decode(st, mv, base + e.offset);
  st.PopField();
  return s;
}

Status DecodeTableRecord(DecodeState& st, const Value& v, void* out, std::string_view name,
                         const DecodeTable& table) {
  Status s = Ok();
  size_t cursor = 0;
  v.ForEachMember([&](std::string_view key, Value mv) {
    const DecodeEntry* e = table.FindInOrder(key, &cursor);
    if (e == nullptr) return true;
    s = DecodeMember(st, name, *e, mv, out);
    return s.has_value();
  });
  return s;
}

namespace {

// ASCII with no capital: Unicode folding maps such a text only onto
// itself among keys of the same kind (ASCII folding touches A-Z alone; a
// byte past 0x7F may begin a rune that folds to ASCII, as the Kelvin sign
// folds to k).
bool LowerASCII(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80 || (c >= 'A' && c <= 'Z')) return false;
  return true;
}

}  // namespace

void DecodeTable::Add(DecodeEntry e, int depth) {
  if (!LowerASCII(e.key)) lower_ascii_ = false;
  auto it = exact_.find(e.key);
  if (it != exact_.end()) {
    // The dominance rule: the shallower member wins; at equal depth the
    // first declared one is kept.
    if (depth < depths_[it->second]) {
      entries_[it->second] = std::move(e);
      depths_[it->second] = depth;
    }
    return;
  }
  exact_.emplace(e.key, entries_.size());
  const size_t index = entries_.size();
  auto at = std::lower_bound(by_key_.begin(), by_key_.end(), e.key,
                             [&](size_t i, std::string_view k) { return entries_[i].key < k; });
  entries_.push_back(std::move(e));
  depths_.push_back(depth);
  by_key_.insert(at, index);
}

const DecodeEntry* DecodeTable::FindInOrder(std::string_view key, size_t* cursor) const {
  size_t& j = *cursor;
  if (j > 0 && j <= by_key_.size() && key < entries_[by_key_[j - 1]].key) j = 0;
  while (j < by_key_.size() && entries_[by_key_[j]].key < key) ++j;
  if (j < by_key_.size() && entries_[by_key_[j]].key == key) return &entries_[by_key_[j++]];
  if (lower_ascii_ && LowerASCII(key)) return nullptr;
  for (const DecodeEntry& e : entries_) {
    if (EqualFold(e.key, key)) return &e;
  }
  return nullptr;
}

const DecodeEntry* DecodeTable::Find(std::string_view key) const {
  auto it = exact_.find(key);
  if (it != exact_.end()) return &entries_[it->second];
  if (lower_ascii_ && LowerASCII(key)) return nullptr;
  for (const DecodeEntry& e : entries_) {
    if (EqualFold(e.key, key)) return &e;
  }
  return nullptr;
}

std::unique_ptr<KeyFilter> FilterOf(ReadKeys k) {
  if (k.whole) return nullptr;
  // A key read member by member anywhere is built everywhere: the filter
  // does not know one depth from another. Keys match letter case aside.
  const auto lower = [](std::vector<std::string>& keys) {
    for (std::string& key : keys) key = ToLower(key);
    std::sort(keys.begin(), keys.end());
  };
  lower(k.keys);
  lower(k.text_only);
  std::vector<std::string> text_only;
  std::set_difference(k.text_only.begin(), k.text_only.end(), k.keys.begin(), k.keys.end(),
                      std::back_inserter(text_only));
  return std::make_unique<KeyFilter>(std::move(k.keys), std::move(text_only));
}

}  // namespace kesh::json::internal
