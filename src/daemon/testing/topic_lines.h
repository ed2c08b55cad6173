#pragma once
// The topic a protocol line carries, for the socket tests that read one
// topic's rows: an update of that topic, or a snapshot holding it.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kesh::testing {

inline std::optional<nlohmann::json> TopicOfLine(std::string_view line, const std::string& topic) {
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const std::string type = j.value("type", "");
  if (type == "update" && j.value("topic", "") == topic && j.contains("data")) return j["data"];
  if (type == "snapshot" && j.contains("data") && j["data"].contains(topic)) return j["data"][topic];
  return std::nullopt;
}

}  // namespace kesh::testing
