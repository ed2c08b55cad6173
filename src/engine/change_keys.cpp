#include "engine/change_keys.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "base/json_read.h"
#include "engine/catalog.h"
#include "engine/assembly/fast_inputs.h"
#include "engine/tables.h"
#include "base/json_record.h"
#include "wire/snapshot.h"
#include "engine/feature.h"

namespace kesh::engine {
namespace {

// The members of one record, each member's text as `text` gives it; a JSON
// null counts as a record with none.
template <class Record, class TextOf>
bool RecordOf(json::Value v, Record& out, const TextOf& text) {
  if (v.IsNull()) return true;
  if (!v.IsObject()) return false;
  v.ForEachMember([&](std::string_view k, json::Value m) {
    out[std::string(k)] = text(m);
    return true;
  });
  return true;
}

}  // namespace

std::string ChangeKeyOf(const wire::TopicValue& v) {
  if (!v) return std::string(kNullKey);
  if (v.Steady()) {
    Result<std::string> k = v.ChangeKey();
    if (k) return std::move(*k);
  }
  Result<std::string> j = v.JSON();
  return j ? std::move(*j) : std::string();
}

std::string ChangeKeyOf(const Catalog& catalog, const wire::TopicValue& v) {
  if (v) {
    if (const ChangeKeyFn* key = catalog.ChangeKeyFnOf(v.topic())) return (*key)(v);
  }
  return ChangeKeyOf(v);
}

std::shared_ptr<const std::string> SharedChangeKeyOf(const Catalog& catalog, const wire::TopicValue& v) {
  if (v && catalog.ChangeKeyFnOf(v.topic()) == nullptr) {
    Result<std::shared_ptr<const std::string>> k = v.SharedChangeKey();
    if (k) return std::move(*k);
  }
  return std::make_shared<const std::string>(ChangeKeyOf(catalog, v));
}

namespace {

// The records of a collection into out, and whether it was one.
template <class Records, class TextOf>
bool RecordsOfValue(json::Value root, Records& out, const TextOf& text) {
  using Record = typename Records::mapped_type;
  if (root.IsArray() && root.size() > 0) {
    bool ok = true;
    size_t i = 0;
    root.ForEachElement([&](json::Value el) {
      Record rec;
      if (!RecordOf(el, rec, text)) {
        ok = false;
        return false;
      }
      std::string id;
      for (std::string_view member : {"id", "key", "repository", "name", "agent"}) {
        auto it = rec.find(member);
        if (it != rec.end()) {
          id = it->second;
          break;
        }
      }
      if (id.empty()) id = std::to_string(i);
      out[id] = std::move(rec);
      i++;
      return true;
    });
    if (ok) return true;
    out.clear();
    return false;
  }
  if (root.IsObject() && root.size() > 0) {
    bool ok = true;
    root.ForEachMember([&](std::string_view k, json::Value v) {
      Record rec;
      if (!RecordOf(v, rec, text)) {
        ok = false;
        return false;
      }
      out[std::string(k)] = std::move(rec);
      return true;
    });
    if (ok) return true;
  }
  out.clear();
  return false;
}

// Reads the records of a collection into a member of `out`, their texts
// given by `at` (offsets into out.text) the way RecordsOfValue reads them:
// a later duplicate name or id stands for the earlier.
class FlatRecords {
 public:
  FlatRecords(KeyFields& out, KeyFields::Member& m, const AskedNames* asked)
      : out_(out), m_(m), asked_(asked) {}

  template <class AtOf>
  bool Read(json::Value root, const AtOf& at) {
    bool ok = false;
    if (root.IsArray() && root.size() > 0) {
      ok = true;
      size_t i = 0;
      root.ForEachElement([&](json::Value el) {
        if (!Record(el, at)) return ok = false;
        KeyFields::Record& r = m_.records.back();
        if (r.id.data() == nullptr) r.id = out_.ids.emplace_back(std::to_string(i));
        i++;
        return true;
      });
    } else if (root.IsObject() && root.size() > 0) {
      ok = true;
      root.ForEachMember([&](std::string_view k, json::Value v) {
        if (!Record(v, at)) return ok = false;
        m_.records.back().id = out_.ids.emplace_back(k);
        return true;
      });
    }
    if (!ok) {
      m_.records.clear();
      m_.fields.clear();
      return false;
    }
    // By id; of equal ids the last read stands.
    std::stable_sort(m_.records.begin(), m_.records.end(),
                     [](const KeyFields::Record& a, const KeyFields::Record& b) { return a.id < b.id; });
    std::vector<KeyFields::Record> kept;
    kept.reserve(m_.records.size());
    for (size_t i = 0; i < m_.records.size(); ++i) {
      if (i + 1 < m_.records.size() && m_.records[i + 1].id == m_.records[i].id) continue;
      kept.push_back(m_.records[i]);
    }
    if (kept.size() != m_.records.size()) m_.records = std::move(kept);
    m_.records.shrink_to_fit();
    m_.fields.shrink_to_fit();
    return true;
  }

