#pragma once
// `kesh integrate autostart`: the daemon's start at login and nothing else.
// It settles the daemon binary as the install does, writes and starts the
// systemd user unit, says what happened and, unless told not to, waits for
// the daemon's socket. The desktop app reads the optional last JSON line.
//
// Runs on the caller's thread; the seams are for tests and are read, not
// changed, while the verb runs.

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "integrate/autostart.h"

namespace kesh::cli {

// The daemon-log lines shown after a failure.
inline constexpr int kAutostartLogLines = 12;

struct AutostartSeams {
  // Dials the socket until it answers or the bound passes.
  std::function<bool(const std::string& socket, Duration within)> waitSocket;
  std::function<integrate::AutostartResult(std::string_view home, std::string_view program)>
      installAutostart;
  std::FILE* out = nullptr;  // null: standard output
  std::FILE* err = nullptr;  // null: standard error
};
// The seams every run uses: the socket wait of the server and the
// start-at-login install, printing to the standard streams.
AutostartSeams DefaultAutostartSeams();

// The arguments after `autostart`; the exit code.
int RunIntegrateAutostart(const std::vector<std::string>& args);
int RunIntegrateAutostart(const std::vector<std::string>& args, const AutostartSeams& seams);

// Prints the outcome of r, waits up to `wait` for socket (0: not at all)
// and gives the exit code.
int ReportAutostart(const integrate::AutostartResult& r, std::string_view daemon_path,
                    Duration wait, const std::string& socket, const AutostartSeams& seams);

// The last lines of the daemon log of home (read from its end, never
// whole), or the no-log line, on err. Nothing when home is empty.
void PrintDaemonLog(std::string_view home, std::FILE* err);

// The waits: 20 s, and 45 s after a registration through the app. In test
// programs KESH_TEST_AUTOSTART_WAIT replaces both.
Duration AutostartWait();
Duration RegisteredWait();

// Loads the configuration and waits for its socket (RegisteredWait).
bool WaitRegisteredSocket();

}  // namespace kesh::cli
