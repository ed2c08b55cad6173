#include "cli/daemon/daemon.h"


#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/flags.h"
#include "daemon/daemon.h"
#include "cli/common/verb_flags.h"
#include "platform/words.h"
#include "store/files.h"

namespace kesh::cli {

namespace {

// How long a second daemon waits for the holder of the state folder to let
// go. KESH_TEST_CLAIM_WAIT shortens it for the end-to-end tests only (the
// line the owner reads names the production wait).
Duration ClaimWait() {
  if (const char* v = std::getenv("KESH_TEST_CLAIM_WAIT"); v != nullptr) {
    if (Result<Duration> d = ParseDuration(v); d && *d >= Duration::zero()) return *d;
  }
  return 90 * kSecond;
}

// The positive duration the variable names, else 0 (the daemon's default).
Duration TestTiming(const char* name) {
  if (const char* v = std::getenv(name); v != nullptr) {
    if (Result<Duration> d = ParseDuration(v); d && *d > Duration::zero()) return *d;
  }
  return Duration::zero();
}

}  // namespace

DaemonFlags DefineDaemonFlags(FlagSet& flags) {
  DaemonFlags f;
  f.quiet = flags.Bool("quiet", false, "log only errors");
  f.at_login =
      flags.Bool("at-login", false,
                 fmt::format("started at login by a service that gives no PATH: read PATH from "
                             "the state folder's daemon-env.json and write to {}/daemon.log",
                             platform::LogDirWords()));
  // The desktop app's launcher passes the macOS word for the login start;
  // the usage lists only this machine's.
  flags.Alias("launchd", "at-login");
  return f;
}

int RunDaemon(const std::vector<std::string>& args) {
  FlagSet flags("daemon", stderr);
  const DaemonFlags f = DefineDaemonFlags(flags);
  if (Status st = flags.Parse(args); !st) return Is(st.error(), kErrHelp) ? 0 : 2;
  if (StopAfterParse()) return 0;
  store::SetQuarantineAllowed(true);
  // The heap's arenas and mmap threshold were set for the daemon at the
  // program's start (kesh/heap.cpp).
  daemon::DaemonOptions opts;
  opts.quiet = *f.quiet;
  opts.launchd = *f.at_login;
  opts.claim_wait = ClaimWait();
  // Shortened for the end-to-end tests only: the wait that gathers ingested
  // changes into one publication, and the map observer's two timings.
  opts.coalesce = TestTiming("KESH_TEST_COALESCE");
  opts.map_revalidate = TestTiming("KESH_TEST_MAP_REVALIDATE");
  opts.map_auto_refresh = TestTiming("KESH_TEST_MAP_AUTO_REFRESH");
  return daemon::Daemon(opts).Run();
}

}  // namespace kesh::cli
