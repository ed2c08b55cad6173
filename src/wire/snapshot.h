#pragma once
// The contract snapshot: the 22 topics the app subscribes to, each optional,
// in a fixed order, plus what a build carries in memory only (read time,
// timing, causes).
//
// A topic is held as a TopicValue: a shared, immutable topic record behind a
// small table of operations, so the snapshot does not depend on the topic
// record types (each is declared with its own Part of the contract). The
// publisher renders each value once (JSON, ChangeKey) and keeps the bytes;
// lines are then spliced from those bytes (wire/envelope.h) without encoding
// the record again.
//
// A topic record type T provides:
//   static constexpr std::string_view kTopic = "agents";   // its topic key
//   a KESH_JSON_RECORD table (its JSON);
// and may provide
//   Result<std::string> SteadyKey() const;  // its own change key: the JSON of a
//                                           // copy with what moves only with
//                                           // the clock blanked (encode it
//                                           // with EncodeLikeLast, lines.h)
//   bool NoHeartbeat() const;               // true keeps it out of heartbeats
//
//   wire::Snapshot snap;
//   snap.Set(std::make_shared<const Agents>(std::move(agents)));
//   if (const Agents* a = snap.Get<Agents>()) ...
//
// A publisher walks the topics in snapshot order and renders each present one
// once; the bytes it keeps are what every later line splices:
//   for (const wire::TopicField& f : wire::TopicTable()) {
//     const wire::TopicValue& v = snap.*f.member;
//     if (!v) continue;
//     Result<std::string> key = v.ChangeKey();           // compare as bytes
//     Result<std::string> bytes = v.Steady() ? v.JSON() : key;
//     ... wire::UpdateLine(now, f.key, rev, cause, *bytes) ...
//   }
// and a subscriber's first answer is wire::SnapshotLine over the kept bytes.
//
// What a build carries besides topics: `read_at` is the reading time of every
// topic in it; `causes` are the ids of the app's clicks that wait for the
// outputs topic it carries; `timing` is set by full builds.
//
// Thread safety: a TopicValue is immutable and may be shared between threads;
// a Snapshot is a plain value (copies share the topic records).

#include <concepts>
#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/time.h"
#include "wire/build_timing.h"
#include "wire/lines.h"

namespace kesh::wire {

inline constexpr size_t kTopicCount = 22;

template <class T>
concept TopicRecord = requires {
  { T::kTopic } -> std::convertible_to<std::string_view>;
};
template <class T>
concept GivesSteadyKey = requires(const T& t) {
  { t.SteadyKey() } -> std::same_as<Result<std::string>>;
};
// A record whose texts are written over shelved ones (wire/internal/
// spare_text.h): only its texts are shelved when let go.
template <class T>
concept ReusesSpareTexts = requires { requires T::kReusesSpareTexts; };
template <class T>
concept OptsOutOfHeartbeat = requires(const T& t) {
  { t.NoHeartbeat() } -> std::convertible_to<bool>;
};

class TopicValue {
 public:
  // The operations of one topic record type; one constant per type.
  struct Ops {
    std::string_view topic;
    void (*write)(json::Writer&, const void*);
    Result<std::string> (*json)(const void*);
    Result<std::string> (*steady_key)(const void*);  // null: none of its own
    bool (*no_heartbeat)(const void*);               // null: takes heartbeats
    bool shelve = false;                             // its texts go to the spare shelf
  };

  // An absent topic.
  TopicValue() = default;

  // Shares the record (a null pointer gives an absent topic).
  template <class T>
    requires TopicRecord<std::remove_const_t<T>>
  static TopicValue Of(std::shared_ptr<T> value) {
    using R = std::remove_const_t<T>;
    if (!value) return TopicValue();
    return TopicValue(std::shared_ptr<const R>(std::move(value)), &kOpsOf<R>);
  }
  // Takes the record over.
  template <TopicRecord T>
  static TopicValue Of(T value) {
    return Of(std::make_shared<const T>(std::move(value)));
  }

  bool present() const { return ops_ != nullptr; }
  explicit operator bool() const { return present(); }
  // The topic key; empty when absent.
  std::string_view topic() const { return ops_ ? ops_->topic : std::string_view(); }

