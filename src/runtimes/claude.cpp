/*
 * Runs one headless Claude Code child and turns its JSON output into an envelope, the text it said
 * and the tokens it spent. RunClaude consults a process-wide set of executables that refuse
 * kNoPersistFlag, then has RunOnce build the command, run it under supervision and decode what it
 * printed. A failure that reads as an unknown flag adds the executable to that set and leads to
 * one more attempt, except for a scratchpad run. Spend is reported and the error reworded only
 * after the last attempt.
 */
#include "runtimes/claude.h"

#include <fmt/format.h>

#include <mutex>
#include <set>

#include "base/json_record.h"
#include "base/log.h"
#include "base/strings.h"
#include "runtimes/failure.h"
#include "runtimes/model.h"
#include "supervise/errors.h"

namespace kesh::runtimes {

namespace {

// Per-model counts come under camelCase keys, while the totals in UsageWire use snake_case, so the
// two need separate records.
struct ModelUsageWire {
  int64_t inputTokens = 0;
  int64_t outputTokens = 0;
  int64_t cacheReadInputTokens = 0;
  int64_t cacheCreationInputTokens = 0;
};
KESH_JSON_RECORD(ModelUsageWire,
    KESH_F(inputTokens, "inputTokens"),
    KESH_F(outputTokens, "outputTokens"),
    KESH_F(cacheReadInputTokens, "cacheReadInputTokens"),
    KESH_F(cacheCreationInputTokens, "cacheCreationInputTokens"));

struct UsageWire {
  int64_t input_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  int64_t output_tokens = 0;
};
KESH_JSON_RECORD(UsageWire,
    KESH_F(input_tokens, "input_tokens"),
    KESH_F(cache_creation_input_tokens, "cache_creation_input_tokens"),
    KESH_F(cache_read_input_tokens, "cache_read_input_tokens"),
    KESH_F(output_tokens, "output_tokens"));

struct EnvelopeWire {
  std::string result;
  bool is_error = false;
  std::string session_id;
  int64_t num_turns = 0;
  double total_cost_usd = 0;
  UsageWire usage;
  std::map<std::string, ModelUsageWire> modelUsage;
  int64_t duration_ms = 0;
  int64_t duration_api_ms = 0;
  json::Raw structured_output;
};
KESH_JSON_RECORD(EnvelopeWire,
    KESH_F(result, "result"),
    KESH_F(is_error, "is_error"),
    KESH_F(session_id, "session_id"),
    KESH_F(num_turns, "num_turns"),
    KESH_F(total_cost_usd, "total_cost_usd"),
    KESH_F(usage, "usage"),
    KESH_F(modelUsage, "modelUsage"),
    KESH_F(duration_ms, "duration_ms"),
    KESH_F(duration_api_ms, "duration_api_ms"),
    KESH_F(structured_output, "structured_output"));

// An empty server map: together with --strict-mcp-config it leaves the child without any MCP
// servers, whatever the owner has configured.
constexpr std::string_view kNoTools = R"({"mcpServers":{}})";

struct NoPersistMemory {
  std::mutex mu;
  std::set<std::string> exes;  // guarded by mu
};

// Allocated once and never destroyed, so a thread still running while the process exits can't meet
// a dead mutex or set.
NoPersistMemory& NoPersist() {
  static NoPersistMemory* m = new NoPersistMemory;
  return *m;
}

// True when exe was not known to refuse the flag before.
bool RememberRefusal(const std::string& exe) {
  NoPersistMemory& m = NoPersist();
  std::lock_guard<std::mutex> lock(m.mu);
  // Insert and test happen under one lock, so when two calls meet the refusal at once, just one
  // gets true and logs it.
  return m.exes.insert(exe).second;
}

// Needs both the flag's name and a phrase of rejection, in the answer or on standard error.
// "Unknown option '--no-session-persistence'" matches, while the same complaint about another flag
// doesn't, since dropping this one wouldn't help.
bool SaysUnknownFlag(const ClaudeEnvelope& e, const Error& err) {
  std::string words = e.Result;
  words += "\n";
  if (const auto* exit = As<supervise::ExitError>(err)) words += exit->stderr_text;
  words = ToLower(words);
  return Contains(words, kNoPersistFlag) &&
         (Contains(words, "unknown option") || Contains(words, "unknown argument") ||
          Contains(words, "unrecognized"));
}

ClaudeCall RunOnce(const Context& ctx, const Choice& c, const ClaudeRun& r, bool no_persist) {
  const bool isolated = r.Purpose == "scratchpad";
  std::vector<std::string> argv = {c.Exe, "-p"};
  if (!r.Prompt.empty()) argv.push_back(r.Prompt);
  argv.insert(argv.end(), {"--output-format", "json"});
  if (no_persist) argv.emplace_back(kNoPersistFlag);
  argv.insert(argv.end(), {"--strict-mcp-config", "--mcp-config", std::string(kNoTools)});
  if (isolated) {
    const auto& flags = IsolatedClaudeFlags();
    argv.insert(argv.end(), flags.begin(), flags.end());
  }
  argv.insert(argv.end(), r.Args.begin(), r.Args.end());

  supervise::Command cmd;
  cmd.argv = std::move(argv);
  if (r.Prompt.empty()) cmd.stdin_data = r.Stdin;
  cmd.dir = isolated ? IsolatedDir(r.Children) : ChildrenDir(r.Children);
  cmd.env = isolated ? IsolatedChildEnv(c) : ChildEnv(c);

  // The lambda borrows the local cmd and returns a copy on each call, so it must not be called
  // after RunOnce returns.
  supervise::RunResult run =
      SuperviseModel(ctx, c, r.Purpose, [&cmd](const Context&) { return cmd; });
  return {DecodeEnvelope(std::move(run.output)), std::move(run.status)};
}

}  // namespace

const std::vector<std::string>& IsolatedClaudeFlags() {
  static const std::vector<std::string> kFlags = {"--safe-mode", "--restricted",
                                                  "--disable-slash-commands"};
  return kFlags;
}

// Matches the exact path string, so the same program reached by another path is learned
// separately.
bool RefusesNoPersist(const std::string& exe) {
  NoPersistMemory& m = NoPersist();
  std::lock_guard<std::mutex> lock(m.mu);
  return m.exes.contains(exe);
}

ClaudeEnvelope DecodeEnvelope(std::string output) {
  ClaudeEnvelope e;
  Result<EnvelopeWire> w = json::Decode<EnvelopeWire>(output);
  // Moved only after decoding, which still needs the text. Stdout is therefore filled even when
  // decoding fails, and Said falls back on it.
  e.Stdout = std::move(output);
  if (!w) return e;
  e.Spoke = true;
  e.Result = std::move(w->result);
  e.IsError = w->is_error;
  e.SessionID = std::move(w->session_id);
  e.NumTurns = w->num_turns;
  e.TotalCostUSD = w->total_cost_usd;
  // Filled by position: input, cache creation, cache read, output. The wire records,
  // ModelUsageWire above all, don't share that order, so copying theirs would swap counts.
  e.Usage = {w->usage.input_tokens, w->usage.cache_creation_input_tokens,
             w->usage.cache_read_input_tokens, w->usage.output_tokens};
  for (const auto& [model, u] : w->modelUsage)
    e.ModelUsage[model] = {u.inputTokens, u.cacheCreationInputTokens, u.cacheReadInputTokens,
                           u.outputTokens};
  e.DurationMS = w->duration_ms;
  e.DurationAPIMS = w->duration_api_ms;
  e.StructuredOutput = std::move(w->structured_output);
  return e;
}

ClaudeCall RunClaude(const Context& ctx, const Choice& c, const ClaudeRun& r) {
  if (Status st = CheckPurpose(r.Purpose); !st) return {{}, std::move(st)};
  const bool isolated = r.Purpose == "scratchpad";
  bool no_persist = !RefusesNoPersist(c.Exe);
  // A scratchpad run may not leave a session behind, so a known refusal ends it before a child
  // starts. The wrapped kErrNotStarted tells callers that nothing ran.
  if (!no_persist && isolated) {
    return {{},
            Fail(WrapAll(Code::kFailedPrecondition,
                         fmt::format("runtimes: {} does not know {}, and a {} child never runs "
                                     "without it",
                                     c.Exe, kNoPersistFlag, r.Purpose),
                         {Error(supervise::kErrNotStarted)}))};
  }
  ClaudeCall call = RunOnce(ctx, c, r, no_persist);
  // A false Err means failure. An error with kErrNotStarted is left out because no child ran that
  // could have rejected the flag.
  if (no_persist && !isolated && !call.Err && !Is(call.Err.error(), supervise::kErrNotStarted) &&
      SaysUnknownFlag(call.Envelope, call.Err.error())) {
    if (RememberRefusal(c.Exe)) {
      std::optional<Error> failure = ChildFailure(call.Err.error(), call.Envelope.Result);
      Log(fmt::format("runtimes: {} does not know {} ({}); its children run without it, and "
                      "leave transcripts the sweep removes",
                      c.Exe, kNoPersistFlag, OneLine(failure->text(), kChildSays)));
    }
    // Also steers the report below: the second run keeps its session, and reporting its spend as
    // well would count it twice.
    no_persist = false;
    call = RunOnce(ctx, c, r, no_persist);
  }
  // A kept session's transcript is read and counted like any other; only
  // the spend of a run that kept none is reported here.
  if (call.Envelope.Spoke && no_persist && r.Children != nullptr)
    r.Children->report(call.Envelope.SessionID, Spent(call.Envelope));
  // A kErrNotStarted error passes through unchanged, so callers can still test for it.
  if (!call.Err && !Is(call.Err.error(), supervise::kErrNotStarted))
    call.Err = Fail(*ChildFailure(call.Err.error(), call.Envelope.Result));
  return call;
}

// A non-empty Result wins. Output that didn't decode as a whole may wrap an envelope in other
// text, so that envelope's Result is tried before the raw output is returned.
std::string Said(const ClaudeEnvelope& e) {
  if (!e.Result.empty()) return e.Result;
  if (!e.Spoke) {
    Extracted x = ExtractJSON(e.Stdout);
    if (x.refusal == JSONRefusal::kJSONFound) {
      ClaudeEnvelope inner = DecodeEnvelope(std::move(x.bytes));
      if (inner.Spoke && !inner.Result.empty()) return inner.Result;
    }
    return e.Stdout;
  }
  // With a session id, an empty Result means the model said nothing. Without one, the decoded
  // object isn't taken for an envelope and its raw text is the answer.
  if (!e.SessionID.empty() || e.Stdout.empty()) return "";
  return e.Stdout;
}

Spend Spent(const ClaudeEnvelope& e) {
  Spend out;
  for (const auto& [model, u] : e.ModelUsage)
    if (!u.Zero()) out[model] = u;
  // The totals stand in only when no model is named. If models are listed with all counts zero,
  // the result is empty even when the totals aren't.
  if (e.ModelUsage.empty() && !e.Usage.Zero()) out[""] = e.Usage;
  return out;
}

}  // namespace kesh::runtimes
