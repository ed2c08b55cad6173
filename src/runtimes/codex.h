#pragma once
// One headless Codex call: `codex exec` in the read-only, ephemeral form
// every purpose but the comic strip keeps to, its last message read from a
// private temporary file, and the thread id of a kept session. Safe for
// concurrent use.

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runtimes/children.h"
#include "runtimes/choice.h"
#include "runtimes/purposes.h"

namespace kesh::runtimes {

struct CodexRun {
  std::string Stdin;              // the prompt
  std::vector<std::string> Args;  // placed before the final "-"
  runtimes::Purpose Purpose;
  runtimes::Children* Children = nullptr;  // borrowed for the call; null: none
  std::string Sandbox;           // "read-only" (empty) or "workspace-write"
  bool KeepSession = false;
  std::vector<std::string> Images;
  std::string Dir;  // working folder; empty: the children folder
};

struct CodexResult {
  std::string Text;  // the last message
  std::string Stdout;
  std::string SessionID;
};

struct CodexCall {
  CodexResult Result;
  Status Err;
};

CodexCall RunCodex(const Context& ctx, const Choice& c, const CodexRun& r);

// The thread id of the first "thread.started" event of codex --json output;
// empty when there is none.
std::string CodexThreadID(std::string_view output);

}  // namespace kesh::runtimes
