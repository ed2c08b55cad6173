#pragma once
// One headless Claude Code call: the argv, folder and environment it runs
// with (isolated for a Scratchpad check), the answer it prints with
// --output-format json, and what that answer says and spent. Remembers,
// for the life of the process, the executables that refuse
// --no-session-persistence. Safe for concurrent use.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "runtimes/children.h"
#include "runtimes/choice.h"
#include "runtimes/purposes.h"

namespace kesh::runtimes {

inline constexpr std::string_view kNoPersistFlag = "--no-session-persistence";
// The flags that start a Scratchpad check with nothing of the owner's.
const std::vector<std::string>& IsolatedClaudeFlags();

struct ClaudeRun {
  std::string Prompt;  // when set: the argument after -p, and nothing on standard input
  std::string Stdin;   // standard input when Prompt is empty
  std::vector<std::string> Args;  // appended last
  runtimes::Purpose Purpose;
  runtimes::Children* Children = nullptr;  // borrowed for the call; null: none
};

// What Claude Code prints with --output-format json.
struct ClaudeEnvelope {
  std::string Result;
  bool IsError = false;
  std::string SessionID;
  int64_t NumTurns = 0;
  double TotalCostUSD = 0;
  runtimes::Usage Usage;
  std::map<std::string, runtimes::Usage> ModelUsage;
  int64_t DurationMS = 0;
  int64_t DurationAPIMS = 0;
  json::Raw StructuredOutput;
  bool Spoke = false;  // the whole output decoded as this object
  std::string Stdout;  // the raw output
};

struct ClaudeCall {
  ClaudeEnvelope Envelope;  // also on failure
  Status Err;
};

// Runs once with --no-session-persistence, or once more without it when the
// executable turns out not to know the flag (then never again with it). A
// refusal before a child exists wraps supervise's kErrNotStarted; any
// other failure reads as ChildFailure. The spend of a run that kept no
// session goes to the children's Spent.
ClaudeCall RunClaude(const Context& ctx, const Choice& c, const ClaudeRun& r);

// The answer's text (see the rules in claude.cpp).
std::string Said(const ClaudeEnvelope& e);
// Decoded and carrying a session id.
inline bool IsEnvelope(const ClaudeEnvelope& e) { return e.Spoke && !e.SessionID.empty(); }
// Per model, the counts that are not all zero; the usage under "" when no
// model is named; empty when nothing was spent.
Spend Spent(const ClaudeEnvelope& e);
// The envelope the text decodes to; Spoke false when it does not.
ClaudeEnvelope DecodeEnvelope(std::string output);

// Whether this executable has refused --no-session-persistence.
bool RefusesNoPersist(const std::string& exe);

}  // namespace kesh::runtimes
