#include "strips/state.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/files.h"
#include "base/path.h"
#include "base/scope_exit.h"

namespace kesh::strips {

std::string StatePath(std::string_view state_dir) { return path::Join(state_dir, kStripsFolder, kStateFile); }

std::string PlanFolder(std::string_view state_dir, std::string_view plan) {
  return path::Join(state_dir, kStripsFolder, plan);
}

Result<ReadAnswer> ReadState(std::string_view state_dir) {
  const std::string p = StatePath(state_dir);
  Result<std::string> text = ReadFileBoundedNoFollow(p, kStateMax);
  if (!text) {
    if (text.error().code() == Code::kNotFound) return ReadAnswer{};
    return Fail(text.error());
  }
  Result<State> st = json::Decode<State>(*text);
  if (!st) return Fail(Wrap(st.error(), "strips: " + p + " does not read"));
  return ReadAnswer{std::move(*st), true};
}

bool Drawn(const State& st, std::string_view plan, std::string_view step) {
  return std::any_of(st.rows.begin(), st.rows.end(),
                     [&](const Row& r) { return r.plan == plan && r.step == step; });
}

namespace {

// "m*.jpg": an "m", anything, ".jpg".
bool StripPictureName(std::string_view name) {
  return name.size() >= 5 && name.front() == 'm' && name.ends_with(".jpg");
}

int64_t PicturesIn(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  ScopeExit close_dir([d] { ::closedir(d); });
  int64_t n = 0;
  while (dirent* e = ::readdir(d)) {
    if (StripPictureName(e->d_name)) ++n;
  }
  return n;
}

}  // namespace

int64_t Kept(std::string_view state_dir, std::string_view plan, const State& st) {
  const int64_t rows = std::count_if(st.rows.begin(), st.rows.end(), [&](const Row& r) { return r.plan == plan; });
  if (plan.empty() || plan.find('/') != std::string_view::npos || plan == "." || plan == "..") return rows;
  return std::max(rows, PicturesIn(PlanFolder(state_dir, plan)));
}

}  // namespace kesh::strips
