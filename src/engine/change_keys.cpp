/*
 * Turns topic values into change keys, finds which fields moved between two keys, and from those
 * which other topics have to follow. A key is held as text, or as a digest with the value that can
 * make the text again; HeldKeyOf stores it in FastInputs and TextOf brings the text back. For a
 * comparison each JSON text is read into a KeyFields, a flat byte store that KeptFieldsOf holds
 * per topic, two at most. MovedFields walks two such stores in step, relying on the sort orders
 * set while reading, and DerivedMarks matches moved fields against the catalog's edges.
 */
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

// A steady value whose key cannot be had falls through to its JSON; if that fails too, the key is
// an empty string.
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

// Passes on the value's own pointer where it can. The identity matters: OwnKey compares addresses,
// so an equal text built by the last line does not count as the value's own.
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
  // An empty array or object is not a collection here: the result is false, with no records.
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
      // The order of this list decides, not the order in the record: {"name":"x","id":7} is filed
      // under 7. An element with none of these members goes by its position, so the first of
      // [{"v":1}] is "0". A repeated id replaces the earlier record.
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

// A count in base 128, low group first, the top bit of a byte telling that
// another follows.
void PutCount(std::string& out, uint32_t n) {
  // 300 has 0x2c in its low seven bits and 2 above them, so it becomes the bytes ac 02. Numbers
  // below 128 take one byte.
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

// The count at the front of in, which then starts past it. Only what
// PutCount wrote is read here.
uint32_t TakeCount(std::string_view& in) {
  // ac 02 gives 0x2c + (2 << 7) = 300. A uint32_t takes five bytes at most, so the shift stays at
  // 28 or below. Empty input gives 0.
  uint32_t n = 0;
  for (int shift = 0; !in.empty(); shift += 7) {
    const auto b = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    n |= static_cast<uint32_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) break;
  }
  return n;
}

// Reads the records of a collection into a member of `out` the way
// RecordsOfValue reads them: a later duplicate name or id stands for the
// earlier. Only the texts of the asked fields are copied out of the key.
class FlatRecords {
 public:
  FlatRecords(KeyFields& out, KeyFields::Member& m, const AskedNames* asked)
      : out_(out), m_(m), asked_(asked) {}

  bool Read(json::Value root) {
    bool ok = false;
    if (root.IsArray() && root.size() > 0) {
      ok = true;
      size_t i = 0;
      root.ForEachElement([&](json::Value el) {
        // The assignment records the failure, and its value, false, ends the walk.
        if (!Record(el, {}, i)) return ok = false;
        i++;
        return true;
      });
    } else if (root.IsObject() && root.size() > 0) {
      ok = true;
      root.ForEachMember([&](std::string_view k, json::Value v) {
        return Record(v, k, 0) || (ok = false);
      });
    }
    if (!ok) {
      m_.records.clear();
      return false;
    }
    // By id; of equal ids the last read stands.
    std::stable_sort(m_.records.begin(), m_.records.end(),
                     [this](uint32_t a, uint32_t b) { return out_.Id(a) < out_.Id(b); });
    // The stable sort leaves equal ids in reading order, so skipping a record whose successor has
    // the same id keeps the last: a, a, b leaves the second a and b. MovedFields needs the ids
    // sorted and unique for its merge.
    std::vector<uint32_t> kept;
    kept.reserve(m_.records.size());
    for (size_t i = 0; i < m_.records.size(); ++i) {
      if (i + 1 < m_.records.size() && out_.Id(m_.records[i + 1]) == out_.Id(m_.records[i])) continue;
      kept.push_back(m_.records[i]);
    }
    if (kept.size() != m_.records.size()) m_.records = std::move(kept);
    m_.records.shrink_to_fit();
    return true;
  }

 private:
  struct Seen {
    uint32_t name;
    std::string_view raw;
  };

