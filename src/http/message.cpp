#include "http/message.h"

#include <algorithm>

#include "base/strings.h"

namespace kesh::http {

std::string_view HeaderValue(const Headers& headers, std::string_view name) {
  for (const Header& h : headers)
    if (EqualFold(h.name, name)) return h.value;
  return {};
}

void SetHeader(Headers& headers, std::string_view name, std::string_view value) {
  std::erase_if(headers, [&](const Header& h) { return EqualFold(h.name, name); });
  headers.push_back({std::string(name), std::string(value)});
}

bool HeaderIsSafe(const Header& h) {
  if (h.name.empty()) return false;
  for (char c : h.name)
    if (static_cast<unsigned char>(c) <= ' ' || c == ':' || c == 0x7f) return false;
  for (char c : h.value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

}  // namespace kesh::http
