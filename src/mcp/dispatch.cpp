/*
 * Answers requests against a table of tools. operator() picks by method name, and a tools/call
 * passes through Call in a set order: read the caller from the params, decode the arguments, check
 * the caller's identity, find the row, run its handler, then word the outcome. A stage that fails
 * answers the request, so the later ones do not run. The stage and the row decide whether a
 * failure is a protocol error or a tool result marked as an error.
 */
#include "mcp/dispatch.h"

#include "mcp/obj.h"
#include "mcp/self_stamp.h"
#include "mcp/server.h"
#include "registry/model.h"
#include "selfreport/resolve.h"

namespace kesh::mcp {

// The sentinel, not the wording, is what Call tests for, so a handler can return this to get a
// protocol error even from a row without protocol_errors.
Error BadParams(const Error& decoder) {
  return Error(Code::kInvalidArgument, "bad params: " + decoder.text()).WithSentinel(kErrBadParams);
}

const std::string& Instructions() {
  static const std::string kText =
      "Call `identify` once at the start, naming yourself, so your work is attributed to you "
      "rather than to an unattributed session — Kesh cannot work this out for itself. Call "
      "`announce` when you produce a deliverable — a document, a report or a pull request. Kesh "
      "reconciles what you announce against what it saw you do: something you produced and "
      "never announced is shown as a finding, and so is something you announce that Kesh cannot "
      "see. Naming yourself with `agent` also binds this session to you. Call `step` when your "
      "work changes phase. Before you start a helper agent that runs in the background, list "
      "the parts of its work in a <kesh-plan> block in the prompt you start it with, one part "
      "per line; on Codex that prompt is not read, so give the parts with the step tool's "
      "`plan` and `for` fields (`for` is the helper's run id: `codex-child:` followed by what "
      "spawn_agent gave back when you started the helper, exactly as it gave it — on Codex "
      "0.163.0 the path /root/<task_name>). A project plan — steps across several agents, with "
      "gates your owner answers — lives in the `plan` tool, which is not the step tool's plan "
      "argument.";
  return kText;
}

Dispatcher::Dispatcher(DispatcherOptions opts) : opts_(std::move(opts)) {}

DispatchReply Dispatcher::operator()(const RPCRequest& req) const {
  const std::string& m = req.method;
  if (m == "initialize") {
    // The version the client asks for is not read; the answer names kServerProtocol whatever it
    // was.
    return DispatchReply::Result(
        Obj().Str("protocolVersion", kServerProtocol)
            .Sub("capabilities", Obj().Json("tools", "{}"))
            .Sub("serverInfo", Obj().Str("name", "kesh").Str("version", "2b"))
            .Str("instructions", Instructions())
            .Text());
  }
  if (m == "ping" || m == "notifications/initialized" || m == "notifications/cancelled") {
    return DispatchReply::Result("{}");
  }
  if (m == "tools/list") {
    std::vector<std::string> list;
    list.reserve(opts_.tools.size());
    for (const ToolRow& row : opts_.tools) list.push_back(row.descriptor());
    return DispatchReply::Result(Obj().Json("tools", ArrayJSON(list)).Text());
  }
  if (m == "tools/call") return Call(req);
  return DispatchReply::Error(kNoMethod, "no method " + m);
}

DispatchReply Dispatcher::Call(const RPCRequest& req) const {
  // Decoders need JSON text, so empty params become null. The view points into req or a literal
  // and so lasts through the handler.
  const std::string_view params =
      req.params.bytes.empty() ? std::string_view("null") : std::string_view(req.params.bytes);
  // Read before the arguments, so unusable metadata is reported ahead of a wrong argument kind.
  auto read = selfreport::MCPRuntimeCaller(params);
  if (!read) return DispatchReply::Error(kBadParams, read.error().text());
  selfreport::RuntimeCaller caller = read->value_or(selfreport::RuntimeCaller{});
  caller.mcp = true;

  auto p = json::Decode<ToolCallParams>(params);
  if (!p) {
    // A tool that reads its own arguments answers their kinds itself.
    auto named = json::Decode<ToolCallName>(params);
    const ToolRow* own = nullptr;
    if (named)
      for (const ToolRow& t : opts_.tools)
        if (t.name == named->name && t.own_arguments) own = &t;
    if (own == nullptr) return DispatchReply::Error(kBadParams, BadParams(p.error()).text());
    ToolCallParams bare;
    bare.name = named->name;
    // The identity check below compares the session, so it is rescued even here; with arguments
    // such as [1] it stays empty.
    if (auto s = json::Decode<ToolCallSession>(params)) bare.arguments.session = s->arguments.session;
    p = std::move(bare);
  }

  // Runs before the lookup, so a refused caller gets the refusal even for an unknown tool. Without
  // a snapshot the check uses an empty state.
  if (!caller.native.empty()) {
    std::shared_ptr<const registry::State> st = opts_.snapshot ? opts_.snapshot() : nullptr;
    const registry::State empty;
    const selfreport::Resolution r =
        selfreport::ResolveSession(st ? *st : empty, p->arguments.session, "", {caller});
    if (r.id.empty()) {
      return DispatchReply::Result(ToolError("Kesh refused Codex caller identity: " + r.how));
    }
  }

  const ToolRow* row = nullptr;
  for (const ToolRow& t : opts_.tools) {
    // No break: if two rows share a name, the last one answers.
    if (t.name == p->name) row = &t;
  }
  if (row == nullptr || !row->handler) {
    return DispatchReply::Error(kBadParams, "no tool named " + p->name);
  }
  // ToolCall holds references to locals, so a handler must not keep it after returning.
  Result<std::string> out = row->handler(ToolCall{caller, p->arguments, params});
  if (!out) {
    // Decided before the prefix is made, so protocol errors carry no stale words.
    if (row->protocol_errors || Is(out.error(), kErrBadParams)) {
      return DispatchReply::Error(kBadParams, out.error().text());
    }
    const std::string prefix = row->stale == Stale::kPrefixAlways ? StaleBinaryPrefix() : "";
    return DispatchReply::Result(ToolError(prefix + out.error().text()));
  }
  switch (row->stale) {
    case Stale::kNone:
      return DispatchReply::Result(ToolResult(*out));
    case Stale::kNoteAfterOk:
      return DispatchReply::Result(ToolResult(*out + StaleBinaryNote()));
    case Stale::kPrefixBeforeOk:
    case Stale::kPrefixAlways:
      return DispatchReply::Result(ToolResult(StaleBinaryPrefix() + *out));
  }
  return DispatchReply::Result(ToolResult(*out));
}

}  // namespace kesh::mcp
