#pragma once
// The environment seam: components read variables through an EnvLookup so
// tests can hand them a map instead of the process environment. A lookup
// tells an unset variable (nullopt) from one set to the empty text.

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace kesh::platform {

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Reads the live process environment (getenv) at each call.
EnvLookup ProcessEnv();

// Reads a fixed map; names not in it are unset. The map is copied.
EnvLookup MapEnv(std::map<std::string, std::string> vars);

}  // namespace kesh::platform
