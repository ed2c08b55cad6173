#pragma once
// The children folder handed to headless runtime children, and the
// forwarding of their model spend: a kesh process other than the daemon
// sends each finished child's token usage to the daemon's socket as one
// upkeep_spent line, so the daemon counts it in its upkeep tally. Nothing is
// read back and nothing is retried. Safe for concurrent use: each call opens
// its own connection.

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "daemon/logf.h"
#include "server/upkeep.h"

namespace kesh::config {
struct Config;
}

namespace kesh::daemon {

inline constexpr Duration kSpendLimit = 200 * kMillisecond;

using SpentFn =
    std::function<void(const std::string& session, const std::map<std::string, server::UpkeepUsage>&)>;

struct Children {
  std::string dir;  // the state folder's "children"
  SpentFn spent;
};

// Writes one line (with its line feed) to the socket: the dial, then the
// write, each within limit. Errors: the dial's or the write's.
[[nodiscard]] Status SendLine(const std::string& socket, std::string_view line,
                              Duration limit = kSpendLimit);

// The children folder of the configuration's state folder, whose spend goes
// to its socket; a failure is one line on warn. None without a state folder.
std::optional<Children> InstallChildren(Logf warn, const config::Config& cfg);

}  // namespace kesh::daemon
