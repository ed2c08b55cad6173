#include "onboard/canonical.h"

#include <sys/stat.h>

#include "base/path.h"
#include "repos/canonical_repo.h"
#include "repos/keep_out.h"

namespace kesh::onboard {
namespace {

// The most elements past the deepest existing part that are kept on.
constexpr size_t kMaxPendingElements = 64;

}  // namespace

std::string ResolveSymlinks(std::string_view path) {
  return path::ResolveExisting(path, kMaxPendingElements).value_or(path::Clean(path));
}

std::string Canonical(std::string_view path) {
  if (path.empty()) return "";
  Result<std::string> abs_r = path::Abs(path);
  const std::string abs = abs_r ? *abs_r : std::string(path);
  if (outputs::KeepOut(abs)) return abs;
  std::string resolved = ResolveSymlinks(abs);
  struct stat st;
  if (::stat(resolved.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return resolved;
  std::string repo = outputs::CanonicalRepo(resolved);
  if (repo.empty()) return resolved;
  return ResolveSymlinks(repo);
}

}  // namespace kesh::onboard
