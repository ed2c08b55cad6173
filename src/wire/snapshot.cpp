#include "wire/snapshot.h"

#include <array>
#include <atomic>
#include <map>
#include <utility>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "wire/internal/kept_json.h"
#include "wire/internal/spare_text.h"

namespace kesh::wire {

void TopicValue::Write(json::Writer& w) const {
  if (ops_ == nullptr) {
    w.Null();
    return;
  }
  ops_->write(w, value_.get());
}

namespace internal {
namespace {

// The open place of this thread: the record it is for and where its JSON goes.
thread_local const void* place_record = nullptr;
thread_local std::optional<std::string>* place_into = nullptr;

}  // namespace

JSONPlace::JSONPlace(const void* record, std::optional<std::string>* into)
    : prev_record_(place_record), prev_into_(place_into) {
  place_record = record;
  place_into = into;
}

JSONPlace::~JSONPlace() {
  place_record = prev_record_;
  place_into = prev_into_;
}

void OfferJSON(const void* record, std::string json) {
  if (place_into == nullptr || record != place_record) return;
  *place_into = std::move(json);
  place_into = nullptr;
}

namespace {

// Texts smaller than this cost little to make; one larger than the whole
// shelf's bound is handed back to the system.
constexpr size_t kSpareTextMin = 64 << 10;
constexpr size_t kSpareTextBytes = 16 << 20;
constexpr size_t kSpareTexts = 4;

struct SpareTexts {
  std::mutex mu;
  std::vector<std::string> shelf;  // guarded by mu
  size_t bytes = 0;                // their capacities; guarded by mu
};

SpareTexts& TheSpareTexts() {
  static SpareTexts* s = new SpareTexts();  // never destroyed: texts may be let go at exit
  return *s;
}

struct ShelveText {
  void operator()(const std::string* p) const {
    std::unique_ptr<std::string> text(const_cast<std::string*>(p));
    const size_t room = text->capacity();
    if (room < kSpareTextMin) return;
    SpareTexts& s = TheSpareTexts();
    std::lock_guard lock(s.mu);
    if (s.shelf.size() >= kSpareTexts || s.bytes + room > kSpareTextBytes) return;
    s.bytes += room;
    s.shelf.push_back(std::move(*text));
  }
};

}  // namespace

std::string TakeSpareText(size_t room) {
  std::string out;
  SpareTexts& s = TheSpareTexts();
  std::lock_guard lock(s.mu);
  // The smallest that has the room.
  size_t best = s.shelf.size();
  for (size_t i = 0; i < s.shelf.size(); ++i) {
    const size_t cap = s.shelf[i].capacity();
    if (cap >= room && (best == s.shelf.size() || cap < s.shelf[best].capacity())) best = i;
  }
  if (best == s.shelf.size()) return out;
  out = std::move(s.shelf[best]);
  s.shelf.erase(s.shelf.begin() + static_cast<std::ptrdiff_t>(best));
  s.bytes -= out.capacity();
  out.clear();
  return out;
}

std::shared_ptr<const std::string> ShareText(std::string s) {
  return std::shared_ptr<const std::string>(new std::string(std::move(s)), ShelveText{});
}

}  // namespace internal

struct TopicValue::KeyMemo {
  std::once_flag once;
  // The key, or the record's refusal; read once `done` is set.
  std::shared_ptr<const std::string> key;
  std::optional<Error> err;
  // The JSON the record handed over with its key, if it did.
  std::shared_ptr<const std::string> json;
  std::atomic<bool> done{false};
  // The key's digest: a steady record's worked out with its key under
  // `once`, a plain one's under digest_once.
  std::once_flag digest_once;
  Sha256Digest digest{};
  // A steady record's key while someone holds it, made again when asked
  // for after that: the held value lives as long as its topic is published,
  // and its key (tens of megabytes at tens of thousands of records) is
  // read only by a comparison, which keeps the digest.
  std::mutex remake_mu;
  std::weak_ptr<const std::string> steady_key;
};

namespace {

Result<std::shared_ptr<const std::string>> SharedOf(Result<std::string> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return std::make_shared<const std::string>(std::move(*r));
}

}  // namespace

Result<std::shared_ptr<const std::string>> TopicValue::SharedJSON() const {
  if (ops_ == nullptr) return std::make_shared<const std::string>("null");
  if (key_ && key_->done.load(std::memory_order_acquire) && key_->json) return key_->json;
  if (!Steady()) return PlainJSON();
  return SharedOf(ops_->json(value_.get()));
}

Result<std::string> TopicValue::JSON() const {
  if (ops_ == nullptr) return std::string("null");
  if (key_ && key_->done.load(std::memory_order_acquire) && key_->json) return *key_->json;
  if (!Steady()) {
    Result<std::shared_ptr<const std::string>> j = PlainJSON();
    if (!j) return std::unexpected(std::move(j).error());
    return **j;
  }
  return ops_->json(value_.get());
}

// A record without a key of its own is keyed by its JSON: the engine's key,
// the publisher's key and the publisher's kept bytes are then one text,
// worked out once (a runs topic of thousands of rows is megabytes).
Result<std::shared_ptr<const std::string>> TopicValue::PlainJSON() const {
  std::call_once(key_->once, [this] {
    Result<std::string> json = ops_->json(value_.get());
    if (json) {
      key_->json = Keep(std::move(*json), kJSONText);
      key_->key = key_->json;
    } else {
      key_->err = std::move(json).error();
    }
    key_->done.store(true, std::memory_order_release);
  });
  if (key_->err) return std::unexpected(*key_->err);
  return key_->json;
}

namespace {

// Texts smaller than this are not worth comparing with the last one.
constexpr size_t kSameTextMin = 64 << 10;

// The last large text of each kind kept for each topic, while someone holds
// it. Guarded by mu.
struct LastTexts {
  std::mutex mu;
  std::map<std::pair<const void*, int>, std::weak_ptr<const std::string>> last;
};

LastTexts& TheLastTexts() {
  static LastTexts* t = new LastTexts();  // never destroyed: values may be let go at exit
  return *t;
}

}  // namespace

std::shared_ptr<const std::string> TopicValue::Keep(std::string s, int kind) const {
  // A topic rebuilt unchanged makes the very text its published value
  // holds: the new value shares that one, so that a key or JSON of
  // megabytes is held once and not once per value alive.
  const bool large = s.size() >= kSameTextMin;
  const std::pair<const void*, int> slot{ops_, kind};
  if (large) {
    LastTexts& t = TheLastTexts();
    std::lock_guard lock(t.mu);
    auto it = t.last.find(slot);
    if (it != t.last.end()) {
      if (std::shared_ptr<const std::string> was = it->second.lock(); was && *was == s) {
        // s itself goes where a text let go goes.
        if (ops_ != nullptr && ops_->shelve) (void)internal::ShareText(std::move(s));
        return was;
      }
    }
  }
  std::shared_ptr<const std::string> kept = ops_ != nullptr && ops_->shelve
                                                ? internal::ShareText(std::move(s))
                                                : std::make_shared<const std::string>(std::move(s));
  if (large) {
    LastTexts& t = TheLastTexts();
    std::lock_guard lock(t.mu);
    t.last[slot] = kept;
  }
  return kept;
}

TopicValue::TopicValue(std::shared_ptr<const void> value, const Ops* ops)
    : value_(std::move(value)), ops_(ops) {
  if (ops_ != nullptr) key_ = std::make_shared<KeyMemo>();
}

void TopicValue::MakeSteadyKey(std::shared_ptr<const std::string>* made) const {
  std::call_once(key_->once, [&] {
    std::optional<std::string> json;
    Result<std::string> key;
    {
      internal::JSONPlace place(value_.get(), &json);
      key = ops_->steady_key(value_.get());
    }
    if (key) {
      std::shared_ptr<const std::string> k = Keep(std::move(*key), kKeyText);
      key_->digest = Sha256(*k);
      {
        std::lock_guard lock(key_->remake_mu);
        key_->steady_key = k;
      }
      if (json) key_->json = Keep(std::move(*json), kJSONText);
      if (made != nullptr) *made = std::move(k);
    } else {
      key_->err = std::move(key).error();
    }
    key_->done.store(true, std::memory_order_release);
  });
}

Result<std::shared_ptr<const std::string>> TopicValue::SharedChangeKey() const {
  if (ops_ == nullptr) return std::make_shared<const std::string>("null");
  if (!Steady()) return PlainJSON();
  std::shared_ptr<const std::string> made;
  MakeSteadyKey(&made);
  if (key_->err) return std::unexpected(*key_->err);
  if (made) return made;
  std::lock_guard lock(key_->remake_mu);
  if (std::shared_ptr<const std::string> k = key_->steady_key.lock()) return k;
  // The record is immutable once shared: its key reads as it first did.
  Result<std::string> key = ops_->steady_key(value_.get());
  if (!key) return std::unexpected(std::move(key).error());
  std::shared_ptr<const std::string> k = Keep(std::move(*key), kKeyText);
  key_->steady_key = k;
  return k;
}

Result<Sha256Digest> TopicValue::ChangeKeyDigest() const {
  if (ops_ == nullptr) return Sha256("null");
  if (Steady()) {
    MakeSteadyKey(nullptr);
    if (key_->err) return std::unexpected(*key_->err);
    return key_->digest;
  }
  Result<std::shared_ptr<const std::string>> k = PlainJSON();
  if (!k) return std::unexpected(std::move(k).error());
  std::call_once(key_->digest_once, [&] { key_->digest = Sha256(**k); });
  return key_->digest;
}

Result<std::string> TopicValue::ChangeKey() const {
  if (!Steady()) return JSON();
  Result<std::shared_ptr<const std::string>> k = SharedChangeKey();
  if (!k) return std::unexpected(std::move(k).error());
  return **k;
}

bool TopicValue::TakesHeartbeats() const {
  if (!Steady()) return false;
  return ops_->no_heartbeat == nullptr || !ops_->no_heartbeat(value_.get());
}

namespace {

struct Table {
  std::array<TopicField, kTopicCount> fields{};
  size_t size = 0;
};

// Built from the snapshot's field table, as the JSON keys stand there: a
// member whose key is empty or "-", or that is not a topic, is no topic.
Table BuildTable() {
  Table t;
  json::internal::ForEachField<Snapshot>([&](const auto& field) {
    using M = std::remove_cvref_t<decltype(std::declval<Snapshot&>().*field.member)>;
    if constexpr (std::is_same_v<M, TopicValue>) {
      if (field.key.empty() || field.key == "-" || t.size == kTopicCount) return;
      t.fields[t.size++] = TopicField{field.key, field.member};
    }
  });
  return t;
}

const Table& TheTable() {
  static const Table table = BuildTable();
  return table;
}

}  // namespace

std::span<const TopicField> TopicTable() {
  const Table& t = TheTable();
  return std::span<const TopicField>(t.fields.data(), t.size);
}

const TopicField* FindTopic(std::string_view key) {
  for (const TopicField& f : TopicTable()) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

const TopicValue* Snapshot::Topic(std::string_view key) const {
  const TopicField* f = FindTopic(key);
  if (f == nullptr) {
    auto it = extra.find(key);
    return it == extra.end() ? nullptr : &it->second;
  }
  const TopicValue& v = this->*(f->member);
  return v.present() ? &v : nullptr;
}

bool Snapshot::SetTopic(std::string_view key, TopicValue value) {
  const TopicField* f = FindTopic(key);
  if (value.present() && value.topic() != key) return false;
  if (f == nullptr) {
    if (value.present()) {
      extra.insert_or_assign(std::string(key), std::move(value));
      return true;
    }
    auto it = extra.find(key);
    if (it == extra.end()) return false;
    extra.erase(it);
    return true;
  }
  this->*(f->member) = std::move(value);
  return true;
}

size_t Snapshot::size() const {
  size_t n = 0;
  for (const TopicField& f : TopicTable()) n += (this->*(f.member)).present() ? 1 : 0;
  return n + extra.size();
}

}  // namespace kesh::wire
