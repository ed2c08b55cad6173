/*
 * Runs the tool server that an agent session talks to over standard input and output. RunMCP sets
 * up signals, configuration and the record of model children, then gives the table from MCPTools
 * to a dispatcher and serves requests until the server stops. The handlers turn a call's arguments
 * into a request for the code that does the work, and its outcome into reply text or an error.
 * Standard output carries the replies, so diagnostics go to standard error through MCPErrLine. The
 * server can also replace itself by exec, for which RunMCP prepares the reload hooks.
 */
#include "cli/agentparts/flowchart_verb.h"
#include "kesh/mcp.h"
#include "cli/work/scratchpad_verb.h"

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
#include "cli/common/verb_flags.h"
#include "mcp/descriptors.h"
#include "mcp/reload.h"
#include "mcp/self_stamp.h"
#include "mcp/server.h"
#include "mcp/tools.h"
#include "registry/store.h"
#include "selfreport/announce.h"
#include "selfreport/identify.h"
#include "selfreport/nudges.h"
#include "selfreport/reply.h"
#include "selfreport/step.h"
#include "cli/outputs/announce.h"
#include "kesh/mcp_plan.h"
#include "kesh/mcp_work.h"
#include "plantool/explore_tool.h"
#include "plantool/plan_schema.h"
#include "cli/outputs/outputs_verb.h"
#include "worktool/related.h"
#include "worktool/schema.h"
#include "base/strings.h"

