/*
 * Lookup and update share one binary search over a vector sorted by topic name, with one entry per
 * topic.
 */
#include "engine/assembly/fast_inputs.h"

#include <algorithm>

namespace kesh::engine {
namespace {

template <class V>
auto LowerBound(V& held, std::string_view topic) {
  return std::lower_bound(held.begin(), held.end(), topic,
                          [](const auto& e, std::string_view t) { return e.first < t; });
}

}  // namespace

const wire::TopicValue& FastInputs::HeldValue(std::string_view topic) const {
  // Static, so the reference returned for a missing topic outlives the call; one to a held value
  // may dangle once Hold inserts or erases.
  static const wire::TopicValue kAbsent;
  auto it = LowerBound(held_, topic);
  return it != held_.end() && it->first == topic ? it->second : kAbsent;
}

void FastInputs::Hold(std::string_view topic, wire::TopicValue v) {
  auto it = LowerBound(held_, topic);
  bool found = it != held_.end() && it->first == topic;
  if (!v) {
    if (found) held_.erase(it);
    return;
  }
  if (found) {
    it->second = std::move(v);
  } else {
    // With "a" and "c" held, "b" goes in before "c", keeping the order the search needs.
    held_.emplace(it, std::string(topic), std::move(v));
  }
}

}  // namespace kesh::engine
