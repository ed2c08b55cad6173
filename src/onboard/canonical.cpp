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
  std::string real;
  if (Resolve(clean, real)) return real;
  // The candidates, deepest first: the path and each parent in turn.
  std::vector<std::string> up{clean};
  for (int i = 0; i < kMaxPendingElements; ++i) {
    std::string parent = path::Dir(up.back());
    if (parent == up.back()) break;
    up.push_back(std::move(parent));
  }
  // Whether a path resolves holds for each of its parents too, so the
  // deepest part that does is found by halving with one stat a probe; a
  // realpath at every missing level reads each element's link again.
  size_t lo = 1;
  size_t hi = up.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    struct stat st;
    if (::stat(up[mid].c_str(), &st) == 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  // Where stat and realpath disagree (a result too long), the walk up goes on.
  for (size_t i = lo; i < up.size(); ++i) {
    if (!Resolve(up[i], real)) continue;
    for (size_t j = i; j > 0; --j) real = path::Join(real, path::Base(up[j - 1]));
    return real;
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
