#pragma once
// A configuration whose state, transcript index and price table all live in
// one temp state folder, for tests that make an engine over it. Header-only:
// only test binaries that already link the configuration include it.

#include <string>

#include "config/config.h"

namespace kesh::testing {

inline config::Config StateConfig(const std::string& dir) {
  config::Config c;
  c.StateDir = dir;
  c.Index = dir + "/index.gob";
  c.Prices = dir + "/prices.toml";
  return c;
}

}  // namespace kesh::testing
