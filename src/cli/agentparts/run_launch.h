#pragma once
// The second half of `kesh run`: from the run target it builds the
// runtime's command line and environment, finds the executable on an
// enriched search path, and replaces this process with the runtime started
// in the agent's folder. Claude Code is told which agent to be (a built-in
// gets its whole definition inline); Codex gets the charter as its
// developer instructions. Names, charter text and plan ids reach the
// runtime only as single argument elements or inside encoded JSON, and the
// runtime is started with an argument vector, never a shell.
//
// Runs on the calling thread. execRuntime is replaceable (tests).

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kesh::cli {

// An agent run ready to start.
struct RunLaunch {
  std::string Runtime;  // "claude" or "codex"
  std::string Agent;    // the name it runs under
  std::string Bin;
  std::vector<std::string> Args;  // the first is the runtime word
  std::string Dir;
  std::vector<std::string> Env;  // NAME=value, the whole environment
};

// The dispatcher's entry: the words after "run".
int RunRun(const std::vector<std::string>& args);

struct LaunchOrRefusal {
  RunLaunch launch;
  std::string refusal;  // one sentence; empty on success
};
LaunchOrRefusal buildRunLaunchFor(const std::string& agent, const std::string& plan,
                                  const std::string& runtime, const std::vector<std::string>& extra,
                                  const std::string& search_path);
// Does not return on success: the process becomes the runtime.
int startRun(const RunLaunch& l);

// Replaces the process; the replaceable seam startRun calls.
using ExecFn = std::function<Status(const std::string& bin, const std::vector<std::string>& args,
                                    const std::vector<std::string>& env)>;
ExecFn& execRuntime();
// execve, except under a test HOME with KESH_SKIP_RUN_EXEC set.
Status realExec(const std::string& bin, const std::vector<std::string>& args,
                const std::vector<std::string>& env);

// Names the terminal multiplexer's workspace (and tab) after the agent when
// the environment names one; never stops the run.
void nameCodexCmux(const std::string& agent, const std::string& search_path);

// PATH (or "/usr/bin:/bin"), then the runtimes' usual folders, each once.
std::string enrichedPATH();
// The first executable of that name along the search path.
Result<std::string> lookIn(const std::string& search_path, std::string_view name);

// Whether the extra words give the runtime something to do, rather than
// only choosing how the session runs.
bool wordsGiveAMessage(const std::vector<std::string>& words, std::string_view runtime);
bool setsCodexKey(const std::vector<std::string>& words, const std::vector<std::string_view>& keys);
bool choosesCodexModel(const std::vector<std::string>& words);
// The refusal for the coordinator on a Codex without Kesh's tools, or "".
std::string codexKeshToolsMissing();

struct TextOrRefusal {
  std::string text;
  std::string refusal;
};
// {"<name>": {description, model?, prompt, tools?}} as compact JSON.
TextOrRefusal inlineAgent(std::string_view name, std::string_view preamble,
                          std::string_view charter_text);
// The charter's instructions: what follows its front matter, trimmed.
TextOrRefusal codexCharter(std::string_view charter_text);
std::map<std::string, std::string> charterFrontMatter(std::string_view charter_text);
std::string charterDescription(std::string_view charter_text);
// The charter's own name when it has the declared name's key, else the
// declared name.
std::string charterAgentName(const std::string& charter_path, std::string_view declared);

}  // namespace kesh::cli
