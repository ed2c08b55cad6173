#include "platform/self_exe.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/strings.h"

namespace kesh::platform {

Result<std::string> SelfExecutable(const std::string& link) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0) return Fail(PathError("readlink", link, errno));
  std::string exe(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (HasSuffix(exe, kDeleted)) {
    std::string live(TrimSuffix(exe, kDeleted));
    struct stat st {};
    if (::stat(live.c_str(), &st) == 0) return live;
  }
  return exe;
}

}  // namespace kesh::platform
