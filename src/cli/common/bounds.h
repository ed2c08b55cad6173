#pragma once
// A verb's fixed wait or period that the end-to-end tests shorten through
// the environment (a Go duration such as "50ms"); unset, malformed or not
// positive gives the production value.

#include <cstdlib>

#include "base/duration.h"

namespace kesh::cli {

inline Duration BoundFromEnv(const char* name, Duration def) {
  if (const char* v = std::getenv(name); v != nullptr) {
    if (Result<Duration> d = ParseDuration(v); d && *d > Duration::zero()) return *d;
  }
  return def;
}

}  // namespace kesh::cli