  // One record; `id` is its member name when the collection is an object,
  // else it is its own id member's text or its position.
  bool Record(json::Value v, std::optional<std::string_view> id, size_t position) {
    if (!v.IsNull() && !v.IsObject()) return false;
    read_.clear();
    if (v.IsObject()) {
      v.ForEachMember([&](std::string_view k, json::Value f) {
        read_.push_back({NameOf(k), f.RawText()});
        return true;
      });
    }
    // By name; of equal names the last read stands.
    std::stable_sort(read_.begin(), read_.end(),
                     [this](const Seen& a, const Seen& b) { return out_.names[a.name] < out_.names[b.name]; });
    // Compacts in place: w moves only for an entry that the next one does not override. Comparing
    // numbers is enough, as one reader gives a name one number.
    auto w = read_.begin();
    for (auto i = read_.begin(); i != read_.end(); ++i) {
      if (i + 1 != read_.end() && (i + 1)->name == i->name) continue;
      *w++ = *i;
    }
    read_.erase(w, read_.end());
    if (!id) id = IdOf();
    // id_text is a view and may point into this string, so it has to live until the append.
    const std::string at = id ? std::string() : std::to_string(position);
    const std::string_view id_text = id ? *id : std::string_view(at);
    // A field no one asks about costs nothing kept: its id is read above.
    const auto is_asked = [this](const Seen& f) { return asked_ == nullptr || asked_->contains(out_.names[f.name]); };
    const auto count = static_cast<uint32_t>(std::count_if(read_.begin(), read_.end(), is_asked));
    // A record is the offset of its first byte in kept. From there come the id's size and text,
    // the field count, then for each field its name's number, the size of its raw text, and the
    // text or its digest. KeyFields::Fields reads this order back, so the two must change
    // together.
    const auto r = static_cast<uint32_t>(out_.kept.size());
    PutCount(out_.kept, static_cast<uint32_t>(id_text.size()));
    out_.kept.append(id_text);
    PutCount(out_.kept, count);
    for (const Seen& f : read_) {
      if (!is_asked(f)) continue;
      PutCount(out_.kept, f.name);
      PutCount(out_.kept, static_cast<uint32_t>(f.raw.size()));
      // A longer text is replaced by its digest, while the size written before it stays that of
      // the full text. Fields::Next works out from that size how many bytes follow.
      if (f.raw.size() <= KeyFields::kDigestSize) {
        out_.kept.append(f.raw);
      } else {
        const Sha256Digest d = Sha256(f.raw);
        out_.kept.append(reinterpret_cast<const char*>(d.data()), KeyFields::kDigestSize);
      }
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
  // picks it.
  std::optional<std::string_view> IdOf() const {
    // The outer loop runs over the id members, so id wins over name whatever the field order. The
    // text is raw: the string "7" and the number 7 are different ids.
    for (std::string_view member : {"id", "key", "repository", "name", "agent"}) {
      for (const Seen& f : read_) {
        if (out_.names[f.name] == member) return f.raw;
      }
    }
    return std::nullopt;
  }

  KeyFields& out_;
  KeyFields::Member& m_;
  const AskedNames* asked_;
  // Belongs to one reader, and FieldsOfText makes a reader for each top-level member. A name used
  // in two collections can thus have two numbers, so comparisons between records of different
  // readings go by the name's text.
  std::map<std::string, uint32_t, std::less<>> index_;
  std::vector<Seen> read_;  // the record being read
};

// The fields of a key, and with them its digest when one is given: one
// read of the text.
std::shared_ptr<const KeyFields> FieldsOfText(std::string_view key, const KeyDigest* digest,
                                              const AskedNames* asked) {
  auto out = std::make_shared<KeyFields>();
  // The null key's digest is empty but set, as in KeyDigestText; being set, it is not overwritten
  // below.
  if (digest && key == kNullKey) out->digest.emplace();
  Result<json::Document> doc = json::Document::Parse(key);
  json::Value root = doc ? doc->root() : json::Value();
  if (!root.IsObject()) {
    if (digest && !out->digest) out->digest = "!";
    return out;
  }
  // Offsets past 32 bits would not fit a record (what stands for a field,
  // or the id of an element by position, may outgrow its text several
  // times): such a key's collections are compared whole.
  const bool fits = key.size() <= std::numeric_limits<uint32_t>::max() / 8;
  root.ForEachMember([&](std::string_view k, json::Value v) {
    KeyFields::Member& m = out->members[std::string(k)];
    // Lets MovedFields pass over an unchanged member without looking at its records.
    m.raw = Sha256(v.RawText());
    m.collection = fits && FlatRecords(*out, m, asked).Read(v);
    return true;
  });
  out->names.shrink_to_fit();
  out->kept.shrink_to_fit();
  if (digest && !out->digest) out->digest = digest->digest(root);
  return out;
}

}  // namespace

// Steps over the id and stops at the first field. rest_ is a view into k.kept, so k has to outlive
// the walk.
KeyFields::Fields::Fields(const KeyFields& k, uint32_t record) : rest_(std::string_view(k.kept).substr(record)) {
  const uint32_t id_size = TakeCount(rest_);
  rest_.remove_prefix(std::min<size_t>(id_size, rest_.size()));
  left_ = TakeCount(rest_);
}

bool KeyFields::Fields::Next(Field& out) {
  if (left_ == 0) return false;
  --left_;
  // For a text longer than kDigestSize the kept bytes are its digest, so size can be larger than
  // kept.size().
  out.name = TakeCount(rest_);
  out.size = TakeCount(rest_);
  out.kept = rest_.substr(0, std::min(out.size, kDigestSize));
  rest_.remove_prefix(out.kept.size());
  return true;
}

std::string_view KeyFields::Id(uint32_t record) const {
  std::string_view at = std::string_view(kept).substr(record);
  const uint32_t size = TakeCount(at);
  return at.substr(0, size);
}

std::pair<RawRecords, bool> RecordsOf(std::string_view raw) {
  // The callback below copies each text, because views into doc would end with it.
  Result<json::Document> doc = json::Document::Parse(raw);
  if (!doc) return {{}, false};
  RawRecords out;
  const bool collection =
      RecordsOfValue(doc->root(), out, [](json::Value v) { return std::string(v.RawText()); });
  return {std::move(out), collection};
}

std::shared_ptr<const KeyFields> FieldsOfKey(std::string_view key) {
  return FieldsOfText(key, nullptr, nullptr);
}

std::set<std::string, std::less<>> MovedFields(std::string_view old_key, std::string_view new_key) {
  return MovedFields(*FieldsOfKey(old_key), *FieldsOfKey(new_key));
}

namespace {

// Inserts into out the names of the fields that differ between two records
// of one id: on one side only, or with other texts.
void MovedIn(const KeyFields& a, uint32_t ra, const KeyFields& b, uint32_t rb,
             std::set<std::string, std::less<>>& out) {
  // A merge of two lists that Record sorted by name. With status, zone against name, zone, first
  // name and then status go out as one-sided, and zone is compared.
  KeyFields::Fields ia(a, ra), ib(b, rb);
  KeyFields::Field fa, fb;
  bool has_a = ia.Next(fa), has_b = ib.Next(fb);
  while (has_a || has_b) {
    const std::string_view na = has_a ? std::string_view(a.names[fa.name]) : std::string_view();
    const std::string_view nb = has_b ? std::string_view(b.names[fb.name]) : std::string_view();
    if (!has_b || (has_a && na < nb)) {
      out.emplace(na);
      has_a = ia.Next(fa);
    } else if (!has_a || nb < na) {
      out.emplace(nb);
      has_b = ib.Next(fb);
    } else {
      // A long text is compared by its digest. The size keeps it apart from a short text whose
      // bytes happen to equal that digest.
      if (fa.size != fb.size || fa.kept != fb.kept) out.emplace(na);
      has_a = ia.Next(fa);
      has_b = ib.Next(fb);
    }
  }
}

}  // namespace

// Outside collections a difference is reported by the member's name. Inside one, a record found on
// one side only gives "#rows", and a differing field of a shared record gives the field's name
// without its member. Rows with distinct ids of their own that merely change places give nothing,
// nor do fields left out by an asked list.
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
    // One collection is enough to go on: when rows shrink to [], the empty side has no records and
    // the result is "#rows".
    if (!ma.collection && !mb.collection) {
      out.insert(std::string(name));
      continue;
    }
    // Both sides' records by id, and each record's fields by name.
    const auto& olds = ma.records;
    const auto& news = mb.records;
    // Old ids 1, 2 against new ids 2, 3: 1 and 3 each give "#rows", and 2 is compared field by
    // field.
    size_t i = 0, j = 0;
    while (i < olds.size() || j < news.size()) {
      if (j == news.size() || (i < olds.size() && a.Id(olds[i]) < b.Id(news[j]))) {
        out.insert("#rows");
        ++i;
        continue;
      }
      if (i == olds.size() || b.Id(news[j]) < a.Id(olds[i])) {
        out.insert("#rows");
        ++j;
        continue;
      }
      MovedIn(a, olds[i++], b, news[j++], out);
    }
  }
  return out;
}

