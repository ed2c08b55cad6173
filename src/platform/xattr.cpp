#include "platform/xattr.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

namespace kesh::platform {

std::string XattrName(std::string_view name) { return "user." + std::string(name); }

Status SetFileXattr(int fd, std::string_view name, std::string_view value) {
  std::string full = XattrName(name);
  if (::fsetxattr(fd, full.c_str(), value.data(), value.size(), 0) == 0) return Ok();
  int e = errno;
  Code code = (e == ENOTSUP || e == EPERM || e == EACCES) ? Code::kFailedPrecondition
                                                          : Code::kIoError;
  return Fail(code, "platform: setting " + full + ": " + std::strerror(e));
}

bool HasFileXattr(int fd, std::string_view name) {
  std::string full = XattrName(name);
  for (int i = 0; i < 8; ++i) {
    if (::fgetxattr(fd, full.c_str(), nullptr, 0) >= 0) return true;
    if (errno != EINTR) return false;
  }
  return false;
}

}  // namespace kesh::platform
