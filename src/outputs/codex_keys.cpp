/*
 * Builds the run and step keys by joining a fixed prefix with the ids, and reads an agent path
 * back out of a helper's name. The three key builders go through Joined, which reserves the full
 * length before it appends.
 */
#include "outputs/codex_keys.h"

#include "base/strings.h"

namespace kesh::outputs {
namespace {

std::string Joined(std::string_view a, std::string_view b, std::string_view sep = {},
                   std::string_view c = {}) {
  std::string out;
  out.reserve(a.size() + b.size() + sep.size() + c.size());
  out.append(a).append(b).append(sep).append(c);
  return out;
}

}  // namespace

std::string CodexChildKey(std::string_view thread) { return Joined(kCodexChildPrefix, thread); }

std::string CodexLaunchKey(std::string_view parent, std::string_view receipt) {
  return Joined(kCodexLaunchPrefix, parent, ":", receipt);
}

std::string CodexPathKey(std::string_view root, std::string_view path) {
  return Joined(kCodexPathPrefix, root, ":", path);
}

std::string CodexHelperPath(std::string_view name) {
  std::string_view v = TrimPrefix(TrimSpace(name), kCodexChildPrefix);
  // The slash in the second test keeps out names such as "/rootx".
  if (v == "/root" || v.starts_with("/root/")) return std::string(v);
  return "";
}

}  // namespace kesh::outputs
