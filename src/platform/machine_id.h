#pragma once
// The machine's hardware identity, the stand-in for the platform UUID that
// machine ids are made from: the systemd machine id.

#include <optional>
#include <string>
#include <vector>

namespace kesh::platform {

// The trimmed content of /etc/machine-id, else of /var/lib/dbus/machine-id;
// nullopt when neither holds an id.
std::optional<std::string> HardwareId();

// The same search over the given files, in order (the seam tests use).
std::optional<std::string> HardwareIdFrom(const std::vector<std::string>& paths);

}  // namespace kesh::platform
