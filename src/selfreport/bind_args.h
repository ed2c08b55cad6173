#pragma once
// The words of `kesh session bind`.

#include <string>
#include <vector>

namespace kesh::selfreport {

struct SessionBindArgs {
  std::string name;     // the first word not beginning with "-"
  std::string session;  // --session/-session <id>, or --session=/-session=<id>; the last wins
  bool clear = false;   // --clear or -clear
};

// Every other word is ignored; a --session with nothing after it too.
SessionBindArgs ParseSessionBindArgs(const std::vector<std::string>& args);

}  // namespace kesh::selfreport