  // The record when it is a T, else nullptr.
  template <TopicRecord T>
  const T* As() const {
    return ops_ == &kOpsOf<T> ? static_cast<const T*>(value_.get()) : nullptr;
  }
  template <TopicRecord T>
  std::shared_ptr<const T> Share() const {
    return ops_ == &kOpsOf<T> ? std::static_pointer_cast<const T>(value_) : nullptr;
  }

  // Writes the record (null when absent) into a writer.
  void Write(json::Writer& w) const;
  // The topic's JSON by the contract's rules (compact, HTML escaped): the
  // bytes the publisher keeps and splices. Fails only when a record refuses
  // (a status that breaks a rule).
  [[nodiscard]] Result<std::string> JSON() const;
  // Whether the record gives its own change key.
  bool Steady() const { return ops_ != nullptr && ops_->steady_key != nullptr; }
  // The change key: the record's SteadyKey when it gives one, else its JSON.
  [[nodiscard]] Result<std::string> ChangeKey() const;
  // The same bytes shared instead of copied: every reader holding a steady
  // record's key at once shares one text (a board's key is half a
  // megabyte), which the value keeps only while someone holds it; a plain
  // record's key is its JSON, kept once.
  [[nodiscard]] Result<std::shared_ptr<const std::string>> SharedChangeKey() const;
  [[nodiscard]] Result<std::shared_ptr<const std::string>> SharedJSON() const;
  // The SHA-256 of the change key, worked out once per value: what a
  // reader that only asks whether the key moved keeps instead of the text
  // (a topic of ten thousand sessions keys to megabytes).
  [[nodiscard]] Result<Sha256Digest> ChangeKeyDigest() const;
  // True for a record that gives its own change key and does not opt out of
  // heartbeats.
  bool TakesHeartbeats() const;

 private:
  template <class T>
  static void WriteAs(json::Writer& w, const void* p) {
    json::Write(w, *static_cast<const T*>(p));
  }
  template <class T>
  static Result<std::string> JSONAs(const void* p) {
    return EncodeLikeLast(*static_cast<const T*>(p));
  }
  template <class T>
  static Result<std::string> SteadyKeyAs(const void* p) {
    return static_cast<const T*>(p)->SteadyKey();
  }
  template <class T>
  static bool NoHeartbeatAs(const void* p) {
    return static_cast<const T*>(p)->NoHeartbeat();
  }
  template <class T>
  static constexpr Ops MakeOps() {
    Ops ops{T::kTopic, &WriteAs<T>, &JSONAs<T>, nullptr, nullptr};
    if constexpr (GivesSteadyKey<T>) ops.steady_key = &SteadyKeyAs<T>;
    if constexpr (OptsOutOfHeartbeat<T>) ops.no_heartbeat = &NoHeartbeatAs<T>;
    if constexpr (ReusesSpareTexts<T>) ops.shelve = true;
    return ops;
  }
  template <class T>
  static constexpr Ops kOpsOf = MakeOps<T>();

  // The change key of a record that gives its own, worked out once: the
  // engine compares it and the publisher compares it again, and a topic of
  // thousands of records costs milliseconds to key. Shared by every copy of
  // the value; the record is immutable once shared, so the key never goes
  // stale. Safe for concurrent use.
  struct KeyMemo;

  TopicValue(std::shared_ptr<const void> value, const Ops* ops);
  // The JSON of a record that gives no key of its own, worked out once.
  [[nodiscard]] Result<std::shared_ptr<const std::string>> PlainJSON() const;
  // Works out a steady record's key and its digest once; the first key is
  // handed to made (when given) and otherwise only remembered while held.
  void MakeSteadyKey(std::shared_ptr<const std::string>* made) const;
  // A key or JSON (kind) kept in the memo: the topic's last text of that
  // kind when it reads the same, else s, shelved when let go only for a
  // record that takes shelved texts, since no other reads the shelf.
  static constexpr int kKeyText = 0;
  static constexpr int kJSONText = 1;
  std::shared_ptr<const std::string> Keep(std::string s, int kind) const;

