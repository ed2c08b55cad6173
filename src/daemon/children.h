#pragma once
// The runtimes' children for this program's headless runtime children: the
// state folder's children folder, and the forwarding of their model spend:
// a kesh process other than the daemon sends each finished child's token
// usage to the daemon's socket as one upkeep_spent line, so the daemon
// counts it in its upkeep tally. Nothing is read back and nothing is
// retried. Safe for concurrent use: each spend opens its own connection.

#include <memory>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "daemon/progress.h"
#include "runtimes/children.h"

namespace kesh::config {
struct Config;
}

namespace kesh::daemon {

inline constexpr Duration kSendLimit = 200 * kMillisecond;

// Writes one line (with its line feed) to the socket: the dial, then the
// write, each within limit. Errors: the dial's or the write's.
[[nodiscard]] Status SendLine(const std::string& socket, std::string_view line,
                              Duration limit = kSendLimit);

// Children whose Dir is the configuration's state folder's "children" and
// whose spend goes to its socket; a failure to send is one line on warn.
// Null without a state folder.
std::unique_ptr<runtimes::Children> InstallChildren(LineSink warn, const config::Config& cfg);

}  // namespace kesh::daemon
