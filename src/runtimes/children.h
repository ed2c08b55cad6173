#pragma once
// Where headless runtime children run and what they inherit: the children
// folder (and the isolated folder inside it) that one engine or verb shares
// by all its children, the spend callback their finished runs report to,
// and the two child environments.
//
// Children is safe for concurrent use: its mutex guards the making of its
// folders and the memory of the folder already warned about. Set Dir and
// Spent before sharing it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "runtimes/choice.h"

namespace kesh::runtimes {

// A Claude Code answer's token counts.
struct Usage {
  int64_t InputTokens = 0;
  int64_t CacheCreationInputTokens = 0;
  int64_t CacheReadInputTokens = 0;
  int64_t OutputTokens = 0;

  int64_t InputTotal() const { return InputTokens + CacheCreationInputTokens + CacheReadInputTokens; }
  bool Zero() const {
    return InputTokens == 0 && CacheCreationInputTokens == 0 && CacheReadInputTokens == 0 &&
           OutputTokens == 0;
  }
  friend bool operator==(const Usage&, const Usage&) = default;
};

// Model name to its counts.
using Spend = std::map<std::string, Usage>;
using SpentFunc = std::function<void(const std::string& session, const Spend& spend)>;

class Children {
 public:
  Children() = default;
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;

  std::string Dir;  // the children folder; empty: the system temp folder
  SpentFunc Spent;  // may be empty

  // The folder children run in, made 0700 with its parents; the system temp
  // folder when Dir is empty or cannot be made (logged once per folder).
  std::string dir();
  // "isolated" inside dir(), made 0700; dir() itself when that fails
  // (logged).
  std::string isolatedDir();
  // Hands a non-empty spend to Spent when one is set.
  void report(const std::string& session, const Spend& spend) const;

 private:
  std::mutex mu_;
  std::string warned_;  // guarded by mu_
};

// The children a process lends the engine it runs (the daemon's own, whose
// spend it tallies), kept in the engine's states for every model call made
// there; null: the engine's callers use their own.
struct LentChildren {
  std::atomic<Children*> children{nullptr};
};

// The folder of a call's children (null: none given), as Children::dir.
std::string ChildrenDir(Children* children);
std::string IsolatedDir(Children* children);

// $TMPDIR, or "/tmp" when that is empty.
std::string TempDir();

// The only variables an isolated child inherits, in order.
const std::vector<std::string>& IsolatedEnvAllow();
// Set on every isolated child, in order.
const std::vector<std::string>& IsolatedEnvSet();

// The process environment, then the Choice's Env, then
// KESH_SPAWNED_BY=daemon; the last occurrence of a variable wins.
std::vector<std::string> ChildEnv(const Choice& c);
// Only the allow-listed variables (the Choice's Env over the process's),
// in the allow-list's order, then the fixed lines.
std::vector<std::string> IsolatedChildEnv(const Choice& c);

}  // namespace kesh::runtimes
