#pragma once
// The topic a protocol line carries, for the socket tests that read one
// topic's rows: an update of that topic, or a snapshot holding it; and the
// record an update line carries.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "wire/envelope.h"
#include "wire/lines.h"

namespace kesh::testing {

inline std::optional<nlohmann::json> TopicOfLine(std::string_view line, const std::string& topic) {
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const std::string type = j.value("type", "");
  if (type == "update" && j.value("topic", "") == topic && j.contains("data")) return j["data"];
  if (type == "snapshot" && j.contains("data") && j["data"].contains(topic)) return j["data"][topic];
  return std::nullopt;
}

// The record an update line's data decodes to; a line that does not decode
// fails the test and gives an empty record.
template <class T>
T UpdateOf(std::string_view line) {
  auto env = wire::DecodeLine<wire::Envelope>(line);
  EXPECT_TRUE(env) << env.error().text();
  if (!env) return {};
  auto t = json::Decode<T>(env->data.bytes);
  EXPECT_TRUE(t) << t.error().text();
  return t ? *t : T{};
}

}  // namespace kesh::testing
