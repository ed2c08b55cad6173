#pragma once
// A table case's text as a GoogleTest name: its letters and digits kept,
// every other run of bytes one '_', none at either end.

#include <cctype>
#include <string>
#include <string_view>

namespace kesh::testing {

inline std::string CaseName(std::string_view text) {
  std::string out;
  for (char ch : text) {
    if (std::isalnum(static_cast<unsigned char>(ch))) {
      out.push_back(ch);
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

}  // namespace kesh::testing
