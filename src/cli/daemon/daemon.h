#pragma once
// The daemon verb ("daemon", also "serve"): parses its flags and hands the
// process to daemon::Daemon, which turns it into the one daemon of its state
// folder.

#include <string>
#include <vector>

#include "base/flags.h"

namespace kesh::cli {

// The flags of kesh daemon and kesh serve: their parser's definitions,
// which the verb table lists.
struct DaemonFlags {
  bool* quiet;
  bool* at_login;
};
DaemonFlags DefineDaemonFlags(FlagSet& flags);

// The verb: 2 on a bad flag (0 for -h), 1 when the socket cannot be opened,
// otherwise 0 (also when another daemon keeps the state folder). Returns only
// when the daemon does not serve; after a drain the process ends at once.
int RunDaemon(const std::vector<std::string>& args);

}  // namespace kesh::cli
