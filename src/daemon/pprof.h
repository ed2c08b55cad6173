#pragma once
// The loopback diagnostics endpoint switched on by KESH_PPROF. This build
// has no profiler: it serves the /debug/pprof/ index and the command line;
// the profile, symbol and trace paths answer 501 with one sentence saying
// so. It runs until the handle is destroyed (the daemon keeps it for the
// life of the process; the drain does not stop it).

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "daemon/progress.h"

namespace kesh::config {
struct Config;
}

namespace kesh::daemon {

inline constexpr std::string_view kNoProfiler =
    "this build of kesh has no profiler; only the index and cmdline are served";

class PprofEndpoint {
 public:
  virtual ~PprofEndpoint() = default;
  // The address listened on, with the port actually bound.
  virtual const std::string& Addr() const = 0;
};

// Listens on address (host:port, "[::1]:port" for IPv6) and serves on a
// thread of its own. An empty address gives a null handle and no error.
[[nodiscard]] Result<std::unique_ptr<PprofEndpoint>> StartPprof(std::string_view address);

// The start-up step: the refusal warning on standard error, then the
// endpoint with its failure (standard error) or its log line.
std::unique_ptr<PprofEndpoint> StartPprofFromConfig(const config::Config& cfg, const LineSink& logf,
                                                    const LineSink& errf);

}  // namespace kesh::daemon
