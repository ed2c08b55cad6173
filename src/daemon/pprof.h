#pragma once
// The loopback diagnostics endpoint switched on by KESH_PPROF: the
// /debug/pprof/ index, the command line, a processor profile (when the
// executable handed the endpoint a profiler, SetCpuProfiler), symbol look-up over the
// executable's own symbols, and a trace of the daemon's own stages as
// trace-event JSON. At most one profile and one trace run at a time, each
// for at most kMaxProfileSeconds. A request whose Host is not a loopback
// address or localhost with the bound port is refused (403) before any page
// is served: a page elsewhere whose name points at 127.0.0.1 reads nothing.
// It runs until the handle is destroyed (the
// daemon keeps it for the life of the process; the drain does not stop it).

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "daemon/progress.h"

namespace kesh::config {
struct Config;
}

namespace kesh::daemon {

// The longest profile or trace one request may ask for; a longer ask is
// refused (400). Without "seconds", a profile or trace lasts kDefaultProfileSeconds.
inline constexpr int kMaxProfileSeconds = 60;
inline constexpr int kDefaultProfileSeconds = 30;

// Samples the whole process for the given time (or until the context is
// done) and gives the profile in the format pprof reads.
using CpuProfiler = Result<std::string> (*)(Duration length, const Context& ctx);

// Hands the endpoint its processor profiler: the kesh executable's, where
// the build carries one, or a test's stand-in. Without one (null) the
// profile path answers 501.
void SetCpuProfiler(CpuProfiler profiler);

class PprofEndpoint {
 public:
  virtual ~PprofEndpoint() = default;
  // The address listened on, with the port actually bound.
  virtual const std::string& Addr() const = 0;
};

// Listens on address (host:port, "[::1]:port" for IPv6) and serves on
// threads of its own. An empty address gives a null handle and no error.
[[nodiscard]] Result<std::unique_ptr<PprofEndpoint>> StartPprof(std::string_view address);

// The start-up step: the refusal warning on standard error, then the
// endpoint with its failure (standard error) or its log line.
std::unique_ptr<PprofEndpoint> StartPprofFromConfig(const config::Config& cfg, const LineSink& logf,
                                                    const LineSink& errf);

}  // namespace kesh::daemon
