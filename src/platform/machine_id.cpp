#include "platform/machine_id.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kesh::platform {

namespace {

// The id file is tiny; anything much larger is not an id.
constexpr size_t kMaxIdBytes = 4096;

std::optional<std::string> ReadSmallFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[512];
  while (out.size() <= kMaxIdBytes) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (out.size() > kMaxIdBytes) return std::nullopt;
  return out;
}

std::string TrimAscii(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::optional<std::string> HardwareIdFrom(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    auto content = ReadSmallFile(p);
    if (!content) continue;
    std::string id = TrimAscii(*content);
    // systemd writes "uninitialized" until the first boot completes.
    if (id.empty() || id == "uninitialized") continue;
    return id;
  }
  return std::nullopt;
}

std::optional<std::string> HardwareId() {
  return HardwareIdFrom({"/etc/machine-id", "/var/lib/dbus/machine-id"});
}

}  // namespace kesh::platform
