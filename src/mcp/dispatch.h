#pragma once
// The tool server's dispatcher: answers one JSON-RPC request (initialize,
// ping, the notifications, tools/list, tools/call) over a table of tools,
// writing nothing itself. It alone turns a tool's outcome into a tool
// result or a protocol error, placing the stale-build words as each row
// says. Called on the loop's thread, one request at a time.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "mcp/rpc.h"
#include "selfreport/caller.h"

namespace kesh::registry {
struct State;
}

namespace kesh::mcp {

// The arguments every tool call is decoded into first.
struct ToolArgs {
  std::string kind, ref, title, summary, what, version, agent, session, For, supersedes, why,
      text, plan, part, done, commit, eta, state, milestone, serving;
  std::vector<std::string> conflicts;
};
KESH_JSON_RECORD(ToolArgs, KESH_F(kind, "kind"), KESH_F(ref, "ref"), KESH_F(title, "title"),
                 KESH_F(summary, "summary"), KESH_F(what, "what"), KESH_F(version, "version"),
                 KESH_F(agent, "agent"), KESH_F(session, "session"), KESH_F(For, "for"),
                 KESH_F(supersedes, "supersedes"), KESH_F(why, "why"), KESH_F(text, "text"),
                 KESH_F(plan, "plan"), KESH_F(part, "part"), KESH_F(done, "done"),
                 KESH_F(commit, "commit"), KESH_F(eta, "eta"), KESH_F(state, "state"),
                 KESH_F(milestone, "milestone"), KESH_F(serving, "serving"),
                 KESH_F(conflicts, "conflicts"));

struct ToolCallParams {
  std::string name;
  ToolArgs arguments;
};
KESH_JSON_RECORD(ToolCallParams, KESH_F(name, "name"), KESH_F(arguments, "arguments"));

// The parts of a call's params read when its arguments do not fit ToolArgs.
struct ToolCallName {
  std::string name;
};
KESH_JSON_RECORD(ToolCallName, KESH_F(name, "name"));
struct ToolSessionArg {
  std::string session;
};
KESH_JSON_RECORD(ToolSessionArg, KESH_F(session, "session"));
struct ToolCallSession {
  ToolSessionArg arguments;
};
KESH_JSON_RECORD(ToolCallSession, KESH_F(arguments, "arguments"));

// Where a row's texts carry the stale-build words.
enum class Stale {
  kNone,            // never (identify)
  kNoteAfterOk,     // the note after a successful text (announce)
  kPrefixBeforeOk,  // the prefix before a successful text
  kPrefixAlways,    // the prefix before every text, failing ones too
};

// What a handler is given.
struct ToolCall {
  const selfreport::RuntimeCaller& caller;  // mcp is set
  const ToolArgs& args;
  std::string_view params;  // the raw tools/call params
};

// A handler's failure is a failing tool result with its text (a protocol
// error for a row that says so); a failure marked with kErrBadParams is
// always the protocol error -32602.
using ToolHandler = std::function<Result<std::string>(const ToolCall& call)>;

struct ToolRow {
  std::string_view name;
  std::function<std::string()> descriptor;  // JSON text, built afresh
  Stale stale = Stale::kNone;
  bool protocol_errors = false;  // failures are -32602 (identify)
  ToolHandler handler;
  // The handler reads the arguments from the raw params itself and answers
  // their wrong kinds as tool errors; the shared arguments it is given are
  // then empty but for the session.
  bool own_arguments = false;
};

inline constexpr Sentinel kErrBadParams{"bad params", Code::kInvalidArgument};
// "bad params: " + the decoder's text, marked for the protocol error.
Error BadParams(const Error& decoder);

// The instructions of the initialize answer.
const std::string& Instructions();

struct DispatcherOptions {
  std::vector<ToolRow> tools;
  // The registry state for the Codex caller check.
  std::function<std::shared_ptr<const registry::State>()> snapshot;
};

class Dispatcher {
 public:
  explicit Dispatcher(DispatcherOptions opts);
  DispatchReply operator()(const RPCRequest& req) const;

 private:
  DispatchReply Call(const RPCRequest& req) const;
  DispatcherOptions opts_;
};

}  // namespace kesh::mcp
