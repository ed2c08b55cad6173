#include "kesh/work_show.h"

#include "kesh/termout.h"

namespace kesh::cli {

std::optional<workShowArgs> parseWorkShow(const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty() || args[0].starts_with("-")) return std::nullopt;
  workShowArgs out;
  out.id = args[0];
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--all") {
      out.all = true;
    } else if (args[i] == "--ascii") {
      out.ascii = true;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

int runWorkShow(const workShowArgs&) {
  Put(stderr, "kesh: work show is not built yet\n");
  return 1;
}

}  // namespace kesh::cli
