#include "platform/machine_id.h"

#include "base/files.h"
#include "base/strings.h"

namespace kesh::platform {

namespace {

// The id file is tiny; anything much larger is not an id.
constexpr size_t kMaxIdBytes = 4096;

}  // namespace

std::optional<std::string> HardwareIdFrom(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    Result<std::string> content = ReadFileBounded(p, kMaxIdBytes);
    if (!content) continue;
    std::string id(TrimSpace(*content));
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
