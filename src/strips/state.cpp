/*
 * Reads and writes the job's state file and answers questions about its contents. ReadState and
 * writeState meet at StatePath, while Drawn, MissOf and the two draw counts work on a State
 * already in memory. Kept alone combines both sides, the rows in a State and the pictures on disk.
 * Nothing is remembered between calls.
 */
#include "strips/state.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "runtimes/purposes.h"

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

std::optional<Miss> MissOf(const State& st, std::string_view plan, std::string_view step) {
  for (const Miss& m : st.missed) {
    if (m.plan == plan && m.step == step) return m;
  }
  return std::nullopt;
}

int64_t DrawsLeft(const State& st, Time now) {
  const Time from = now - 24 * kHour;
  // An attempt exactly 24 hours old still counts. Attempts can outnumber the cap, so the result is
  // cut off at zero: 12 against a cap of 10 would otherwise give -2.
  const int64_t used = std::count_if(st.attempts.begin(), st.attempts.end(), [&](Time t) { return !(t < from); });
  return std::max<int64_t>(0, runtimes::kComicStripDailyCap - used);
}

int64_t BackfillDrawsLeft(const State& st, Time now) {
  return std::max<int64_t>(0, DrawsLeft(st, now) - runtimes::kBackfillReserve);
}

Status writeState(std::string_view state_dir, const State& st) {
  // The folder has to exist before the file is written. If making it or encoding st fails, the old
  // file is not touched.
  KESH_TRY(MkdirAll(path::Join(state_dir, kStripsFolder), 0700));
  KESH_ASSIGN_OR_RETURN(std::string text, json::Encode(st, json::Options::Indented("", "  ")));
  text += '\n';
  return atomicfile::Write(StatePath(state_dir), text, 0600);
}

namespace {

// "m*.jpg": an "m", anything, ".jpg".
bool StripPictureName(std::string_view name) {
  // The length test comes first so that front() is not called on an empty name.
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
  // Such a plan does not name a folder directly inside the strips folder: ".." would count
  // pictures in the state folder, "." in the strips folder itself. Its rows still count.
  if (plan.empty() || plan.find('/') != std::string_view::npos || plan == "." || plan == "..") return rows;
  return std::max(rows, PicturesIn(PlanFolder(state_dir, plan)));
}

}  // namespace kesh::strips
