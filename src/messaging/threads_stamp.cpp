#include "messaging/threads_stamp.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "base/hash.h"
#include "base/path.h"

namespace kesh::messaging {
namespace {

int64_t stampMtimeNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Entry names of a folder in name order; none when it cannot be listed.
std::optional<std::vector<std::string>> stampListNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

void stampFeed0(Fnv1a64Hasher& h, std::string_view s) {
  h.Update(s);
  h.Update(std::string_view("\0", 1));
}

}  // namespace

uint64_t ThreadsStamp(const std::string& state_dir) {
  if (state_dir.empty()) return 0;
  std::string dir = path::Join(state_dir, "messages");
  auto names = stampListNames(dir);
  if (!names) return 0;
  Fnv1a64Hasher h;
  auto feed = [&h](const std::string& folder, const std::vector<std::string>& entries) {
    for (const std::string& n : entries) {
      struct stat st;
      if (::lstat(path::Join(folder, n).c_str(), &st) != 0) continue;
      stampFeed0(h, n);
      stampFeed0(h, std::to_string(st.st_size));
      stampFeed0(h, std::to_string(stampMtimeNanos(st)));
    }
  };
  feed(dir, *names);
  // Agent threads live one level down: an answer appended to one changes
  // nothing at the top, so their entries count too.
  std::string agents = path::Join(dir, "agents");
  if (auto inner = stampListNames(agents)) feed(agents, *inner);
  return h.Sum();
}

}  // namespace kesh::messaging
