#pragma once
// The outputs benchmarks' engine: a state folder and empty transcript
// folders under one root, and the scan's progress lines kept quiet.

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "config/config.h"
#include "engine/engine.h"
#include "topics/outputs/scan.h"

namespace kesh::topics::outputs::testing_bench {

// A fresh root under the temporary folder, named for the benchmark and this
// process, with claude/projects, codex/sessions and state made.
inline std::string BenchRoot(std::string_view name) {
  namespace bfs = std::filesystem;
  const std::string root =
      (bfs::temp_directory_path() / ("kesh-" + std::string(name) + "-bench-" + std::to_string(::getpid()))).string();
  for (const char* d : {"/claude/projects", "/codex/sessions", "/state"}) bfs::create_directories(root + d);
  return root;
}

// The engine's files under root, the state folder at state (root/state when empty).
inline config::Config BenchConfig(const std::string& root, std::string state = "") {
  if (state.empty()) state = root + "/state";
  config::Config c;
  c.StateDir = state;
  c.Index = state + "/index.gob";
  c.Prices = state + "/prices.toml";
  c.ClaudeProjects = root + "/claude/projects";
  c.CodexSessions = root + "/codex/sessions";
  c.CodexIndex = root + "/codex/session_index.jsonl";
  return c;
}

// The scan says nothing while it is timed.
inline void QuietScan(engine::Engine& e) {
  ScanState& st = StateOf(e);
  std::lock_guard lock(st.mu);
  st.say = [](std::string_view) {};
}

}  // namespace kesh::topics::outputs::testing_bench
