#include "base/path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "base/files.h"

namespace kesh::path {

namespace {
// Whether Clean gives p back as it is: no empty, "." or ".." element and
// no slash at the end but the root's. Most paths are, and the check costs
// less than the rebuild.
bool AlreadyClean(std::string_view p) {
  if (p.empty()) return false;
  if (p == "/") return true;
  if (p.back() == '/') return false;
  size_t start = p[0] == '/' ? 1 : 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view e = p.substr(start, end - start);
    if (e.empty() || e == "." || e == "..") return false;
    start = end + 1;
  }
  return true;
}
}  // namespace

std::string Clean(std::string_view p) {
  if (AlreadyClean(p)) return std::string(p);
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Back up to the previous separator.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  if (out.empty()) out.push_back('.');
  return out;
}

namespace {
template <class Seq>
std::string JoinSeq(const Seq& parts) {
  std::string joined;
  bool any = false;
  for (const auto& part : parts) {
    std::string_view e(part);
    if (e.empty() && !any) continue;
    if (any) joined.push_back('/');
    joined += e;
    any = true;
  }
  if (!any) return "";
  return Clean(joined);
}
}  // namespace

std::string JoinAll(std::span<const std::string_view> parts) { return JoinSeq(parts); }
std::string JoinAll(std::span<const std::string> parts) { return JoinSeq(parts); }

Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = Clean(basepath);
  std::string targ = Clean(targpath);
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  auto fail = [&] {
    std::string text = "Rel: can't make ";
    text += targpath;
    text += " relative to ";
    text += basepath;
    return Fail(Code::kInvalidArgument, std::move(text));
  };
  if (base_slashed != targ_slashed) return fail();
  // Position base[b0:bi] and targ[t0:ti] at the first differing elements.
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0))
      break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (std::string_view(base).substr(b0, bi - b0) == "..") return fail();
  if (b0 != bl) {
    // Base elements left: go up before going down.
    size_t seps = 0;
    for (size_t i = b0; i < bl; ++i)
      if (base[i] == '/') ++seps;
    std::string out = "..";
    for (size_t i = 0; i < seps; ++i) out += "/..";
    if (t0 != tl) {
      out.push_back('/');
      out += std::string_view(targ).substr(t0);
    }
    return out;
  }
  return targ.substr(t0);
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  size_t i = p.rfind('/');
  if (i != std::string_view::npos) p.remove_prefix(i + 1);
  return std::string(p);
}

std::string Dir(std::string_view p) {
  size_t i = p.rfind('/');
  // A clean folder part is its own answer, without its last slash.
  if (i != std::string_view::npos && i > 0 && AlreadyClean(p.substr(0, i))) {
    return std::string(p.substr(0, i));
  }
  std::string_view head = i == std::string_view::npos ? std::string_view() : p.substr(0, i + 1);
  return Clean(head);
}

std::string Ext(std::string_view p) {
  for (size_t i = p.size(); i > 0 && p[i - 1] != '/'; --i)
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  return "";
}

SplitResult Split(std::string_view p) {
  size_t i = p.rfind('/');
  size_t cut = i == std::string_view::npos ? 0 : i + 1;
  return {std::string(p.substr(0, cut)), std::string(p.substr(cut))};
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

Result<std::string> Getwd() {
  struct stat dot {};
  if (::stat(".", &dot) != 0) return Fail(PathError("stat", ".", errno));
  if (const char* pwd = std::getenv("PWD"); pwd && pwd[0] == '/') {
    struct stat st {};
    if (::stat(pwd, &st) == 0 && st.st_dev == dot.st_dev && st.st_ino == dot.st_ino)
      return std::string(pwd);
  }
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) {
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) return Fail(Code::kIoError, "getwd: " + ErrnoText(errno));
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> Abs(std::string_view p) {
  if (IsAbs(p)) return Clean(p);
  KESH_ASSIGN_OR_RETURN(std::string wd, Getwd());
  return Join(wd, p);
}

bool IsWithin(std::string_view p, std::string_view root) {
  std::string cp = Clean(p), cr = Clean(root);
  if (cp == cr) return true;
  if (cr == "/") return IsAbs(cp);
  if (cr == ".") return !IsAbs(cp) && cp != ".." && !cp.starts_with("../");
  return cp.size() > cr.size() && cp.starts_with(cr) && cp[cr.size()] == '/';
}

namespace {

// Errors that say a path does not exist, rather than that it cannot be read.
bool Missing(int err) { return err == ENOENT || err == ENOTDIR; }

}  // namespace

Result<std::string> ResolveExisting(std::string_view p, size_t max_missing) {
  const std::string clean = Clean(p);
  char buf[PATH_MAX];
  if (::realpath(clean.c_str(), buf) != nullptr) return std::string(buf);
  if (!Missing(errno)) return Fail(PathError("realpath", clean, errno));
  // The candidates, deepest first: the path and each parent in turn, up[j]
  // with j elements missing after it.
  std::vector<std::string> up{clean};
  while (up.size() <= max_missing) {
    std::string parent = Dir(up.back());
    if (parent == up.back()) break;
    up.push_back(std::move(parent));
  }
  // realpath walks the path from its start and stops at the first part that
  // fails, so every part before the missing one resolves. Whether a path
  // exists holds for each of its parents too, so the deepest part that does
  // is found by halving with one stat a probe; a realpath at every missing
  // level would read each element's links again.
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
  if (lo == up.size()) {
    return Fail(Code::kNotFound, up.size() <= max_missing
                                     ? "realpath " + clean + ": no part of it exists"
                                     : "realpath " + clean + ": nothing exists within " +
                                           std::to_string(max_missing) + " elements of its end");
  }
  if (::realpath(up[lo].c_str(), buf) == nullptr) return Fail(PathError("realpath", up[lo], errno));
  std::string out = buf;
  for (size_t j = lo; j > 0; --j) out = Join(out, Base(up[j - 1]));
  return out;
}

}  // namespace kesh::path
