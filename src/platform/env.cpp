/*
 * Makes look-ups over the live process environment or over a fixed map.
 */
#include "platform/env.h"

#include <cstdlib>
#include <utility>

namespace kesh::platform {

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    // Copied, since a later setenv may change or free what getenv returned.
    return std::string(v);
  };
}

EnvLookup MapEnv(std::map<std::string, std::string> vars) {
  // The look-up owns the map.
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace kesh::platform
