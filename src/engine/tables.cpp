/*
 * Makes the contract's topic list and a name-to-position index, both once on first use, and stamps
 * texts for the memo. The index is filled from the list, so a position found by name is the
 * topic's place in that list.
 */
#include "engine/tables.h"

#include "base/hash.h"
#include "base/json.h"
#include "wire/snapshot.h"

namespace kesh::engine {

// The snapshot's own field table gives the contract's order.
std::span<const std::string_view> TopicNames() {
  // Allocated once and never freed, so the returned span stays valid even while static objects are
  // destroyed at exit.
  static const auto* names = [] {
    auto* v = new std::vector<std::string_view>();
    for (const wire::TopicField& f : wire::TopicTable()) v->push_back(f.key);
    return v;
  }();
  return *names;
}

std::optional<size_t> TopicIndex(std::string_view topic) {
  static const auto* index = [] {
    auto* m = new std::unordered_map<std::string_view, size_t>();
    std::span<const std::string_view> names = TopicNames();
    for (size_t i = 0; i < names.size(); ++i) m->emplace(names[i], i);
    return m;
  }();
  auto it = index->find(topic);
  if (it == index->end()) return std::nullopt;
  return it->second;
}

const NameSet& RegistryWhole() {
  static const NameSet s = {"meta", "update"};
  return s;
}

uint64_t HashOfText(std::string_view text) {
  // The text "a" is hashed as four bytes: quote, a, quote, zero.
  std::string enc;
  json::AppendString(enc, text);
  enc.push_back('\0');
  return Fnv1a64(enc);
}

uint64_t SpoolUnsettled() {
  static const uint64_t v = HashOfText("file:spool unsettled");
  return v;
}

}  // namespace kesh::engine
