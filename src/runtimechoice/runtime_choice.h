#pragma once
// Which runtime, and which executable of it, serves a verb that runs a
// coding runtime headless to write something for the owner (the new-agent
// interview, icon drawing, chart authoring, the install's steps), and the
// runner that sends one prompt to it. A runtime named by a flag, else Claude
// Code before Codex, each found by runtimes::Resolve over the sessions the
// state folder's registry recorded. It never starts an interactive runtime.
//
// Every call reads the registry once and keeps nothing; safe for concurrent
// use. A runner may be called from any thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "runtimes/choice.h"

namespace kesh::registry {
struct State;
}

namespace kesh::runtimechoice {

// The purpose every runner's headless run is made under.
inline constexpr std::string_view kAuthoringPurpose = "icons_charts";

// The registry of the state folder read once: read-only (it writes nothing,
// for callers such as a dry run) or through a writable handle. Never null.
std::shared_ptr<const registry::State> registrySnapshot(const std::string& state_dir,
                                                        bool read_only);

// What Resolve is given: the sessions of the registry (none without a state
// folder) and the options, of which only the explicit path and the clock
// are set.
struct RuntimeState {
  std::shared_ptr<const registry::State> state;  // null without a state folder
  std::optional<runtimes::SeenSessions> seen;    // from state
  runtimes::Options options;

  const runtimes::SeenSessions* sessions() const { return seen ? &*seen : nullptr; }
};
// An empty state folder is the configured one; when that is empty too there
// is no state.
RuntimeState runtimeState(const std::string& state_dir, std::string_view explicit_path,
                          bool read_only);

struct BothChoices {
  runtimes::Choice claude;
  runtimes::Choice codex;
};
// Both runtimes resolved, found or not, Claude Code first. The explicit
// path is Claude Code's when the flag is "claude" or empty, Codex's when it
// is "codex", and nobody's for any other flag.
BothChoices resolveBoth(const std::string& state_dir, std::string_view runtime_flag,
                        std::string_view explicit_path, bool read_only);

// One prompt in, the runtime's text out.
using Runner = std::function<Result<std::string>(const std::string& prompt)>;

struct Resolved {
  Runner runner;            // empty with a refusal
  runtimes::Choice choice;  // the unfound one beside an absent runtime's refusal
  std::string refusal;      // one sentence; empty on success
};
// The flagged runtime ("claude" or "codex"; another word is refused before
// anything is resolved), or Claude Code, else Codex. The explicit path
// applies to whichever is resolved, so a path without a flag chooses Claude
// Code.
Resolved resolveRuntimeIn(const std::string& state_dir, std::string_view runtime_flag,
                          std::string_view explicit_path, bool read_only);

struct Detected {
  std::string name;  // "claude" or "codex"; empty with a refusal
  Runner runner;
  std::string refusal;
};
// resolveRuntimeIn over the configured state folder, no explicit path, a
// writable registry read.
Detected detectRuntime(std::string_view runtime_flag);

// The runner of a found choice: runtimes::RunAuthoring under
// kAuthoringPurpose with no deadline of its own.
Runner runnerFor(const runtimes::Choice& choice);

}  // namespace kesh::runtimechoice
