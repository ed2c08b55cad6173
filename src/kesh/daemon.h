#pragma once
// The daemon verb ("daemon", also "serve"): turns this process into the one
// daemon of its state folder. It starts every component in a fixed order —
// lock, engine, socket, banner, first scan, publishing and verbs wiring,
// serving, first passes, tickers — then takes SIGINT/SIGTERM over from the
// process-wide gate and runs until a signal has been drained within its
// bound. Started by the login service (--launchd) it first repairs its PATH
// and sends its output to the daemon log.

#include <string>
#include <vector>

#include "base/error.h"

namespace kesh::cli {

// The verb: 2 on a bad flag (0 for -h), 1 when the socket cannot be opened,
// otherwise 0 (also when another daemon keeps the state folder). Returns only
// after the drain; after a drain the process ends at once (without tearing
// the engine down, whose builds may still run past the bound).
int RunDaemon(const std::vector<std::string>& args);

// Sets PATH from daemon-env.json in state_dir, else to the standard list;
// the note to show in the second case, empty in the first.
std::string ApplyDaemonEnv(const std::string& state_dir);

// Creates the log's folder (0755, with parents) and opens the log for
// appending, creating it 0644; the descriptor.
[[nodiscard]] Result<int> OpenDaemonLog(const std::string& path);

// Points standard output, then standard error, at fd and closes fd (also on
// failure); the first failure.
[[nodiscard]] Status RedirectOutput(int fd);

}  // namespace kesh::cli
