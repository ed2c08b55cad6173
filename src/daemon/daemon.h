#pragma once
// The daemon: the one process that owns a state folder. Daemon holds the
// start-up order — the single-instance claim, the engine with its built-in
// agents, the socket, the full build, the banner, the first scan, the
// serving wiring (publishing, scan cadence, verbs), serving, the main loop
// of timed passes — then takes SIGINT/SIGTERM over from the process-wide
// gate, serves until a signal has been drained within its bound, and ends
// the process. The timed passes are those the features declare.
//
// Started by the login service (launchd) it first repairs its PATH and
// sends its output to the daemon log.
//
// Owned by the thread that calls Run; Run is called once.

#include <string>

#include "base/duration.h"
#include "base/error.h"

namespace kesh::daemon {

struct DaemonOptions {
  bool quiet = false;    // log only errors
  bool launchd = false;  // started by the login service
  // How long to wait for the holder of the state folder to let go.
  Duration claim_wait = 90 * kSecond;
  // How long ingested changes gather before a publication; 0: the
  // maintainer's default.
  Duration coalesce{};
};

class Daemon {
 public:
  explicit Daemon(DaemonOptions opts) : opts_(opts) {}

  // Returns only when it does not serve: 0 when another daemon keeps the
  // state folder, 1 when the socket cannot be opened. After a drain the
  // process ends at once, without tearing the engine down (its builds may
  // still run past the bound).
  int Run();

 private:
  DaemonOptions opts_;
};

// Sets PATH from daemon-env.json in state_dir, else to the standard list;
// the note to show in the second case, empty in the first.
std::string ApplyDaemonEnv(const std::string& state_dir);

// Creates the log's folder (0755, with parents) and opens the log for
// appending, creating it 0644; the descriptor.
[[nodiscard]] Result<int> OpenDaemonLog(const std::string& path);

// Points standard output, then standard error, at fd and closes fd (also on
// failure); the first failure.
[[nodiscard]] Status RedirectOutput(int fd);

}  // namespace kesh::daemon
