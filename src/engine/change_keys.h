#pragma once
// Change keys: the bytes by which a topic's movement is told (equal while
// nothing the owner could see in the topic changed), how two keys of one
// topic differ field by field, and which topics a moved topic makes stale
// through the derived edges (engine/tables.h).
//
// Pure functions of their arguments and the constant tables; safe from any
// thread.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/hash.h"
#include "engine/assembly/fast_inputs.h"
#include "wire/snapshot.h"

namespace kesh::engine {

class Catalog;
struct KeyDigest;

struct FastInputs;

// Field names of a topic's key that someone asks about.
using AskedNames = std::set<std::string, std::less<>>;

inline constexpr std::string_view kNullKey = "null";

// The change key of a topic value: "null" when absent; a topic that gives
// its own steady key by that key; else its JSON. An encoding failure gives
// an empty key.
std::string ChangeKeyOf(const wire::TopicValue& v);
// The same, but by the change key the catalog's unit declares for the
// value's topic when it declares one (a topic whose record holds what
// moves only with the clock).
std::string ChangeKeyOf(const Catalog& catalog, const wire::TopicValue& v);
// The same key, shared with the value when the value keeps it (never null).
std::shared_ptr<const std::string> SharedChangeKeyOf(const Catalog& catalog, const wire::TopicValue& v);

// One record of a collection: member name → raw JSON text.
using RawRecord = std::map<std::string, std::string, std::less<>>;
// Record id → record. A list's ids are the raw text of the first of its
// members "id", "key", "repository", "name", "agent" (a string keeps its
// quotes), else the element's position.
using RawRecords = std::map<std::string, RawRecord, std::less<>>;
// The records of a raw JSON value, and whether it was a record collection
// (a non-empty list of objects, or a non-empty object of objects).
std::pair<RawRecords, bool> RecordsOf(std::string_view raw);

// One change key read once: for each top-level member the digest of its raw
// text and, for each member that is a record collection, its records. A key
// that is no object has no members. The fields keep only the ids and what
// stands for the texts they are asked to compare, never the key itself (a
// key may run to tens of megabytes). Immutable once made; shared between passes so that a topic's
// last key is never read again.
struct KeyFields {
  // What stands for a field's raw JSON text: the text itself when short,
  // else its digest (kDigestSize bytes). Two texts are equal when their
  // sizes and these bytes are.
  static constexpr uint32_t kDigestSize = 16;
  // One field of a record as read back: the index of its name in `names`,
  // the size of its raw text, and what stands for the text.
  struct Field {
    uint32_t name = 0;
    uint32_t size = 0;
    std::string_view kept;
  };
  struct Member {
    Sha256Digest raw{};  // of the member's raw text; zero for an absent one
    // Where each record of a collection starts in `kept`, by id, one an id.
    // A record is laid out in one run of bytes, every number a base-128
    // count: its id's size and bytes (the raw text as RawRecords give it),
    // its number of fields, then for each field, in name order, one a name:
    // its name's index, its text's size and what stands for the text. Tens
    // of thousands of records cost one offset each and their bytes, no
    // block of their own.
    std::vector<uint32_t> records;
    bool collection = false;
  };
  std::map<std::string, Member, std::less<>> members;
  // The records' member names, each once.
  std::vector<std::string> names;
  // The records, one after another.
  std::string kept;
  // KeyDigestText of the text, when it was read with the fields.
  std::optional<std::string> digest;

  // Reads a record's fields in order.
  class Fields {
   public:
    Fields(const KeyFields& k, uint32_t record);
    // The next field into out; false past the last.
    bool Next(Field& out);

