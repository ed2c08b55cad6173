#include "wire/snapshot.h"

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "wire/internal/kept_json.h"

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

}  // namespace internal

struct TopicValue::KeyMemo {
  std::once_flag once;
  // The key, or the record's refusal; read once `done` is set.
  std::shared_ptr<const std::string> key;
  std::optional<Error> err;
  // The JSON the record handed over with its key, if it did.
  std::shared_ptr<const std::string> json;
  std::atomic<bool> done{false};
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
  return SharedOf(ops_->json(value_.get()));
}

Result<std::string> TopicValue::JSON() const {
  if (ops_ == nullptr) return std::string("null");
  if (key_ && key_->done.load(std::memory_order_acquire) && key_->json) return *key_->json;
  return ops_->json(value_.get());
}

TopicValue::TopicValue(std::shared_ptr<const void> value, const Ops* ops)
    : value_(std::move(value)), ops_(ops) {
  if (ops_ != nullptr && ops_->steady_key != nullptr) key_ = std::make_shared<KeyMemo>();
}

Result<std::shared_ptr<const std::string>> TopicValue::SharedChangeKey() const {
  if (!Steady()) return SharedOf(JSON());
  std::call_once(key_->once, [this] {
    std::optional<std::string> json;
    Result<std::string> key;
    {
      internal::JSONPlace place(value_.get(), &json);
      key = ops_->steady_key(value_.get());
    }
    if (key) {
      key_->key = std::make_shared<const std::string>(std::move(*key));
      if (json) key_->json = std::make_shared<const std::string>(std::move(*json));
    } else {
      key_->err = std::move(key).error();
    }
    key_->done.store(true, std::memory_order_release);
  });
  if (key_->err) return std::unexpected(*key_->err);
  return key_->key;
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
  json::internal::ApplyFields(
      [&](const auto&... f) {
        auto add = [&](const auto& field) {
          using M = std::remove_cvref_t<decltype(std::declval<Snapshot&>().*field.member)>;
          if constexpr (std::is_same_v<M, TopicValue>) {
            if (field.key.empty() || field.key == "-" || t.size == kTopicCount) return;
            t.fields[t.size++] = TopicField{field.key, field.member};
          }
        };
        (add(f), ...);
      },
      json::internal::kDescriptor<Snapshot>.fields);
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
