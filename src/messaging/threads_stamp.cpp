#include "messaging/threads_stamp.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "base/hash.h"
#include "base/os/dir_stamp.h"
#include "base/path.h"

namespace kesh::messaging {
namespace {

}  // namespace

uint64_t ThreadsStamp(const std::string& state_dir) {
  if (state_dir.empty()) return 0;
  std::string dir = path::Join(state_dir, "messages");
  auto names = SortedEntryNames(dir);
  if (!names) return 0;
  Fnv1a64Hasher h;
  auto feed = [&h](const std::string& folder, const std::vector<std::string>& entries) {
    for (const std::string& n : entries) {
      struct stat st;
      if (::lstat(path::Join(folder, n).c_str(), &st) != 0) continue;
      FeedField(h, n);
      FeedField(h, std::to_string(st.st_size));
      FeedField(h, std::to_string(MtimeNanos(st)));
    }
  };
  feed(dir, *names);
  // Agent threads live one level down: an answer appended to one changes
  // nothing at the top, so their entries count too.
  std::string agents = path::Join(dir, "agents");
  if (auto inner = SortedEntryNames(agents)) feed(agents, *inner);
  return h.Sum();
}

}  // namespace kesh::messaging