   private:
    std::string_view rest_;
    uint32_t left_ = 0;
  };
  // The id of the record starting at that offset.
  std::string_view Id(uint32_t record) const;
};
std::shared_ptr<const KeyFields> FieldsOfKey(std::string_view key);

// The names of the fields that differ between two keys of one topic: a
// top-level member's own name, or for a record collection the member names
// that differ in records of the same id and "#rows" when the set of ids
// changed.
std::set<std::string, std::less<>> MovedFields(std::string_view old_key, std::string_view new_key);
std::set<std::string, std::less<>> MovedFields(const KeyFields& old_key, const KeyFields& new_key);

// The digest of a key: "" for "null", "!" for a key that is no JSON
// object, else the digest's own text.
std::string KeyDigestText(const KeyDigest& digest, std::string_view key);

// MovedFields, plus the field of the key digest the catalog declares for the
// topic when the two keys' digests differ.
std::set<std::string, std::less<>> TopicFields(const Catalog& catalog, std::string_view topic,
                                               std::string_view old_key, std::string_view new_key);
// The same over the keys' kept fields (the texts are read again only for a
// digest the fields were read without).
std::set<std::string, std::less<>> TopicFields(const Catalog& catalog, std::string_view topic,
                                               std::string_view old_key, std::string_view new_key,
                                               const KeyFields& old_fields, const KeyFields& new_fields);

struct DerivedMarksResult {
  // Topics of other build units to mark (a topic reached twice is listed
  // twice).
  std::vector<std::string> marks;
  // Topics of the moved topic's own unit that `held` holds.
  std::vector<std::string> carried;
};
// Walks the derived edges in table order for a moved topic: an edge applies
// when it names the topic and its fields hold "*" or a moved field. A
// unit's topics are the catalog's.
DerivedMarksResult DerivedMarks(const Catalog& catalog, std::string_view topic,
                                const std::set<std::string, std::less<>>& fields,
                                const std::function<bool(std::string_view)>& held);

// Whether DerivedMarks for the topic depends on its moved fields: some edge
// from it names fields and not "*". When none does, a move marks the same
// topics whatever moved, and the keys need not be read field by field.
bool MovedFieldsMatter(const Catalog& catalog, std::string_view topic);

// The fields named by the derived edges from the topic ("*" aside): all
// that DerivedMarks asks of its moved fields. A key of thousands of records
// kept field by field holds only these.
AskedNames AskedFields(const Catalog& catalog, std::string_view topic);

// The topic's last change key: the one recorded in f.keys (even empty), or
// the key of the held value, which is then recorded.
std::string KeyOf(const Catalog& catalog, FastInputs& f, std::string_view topic);
// The same key, shared with the record (never null).
std::shared_ptr<const std::string> SharedKeyOf(const Catalog& catalog, FastInputs& f, std::string_view topic);
// The same key as recorded: its digest, and its text only when no value
// makes it again.
FastInputs::HeldKey HeldKeyOf(const Catalog& catalog, FastInputs& f, std::string_view topic);
// The record of v's key by the catalog's rule, the text not kept when v
// makes it again.
FastInputs::HeldKey HeldKeyOfValue(const Catalog& catalog, const wire::TopicValue& v);
// The record of key, a key given for v: the text is kept unless it is the
// one v itself hands out.
FastInputs::HeldKey HeldKeyFor(const Catalog& catalog, const wire::TopicValue& v,
                              std::shared_ptr<const std::string> key);
// The text of a recorded key, made again from its value when not kept
// (never null; let go by the caller when done).
std::shared_ptr<const std::string> TextOf(const Catalog& catalog, const FastInputs::HeldKey& key);
// The fields of key, a key of the topic: those kept in f.key_fields when
// they were read from the same text, else read now (with the digest, when
// one is given) and kept there.
// With `asked`, a record keeps only the fields of those names (its id is
// read all the same): MovedFields over them then names no other. Every
// reader of one topic's kept fields passes the same names
// (AskedFields), since a later read finds what an earlier one kept.
std::shared_ptr<const KeyFields> KeptFieldsOf(FastInputs& f, std::string_view topic,
                                              const std::string& key, const KeyDigest* digest = nullptr,
                                              const AskedNames* asked = nullptr);
// The same for a shared key, which the kept fields then share.
std::shared_ptr<const KeyFields> KeptFieldsOf(FastInputs& f, std::string_view topic,
                                              const std::shared_ptr<const std::string>& key,
                                              const KeyDigest* digest = nullptr,
                                              const AskedNames* asked = nullptr);
// The same for a key known by its digest, whose text is asked of `text`
// only when no fields of it are kept.
std::shared_ptr<const KeyFields> KeptFieldsOf(FastInputs& f, std::string_view topic, const Sha256Digest& key,
                                              const std::function<std::shared_ptr<const std::string>()>& text,
                                              const KeyDigest* digest = nullptr,
                                              const AskedNames* asked = nullptr);
// Lets go of the topic's kept fields but those read from key.
void KeepFieldsOfOnly(FastInputs& f, std::string_view topic, const Sha256Digest& key);
void KeepFieldsOfOnly(FastInputs& f, std::string_view topic, const std::string& key);

}  // namespace kesh::engine
