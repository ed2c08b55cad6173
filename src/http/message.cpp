#include "http/message.h"

#include <algorithm>

namespace kesh::http {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string_view HeaderValue(const Headers& headers, std::string_view name) {
  for (const Header& h : headers)
    if (sameName(h.name, name)) return h.value;
  return {};
}

void SetHeader(Headers& headers, std::string_view name, std::string_view value) {
  std::erase_if(headers, [&](const Header& h) { return sameName(h.name, name); });
  headers.push_back({std::string(name), std::string(value)});
}

}  // namespace kesh::http