 private:
  template <class AtOf>
  bool Record(json::Value v, const AtOf& at) {
    if (!v.IsNull() && !v.IsObject()) return false;
    KeyFields::Record r;
    r.first = static_cast<uint32_t>(m_.fields.size());
    if (v.IsObject()) {
      v.ForEachMember([&](std::string_view k, json::Value f) {
        auto [a, n] = at(f);
        m_.fields.push_back({NameOf(k), a, n});
        return true;
      });
    }
    const auto begin = m_.fields.begin() + r.first;
    // By name; of equal names the last read stands.
    std::stable_sort(begin, m_.fields.end(), [this](const KeyFields::Field& a, const KeyFields::Field& b) {
      return out_.names[a.name] < out_.names[b.name];
    });
    auto w = begin;
    for (auto i = begin; i != m_.fields.end(); ++i) {
      if (i + 1 != m_.fields.end() && (i + 1)->name == i->name) continue;
      *w++ = *i;
    }
    m_.fields.erase(w, m_.fields.end());
    r.count = static_cast<uint32_t>(m_.fields.size() - r.first);
    r.id = IdOf(r);
    if (asked_ != nullptr) {
      // Only the names someone asks about are kept: the id is read above,
      // and a field no one asks about costs its bytes in every record.
      auto kept = m_.fields.begin() + r.first;
      for (auto i = kept; i != m_.fields.end(); ++i) {
        if (asked_->contains(out_.names[i->name])) *kept++ = *i;
      }
      m_.fields.erase(kept, m_.fields.end());
      r.count = static_cast<uint32_t>(m_.fields.size() - r.first);
    }
    m_.records.push_back(r);
    return true;
  }

  uint32_t NameOf(std::string_view k) {
    auto it = index_.find(k);
    if (it != index_.end()) return it->second;
    const auto i = static_cast<uint32_t>(out_.names.size());
    out_.names.emplace_back(k);
    index_.emplace(out_.names.back(), i);
    return i;
  }

  // The raw text of the record's first of the id members, as RecordsOfValue
  // picks it; a null view when it has none.
  std::string_view IdOf(const KeyFields::Record& r) const {
    for (std::string_view member : {"id", "key", "repository", "name", "agent"}) {
      for (uint32_t i = r.first; i < r.first + r.count; ++i) {
        if (out_.names[m_.fields[i].name] == member) return out_.Raw(m_.fields[i]);
      }
    }
    return {};
  }

