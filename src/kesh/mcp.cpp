#include "kesh/mcp.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>

#include <atomic>
#include <memory>

#include "base/flags.h"
#include "config/config.h"
#include "daemon/children.h"
#include "daemon/signal_gate.h"
#include "mcp/descriptors.h"
#include "mcp/reload.h"
#include "mcp/self_stamp.h"
#include "mcp/server.h"
#include "mcp/tools.h"
#include "registry/store.h"
#include "selfreport/identify.h"

namespace kesh::cli {

namespace {

std::atomic<runtimes::Children*> g_children{nullptr};

std::unexpected<Error> ToolNotBuilt(std::string_view tool) {
  return Fail(Code::kFailedPrecondition, mcp::NotBuiltSentence(tool));
}

std::string CurrentDir() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

void ErrLine(std::string_view line) {
  std::string s(line);
  s += '\n';
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

runtimes::Children* MCPChildren() { return g_children.load(); }

std::vector<mcp::ToolRow> MCPTools(const config::Config& cfg) {
  using mcp::Stale;
  using mcp::ToolCall;
  return {
      {"identify", mcp::IdentifyToolSchema, Stale::kNone, true,
       [cfg](const ToolCall& c) -> Result<std::string> {
         selfreport::IdentifyOptions o;
         o.state_dir = cfg.StateDir;
         o.codex_sessions = cfg.CodexSessions;
         o.cwd = CurrentDir();
         return selfreport::Identify(o, c.args.agent, {c.caller});
       }},
      {"announce", mcp::AnnounceToolSchema, Stale::kNoteAfterOk, false,
       [](const ToolCall&) -> Result<std::string> { return ToolNotBuilt("announce"); }},
      {"step", mcp::StepToolSchema, Stale::kPrefixBeforeOk, false,
       [](const ToolCall& c) -> Result<std::string> {
         KESH_TRY(mcp::StepFromArgs(c.args));
         return ToolNotBuilt("step");
       }},
      {"verdict", mcp::VerdictToolSchema, Stale::kPrefixBeforeOk, false,
       [](const ToolCall& c) -> Result<std::string> {
         KESH_ASSIGN_OR_RETURN(mcp::VerdictArgs a, mcp::SecondArgs<mcp::VerdictParams>(c.params));
         KESH_TRY(mcp::VerdictArgv(a));
         return ToolNotBuilt("verdict");
       }},
      {"reply", mcp::ReplyToolSchema, Stale::kPrefixBeforeOk, false,
       [](const ToolCall& c) -> Result<std::string> {
         KESH_TRY(mcp::SecondArgs<mcp::ReplyParams>(c.params));
         return ToolNotBuilt("reply");
       }},
      {"flowchart", mcp::FlowchartToolSchema, Stale::kPrefixBeforeOk, false,
       [](const ToolCall& c) -> Result<std::string> {
         KESH_TRY(mcp::SecondArgs<mcp::FlowchartParams>(c.params));
         return ToolNotBuilt("flowchart");
       }},
      {"work", [] { return mcp::StandInToolSchema("work"); }, Stale::kPrefixAlways, false,
       [](const ToolCall&) -> Result<std::string> { return ToolNotBuilt("work"); }},
      {"pin", mcp::PinToolSchema, Stale::kPrefixAlways, false,
       [](const ToolCall& c) -> Result<std::string> {
         KESH_TRY(mcp::SecondArgs<mcp::PinParams>(c.params));
         return ToolNotBuilt("pin");
       }},
      {"plan", [] { return mcp::StandInToolSchema("plan"); }, Stale::kPrefixAlways, false,
       [](const ToolCall&) -> Result<std::string> { return ToolNotBuilt("plan"); }},
      {"explore", [] { return mcp::StandInToolSchema("explore"); }, Stale::kPrefixAlways, false,
       [](const ToolCall&) -> Result<std::string> { return ToolNotBuilt("explore"); }},
  };
}

int RunMCP(const std::vector<std::string>& args) {
  FlagSet flags("mcp", stderr);
  if (Status st = flags.Parse(args); !st) return Is(st.error(), kErrHelp) ? 0 : 2;
  // A client that went away must not kill the server mid-write; the write
  // error is ignored instead.
  std::signal(SIGPIPE, SIG_IGN);
  mcp::TakeSelfStamp();
  const config::Config cfg = config::Load();
  static std::unique_ptr<runtimes::Children> children = daemon::InstallChildren(ErrLine, cfg);
  g_children.store(children.get());

  const std::string state_dir = cfg.StateDir;
  mcp::Dispatcher dispatch(mcp::DispatcherOptions{
      MCPTools(cfg), [state_dir] { return registry::Registry::SnapshotOf(state_dir); }});
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  mcp::ReloadSetup reload;
  reload.exec_self = [](const mcp::MCPResume& r) {
    // Signals the gate holds blocked would stay blocked in the new image.
    return mcp::MCPExecSelf(mcp::Self().path, mcp::OwnArgumentsForExec(), r, [] {
      if (daemon::SignalGate* gate = daemon::SignalGate::Installed()) gate->Release();
    });
  };
  reload.interval = mcp::MCPPollInterval(env("KESH_MCP_POLL_MS"));
  reload.err = ErrLine;
  reload.resumed_env = env("KESH_MCP_RESUMED");
  reload.resume_env = env("KESH_MCP_RESUME");
  mcp::MCPServer server(0, 1, ErrLine, [&dispatch](const mcp::RPCRequest& r) { return dispatch(r); },
                        mcp::MakeReloadHooks(std::move(reload)));
  return server.Serve();
}

}  // namespace kesh::cli
