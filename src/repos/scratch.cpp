#include "repos/scratch.h"

#include <string>

#include "base/strings.h"

namespace kesh::outputs {

namespace {

// The rule on a path already lowered, with room for the "/" it may need.
bool ScratchLowered(std::string_view p, bool add_slash, std::string_view with_slash) {
  for (std::string_view prefix : {"/tmp/", "/private/tmp/", "/var/folders/"})
    if (HasPrefix(p, prefix)) return true;
  std::string_view q = add_slash ? with_slash : p;
  for (std::string_view seg : {"/scratchpad/", "/.cache/", "/node_modules/", "/.git/"})
    if (q.find(seg) != std::string_view::npos) return true;
  return false;
}

}  // namespace

bool IsScratch(std::string_view path) {
  // Most paths are short and ASCII: lowered byte by byte on the stack. A
  // byte past ASCII takes the rune-wise lowering (a rune may lower to ASCII).
  constexpr size_t kRoom = 512;
  if (path.size() < kRoom) {
    char buf[kRoom];
    bool ascii = true;
    for (size_t i = 0; i < path.size(); ++i) {
      const char c = path[i];
      if (static_cast<unsigned char>(c) >= 0x80) {
        ascii = false;
        break;
      }
      buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (ascii) {
      const size_t n = path.size();
      const bool add = n == 0 || buf[n - 1] != '/';
      buf[n] = '/';
      return ScratchLowered(std::string_view(buf, n), add, std::string_view(buf, n + 1));
    }
  }
  std::string p = ToLower(path);
  const bool add = p.empty() || p.back() != '/';
  std::string with = p + "/";
  return ScratchLowered(p, add, with);
}

}  // namespace kesh::outputs
