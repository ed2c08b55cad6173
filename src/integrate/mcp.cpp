/*
 * Registers the program as a tool server with Claude Code and Codex, describes that step or undoes
 * it, by running each runtime's own `mcp` commands. An install looks the registration up, adds it
 * if absent, re-points it if it is plain and names another binary, and otherwise leaves it.
 * Failures go into the err of an MCPResult, so the functions that handle both runtimes go on to
 * Codex after Claude Code has failed. The runtimes differ in commands, parsers and child
 * environment, while the remove, add and re-point logic is shared.
 */
#include "integrate/mcp.h"

#include <unistd.h>

#include <functional>

#include <fmt/format.h>

#include "base/context.h"
#include "base/os/env.h"
#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "integrate/backup.h"
#include "integrate/program.h"
#include "integrate/targets.h"
#include "runtimes/failure.h"

extern char** environ;

namespace kesh::integrate {

namespace {

// What one registration command gave: its output (trimmed for add and
// remove, which capture both streams) and its failure.
struct Ran {
  std::string out;
  std::optional<Error> err;
};

Ran RunRegistration(std::string_view kind, supervise::Command cmd, bool both_streams) {
  supervise::Limits limits;
  limits.kind = std::string(kind);
  limits.deadline = kRegistrationBound;
  // Listings and gets are parsed, so their stderr must stay out of the text. For add and remove
  // both streams go into one message, where the child's explanation is useful.
  limits.stderr_to_stdout = both_streams;
  // A registration answers with a few lines, a listing with a few dozen.
  limits.max_stdout = 1 << 20;
  limits.end_past_max = true;
  supervise::RunResult run = supervise::Run(
      Context::Background(), limits, [&cmd](const Context&) { return cmd; });
  Ran r;
  r.out = both_streams ? std::string(TrimSpace(run.output)) : std::move(run.output);
  if (!run.status) r.err = run.status.error();
  return r;
}

// The choice's own environment is not applied: Claude Code's commands
// inherit this process's, as an owner running them would.
Ran RunClaude(const runtimes::Choice& c, const Args& args, bool both_streams) {
  supervise::Command cmd;
  cmd.argv.push_back(c.Exe);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  return RunRegistration("claude mcp", std::move(cmd), both_streams);
}

// The runtime_cli argument lists begin with "mcp", which CodexMCPCommand
// puts back.
Ran RunCodex(const runtimes::Choice& c, const Args& args, bool both_streams) {
  // args must hold at least the leading "mcp": on an empty list, begin() + 1 would already lie
  // past the end.
  return RunRegistration("codex mcp",
                         CodexMCPCommand(c.Exe, Args(args.begin() + 1, args.end())),
                         both_streams);
}

Error Failed(const Error& cause, std::string text) {
  return WrapAll(cause.code(), std::move(text), {cause});
}

std::string AnnounceHint(std::string_view program) {
  return fmt::format("agents can still announce with `{} announce`", program);
}

// How one runtime re-points its registration: its name in the error texts,
// the command that restores a lost registration, and its commands.
struct Repointer {
  std::string_view tool;     // "claude" or "codex"
  std::string_view add_how;  // "mcp add -s user" or "mcp add"
  Ran (*run)(const runtimes::Choice&, const Args&, bool);
  Args remove;
  Args add;
  std::string_view after;  // what the success sentence ends with
};

// Replaces a registration by remove and then add. If the removal fails, the add is not tried. If
// the add fails, the old entry is already gone, which is why that error spells out the command to
// run by hand. changed, repointed and the new detail are set once both have succeeded.
void Repoint(MCPResult& r, std::string_view program, const runtimes::Choice& c,
             const std::string& old, const Repointer& how) {
  const std::string where = runtimes::Where(c);
  Ran removed = how.run(c, how.remove, true);
  if (removed.err) {
    r.err = Failed(*removed.err,
                   fmt::format("`{} mcp remove` failed [{}] while re-pointing from {}: {}: {}",
                               how.tool, where, old, removed.err->text(), removed.out));
    return;
  }
  Ran added = how.run(c, how.add, true);
  if (added.err) {
    r.err = Failed(*added.err,
                   fmt::format("`{} mcp add` failed [{}] after removing the registration for {} "
                               "— run `{} {} {} -- {} mcp`: {}: {}",
                               how.tool, where, old, how.tool, how.add_how, kToolServerName,
                               program, added.err->text(), added.out));
    return;
  }
  r.changed = true;
  r.repointed = old;
  r.detail = fmt::format("re-pointed `kesh` from {} to {}{}", old, program, how.after);
}

using RunFn = Ran (*)(const runtimes::Choice&, const Args&, bool);

// Runs a command that changes the registration. Its output on success;
// otherwise none, with Err "`<tool> mcp <verb>` failed [<where>]: …".
std::optional<std::string> Change(MCPResult& r, const runtimes::Choice& c, RunFn run,
                                  const Args& args, std::string_view tool, std::string_view verb) {
  Ran ran = run(c, args, true);
  if (ran.err) {
    r.err = Failed(*ran.err, fmt::format("`{} mcp {}` failed [{}]: {}: {}", tool, verb,
                                         runtimes::Where(c), ran.err->text(), ran.out));
    return std::nullopt;
  }
  r.changed = true;
  return std::move(ran.out);
}

// Both runtimes' removal: registered tells whether "kesh" is there.
MCPResult Removal(std::string_view runtime, const runtimes::Choice& c,
                  const std::function<Result<bool>()>& registered, RunFn run, const Args& remove,
                  std::string_view tool) {
  MCPResult r;
  r.runtime = std::string(runtime);
  if (!runtimes::Found(c)) {
    r.detail = runtimes::Absent(c) + "; nothing to remove";
    return r;
  }
  r.available = true;
  // Asked after the Found check, so no command is started for an absent runtime. A failed lookup
  // ends the removal, since it does not tell whether there is an entry.
  Result<bool> there = registered();
  if (!there) {
    r.err = there.error();
    return r;
  }
  if (!*there) {
    r.detail = "not registered";
    return r;
  }
  // Here already means the entry was there before the call, and it stays true even when the
  // removal then fails. On success detail is the command's own trimmed output.
  r.already = true;
  if (std::optional<std::string> out = Change(r, c, run, remove, tool, "remove")) r.detail = *out;
  return r;
}

}  // namespace

// An empty string means not registered, which is a success; callers must check for an error before
// they test for emptiness.
Result<std::string> ClaudeMCPRegistered(const runtimes::Choice& c) {
  Ran list = RunClaude(c, claude::McpList(), false);
  if (list.err) {
    std::optional<Error> why = runtimes::ChildFailure(list.err, "");
    return Fail(Failed(*why, fmt::format("`claude mcp list` failed [{}]: {}", runtimes::Where(c),
                                         why->text())));
  }
  return claude::RegistrationLine(list.out);
}

// Gives the command just for a registration that remove and add can recreate in full: user scope,
// the single argument mcp, no environment variables. A failed get or anything richer yields
// nullopt, and InstallMCP then leaves the entry alone, since re-pointing would lose the extra
// settings.
std::optional<std::string> ClaudeMCPGet(const runtimes::Choice& c) {
  Ran get = RunClaude(c, claude::McpGet(), false);
  if (get.err) return std::nullopt;
  claude::McpGetAnswer a = claude::ParseMcpGet(get.out);
  if (!HasPrefix(a.scope, "User") || a.args != "mcp" || a.env_vars != 0) return std::nullopt;
  return a.command;
}

// There are three outcomes: an error, a success holding nullopt when no server has the name, and a
// success holding the server. Callers must keep the first two apart, because InstallCodexMCP adds
// a registration on the second.
Result<std::optional<codex::McpServer>> CodexMCPServer(const runtimes::Choice& c) {
  Ran list = RunCodex(c, codex::McpList(), false);
  if (list.err)
    return Fail(Failed(*list.err, fmt::format("`codex mcp list --json` failed [{}]: {}",
                                              runtimes::Where(c), list.err->text())));
  // The inner optional is empty for a JSON null. Reading that as an empty list would lead to an
  // add, so it becomes an error.
  Result<std::optional<std::vector<codex::McpServer>>> servers = codex::ParseMcpList(list.out);
  if (!servers) return Fail(Wrap(servers.error(), "could not read `codex mcp list --json`"));
  if (!*servers)
    return Fail(Code::kInvalidArgument,
                "`codex mcp list --json` returned null instead of a server list");
  for (codex::McpServer& s : **servers) {
    if (s.name.empty())
      return Fail(Code::kInvalidArgument, "`codex mcp list --json` returned a server without a name");
    if (s.name == kToolServerName) return std::optional<codex::McpServer>(std::move(s));
  }
  return std::optional<codex::McpServer>();
}

// Gives the command when remove and add would lose nothing else about the entry, otherwise "". An
// absent enabled counts as true and an empty type as stdio. For example, args {"mcp"} with a cwd
// set gives "", for which StaleMCPBinary answers false, so the entry stays.
std::string PlainCommand(const codex::McpServer& s) {
  const codex::McpTransport& t = s.transport;
  const bool plain = s.enabled.value_or(true) && (t.type.empty() || t.type == "stdio") &&
                     t.args == std::vector<std::string>{"mcp"} && t.env.empty() &&
                     t.env_vars.empty() && !t.cwd && !s.startup_timeout_sec &&
                     !s.tool_timeout_sec;
  return plain ? t.command : "";
}

// The empty check must come before front(), which is undefined on an empty view. A bare name such
// as kesh is not stale, as its target depends on the search path; /old/kesh is stale unless
// SameBinary matches it to program.
bool StaleMCPBinary(std::string_view registered, std::string_view program) {
  return !registered.empty() && registered.front() == '/' && !SameBinary(registered, program);
}

// An absent runtime is reported in detail, not as an error. For an existing entry already stays
// true after a re-point, so already and changed can both be set.
MCPResult InstallMCP(std::string_view program, const runtimes::Choice& c) {
  MCPResult r;
  r.runtime = "claude_code";
  if (!runtimes::Found(c)) {
    r.detail = runtimes::Absent(c) + ". The announce tool was not registered — " +
               AnnounceHint(program);
    return r;
  }
  r.available = true;
  Result<std::string> line = ClaudeMCPRegistered(c);
  if (!line) {
    r.err = line.error();
    return r;
  }
  if (!line->empty()) {
    r.already = true;
    r.detail = "already registered: " + *line;
    // The listing line serves for presence and display; the exact command needs this second query,
    // made just when an entry exists.
    std::optional<std::string> old = ClaudeMCPGet(c);
    if (old && StaleMCPBinary(*old, program))
      Repoint(r, program, c, *old,
              {"claude", "mcp add -s user", RunClaude, claude::McpRemove(),
               claude::McpAdd(program), ""});
    return r;
  }
  if (Change(r, c, RunClaude, claude::McpAdd(program), "claude", "add"))
    r.detail =
        "registered `kesh` for every project on this machine — agents can now call `announce` as "
        "a tool rather than a shell command";
  return r;
}

// Follows the same steps as InstallMCP, but one JSON listing supplies both presence and the
// entry's details, so no second query is needed.
MCPResult InstallCodexMCP(std::string_view program, const runtimes::Choice& c) {
  MCPResult r;
  r.runtime = "codex";
  if (!runtimes::Found(c)) {
    r.detail = runtimes::Absent(c) + ". Kesh tools were not registered";
    return r;
  }
  r.available = true;
  Result<std::optional<codex::McpServer>> server = CodexMCPServer(c);
  if (!server) {
    r.err = server.error();
    return r;
  }
  if (*server) {
    r.already = true;
    r.detail = "already registered: kesh (existing registration preserved)";
    const std::string old = PlainCommand(**server);
    if (StaleMCPBinary(old, program))
      Repoint(r, program, c, old,
              {"codex", "mcp add", RunCodex, codex::McpRemove(), codex::McpAdd(program),
               " — start a new session to load it"});
    return r;
  }
  if (Change(r, c, RunCodex, codex::McpAdd(program), "codex", "add"))
    r.detail = "registered `kesh` for Codex — start a new session to load its tools";
  return r;
}

// Starts no registration command, so it cannot tell whether an entry exists; the text therefore
// states the condition, and err is left unset.
MCPResult DescribeMCP(std::string_view program, const runtimes::Choice& c) {
  MCPResult r;
  r.runtime = "claude_code";
  if (!runtimes::Found(c)) {
    r.would = "would skip the announce tool: " + runtimes::Absent(c) + " — " +
              AnnounceHint(program);
    return r;
  }
  r.available = true;
  r.would = fmt::format(
      "would register the announce tool in {} (user scope, through `claude mcp add`) unless it is "
      "registered there already; a plain registration naming a different kesh binary is "
      "re-pointed to {}",
      MCPFile(), program);
  return r;
}

// As in DescribeMCP, the outcome is worded as a condition because the registration is not looked
// up.
MCPResult DescribeCodexMCP(std::string_view program, const runtimes::Choice& c) {
  MCPResult r;
  r.runtime = "codex";
  if (!runtimes::Found(c)) {
    r.would = "would skip Kesh tools: " + runtimes::Absent(c);
    return r;
  }
  r.available = true;
  r.would = fmt::format(
      "would register Kesh tools in {} (through `codex mcp add`) unless already registered; "
      "existing registrations are preserved, except a plain one naming a different kesh binary, "
      "which is re-pointed to {}",
      CodexMCPFile(), program);
  return r;
}

// Takes out whatever entry the listing shows, plain or customised; the plainness test applies to
// re-pointing alone.
MCPResult UninstallMCP(const runtimes::Choice& c) {
  auto registered = [&c]() -> Result<bool> {
    KESH_ASSIGN_OR_RETURN(std::string line, ClaudeMCPRegistered(c));
    return !line.empty();
  };
  return Removal("claude_code", c, registered, RunClaude, claude::McpRemove(), "claude");
}

MCPResult UninstallCodexMCP(const runtimes::Choice& c) {
  auto registered = [&c]() -> Result<bool> {
    KESH_ASSIGN_OR_RETURN(std::optional<codex::McpServer> server, CodexMCPServer(c));
    return server.has_value();
  };
  return Removal("codex", c, registered, RunCodex, codex::McpRemove(), "codex");
}

// Braced initialisers run left to right, so Claude Code is handled before Codex.
std::vector<MCPResult> InstallMCPs(std::string_view program, const runtimes::Choice& claude,
                                   const runtimes::Choice& codex) {
  return {InstallMCP(program, claude), InstallCodexMCP(program, codex)};
}

std::vector<MCPResult> DescribeMCPs(std::string_view program, const runtimes::Choice& claude,
                                    const runtimes::Choice& codex) {
  return {DescribeMCP(program, claude), DescribeCodexMCP(program, codex)};
}

std::vector<MCPResult> UninstallMCPs(const runtimes::Choice& claude,
                                     const runtimes::Choice& codex) {
  return {UninstallMCP(claude), UninstallCodexMCP(codex)};
}

std::string MCPFile() { return path::Join(CurrentAccount().home, ".claude.json"); }

std::string CodexConfigFile(const runtimes::Choice& c) {
  return path::Join(runtimes::CodexHome(c), "config.toml");
}

// Builds a Choice with just a name and CODEX_HOME, so the path can be given without finding the
// runtime first. An empty CODEX_HOME is treated like an unset one.
std::string CodexMCPFile() {
  runtimes::Choice c;
  c.Name = "codex";
  std::optional<std::string> home = Getenv("CODEX_HOME");
  if (home && !home->empty()) c.Env.push_back("CODEX_HOME=" + *home);
  return CodexConfigFile(c);
}

// Reads the file without starting Codex. A missing file gives false; other read failures and parse
// failures are errors, so they are not mistaken for an absent entry.
Result<bool> CodexMCPConfigured(const std::string& p) {
  Result<std::string> bytes = ReadFileBounded(p, kMaxSettingsBytes);
  if (!bytes) {
    if (bytes.error().code() == Code::kNotFound) return false;
    return Fail(bytes.error());
  }
  Result<codex::Config> config = codex::ParseConfig(*bytes);
  if (!config) return Fail(Wrap(config.error(), "reading " + p));
  return config->mcp_kesh;
}

// Copies the environment without two variables. The = in each prefix limits the match to the exact
// name. environ is walked without a lock, so no other thread may change the environment meanwhile.
std::vector<std::string> ScrubbedEnv() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry = *e;
    if (HasPrefix(entry, "CMUX_WORKSPACE_ID=") || HasPrefix(entry, "CMUX_SURFACE_ID=")) continue;
    out.emplace_back(entry);
  }
  return out;
}

// args come without the leading "mcp", which is added here; passing it as well would double it.
supervise::Command CodexMCPCommand(std::string_view exe, const Args& args) {
  supervise::Command cmd;
  cmd.argv = {std::string(exe), "mcp"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = ScrubbedEnv();
  return cmd;
}

}  // namespace kesh::integrate