// Gives the same answers that FieldsOfText stores: empty, "!" or the digest of the root. They have
// to match, because TopicFields may take one side from each.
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
    // A reading made without a digest sends this back to the key text, so old_key and new_key must
    // be the texts behind the two readings.
    return f.digest ? *f.digest : KeyDigestText(*digest, key);
  };
  // The digest's field is added even when no other field was found to have moved.
  if (of(old_fields, old_key) != of(new_fields, new_key)) out.insert(digest->field);
  return out;
}

namespace {

// Whether key is the very text v hands out as its change key, so that v
// makes it again (a catalog's own key for the topic is made apart).
bool OwnKey(const Catalog& catalog, const wire::TopicValue& v, const std::shared_ptr<const std::string>& key) {
  if (!v || !key || catalog.ChangeKeyFnOf(v.topic()) != nullptr) return false;
  Result<std::shared_ptr<const std::string>> own = v.SharedChangeKey();
  return own && own->get() == key.get();
}

}  // namespace

// Where v can make the text again, only its digest and the value are held. Otherwise, a failed
// digest included, the text itself is held.
FastInputs::HeldKey HeldKeyFor(const Catalog& catalog, const wire::TopicValue& v,
                               std::shared_ptr<const std::string> key) {
  if (OwnKey(catalog, v, key)) {
    if (Result<Sha256Digest> d = v.ChangeKeyDigest()) {
      FastInputs::HeldKey out;
      out.digest = *d;
      out.from = v;
      return out;
    }
  }
  return FastInputs::HeldKey(std::move(key));
}

