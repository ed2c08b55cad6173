#pragma once
// What folder stamps are made of: a folder's entry names in a stable order,
// a file's modification time as one number, and a hash field that cannot run
// into the next. Shared by the stamps that tell whether a folder tree moved.

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash.h"

namespace kesh {

// The entry names of dir, "." and ".." aside, in byte order; none when it
// cannot be listed.
std::optional<std::vector<std::string>> SortedEntryNames(const std::string& dir);

// The modification time of st in nanoseconds since the epoch.
inline int64_t MtimeNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Feeds s and a NUL, so that ("ab","c") and ("a","bc") hash apart.
inline void FeedField(Fnv1a64Hasher& h, std::string_view s) {
  h.Update(s);
  h.Update(std::string_view("\0", 1));
}

}  // namespace kesh
