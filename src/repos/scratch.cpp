#include "repos/scratch.h"

#include <string>

#include "base/strings.h"

namespace kesh::outputs {

bool IsScratch(std::string_view path) {
  std::string p = ToLower(path);
  for (std::string_view prefix : {"/tmp/", "/private/tmp/", "/var/folders/"})
    if (HasPrefix(p, prefix)) return true;
  if (p.empty() || p.back() != '/') p.push_back('/');
  for (std::string_view seg : {"/scratchpad/", "/.cache/", "/node_modules/", "/.git/"})
    if (p.find(seg) != std::string::npos) return true;
  return false;
}

}  // namespace kesh::outputs