FastInputs::HeldKey HeldKeyOfValue(const Catalog& catalog, const wire::TopicValue& v) {
  return HeldKeyFor(catalog, v, SharedChangeKeyOf(catalog, v));
}

std::shared_ptr<const std::string> TextOf(const Catalog& catalog, const FastInputs::HeldKey& key) {
  // A text made again from the value is not stored in the key, so each such call asks the value
  // anew.
  if (key.text) return key.text;
  return SharedChangeKeyOf(catalog, key.from);
}

FastInputs::HeldKey HeldKeyOf(const Catalog& catalog, FastInputs& f, std::string_view topic) {
  // A stored key is returned without a look at the held value, so whoever changes the value has to
  // drop this entry.
  auto it = f.keys.find(std::string(topic));
  if (it != f.keys.end()) return it->second;
  FastInputs::HeldKey key = HeldKeyOfValue(catalog, f.HeldValue(topic));
  f.keys[std::string(topic)] = key;
  return key;
}

std::shared_ptr<const std::string> SharedKeyOf(const Catalog& catalog, FastInputs& f, std::string_view topic) {
  return TextOf(catalog, HeldKeyOf(catalog, f, topic));
}

std::string KeyOf(const Catalog& catalog, FastInputs& f, std::string_view topic) {
  return *SharedKeyOf(catalog, f, topic);
}

