#pragma once
// `kesh catch-up`: what an install covers with no action, and which of the
// sessions running now are behind (no name, no stated step, or rules written
// after they started), with the one text to paste into them. Read only from
// the running daemon; nothing is written on the owner's behalf.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/flags.h"
#include "base/time.h"
#include "cli/common/daemon_reads.h"
#include "wire/topics_runs.h"
#include "wire/topics_sessions.h"

namespace kesh::cli {

// The flags of kesh catch-up: its parser's definitions, which the
// verb table lists.
struct CatchUpFlags {
  bool* utc;
  bool* as_json;
};
CatchUpFlags DefineCatchUpFlags(FlagSet& flags);

int RunCatchUp(const std::vector<std::string>& args);


// Runtime ("claude_code", "codex") → when its guidance block was written;
// runtimes without the block or its time are left out.
std::map<std::string, Time> GuidanceWrittenAt(std::string_view home);

// The span from a session's start to the rules' writing: "less than a
// minute", "%dm", "%dh" (under 48 hours), "%dd".
std::string Since(Time started, Time written);

// The text to paste into a session that is behind, built-ins' lines
// included.
const std::string& CatchUpPaste();

// The tally of who-ran-what facts over the runs, as a sentence: how many
// were declared or seen (and the share), inferred, not known.
std::string AuthorityWords(const wire::Authority& a);

// The report on standard output for what the daemon gave.
std::string CatchUpReport(const SessionsAndRuns& snap, const std::map<std::string, Time>& written);
// The same facts as one JSON document (and a newline).
[[nodiscard]] Result<std::string> CatchUpJSON(const SessionsAndRuns& snap, const std::map<std::string, Time>& written);

}  // namespace kesh::cli