  KeyFields& out_;
  KeyFields::Member& m_;
  const AskedNames* asked_;
  std::map<std::string, uint32_t, std::less<>> index_;
};

// The fields of a shared key, and with them its digest when one is given:
// one read of the text, whose views the fields keep.
std::shared_ptr<const KeyFields> FieldsOfShared(std::shared_ptr<const std::string> key, const KeyDigest* digest,
                                                const AskedNames* asked) {
  auto out = std::make_shared<KeyFields>();
  if (digest && *key == kNullKey) out->digest.emplace();
  Result<json::Document> doc = json::Document::Parse(*key);
  json::Value root = doc ? doc->root() : json::Value();
  if (!root.IsObject()) {
    if (digest && !out->digest) out->digest = "!";
    out->text = std::move(key);
    return out;
  }
  // The document reads a copy of the key; the views are taken at the same
  // places in the key itself, unless the reader had to mend the text (then
  // what it read is kept instead).
  const std::string_view read = root.RawText();
  const size_t at = key->find_first_not_of(" \t\r\n");
  const bool matched = at != std::string::npos && key->compare(at, read.size(), read) == 0;
  out->text = matched ? std::move(key) : std::make_shared<const std::string>(read);
  const size_t origin = matched ? at : 0;
  const std::string_view base = std::string_view(*out->text).substr(origin);
  const auto offset = [&](json::Value v) {
    const std::string_view raw = v.RawText();
    return std::pair{origin + static_cast<size_t>(raw.data() - read.data()), raw.size()};
  };
  const auto at_of = [&](json::Value v) {
    auto [a, n] = offset(v);
    return std::pair{static_cast<uint32_t>(a), static_cast<uint32_t>(n)};
  };
  // Offsets past 32 bits would not fit a field: such a key's collections are
  // compared whole.
  const bool fits = out->text->size() <= std::numeric_limits<uint32_t>::max();
  root.ForEachMember([&](std::string_view k, json::Value v) {
    KeyFields::Member& m = out->members[std::string(k)];
    auto [a, n] = offset(v);
    m.raw = base.substr(a - origin, n);
    m.collection = fits && FlatRecords(*out, m, asked).Read(v, at_of);
    return true;
  });
  out->names.shrink_to_fit();
  if (digest && !out->digest) out->digest = digest->digest(root);
  return out;
}

}  // namespace

std::pair<RawRecords, bool> RecordsOf(std::string_view raw) {
  Result<json::Document> doc = json::Document::Parse(raw);
  if (!doc) return {{}, false};
  RawRecords out;
  const bool collection =
      RecordsOfValue(doc->root(), out, [](json::Value v) { return std::string(v.RawText()); });
  return {std::move(out), collection};
}

std::shared_ptr<const KeyFields> FieldsOfKey(std::string_view key) {
  return FieldsOfShared(std::make_shared<const std::string>(key), nullptr, nullptr);
}

std::set<std::string, std::less<>> MovedFields(std::string_view old_key, std::string_view new_key) {
  return MovedFields(*FieldsOfKey(old_key), *FieldsOfKey(new_key));
}

namespace {

// Inserts into out the names of the fields that differ between two records
// of one id: on one side only, or with other texts.
void MovedIn(const KeyFields& a, const KeyFields::Member& ma, const KeyFields::Record& ra, const KeyFields& b,
             const KeyFields::Member& mb, const KeyFields::Record& rb, std::set<std::string, std::less<>>& out) {
  uint32_t i = ra.first, j = rb.first;
  const uint32_t ie = ra.first + ra.count, je = rb.first + rb.count;
  while (i < ie || j < je) {
    const std::string_view na = i < ie ? std::string_view(a.names[ma.fields[i].name]) : std::string_view();
    const std::string_view nb = j < je ? std::string_view(b.names[mb.fields[j].name]) : std::string_view();
    if (j == je || (i < ie && na < nb)) {
      out.emplace(na);
      ++i;
    } else if (i == ie || nb < na) {
      out.emplace(nb);
      ++j;
    } else {
      if (a.Raw(ma.fields[i]) != b.Raw(mb.fields[j])) out.emplace(na);
      ++i;
      ++j;
    }
  }
}

}  // namespace

std::set<std::string, std::less<>> MovedFields(const KeyFields& a, const KeyFields& b) {
  std::set<std::string, std::less<>> out;
  std::set<std::string_view> names;
  for (const auto& [k, _] : a.members) names.insert(k);
  for (const auto& [k, _] : b.members) names.insert(k);
  static const KeyFields::Member kAbsent;
  auto member = [](const KeyFields& f, std::string_view k) -> const KeyFields::Member& {
    auto it = f.members.find(k);
    return it == f.members.end() ? kAbsent : it->second;
  };
  for (std::string_view name : names) {
    const KeyFields::Member& ma = member(a, name);
    const KeyFields::Member& mb = member(b, name);
    if (ma.raw == mb.raw) continue;
    if (!ma.collection && !mb.collection) {
      out.insert(std::string(name));
      continue;
    }
    // Both sides' records by id, and each record's fields by name.
    const auto& olds = ma.records;
    const auto& news = mb.records;
    size_t i = 0, j = 0;
    while (i < olds.size() || j < news.size()) {
      if (j == news.size() || (i < olds.size() && olds[i].id < news[j].id)) {
        out.insert("#rows");
        ++i;
        continue;
      }
      if (i == olds.size() || news[j].id < olds[i].id) {
        out.insert("#rows");
        ++j;
        continue;
      }
      MovedIn(a, ma, olds[i++], b, mb, news[j++], out);
    }
  }
  return out;
}

std::string KeyDigestText(const KeyDigest& digest, std::string_view key) {
  if (key == kNullKey) return "";
  Result<json::Document> doc = json::Document::Parse(key);
  if (!doc || !doc->root().IsObject()) return "!";
  return digest.digest(doc->root());
}

std::set<std::string, std::less<>> TopicFields(const Catalog& catalog, std::string_view topic,
                                               std::string_view old_key, std::string_view new_key) {
  return TopicFields(catalog, topic, old_key, new_key, *FieldsOfKey(old_key), *FieldsOfKey(new_key));
}

std::set<std::string, std::less<>> TopicFields(const Catalog& catalog, std::string_view topic,
                                               std::string_view old_key, std::string_view new_key,
                                               const KeyFields& old_fields, const KeyFields& new_fields) {
  std::set<std::string, std::less<>> out = MovedFields(old_fields, new_fields);
  const KeyDigest* digest = catalog.KeyDigestOf(topic);
  if (digest == nullptr) return out;
  // Read with the fields where they were, else from the texts.
  const auto of = [&](const KeyFields& f, std::string_view key) {
    return f.digest ? *f.digest : KeyDigestText(*digest, key);
  };
  if (of(old_fields, old_key) != of(new_fields, new_key)) out.insert(digest->field);
  return out;
}

std::shared_ptr<const std::string> SharedKeyOf(const Catalog& catalog, FastInputs& f, std::string_view topic) {
  auto it = f.keys.find(std::string(topic));
  if (it != f.keys.end()) return it->second ? it->second : std::make_shared<const std::string>();
  std::shared_ptr<const std::string> key = SharedChangeKeyOf(catalog, f.HeldValue(topic));
  f.keys[std::string(topic)] = key;
  return key;
}

std::string KeyOf(const Catalog& catalog, FastInputs& f, std::string_view topic) {
  return *SharedKeyOf(catalog, f, topic);
}

namespace {

// The fields kept from the text key (the very string, or an equal one);
// null when none are.
std::shared_ptr<const KeyFields> FoundKept(const std::vector<FastInputs::KeptFields>& kept,
                                           const std::string& key) {
  for (const FastInputs::KeptFields& k : kept) {
    if (k.key && (k.key.get() == &key || *k.key == key)) return k.fields;
  }
  return nullptr;
}

std::shared_ptr<const KeyFields> ReadAndKeep(std::vector<FastInputs::KeptFields>& kept,
                                             std::shared_ptr<const std::string> key, const KeyDigest* digest,
                                             const AskedNames* asked) {
  std::shared_ptr<const KeyFields> fields = FieldsOfShared(key, digest, asked);
  // The old and the new key of one comparison; an older one is not asked
  // for again.
  if (kept.size() >= 2) kept.erase(kept.begin());
  kept.push_back({std::move(key), fields});
  return fields;
}

}  // namespace

std::shared_ptr<const KeyFields> KeptFieldsOf(FastInputs& f, std::string_view topic,
                                              const std::string& key, const KeyDigest* digest,
                                              const AskedNames* asked) {
  std::vector<FastInputs::KeptFields>& kept = f.key_fields[std::string(topic)];
  if (std::shared_ptr<const KeyFields> found = FoundKept(kept, key)) return found;
  return ReadAndKeep(kept, std::make_shared<const std::string>(key), digest, asked);
}

std::shared_ptr<const KeyFields> KeptFieldsOf(FastInputs& f, std::string_view topic,
                                              const std::shared_ptr<const std::string>& key,
                                              const KeyDigest* digest, const AskedNames* asked) {
  std::vector<FastInputs::KeptFields>& kept = f.key_fields[std::string(topic)];
  if (std::shared_ptr<const KeyFields> found = FoundKept(kept, *key)) return found;
  return ReadAndKeep(kept, key, digest, asked);
}

void KeepFieldsOfOnly(FastInputs& f, std::string_view topic, const std::string& key) {
  auto it = f.key_fields.find(topic);
  if (it == f.key_fields.end()) return;
  std::erase_if(it->second, [&](const FastInputs::KeptFields& k) {
    return !k.key || (k.key.get() != &key && *k.key != key);
  });
  if (it->second.empty()) f.key_fields.erase(it);
}

AskedNames AskedFields(const Catalog& catalog, std::string_view topic) {
  AskedNames out;
  for (const TopicEdge& e : catalog.Edges()) {
    if (std::find(e.from.begin(), e.from.end(), topic) == e.from.end()) continue;
    for (std::string_view name : e.fields) {
      if (name != "*") out.emplace(name);
    }
  }
  return out;
}

bool MovedFieldsMatter(const Catalog& catalog, std::string_view topic) {
  for (const TopicEdge& e : catalog.Edges()) {
    if (e.fields.empty() || std::find(e.from.begin(), e.from.end(), topic) == e.from.end()) continue;
    if (std::find(e.fields.begin(), e.fields.end(), "*") == e.fields.end()) return true;
  }
  return false;
}

DerivedMarksResult DerivedMarks(const Catalog& catalog, std::string_view topic,
                                const std::set<std::string, std::less<>>& fields,
                                const std::function<bool(std::string_view)>& held) {
  DerivedMarksResult out;
  size_t unit = catalog.UnitOf(topic);
  for (const TopicEdge& e : catalog.Edges()) {
    if (std::find(e.from.begin(), e.from.end(), topic) == e.from.end()) continue;
    bool applies = false;
    for (std::string_view f : e.fields) {
      if (f == "*" || fields.contains(f)) {
        applies = true;
        break;
      }
    }
    if (!applies) continue;
    for (std::string_view t : e.to) {
      if (catalog.UnitOf(t) == unit) {
        if (held && held(t)) out.carried.emplace_back(t);
      } else {
        out.marks.emplace_back(t);
      }
    }
  }
  return out;
}

}  // namespace kesh::engine
