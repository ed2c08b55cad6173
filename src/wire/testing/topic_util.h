#pragma once
// Helpers for the topic tests: a topic's JSON and change key as the
// publisher renders them, and the ids of the record list a patch would be
// made from. Test code only.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_read.h"
#include "wire/snapshot.h"

namespace kesh::wire {

template <class T>
std::string MustJSON(const T& v) {
  Result<std::string> got = json::Encode(v);
  EXPECT_TRUE(got) << got.error().text();
  return got ? *got : std::string();
}

// The change key the publisher compares: the topic's own, else its JSON.
template <class T>
std::string MustKey(const T& v) {
  Result<std::string> got = TopicValue::Of(v).ChangeKey();
  EXPECT_TRUE(got) << got.error().text();
  return got ? *got : std::string();
}

// The `id` of every record in the list under `topic`, in order.
inline std::vector<std::string> IdsUnder(std::string_view doc, std::string_view topic) {
  std::vector<std::string> ids;
  Result<json::Document> parsed = json::Document::Parse(doc);
  EXPECT_TRUE(parsed) << parsed.error().text();
  if (!parsed) return ids;
  json::Value list = parsed->root().GetExact(topic);
  EXPECT_TRUE(list.IsArray() || list.IsNull()) << topic;
  list.ForEachElement([&](json::Value rec) {
    std::optional<std::string_view> id = rec.GetExact("id").String();
    ids.emplace_back(id ? *id : "<no id>");
    return true;
  });
  return ids;
}

}  // namespace kesh::wire
