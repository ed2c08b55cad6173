#pragma once
// A flow chart written by a coding runtime: the prompt states the chart's
// contract and the budget of every text, the JSON object is cut out of the
// reply and put through the same put as a hand-written chart, into the home
// found before the runtime is asked. One corrective retry after no JSON, a
// validator refusal or budget findings; a chart written by the first answer
// stands when the retry fails. Blocks for the runtime's answers (two at
// most); one run at a time per caller.

#include <cstddef>
#include <string>
#include <string_view>

#include "cli/agentparts/chart_home.h"
#include "runtimechoice/runtime_choice.h"

namespace kesh::cli {

// At most this much of each source file goes into the prompt; the stamp
// still fingerprints the whole file.
inline constexpr size_t kAuthorSourceBytes = 60000;

struct AuthorOutcome {
  std::string message;
  int status = 0;  // 0 a chart was written, 1 none was
};

// Authors agent's chart with runner (whose runtime is named runtime) into
// the home finder gives.
AuthorOutcome flowchartAuthor(std::string_view agent, const std::string& runtime,
                              const runtimechoice::Runner& runner, const chartFinder& finder);
// flowchartAuthor with the home looked for from repo.
AuthorOutcome FlowchartAuthorIn(const std::string& repo, std::string_view agent, const std::string& runtime,
                                const runtimechoice::Runner& runner);

// The first prompt for agent, sources being the "===== SOURCE" blocks.
std::string authorPrompt(std::string_view agent, std::string_view sources);

// `kesh flowchart author <agent> [--runtime claude|codex]`.
int runFlowchartAuthor(const std::string& agent, const std::string& runtime_flag);

// The name with its first letter, when a lower-case ASCII letter, in capitals.
std::string Capitalised(std::string_view name);

}  // namespace kesh::cli
