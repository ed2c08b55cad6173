#include "kesh/team.h"

#include <cstdio>

#include "daemon/signal_gate.h"
#include "kesh/verb_flags.h"
#include "teamsvc/serve.h"

namespace kesh::cli {

int runTeam(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "serve") {
    teamsvc::ServeSeams seams = teamsvc::RealServeSeams();
    // From here SIGINT and SIGTERM reach only the service, which stops
    // gracefully on them.
    seams.take_signals = [] { return daemon::TakeSignals(); };
    seams.stop_after_parse = [] { return StopAfterParse(); };
    return teamsvc::TeamServeMain(std::vector<std::string>(args.begin() + 1, args.end()), seams);
  }
  const std::string verb = args.empty() ? "" : " " + args[0];
  std::fprintf(stderr, "kesh: team%s is not built yet\n", verb.c_str());
  return 1;
}

}  // namespace kesh::cli
