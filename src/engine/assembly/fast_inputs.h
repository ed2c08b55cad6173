#pragma once
// The fast inputs record: every topic and input of the last build, kept in
// the engine (Engine::fast_, under mu_) so that the hook fast path and the
// maintain pass rebuild single topics without recomputing their inputs. The
// full build makes a new record; a maintain pass works on a Clone and
// replaces the engine's record with it.
//
// The inputs of a single feature live in its typed slots (engine/slots.h),
// whose types the feature owns; the fields below are those the core or
// more than one feature reads.
//
// Ownership: the record shares its topics, maps and lists with its clones.
// Every field of a clone is only ever given a new value (a new topic, map or
// list), never changed in place, except `keys` and `held_back`, which a
// clone owns (their byte strings are shared), and `book`, the row book,
// which one record and its clones update in place under mu_. So a pass that
// fails leaves the engine's current record as it was, book aside (whose
// Update reports when it must be rebuilt).
//
// Not safe for concurrent use: read and replaced under the engine's mu_.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "engine/assembly/build_inputs.h"
#include "engine/slots.h"
#include "engine/unread_counts.h"
#include "registry/book.h"
#include "registry/rows.h"
#include "wire/records.h"
#include "wire/snapshot.h"
#include "wire/topics_outputs.h"
#include "base/hash.h"
#include "wire/topics_runs.h"
#include "wire/topics_runtimes.h"
#include "wire/topics_sessions.h"
#include "wire/topics_work.h"

namespace kesh::engine {

struct KeyFields;

struct FastInputs {
  bool work_held = false;
  std::shared_ptr<const UnreadCounts> unread;
  std::shared_ptr<const std::vector<wire::Output>> review_horizon;
  std::shared_ptr<registry::Book> book;  // updated in place by the agents rows
  std::shared_ptr<std::map<std::string, bool>> held_back;  // null until a pass sets it
  // The change key of each topic as last built (the maintain pass's), by
  // its digest: a key the held value it came from makes again is not kept
  // (the sessions' runs to megabytes), only one given apart from it.
  struct HeldKey {
    HeldKey() = default;
    // A key given apart from any value: its text is kept.
    HeldKey(std::shared_ptr<const std::string> t)  // NOLINT(google-explicit-constructor)
        : digest(Sha256(t ? *t : std::string_view())), text(t ? std::move(t) : std::make_shared<const std::string>()) {}
    Sha256Digest digest{};
    std::shared_ptr<const std::string> text;  // null when `from` makes it
    wire::TopicValue from;
  };
  std::map<std::string, HeldKey> keys;
  // The last keys compared field by field, read once, by the digest of the
  // text each was read from (change_keys.h): a pass compares against these
  // instead of reading the old key again.
  struct KeptFields {
    Sha256Digest key{};
    std::shared_ptr<const KeyFields> fields;
  };
  std::map<std::string, std::vector<KeptFields>, std::less<>> key_fields;
  // Each feature's own inputs.
  Slots slots;

  // The value each topic was last built with, by topic name (absent for a
  // topic never built). Values are shared with clones and only replaced.
  const wire::TopicValue& HeldValue(std::string_view topic) const;
  template <wire::TopicRecord T>
  std::shared_ptr<const T> Held(std::string_view topic) const {
    return HeldValue(topic).Share<T>();
  }
  // The same, under the record's own topic name.
  template <wire::TopicRecord T>
  std::shared_ptr<const T> Held() const {
    return Held<T>(T::kTopic);
  }
  // Holds v as the topic's value; an absent value drops the topic.
  void Hold(std::string_view topic, wire::TopicValue v);
  template <wire::TopicRecord T>
  void Hold(std::shared_ptr<const T> v) {
    Hold(T::kTopic, ValueOf(std::move(v)));
  }
  // The record as a topic value: the held value itself when it holds this
  // very record, so that its change key, worked out once (tens of megabytes
  // at thousands of sessions), is shared rather than worked out again.
  template <wire::TopicRecord T>
  wire::TopicValue ValueOf(std::shared_ptr<const T> v) const {
    const wire::TopicValue& held = HeldValue(T::kTopic);
    if (v && held.As<T>() == v.get()) return held;
    return wire::TopicValue::Of(std::move(v));
  }

  // A record equal to this one field by field, with keys and held_back
  // copied into maps of its own (null held_back stays null).
  std::shared_ptr<FastInputs> Clone() const;

 private:
  // Sorted by name: one allocation to copy, and a clone shares the values.
  std::vector<std::pair<std::string, wire::TopicValue>> held_;
};

}  // namespace kesh::engine
