#include "base/os/env.h"

#include <cstdlib>

namespace kesh {

std::optional<std::string> Getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string GetenvOr(std::string_view name, std::string_view fallback) {
  auto v = Getenv(name);
  if (!v || v->empty()) return std::string(fallback);
  return *v;
}

}  // namespace kesh
