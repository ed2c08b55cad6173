#pragma once
// The first half of `kesh run`: reading its words, and turning the agent
// word into a run target — the name the agent runs under, the folder its
// runtime starts in, the charter file, the built-in row when it is one of
// the built-in agents, the preamble it is told before its charter, the plan
// and the runtime. A repository's own declaration wins a built-in's name;
// the built-in is then reached under its "kesh-" name. Nothing is written.
//
// Runs on the calling thread. The two replaceable functions are set by
// tests before use.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "daemon/rulebook_dir.h"
#include "hooks/declarations.h"

namespace kesh::builtins {
struct Agent;
}

namespace kesh::cli {

// The shorthands, by name key: "setup" and "coordinator".
const std::vector<std::pair<std::string, std::string>>& runShorthands();
// The five environment variables that say which runtime a session is, with
// their runtime words, in order.
const std::vector<std::pair<std::string, std::string>>& runtimeSessionEnv();

// The run usage text, twelve lines with their line ends.
std::string_view RunUsage();

struct RunArgs {
  std::string agent, plan, runtime;
  std::vector<std::string> extra;  // the words after "--", unchanged
  bool ok = false;
  std::string problem;  // why not ok, for the usage error
};
RunArgs parseRunArgs(const std::vector<std::string>& words);

// Reads a declarations file's agents; NamedCharters by default.
using ReadDeclarationsFn =
    std::function<Result<std::vector<hooks::NamedCharter>>(const std::string& path)>;
ReadDeclarationsFn& readDeclarations();
// The rulebook folder the built-in charters come from; the running
// program's by default.
using RulebookFolderFn = std::function<Result<daemon::RulebookFolder>()>;
RulebookFolderFn& runRulebookFolder();

struct ShorthandHere {
  std::string local;     // the built-in's name in this repository
  bool free = false;     // no declared name takes the word's id
  bool read_failed = false;
};
ShorthandHere shorthandHere(const std::string& folder, std::string_view word);

struct FileDeclaration {
  std::string folder, charter, name;  // a declared hit with its charter
  std::string builtin_local;          // without a hit: the built-in's name here
  std::string refusal;
};
FileDeclaration fileDeclarationOf(const std::string& start, std::string_view word,
                                  const builtins::Agent& row);

// The row's name in a repository that declares names, or "" when both its
// names are taken.
std::string builtInNameAmong(const std::vector<std::string>& names, const builtins::Agent& row);
std::string builtInPreamble(std::string_view local, const std::string& repo,
                            const builtins::Agent& row);
// The names declared with a charter in the nearest folder up from folder
// whose .kesh/agent.toml declares one, sorted.
std::vector<std::string> declaredNames(const std::string& folder);

struct RuntimeWord {
  std::string word;  // "claude" or "codex"
  std::string refusal;
};
RuntimeWord defaultRunRuntime();
// ancestor: the nearest calling session's runtime word, or empty; env:
// NAME=value entries.
RuntimeWord runRuntimeFromEvidence(std::string_view ancestor, const std::vector<std::string>& env);

// This process's environment, NAME=value entries in order.
std::vector<std::string> ProcessEnvEntries();

// The top folder of the checkout holding folder, or "".
std::string gitToplevel(const std::string& folder);

struct RunTarget {
  std::string name;     // the name the agent runs under
  std::string folder;   // where its runtime starts
  std::string charter;  // the charter file
  const builtins::Agent* row = nullptr;  // set for a built-in run
  std::string preamble;
  std::string plan;
  std::string runtime;  // "claude" or "codex"
  std::vector<std::string> extra;
};
struct TargetOrRefusal {
  RunTarget target;
  std::string refusal;  // one sentence; empty on success
};
TargetOrRefusal resolveRunTarget(const RunArgs& args);

}  // namespace kesh::cli
