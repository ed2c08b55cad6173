#pragma once
// `kesh work show <id> [--all] [--ascii]`: one task in full.

#include <optional>
#include <string>
#include <vector>

namespace kesh::cli {

struct workShowArgs {
  std::string id;
  bool all = false;
  bool ascii = false;
};

// The id, then only --all and --ascii in any order (each may repeat); none
// for anything else.
std::optional<workShowArgs> parseWorkShow(const std::vector<std::string>& args);

// The exit code.
int runWorkShow(const workShowArgs& args);

}  // namespace kesh::cli
