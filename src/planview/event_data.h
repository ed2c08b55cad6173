#pragma once
// Reading a plan event's data.

#include <map>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/strings.h"

namespace kesh::planview {

// The trimmed text of a data value that is a JSON string; empty otherwise.
inline std::string eventDataText(const std::map<std::string, json::Raw>& data, const std::string& key) {
  auto it = data.find(key);
  if (it == data.end()) return "";
  const std::string_view bytes = TrimSpace(it->second.bytes);
  if (!bytes.starts_with('"')) return "";
  Result<std::string> s = json::Decode<std::string>(bytes);
  return s ? std::string(TrimSpace(*s)) : std::string();
}

}  // namespace kesh::planview