namespace kesh::cli {

namespace {

// Does not own the object: the static in RunMCP does. Null until RunMCP stores it, so users must
// check.
std::atomic<runtimes::Children*> g_children{nullptr};

// Gives an empty string when getcwd fails, for instance because the directory was deleted or its
// path does not fit the buffer. Handlers ask anew on each call instead of keeping a value from
// startup.
std::string CurrentDir() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

// Adds the newline itself, so callers pass the bare text; text and newline go out in one write.
void MCPErrLine(std::string_view line) {
  std::string s(line);
  s += '\n';
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

// The announce tool: its two checks, then the operation, then the reply
// lines (trimmed) the session reads.
Result<std::string> AnnounceTool(const config::Config& cfg, const mcp::ToolCall& c) {
  // The value AnnounceKind returns is what gets recorded below, not the raw argument.
  const std::optional<std::string> kind = selfreport::AnnounceKind(c.args.kind);
  if (!kind) {
    return Fail(Code::kInvalidArgument,
                "`" + c.args.kind + "` is not a kind: document | report | pr | commit | file");
  }
  // Trimming serves this test only: a ref of nothing but blanks is refused, while any other is
  // passed on exactly as given.
  if (TrimSpace(c.args.ref).empty()) {
    return Fail(Code::kInvalidArgument,
                "`ref` is required: the path of the deliverable, or the URL of the pull request");
  }
  selfreport::AnnounceEnv env;
  env.state_dir = cfg.StateDir;
  env.socket = cfg.Socket;
  env.codex_sessions = cfg.CodexSessions;
  env.cwd = CurrentDir();
  selfreport::AnnounceArgs a;
  // Borrowed from the call, which outlives the Announce call that uses it.
  a.caller = &c.caller;
  a.Kind = *kind;
  a.Ref = c.args.ref;
  a.Title = c.args.title;
  a.Summary = c.args.summary;
  a.What = c.args.what;
  a.Version = c.args.version;
  a.Agent = c.args.agent;
  a.Session = c.args.session;
  a.Source = "mcp";
  a.For = c.args.For;
  a.Supersedes = c.args.supersedes;
  a.Conflicts = c.args.conflicts;
  a.ConflictWhy = c.args.why;
  Result<selfreport::Announcement> done = selfreport::Announce(env, a);
  if (!done) {
    // A refusal already tells the session what is wrong with its request, so it goes out
    // unchanged. Other errors are reported as unavailable, with a prefix saying that the
    // announcement was not recorded.
    if (AsRefusal(done.error()) != nullptr) return Fail(done.error());
    return Fail(Code::kUnavailable, "Kesh could not record the announcement: " + done.error().text());
  }
  const outputs::Announced& rec = done->rec;
  std::vector<std::string> lines = {"announced " + rec.Kind + " " + rec.Ref};
  const std::string kept = KeptLines(rec, "`what`", "`summary`");
  // Takes the text up to each newline, so "  a\n  b\n" adds "a" and "b", and empty text adds
  // nothing. A last piece without a newline would not be added.
  for (size_t start = 0, nl; (nl = kept.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.emplace_back(TrimSpace(std::string_view(kept).substr(start, nl - start)));
  }
  // An unresolved session is no failure: the announcement stands and the reply says that it is
  // unbound.
  lines.push_back(rec.Session.empty()
                      ? "session: not resolved — the row will be shown, unbound"
                      : "session: " + rec.Session + " (resolved by " + rec.SessionSource + ")");
  if (!rec.Agent.empty()) {
    // The helper cases come before session_bound, because a helper shares its parent's session id
    // and the reply must say that the parent was not renamed. A claim with a credited agent takes
    // the first branch, a claim alone the second. Without an agent there is no such line at all.
    if (!rec.SubagentClaim.empty() && !rec.CreditedAgent.empty()) {
      lines.push_back("agent    " + rec.Agent + " (credited: the call came from a helper launched as " +
                      rec.SubagentClaim + " — the SESSION was not bound to it, and keeps its own name)");
    } else if (!rec.SubagentClaim.empty()) {
      lines.push_back("agent: " + rec.Agent +
                      " — recorded on the deliverable, but this SESSION was not bound to it: Kesh "
                      "saw the call come from a sub-agent (" +
                      rec.SubagentClaim +
                      "), and a sub-agent shares its parent's session id, so binding would have "
                      "renamed the session you are running inside. Your work already appears "
                      "under that session as a run of it.");
    } else if (done->session_bound) {
      lines.push_back("agent: " + rec.Agent + " — this session is now bound to it by the announcement itself");
    } else {
      lines.push_back("agent: " + rec.Agent +
                      " — recorded on the deliverable only; this session was not bound to it");
    }
  }
  lines.push_back(
      "Kesh will reconcile this against what it saw in your tool calls. If it cannot see the "
      "deliverable, the row reads `announced_only`, which is shown to your owner.");
  // The list is built in full before the loop starts, so each note is computed on every successful
  // announcement; the empty ones are then skipped.
  for (const std::string& extra :
       {rec.AskedNote, RefWarning(rec.Kind, rec.Ref, rec.Cwd), rec.PlanNote,
        std::string(TrimSpace(HandoffSentence(rec))),
        selfreport::AnnounceNudge(cfg.StateDir, rec.Session, rec.NativeSession, rec.HelperKey)}) {
    if (!extra.empty()) lines.push_back(extra);
  }
  std::string out;
  // Newlines go between lines only, so the reply has none at its end.
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// Copies the parsed request into the form DoStep takes, then joins what it said with the call's
// tail and a nudge. An error from DoStep is returned as it is, without the tail.
Result<std::string> StepTool(const config::Config& cfg, const mcp::StepCall& call,
                             const selfreport::RuntimeCaller& caller) {
  selfreport::StepRequest q;
  q.Plan = call.req.plan;
  q.Part = call.req.part;
  q.Done = call.req.done;
  q.Commit = call.req.commit;
  q.For = call.req.For;
  q.Text = call.req.text;
  q.ETA = call.req.eta;
  q.State = call.req.state;
  q.Milestone = call.req.milestone;
  q.Serving = call.req.serving;
  selfreport::StepEnv env;
  env.state_dir = cfg.StateDir;
  env.codex_sessions = cfg.CodexSessions;
  env.cwd = CurrentDir();
  KESH_ASSIGN_OR_RETURN(selfreport::StepResult r, selfreport::DoStep(env, q, &caller));
  return mcp::StepText(r.Said, call.tail, r.Nudge);
}

}  // namespace

runtimes::Children* MCPChildren() { return g_children.load(); }

// Handlers that need the configuration hold their own copy, so the table may outlive `cfg`. A row
// ties a tool's name and schema to its handler and to how a notice about a stale server is
// combined with the reply.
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
       [cfg](const ToolCall& c) { return AnnounceTool(cfg, c); }},
      {"step", mcp::StepToolSchema, Stale::kPrefixBeforeOk, false,
       [cfg](const ToolCall& c) -> Result<std::string> {
         // Arguments are parsed first, so a malformed step ends here and never reaches StepTool.
         KESH_ASSIGN_OR_RETURN(mcp::StepCall call, mcp::StepFromArgs(c.args));
         return StepTool(cfg, call, c.caller);
       }},
      {"verdict", mcp::VerdictToolSchema, Stale::kPrefixBeforeOk, false,
       [cfg](const ToolCall& c) -> Result<std::string> {
         // Tools whose arguments do not come from c.args decode their own type from the raw
         // params; a failed decode returns before the tool does anything.
         KESH_ASSIGN_OR_RETURN(mcp::VerdictArgs a, mcp::SecondArgs<mcp::VerdictParams>(c.params));
         KESH_ASSIGN_OR_RETURN(std::vector<std::string> argv, mcp::VerdictArgv(a));
         // Only the exit code counts: the session reads the relay sentence.
         const int code = runOutputsVerdictFor(argv, &c.caller, [](std::string_view) {}, cfg);
         // Any nonzero code gives the same fixed sentence, as the verb's own output is discarded
         // by the empty callback above.
         if (code != 0) return Fail(Code::kFailedPrecondition, std::string(mcp::kVerdictFailed));
         return std::string(mcp::kVerdictRelayed);
       }},
      {"reply", mcp::ReplyToolSchema, Stale::kPrefixBeforeOk, false,
       [cfg](const ToolCall& c) -> Result<std::string> {
         KESH_ASSIGN_OR_RETURN(mcp::ReplyArgs a, mcp::SecondArgs<mcp::ReplyParams>(c.params));
         selfreport::ReplyEnv env;
         env.state_dir = cfg.StateDir;
         env.codex_sessions = cfg.CodexSessions;
         env.cwd = CurrentDir();
         const selfreport::ReplyOutcome r = selfreport::Reply(env, {&c.caller, a.message, a.text, ""});
         // The same text serves both outcomes; the code decides whether the session gets it as an
         // error or as a result.
         if (r.code != 0) return Fail(Code::kFailedPrecondition, r.text);
         return r.text;
       }},
      {"flowchart", mcp::FlowchartToolSchema, Stale::kPrefixBeforeOk, false,
       [](const ToolCall& c) -> Result<std::string> {
         KESH_ASSIGN_OR_RETURN(mcp::FlowchartArgs a, mcp::SecondArgs<mcp::FlowchartParams>(c.params));
         // The verb's text is passed on either way, so its wording is what the session reads on
         // failure too.
         const VerbText put = FlowchartPut(a.agent, a.file, CurrentDir());
         if (put.status != 0) return Fail(Code::kFailedPrecondition, put.text);
         return put.text;
       }},
      {"work", worktool::workToolSchema, Stale::kPrefixAlways, false,
       WorkToolHandler(cfg), true},
      {"pin", mcp::PinToolSchema, Stale::kPrefixAlways, false,
       [cfg](const ToolCall& c) -> Result<std::string> {
         KESH_ASSIGN_OR_RETURN(mcp::PinToolArgs a, mcp::SecondArgs<mcp::PinParams>(c.params));
         // Time and directory are taken when the call arrives, not when the table is built.
         return pinFromAgent(a.words, a.repository, a.ends, c.caller, cfg, Now(), CurrentDir());
       }},
      {"plan", plantool::planToolSchema, Stale::kPrefixAlways, false, PlanToolHandler(cfg), true},
      {"explore", plantool::exploreToolSchema, Stale::kPrefixAlways, false, ExploreToolHandler(cfg), true},
  };
}

// Returns 0 for a help request, 2 for flags that do not parse, and otherwise what the server
// returns. The children and the dispatcher must be in place before Serve, which handles calls
// until it ends.
int RunMCP(const std::vector<std::string>& args) {
  FlagSet flags("mcp", stderr);
  if (Status st = flags.Parse(args); !st) return Is(st.error(), kErrHelp) ? 0 : 2;
  if (StopAfterParse()) return 0;
  // A client that went away must not kill the server mid-write; the write
  // error is ignored instead.
  std::signal(SIGPIPE, SIG_IGN);
  mcp::TakeSelfStamp();
  const config::Config cfg = config::Load();
  UseToolServerRules();
  // Static, so the record lives on after RunMCP returns: g_children and the hook below hand out a
  // bare pointer to it. The pointer is stored only once installation is done.
  static std::unique_ptr<runtimes::Children> children = daemon::InstallChildren(MCPErrLine, cfg);
  g_children.store(children.get());
  // Looks the pointer up on each use instead of fixing today's value.
  worktool::relatedChildren() = [] { return MCPChildren(); };

  const std::string state_dir = cfg.StateDir;
  // Declared before `server`, whose callback holds it by reference, so it is destroyed after the
  // server.
  mcp::Dispatcher dispatch(mcp::DispatcherOptions{
      MCPTools(cfg), [state_dir] { return registry::Registry::SnapshotOf(state_dir); }});
  // Keeps unset apart from set but empty, and copies the value, so a later change of the
  // environment cannot alter it.
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  mcp::ReloadSetup reload;
  // A successful exec never returns here: the process keeps its id and the descriptors not marked
  // close-on-exec, while everything in memory is lost except what `r` carries over.
  reload.exec_self = [](const mcp::MCPResume& r) {
    // Signals the gate holds blocked would stay blocked in the new image.
    return mcp::MCPExecSelf(mcp::Self().path, mcp::OwnArgumentsForExec(), r, [] {
      // There may be no gate installed, in which case there is nothing to release.
      if (daemon::SignalGate* gate = daemon::SignalGate::Installed()) gate->Release();
    });
  };
  reload.interval = mcp::MCPPollInterval(env("KESH_MCP_POLL_MS"));
  reload.err = MCPErrLine;
  // Two variables whose names differ only in the final D. Swapping them would compile without a
  // complaint.
  reload.resumed_env = env("KESH_MCP_RESUMED");
  reload.resume_env = env("KESH_MCP_RESUME");
  // Requests are read from descriptor 0 and replies written to 1, so a stray print to standard
  // output would land among the replies. `reload` is moved from here and must not be used
  // afterwards.
  mcp::MCPServer server(0, 1, MCPErrLine, [&dispatch](const mcp::RPCRequest& r) { return dispatch(r); },
                        mcp::MakeReloadHooks(std::move(reload)));
  return server.Serve();
}

}  // namespace kesh::cli