namespace {

// The fields kept from the text of that digest; null when none are.
std::shared_ptr<const KeyFields> FoundKept(const std::vector<FastInputs::KeptFields>& kept,
                                           const Sha256Digest& key) {
  for (const FastInputs::KeptFields& k : kept) {
    if (k.fields && k.key == key) return k.fields;
  }
  return nullptr;
}

std::shared_ptr<const KeyFields> ReadAndKeep(std::vector<FastInputs::KeptFields>& kept, const Sha256Digest& d,
                                             const std::string& key, const KeyDigest* digest,
                                             const AskedNames* asked) {
  std::shared_ptr<const KeyFields> fields = FieldsOfText(key, digest, asked);
  // The old and the new key of one comparison; an older one is not asked
  // for again.
  if (kept.size() >= 2) kept.erase(kept.begin());
  kept.push_back({d, fields});
  return fields;
}

}  // namespace

std::shared_ptr<const KeyFields> KeptFieldsOf(FastInputs& f, std::string_view topic, const Sha256Digest& key,
                                              const std::function<std::shared_ptr<const std::string>()>& text,
                                              const KeyDigest* digest, const AskedNames* asked) {
  // key has to be the SHA-256 of what text returns, since the string form searches the same list
  // by Sha256(key). The reference is held across text(), which must not erase this topic's entry.
  std::vector<FastInputs::KeptFields>& kept = f.key_fields[std::string(topic)];
  // digest and asked play no part in the lookup: a reading comes back as it was first made. Calls
  // for one topic therefore have to agree on both, or fields asked for later will be missing.
  if (std::shared_ptr<const KeyFields> found = FoundKept(kept, key)) return found;
  // Called only on a miss, so a hit never needs the text. Null is read as an empty text.
  std::shared_ptr<const std::string> t = text();
  return ReadAndKeep(kept, key, t ? *t : std::string(), digest, asked);
}

std::shared_ptr<const KeyFields> KeptFieldsOf(FastInputs& f, std::string_view topic,
                                              const std::string& key, const KeyDigest* digest,
                                              const AskedNames* asked) {
  std::vector<FastInputs::KeptFields>& kept = f.key_fields[std::string(topic)];
  // The text is hashed even on a hit; a caller that has the digest avoids this with the form
  // above.
  const Sha256Digest d = Sha256(key);
  if (std::shared_ptr<const KeyFields> found = FoundKept(kept, d)) return found;
  return ReadAndKeep(kept, d, key, digest, asked);
}

std::shared_ptr<const KeyFields> KeptFieldsOf(FastInputs& f, std::string_view topic,
                                              const std::shared_ptr<const std::string>& key,
                                              const KeyDigest* digest, const AskedNames* asked) {
  return KeptFieldsOf(f, topic, *key, digest, asked);
}

void KeepFieldsOfOnly(FastInputs& f, std::string_view topic, const Sha256Digest& key) {
  auto it = f.key_fields.find(topic);
  if (it == f.key_fields.end()) return;
  // Leaves the readings of key alone, or none if it was not kept, and an emptied list goes with
  // its entry.
  std::erase_if(it->second, [&](const FastInputs::KeptFields& k) { return k.key != key; });
  if (it->second.empty()) f.key_fields.erase(it);
}

void KeepFieldsOfOnly(FastInputs& f, std::string_view topic, const std::string& key) {
  KeepFieldsOfOnly(f, topic, Sha256(key));
}

// "*" names no field, so a topic with only such edges gets an empty set. Reading with that set
// keeps record ids but no field texts, which is enough for an edge that applies whatever the names
// are.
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
    // An edge without fields never applies, and one with "*" applies whatever moved. Only the rest
    // depend on the names: {"status"} gives true, {"*"} and {} do not.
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
      // "*" applies even when fields is empty, so this is to be called only for a topic that
      // changed.
      if (f == "*" || fields.contains(f)) {
        applies = true;
        break;
      }
    }
    if (!applies) continue;
    for (std::string_view t : e.to) {
      // A target in the topic's own unit is not marked: it is carried if held accepts it, and left
      // out if held is empty or says no. Other targets become marks. A target of two applying
      // edges is listed twice.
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
