#include "onboard/canonical.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "base/path.h"
#include "repos/canonical_repo.h"
#include "repos/keep_out.h"

namespace kesh::onboard {
namespace {

constexpr int kMaxPendingElements = 64;

bool Resolve(const std::string& p, std::string& out) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return false;
  out = buf;
  return true;
}

}  // namespace

std::string ResolveSymlinks(std::string_view path) {
  const std::string clean = path::Clean(path);
  std::string cur = clean;
  std::vector<std::string> tail;  // innermost last
  for (int i = 0; i <= kMaxPendingElements; ++i) {
    std::string real;
    if (Resolve(cur, real)) {
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) real = path::Join(real, *it);
      return real;
    }
    std::string parent = path::Dir(cur);
    if (parent == cur || i == kMaxPendingElements) break;
    tail.push_back(path::Base(cur));
    cur = std::move(parent);
  }
  return clean;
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
