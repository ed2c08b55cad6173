#pragma once
// `kesh sessions`: the sessions this machine knows, one row each, with the
// state the engine derived and its evidence, the periods nobody watched
// them and their sub-agent threads. Built by a one-time engine in this
// process; the running daemon is never asked.

#include <string>
#include <vector>

#include "base/flags.h"
#include "wire/topics_sessions.h"

namespace kesh::cli {

// The flags of kesh sessions: its parser's definitions, which the
// verb table lists.
struct SessionsFlags {
  bool* as_json;
  bool* utc;
  bool* no_refresh;
  bool* live;
  int64_t* limit;
  bool* all;
  bool* hidden;
  bool* both;
};
SessionsFlags DefineSessionsFlags(FlagSet& flags);

int RunSessions(const std::vector<std::string>& args);

// "%d rows on the wire, …" while a window cuts the rows, else "all %d rows on
// the wire".
std::string WindowLine(const wire::Sessions& t);
// "nothing is hidden." or "hidden: 3 ended; 1 quiet."
std::string HiddenBreakdown(const wire::Sessions& t);

}  // namespace kesh::cli