  std::shared_ptr<const void> value_;
  const Ops* ops_ = nullptr;
  std::shared_ptr<KeyMemo> key_;  // null only for an absent topic
};

// The whole contract: 22 optional topics in this order. An absent topic is
// left out of the JSON.
struct Snapshot {
  TopicValue runtimes;
  TopicValue spend;
  TopicValue health;
  TopicValue agents;
  TopicValue sessions;
  TopicValue watch;
  TopicValue outputs;
  TopicValue definitions;
  TopicValue runs;
  TopicValue messages;
  TopicValue flowcharts;
  TopicValue work;
  TopicValue plans;
  TopicValue mirel;
  TopicValue explorations;
  TopicValue onboard;
  TopicValue team;
  TopicValue repository_maps;
  TopicValue scopes;
  TopicValue workspaces;
  TopicValue arrival;
  TopicValue scratchpad;

  // Topics beyond the contract's, by key, each present: the topics of
  // features this program adds. Published like the others after them;
  // never part of the snapshot's own JSON.
  std::map<std::string, TopicValue, std::less<>> extra;

  // Held in memory and never written.
  Time read_at;                              // when the build read its inputs
  std::shared_ptr<const BuildTiming> timing;  // a full build's stage times
  std::vector<std::string> causes;           // what led to the build (click ids)

  // The topic held under key; nullptr when the key is unknown or the topic
  // absent.
  const TopicValue* Topic(std::string_view key) const;
  // Stores a value under its key and gives true; an absent value clears the
  // topic. A key beyond the contract's is kept in `extra` when the value is
  // that topic's. A value of another topic, or clearing a key not held,
  // changes nothing and gives false.
  bool SetTopic(std::string_view key, TopicValue value);

  // Stores the record under its own key (a null pointer clears the topic).
  template <class T>
    requires TopicRecord<std::remove_const_t<T>>
  bool Set(std::shared_ptr<T> value) {
    return SetTopic(T::kTopic, TopicValue::Of(std::move(value)));
  }
  template <TopicRecord T>
  const T* Get() const {
    const TopicValue* v = Topic(T::kTopic);
    return v ? v->As<T>() : nullptr;
  }
  // Number of topics present.
  size_t size() const;
};

// One topic of the snapshot: its key (the subscription name) and member.
struct TopicField {
  std::string_view key;
  TopicValue Snapshot::*member;
};
// The topic table, built once from the snapshot's own field table: the 22
// topics in snapshot order.
std::span<const TopicField> TopicTable();
// The topic of that key, or nullptr.
const TopicField* FindTopic(std::string_view key);

}  // namespace kesh::wire

namespace kesh::json {

// A topic writes its record; an absent one counts as empty. Topics are read
// with their own record types, never through a TopicValue.
template <>
struct Codec<wire::TopicValue> {
  static void Encode(Writer& w, const wire::TopicValue& v) { v.Write(w); }
  static bool IsEmpty(const wire::TopicValue& v) { return !v.present(); }
  static bool IsZero(const wire::TopicValue& v) { return !v.present(); }
};

}  // namespace kesh::json

namespace kesh::wire {

KESH_JSON_RECORD(Snapshot,
    KESH_F(runtimes, "runtimes", json::kOmitEmpty),
    KESH_F(spend, "spend", json::kOmitEmpty),
    KESH_F(health, "health", json::kOmitEmpty),
    KESH_F(agents, "agents", json::kOmitEmpty),
    KESH_F(sessions, "sessions", json::kOmitEmpty),
    KESH_F(watch, "watch", json::kOmitEmpty),
    KESH_F(outputs, "outputs", json::kOmitEmpty),
    KESH_F(definitions, "definitions", json::kOmitEmpty),
    KESH_F(runs, "runs", json::kOmitEmpty),
    KESH_F(messages, "messages", json::kOmitEmpty),
    KESH_F(flowcharts, "flowcharts", json::kOmitEmpty),
    KESH_F(work, "work", json::kOmitEmpty),
    KESH_F(plans, "plans", json::kOmitEmpty),
    KESH_F(mirel, "mirel", json::kOmitEmpty),
    KESH_F(explorations, "explorations", json::kOmitEmpty),
    KESH_F(onboard, "onboard", json::kOmitEmpty),
    KESH_F(team, "team", json::kOmitEmpty),
    KESH_F(repository_maps, "repository_maps", json::kOmitEmpty),
    KESH_F(scopes, "scopes", json::kOmitEmpty),
    KESH_F(workspaces, "workspaces", json::kOmitEmpty),
    KESH_F(arrival, "arrival", json::kOmitEmpty),
    KESH_F(scratchpad, "scratchpad", json::kOmitEmpty));

}  // namespace kesh::wire
