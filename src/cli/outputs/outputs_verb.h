#pragma once
// `kesh outputs`: the reconciled table of what agents announced and what
// their sessions were seen to produce, built by a one-time engine in this
// process (never read from the daemon); `kesh outputs review`, which marks
// outputs looked at so they stop being pending work; and `kesh outputs
// verdict`, which records the owner's decision on a deliverable, also on an
// agent's behalf through the verdict tool. The review and the verdict write
// the outputs store themselves and poke the daemon.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.h"
#include "base/time.h"

namespace kesh::config {
struct Config;
}
namespace kesh::selfreport {
struct RuntimeCaller;
}
namespace kesh::wire {
struct Outputs;
}

namespace kesh::cli {

// The flags of kesh outputs review: its parser's definitions, which the
// verb table lists.
struct OutputsReviewFlags {
  bool* all;
};
OutputsReviewFlags DefineOutputsReviewFlags(FlagSet& flags);

// The flags of kesh outputs: its parser's definitions, which the
// verb table lists.
struct OutputsFlags {
  bool* as_json;
  bool* utc;
  bool* scan;
  bool* findings;
  bool* routine;
  int64_t* limit;
};
OutputsFlags DefineOutputsFlags(FlagSet& flags);

// "verdict", "review" and "export" as the first word go to their sub-verb;
// anything else is the list's flags.
int RunOutputs(const std::vector<std::string>& args);

// What the list's flags choose of the topic's rows.
struct OutputsListFlags {
  bool findings = false;
  bool routine = false;
  int64_t limit = 40;
  // The moment "published this week" is counted back from.
  Time now{};
};
// The list's text form, every line ended; home is written "~" in refs.
std::string OutputsText(const wire::Outputs& topic, const OutputsListFlags& flags,
                        std::string_view home);
// The topic of a one-time engine, after one detection pass when scan.
wire::Outputs outputsTopic(bool scan);

int runOutputsReview(const std::vector<std::string>& args);
// Marks the ids (or, with all, every output not yet reviewed) reviewed at
// `at` in one store update, pokes the daemon and says how many; the exit
// code.
int outputsReview(const std::vector<std::string>& ids, bool all, Time at,
                  const config::Config& cfg);

// Where a verdict's result lines go.
using TextOut = std::function<void(std::string_view text)>;
int runOutputsVerdict(const std::vector<std::string>& args);
// The verdict for the terminal and the verdict tool alike: result lines and
// requested usage to out, every refusal and failure to standard error.
// caller: the tool call's facts, null from a terminal. 0 when recorded.
int runOutputsVerdictFor(const std::vector<std::string>& args,
                         const selfreport::RuntimeCaller* caller, const TextOut& out,
                         const config::Config& cfg);
void verdictUsage(const TextOut& out);

}  // namespace kesh::cli
