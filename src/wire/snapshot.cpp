#include "wire/snapshot.h"

#include <array>
#include <mutex>
#include <tuple>

namespace kesh::wire {

void TopicValue::Write(json::Writer& w) const {
  if (ops_ == nullptr) {
    w.Null();
    return;
  }
  ops_->write(w, value_.get());
}

Result<std::string> TopicValue::JSON() const {
  if (ops_ == nullptr) return std::string("null");
  return ops_->json(value_.get());
}

struct TopicValue::KeyMemo {
  std::once_flag once;
  Result<std::string> key;
};

TopicValue::TopicValue(std::shared_ptr<const void> value, const Ops* ops)
    : value_(std::move(value)), ops_(ops) {
  if (ops_ != nullptr && ops_->steady_key != nullptr) key_ = std::make_shared<KeyMemo>();
}

Result<std::string> TopicValue::ChangeKey() const {
  if (!Steady()) return JSON();
  std::call_once(key_->once, [this] { key_->key = ops_->steady_key(value_.get()); });
  return key_->key;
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
