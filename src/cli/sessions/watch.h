#pragma once
// `kesh watch`: the sources this machine is watched through and every blind
// period on file, from a one-time engine in the verb's own process.

#include <string>
#include <vector>

#include "base/flags.h"
#include "wire/topics_outputs.h"

namespace kesh::cli {

// The flags of kesh watch: its parser's definitions, which the
// verb table lists.
struct WatchFlags {
  bool* as_json;
  bool* utc;
  bool* no_refresh;
};
WatchFlags DefineWatchFlags(FlagSet& flags);

int RunWatch(const std::vector<std::string>& args);
// The text report of a watch topic.
std::string WatchText(const wire::Watch& w);

}  // namespace kesh::cli
